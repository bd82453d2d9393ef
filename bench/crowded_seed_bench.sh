#!/usr/bin/env bash
# A seed under a crowd: one `vandrel seed` on 127.0.0.1 while a crowd of
# connections takes its sockets and gives nothing, then one `vandrel get`
# timed from its start to the torrent done. Each kind of crowd runs in turn,
# each against a fresh seed:
#   none        no crowd, the baseline
#   stalled     connections that never send a byte of the handshake
#   idle        handshaken peers (random ids) that send only a keep-alive
#   interested  handshaken peers that say they are interested and request
#               nothing
# For each it prints the crowd's connections still open when the leech
# starts, the leech's seconds and throughput, or how far it got within the
# bound.
#
# Usage: bench/crowded_seed_bench.sh [--size N] [--crowd N] [--kinds LIST]
#                                    [--idle S] [--bound S] [--max-uploads N]
#                                    [--max-down R] [--vandrel PATH]
#   --size N       bytes of data, K/M/G suffixes allowed (default 16M)
#   --crowd N      connections of each crowd (default 5000)
#   --kinds LIST   comma-separated kinds out of none,stalled,idle,interested
#                  (default all, in that order)
#   --idle S       seconds the crowd sits before the leech starts, so that
#                  handshaken peers count as idle (default 17)
#   --bound S      seconds the leech may take (default 120)
#   --max-uploads N  the seed's --max-uploads (default 0: unlimited)
#   --max-down R   the leech's --max-down, so that it stays through the
#                  seed's choke cycles (default 0: unlimited)
#   --vandrel PATH the client (default $VANDREL, else build/release/tools/vandrel)
#
# The crowd is one python3 process that raises its descriptor limit and
# connects from 127.1.X.Y addresses, one each, all on the seed's port
# number, so that it takes none of the ports the system hands out. Needs a hard descriptor limit
# above the crowd (`ulimit -Hn`).
#
set -u

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench_common.sh
source "$root/bench/bench_common.sh"

vandrel=${VANDREL:-$root/build/release/tools/vandrel}
size_text=16M
crowd=5000
kinds=none,stalled,idle,interested
idle=17
bound=120
max_uploads=0
max_down=0
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --size) size_text=$2 ;;
    --crowd) crowd=$2 ;;
    --kinds) kinds=$2 ;;
    --idle) idle=$2 ;;
    --bound) bound=$2 ;;
    --max-uploads) max_uploads=$2 ;;
    --max-down) max_down=$2 ;;
    --vandrel) vandrel=$2 ;;
    *) usage ;;
  esac
  shift 2
done
size=$(parse_size "$size_text") && [ "$size" -gt 0 ] || { echo "crowded_seed_bench: bad --size '$size_text'" >&2; exit 2; }
[[ $crowd =~ ^[0-9]+$ ]] && [ "$crowd" -le 60000 ] || usage
[[ $idle =~ ^[0-9]+$ && $bound =~ ^[0-9]+$ && $max_uploads =~ ^[0-9]+$ ]] || usage
for program in "$vandrel" python3 ss timeout; do
  command -v "$program" >/dev/null || { echo "crowded_seed_bench: $program not found" >&2; exit 2; }
done

stop_at_exit
work=$(mktemp -d /tmp/vandrel-crowded-seed-bench-XXXXXX)
mkdir -p "$work/seed"
torrent=$work/crowd.torrent
timeout 300 head -c "$size" /dev/urandom >"$work/seed/crowd.bin" || exit 1
timeout 300 "$vandrel" make "$work/seed/crowd.bin" -o "$torrent" --tracker http://127.0.0.1:1/announce >/dev/null ||
  { echo "crowded_seed_bench: vandrel make failed" >&2; exit 1; }
info_hash=$(timeout 30 "$vandrel" info "$torrent" | awk '$1 == "info" && $2 == "hash:" { print $3 }')
[[ $info_hash =~ ^[0-9a-f]{40}$ ]] || { echo "crowded_seed_bench: no info hash" >&2; exit 1; }

# The crowd: connects $crowd sockets of kind $1 to 127.0.0.1:$2, prints
# "ready" and then, each time a line comes on its input, how many of its
# sockets the seed has not closed; ends at the end of its input.
cat >"$work/crowd.py" <<'EOF'
import os, resource, socket, sys
kind, port, count, info_hash = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
hello = b"\x13BitTorrent protocol" + bytes(8) + info_hash
sockets = []
for n in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.1.%d.%d" % (n // 250, 1 + n % 250), port))
    s.connect(("127.0.0.1", port))
    if kind != "stalled":
        s.sendall(hello + b"-XX0001-" + os.urandom(6).hex().encode() + (b"\0\0\0\1\2" if kind == "interested" else bytes(4)))
    s.setblocking(False)
    sockets.append(s)
print("ready", flush=True)
for _ in sys.stdin:
    open_count = 0
    for s in sockets:
        try:
            while s.recv(65536):
                pass
        except BlockingIOError:
            open_count += 1
        except OSError:
            pass
    print(open_count, flush=True)
EOF

run_kind() {
  local kind=$1 seed_port leech_port dir=$work/$1 crowd_pid=0 open=0 start status done_bytes
  mkdir -p "$dir"
  seed_port=$(free_port) && leech_port=$(free_port) || return 1
  spawn $((bound + idle + 120)) "$dir/seed.log" "$vandrel" seed "$torrent" "$work/seed" --bind 127.0.0.1 \
    --port "$seed_port" --no-dht --state "$dir/seed-state" --max-uploads "$max_uploads"
  local seed_timeout=$last_timeout
  wait_listen "$seed_port" 60 || { echo "$kind: the seed does not listen"; return 1; }

  if [ "$kind" != none ]; then
    coproc CROWD { exec timeout $((bound + idle + 60)) python3 "$work/crowd.py" "$kind" "$seed_port" "$crowd" "$info_hash" 2>"$dir/crowd.err"; }
    crowd_pid=$CROWD_PID
    started+=("$crowd_pid")
    local line=
    read -r -t 120 line <&"${CROWD[0]}"
    [ "$line" = ready ] || { echo "$kind: the crowd did not connect: $(tail -1 "$dir/crowd.err")"; return 1; }
    sleep "$idle"
    echo >&"${CROWD[1]}"
    read -r -t 60 open <&"${CROWD[0]}"
  fi

  start=$EPOCHREALTIME
  timeout "$bound" "$vandrel" get "$torrent" -o "$dir/leech" --peer "127.0.0.1:$seed_port" --bind 127.0.0.1 \
    --port "$leech_port" --no-dht --state "$dir/leech-state" --max-down "$max_down" >"$dir/leech.out" 2>"$dir/leech.err" </dev/null
  status=$?
  local seconds
  seconds=$(awk -v s="$start" -v n="$EPOCHREALTIME" 'BEGIN { printf "%.2f", n - s }')
  if [ "$status" -eq 0 ]; then
    echo "$kind: $open of $crowd crowd connections open at the start; leech done in $seconds s," \
      "$(awk -v b="$size" -v s="$seconds" 'BEGIN { printf "%.1f", b / s / 1e6 }') MB/s"
  else
    done_bytes=$(tr '\r' '\n' <"$dir/leech.err" | grep -o '[0-9.]*%' | tail -1)
    echo "$kind: $open of $crowd crowd connections open at the start; leech NOT done after $seconds s" \
      "(exit $status, last ${done_bytes:-0%})"
  fi
  [ "$crowd_pid" -ne 0 ] && stop_process "$crowd_pid" TERM 5
  stop_process "$seed_timeout" INT 10
  return 0
}

echo "== $size bytes, crowds of $crowd, leech bound $bound s, seed --max-uploads $max_uploads, leech --max-down $max_down; client $vandrel"
IFS=, read -r -a kind_list <<<"$kinds"
for kind in "${kind_list[@]}"; do
  case $kind in
    none | stalled | idle | interested) run_kind "$kind" ;;
    *) usage ;;
  esac
done
