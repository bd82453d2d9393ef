#!/usr/bin/env bash
# A lookup through a flooded DHT node, on loopback. Each run has a network
# of its own on 127.0.(10 + RUN).*: eight `vandrel dht` nodes (all on one
# UDP port, bootstrapped from the first), a `vandrel seed` of a
# trackerless torrent (1 MiB) that announces through them, and the node
# under test V (another `vandrel dht`, bootstrapped from the first node).
# In every second run a flood of V follows: SOURCES hostile sources on
# addresses of their own (127.64.0.1 on; one UDP socket sends from any of
# them and gets what is sent to any of them) each ping V and ask it for
# peers of a hash of their own, answering V's pings while the flood lasts
# and silent afterwards, as nodes that join and leave. Then a `vandrel get`
# bootstrapped from V alone looks the torrent up: the seconds from its
# start to its first DHT peer (the verbose "DHT search: N peers" line with
# N > 0), and the find_node and get_peers queries that reached the
# sources meanwhile (queries of lookups that V handed the sources to).
# A lookup fails when the get finds no peer within 90 s; the exit status
# is 1 then.
#
# Usage: bench/dht_flood_bench.sh [--sources N] [--runs N] [--vandrel PATH]
#   --sources N     hostile sources per flood, 1 to 60000 (default 3000)
#   --runs N        lookups, half of them after a flood, 2 to 40 (default 6)
#   --vandrel PATH  the client (default $VANDREL, else build/release/tools/vandrel)
#
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
. "$root/bench/bench_common.sh"

sources=3000
runs=6
vandrel=${VANDREL:-$root/build/release/tools/vandrel}
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --sources) sources=$2 ;;
    --runs) runs=$2 ;;
    --vandrel) vandrel=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[[ $sources =~ ^[0-9]+$ ]] && [ "$sources" -ge 1 ] && [ "$sources" -le 60000 ] || usage
[[ $runs =~ ^[0-9]+$ ]] && [ "$runs" -ge 2 ] && [ "$runs" -le 40 ] || usage
[ -x "$vandrel" ] || { echo "dht_flood_bench: no client at $vandrel" >&2; exit 1; }

stop_at_exit
work=$(mktemp -d /tmp/vandrel-dht-flood-bench-XXXXXX)
process_bound=$((runs * 150 + 300))

# The flood: SOURCES sources ping HOST:PORT and ask it for peers, answering
# its pings, then listen for LISTEN seconds, writing the find_node and
# get_peers queries they got since to COUNT_FILE.
cat >"$work/flood.py" <<'EOF'
import os, socket, struct, sys, time
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux's value where Python lacks the name
host, port, sources, listen, count_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
s.setblocking(False)
address = lambda n: "127.64.%d.%d" % (n // 250, n % 250 + 1)
ids = {address(n): os.urandom(20) for n in range(sources)}
bstr = lambda b: str(len(b)).encode() + b":" + b

def send(source, data):
    info = struct.pack("=I4s4s", 0, socket.inet_aton(source), b"\0" * 4)
    try:
        s.sendmsg([data], [(socket.IPPROTO_IP, IP_PKTINFO, info)], 0, (host, port))
    except BlockingIOError:
        pass

searches = 0
def serve(answering):
    global searches
    while True:
        try:
            data, ancillary, _, _ = s.recvmsg(4096, socket.CMSG_SPACE(12))
        except BlockingIOError:
            return
        to = next((socket.inet_ntoa(d[8:12]) for l, t, d in ancillary if t == IP_PKTINFO), None)
        if to not in ids or b"1:y1:q" not in data:
            continue
        if b"9:find_node" in data or b"9:get_peers" in data:
            searches += 1
        at = data.find(b"1:t")
        if answering and b"4:ping" in data and at >= 0:
            colon = data.index(b":", at + 3)
            t = data[at + 3:colon + 1 + int(data[at + 3:colon])]
            send(to, b"d1:rd2:id" + bstr(ids[to]) + b"e1:t" + t + b"1:y1:re")

for n in range(sources):
    source = address(n)
    send(source, b"d1:ad2:id" + bstr(ids[source]) + b"e1:q4:ping1:t2:pi1:y1:qe")
    send(source, b"d1:ad2:id" + bstr(ids[source]) + b"9:info_hash" + bstr(os.urandom(20)) + b"e1:q9:get_peers1:t2:gp1:y1:qe")
    if n % 64 == 63:
        time.sleep(0.005)
        serve(True)
end = time.time() + 1
while time.time() < end:
    serve(True)
    time.sleep(0.01)
searches = 0
end = time.time() + listen
while time.time() < end:
    serve(False)
    with open(count_file + ".new", "w") as f:
        f.write("%d\n" % searches)
    os.replace(count_file + ".new", count_file)
    time.sleep(0.1)
EOF

echo "== each run: 8 DHT nodes, a seed and V on 127.0.R.*; floods of $sources sources; client $vandrel"

# Waits up to $3 seconds for log $1 to match the extended regex $2, and
# while process $4, when given, runs.
wait_for_line() {
  local deadline=$((SECONDS + $3))
  until grep -qaE "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -gt "$deadline" ] && return 1
    [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null && return 1
    sleep 0.05
  done
}

timeout 60 head -c 1048576 /dev/urandom >"$work/data.bin"
timeout 60 "$vandrel" make "$work/data.bin" -o "$work/t.torrent" >/dev/null 2>&1 ||
  { echo "dht_flood_bench: vandrel make failed" >&2; exit 1; }

# Run $1 on 127.0.(10 + $1).*, a network of its own, so that no run meets
# the stopped nodes of another; the runs of even number flood V. Sets
# run_seconds to the seconds to the get's first DHT peer, or "-".
run() {
  local r=$1 dir="$work/run$1" net="127.0.$((10 + $1))" flood=$(($1 % 2 == 0)) port get_port pids=() i
  port=$(free_dht_port) || { echo "dht_flood_bench: no free port" >&2; exit 1; }
  mkdir -p "$dir/seed" "$dir/get"
  cp "$work/data.bin" "$dir/seed/"
  for ((i = 1; i <= 8; i++)); do
    args=(dht --port "$port" --bind "$net.$i" --state "$dir/node$i" -v)
    [ "$i" -gt 1 ] && args+=(--dht-node "$net.1:$port")
    spawn "$process_bound" "$dir/node$i.log" "$vandrel" "${args[@]}"
    pids+=("$last_pid")
    wait_for_line "$dir/node$i.log" 'DHT node on UDP port' 30 ||
      { echo "dht_flood_bench: node $i did not start" >&2; exit 1; }
  done
  spawn "$process_bound" "$dir/seed.log" "$vandrel" seed "$work/t.torrent" "$dir/seed" -v \
    --bind "$net.20" --port "$port-$port" --dht-node "$net.2:$port" --state "$dir/seed-state"
  pids+=("$last_pid")
  wait_for_line "$dir/seed.log" 'DHT search: ' 90 ||
    { echo "dht_flood_bench: the seed did not announce within 90 s" >&2; exit 1; }

  spawn "$process_bound" "$dir/v.log" "$vandrel" dht --port "$port" --bind "$net.30" --state "$dir/v" -v \
    --dht-node "$net.1:$port"
  pids+=("$last_pid")
  wait_for_line "$dir/v.log" 'DHT node on UDP port' 30 || { echo "dht_flood_bench: V did not start" >&2; exit 1; }
  sleep 3
  if [ "$flood" -eq 1 ]; then
    spawn "$process_bound" "$dir/flood.log" python3 "$work/flood.py" "$net.30" "$port" "$sources" 100 "$dir/count"
    pids+=("$last_pid")
    wait_for_line "$dir/count" '^[0-9]' 120 "$last_pid" ||
      { echo "dht_flood_bench: the flood did not end: $(tail -n 3 "$dir/flood.log")" >&2; exit 1; }
  fi

  get_port=$(free_dht_port) || { echo "dht_flood_bench: no free port" >&2; exit 1; }
  local start=$EPOCHREALTIME seconds="-"
  spawn "$process_bound" "$dir/get.log" "$vandrel" get "$work/t.torrent" -o "$dir/get" -v \
    --bind "$net.40" --port "$get_port-$get_port" --dht-node "$net.30:$port" --state "$dir/get-state"
  pids+=("$last_pid")
  wait_for_line "$dir/get.log" 'DHT search: [1-9]' 90 &&
    seconds=$(awk -v s="$start" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.2f", now - s }')
  if [ "$flood" -eq 1 ]; then
    echo "   run $r, after a flood: first DHT peer in $seconds s;" \
      "find_node/get_peers to the sources: $(cat "$dir/count" 2>/dev/null)"
  else
    echo "   run $r, fresh: first DHT peer in $seconds s"
  fi
  stop_pids 100 "${pids[@]}"
  run_seconds=$seconds
}

status=0
fresh_s=() flooded_s=()
for ((r = 1; r <= runs; r++)); do
  run "$r"
  [ "$run_seconds" = "-" ] && status=1
  if [ $((r % 2)) -eq 0 ]; then flooded_s+=("$run_seconds"); else fresh_s+=("$run_seconds"); fi
done

echo "== first DHT peer, seconds: fresh ${fresh_s[*]}; after a flood ${flooded_s[*]}"
exit "$status"
