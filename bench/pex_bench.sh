#!/usr/bin/env bash
# Peer exchange benchmark on loopback: one `vandrel seed`, limited with
# --max-up, and N `vandrel get` leeches, each process on a loopback address
# of its own (127.0.0.1 the seed, 127.0.0.2 and on the leeches), the same
# random data (256 KiB pieces) run twice: with peer exchange (the default)
# and with --no-pex on every process. The torrent announces to a port that
# nobody answers and each leech is given the seed's address alone, so the
# leeches can learn of each other through peer exchange only. For each run
# it prints the seconds from the leeches' start until the first and until
# the last of them completed, when the first connection to a peer learned
# through peer exchange was made, and the seed's upload in bytes and in
# copies of the torrent, then whether the target holds: with peer exchange
# the seed uploads at most 3 copies and the leeches all complete sooner
# than without it.
#
# Usage: bench/pex_bench.sh [--rate RATE] [--size N] [--leeches N] [--vandrel PATH]
#   --rate RATE     the seed's upload limit, bytes per second with K/M/G
#                   suffixes of 1024 (default 5M)
#   --size N        bytes of data, K/M/G suffixes allowed (default 256M)
#   --leeches N     leeches, 1 to 253 (default 20)
#   --vandrel PATH  the client (default $VANDREL, else build/release/tools/vandrel)
#
# A download sends its first peer exchange message up to 2 minutes after it
# starts, so the seed may upload RATE x 120 s before any leech hears of
# another: the default rate keeps that under 3 copies of 256 MiB, while
# the run without peer exchange, where the seed uploads every copy, takes
# N x SIZE / RATE (17 minutes with the defaults). A leech's completion is
# the moment its verbose log shows the torrent done (the leeches keep
# seeding to each other until the run ends); the seed's upload is the count
# of its summary line on exit (to the one decimal of MiB or GiB it shows),
# beside the bytes its TCP connections with the leeches had acknowledged
# (sampled every 0.2 s; a connection that closes loses what it moved since
# its last sample). Each run is bounded by twice the time without peer
# exchange plus 240 s; a run that crashes, stalls past its bound, or whose
# data differs from the seed's is reported as failed, and the exit status
# is 1 then.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
piece_size=262144

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
. "$root/bench/bench_common.sh"

rate_text=5M
size_text=256M
leeches=20
vandrel=${VANDREL:-$root/build/release/tools/vandrel}
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --rate) rate_text=$2 ;;
    --size) size_text=$2 ;;
    --leeches) leeches=$2 ;;
    --vandrel) vandrel=$2 ;;
    *) usage ;;
  esac
  shift 2
done
if ! rate=$(parse_size "$rate_text") || [ "$rate" -eq 0 ]; then
  echo "pex_bench: bad --rate '$rate_text'" >&2
  exit 2
fi
if ! size=$(parse_size "$size_text") || [ "$size" -eq 0 ]; then
  echo "pex_bench: bad --size '$size_text'" >&2
  exit 2
fi
if ! [[ $leeches =~ ^[0-9]+$ ]] || [ "$leeches" -lt 1 ] || [ "$leeches" -gt 253 ]; then
  usage
fi
for program in "$vandrel" ss cmp; do
  command -v "$program" >/dev/null || { echo "pex_bench: $program not found" >&2; exit 2; }
done

stop_at_exit

# The seconds a run may take, and the processes of a run.
no_pex_seconds=$((leeches * size / rate))
run_bound=$((no_pex_seconds * 2 + 240))
process_bound=$((run_bound + 120))

# Reads the lines a leech writes, timestamped into $1.log, and writes the
# time of the first one that shows the torrent done into $1.done.
watch_leech() {
  local line done=0
  while IFS= read -r line; do
    echo "$EPOCHREALTIME $line" >>"$1.log"
    if [ "$done" -eq 0 ] && [[ $line == *" 100.0% "*" ETA done" ]]; then
      echo "$EPOCHREALTIME" >"$1.done"
      done=1
    fi
  done
}

# "1.5 GiB" -> bytes, to the precision shown.
size_bytes() {
  awk -v n="$1" -v unit="$2" 'BEGIN {
    m = 1; if (unit == "KiB") m = 2 ^ 10; else if (unit == "MiB") m = 2 ^ 20
    else if (unit == "GiB") m = 2 ^ 30; else if (unit == "TiB") m = 2 ^ 40
    printf "%.0f", n * m }'
}

# The bytes a summary line "NAME: complete, ... X uploaded in ..." of log
# $1 counts, 0 when it shows no upload; fails when there is no summary.
summary_upload() {
  local line
  line=$(grep -a ': complete' "$1" | tail -n 1)
  [ -n "$line" ] || return 1
  if [[ $line =~ ,\ ([0-9.]+)\ (B|KiB|MiB|GiB|TiB)\ uploaded ]]; then
    size_bytes "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
  else
    echo 0
  fi
}

# Appends "LOCAL PEER BYTES_ACKED" for each TCP connection of the seed with
# a leech to $run_dir/tcp: those taken on the seed's port and those it
# dialed to a leech's port. Sampled every 0.2 s, a connection that closes
# loses what it moved since its last sample.
sample_seed_tcp() {
  ss -Htin state established "src 127.0.0.1 and ( sport = :$seed_port$leech_port_filter )" 2>/dev/null |
    awk '/^[^ \t]/ { key = $3 " " $4; next }
         match($0, /bytes_acked:[0-9]+/) { print key, substr($0, RSTART + 12, RLENGTH - 12) }' >>"$run_dir/tcp"
}

# Keeps the largest count of each connection in $run_dir/tcp.
compact_seed_tcp() {
  awk '{ k = $1 " " $2; if (!(k in max) || $3 > max[k]) max[k] = $3 } END { for (k in max) print k, max[k] }' \
    "$run_dir/tcp" >"$run_dir/tcp.new" && mv "$run_dir/tcp.new" "$run_dir/tcp"
}

# results[run] = "all_s first_s pex_s seed_bytes tcp_bytes leech_bytes"
# (pex_s "-" when no connection came from peer exchange) or "failed: why".
declare -A results

# Runs the swarm, with peer exchange when $1 is pex, and records the result.
run_swarm() {
  local run=$1 pex_args=() failure='' i deadline pid
  [ "$run" = no-pex ] && pex_args=(--no-pex)
  run_dir="$work/$run"
  mkdir -p "$run_dir"
  echo "== $run: 1 seed limited to $rate_text, $leeches leeches (bound $run_bound s)"

  seed_port=$(free_port) || failure="no free port"
  local leech_ports=()
  leech_port_filter=
  for ((i = 1; i <= leeches; i++)); do
    [ -n "$failure" ] && break
    leech_ports[i]=$(free_port) || failure="no free port"
    leech_port_filter+=" or dport = :${leech_ports[i]}"
  done

  local seed_pid=''
  if [ -z "$failure" ]; then
    spawn "$process_bound" "$run_dir/seed.log" "$vandrel" seed "$torrent" "$work/seed" -v "${pex_args[@]}" \
      --bind 127.0.0.1 --port "$seed_port-$seed_port" --max-up "$rate_text"
    seed_pid=$last_pid
    # Listening, and past its hash check when the data shows complete.
    deadline=$((SECONDS + 120))
    until grep -q ' 100.0% .* ETA done' "$run_dir/seed.log" 2>/dev/null; do
      if ! kill -0 "$seed_pid" 2>/dev/null || [ "$SECONDS" -gt "$deadline" ]; then
        failure="the seed did not get ready"
        break
      fi
      sleep 0.1
    done
    [ -z "$failure" ] && { wait_listen "$seed_port" 10 || failure="the seed does not listen"; }
  fi

  local leech_pids=() leech_timeouts=() reader_pids=() start=''
  if [ -z "$failure" ]; then
    start=$EPOCHREALTIME
    for ((i = 1; i <= leeches; i++)); do
      local leech="$run_dir/leech$i"
      mkdir -p "$leech"
      mkfifo "$leech.fifo"
      watch_leech "$leech" <"$leech.fifo" &
      started+=($!)
      reader_pids+=($!)
      timeout "$process_bound" "$vandrel" get "$torrent" -o "$leech" -v "${pex_args[@]}" \
        --peer "127.0.0.1:$seed_port" --bind "127.0.0.$((i + 1))" --port "${leech_ports[i]}-${leech_ports[i]}" \
        --seed-time "$process_bound" 2>"$leech.fifo" >/dev/null </dev/null &
      started+=($!)
      leech_timeouts[i]=$!
      leech_pids[i]=$(child_of "$!") || { failure="leech $i did not start"; break; }
      started+=("${leech_pids[i]}")
    done
  fi

  # Waits for every leech to complete, sampling the seed's connections.
  local complete=0 next_report=$((SECONDS + 30)) status
  deadline=$((SECONDS + run_bound))
  : >"$run_dir/tcp"
  while [ -z "$failure" ]; do
    complete=0
    for ((i = 1; i <= leeches; i++)); do
      [ -f "$run_dir/leech$i.done" ] && complete=$((complete + 1))
    done
    [ "$complete" -eq "$leeches" ] && break
    if [ "$SECONDS" -gt "$deadline" ]; then
      failure="$complete of $leeches leeches complete within $run_bound s"
      break
    fi
    kill -0 "$seed_pid" 2>/dev/null || { failure="the seed exited during the run"; break; }
    for ((i = 1; i <= leeches; i++)); do
      if ! kill -0 "${leech_timeouts[i]}" 2>/dev/null && [ ! -f "$run_dir/leech$i.done" ]; then
        wait "${leech_timeouts[i]}"
        status=$?
        failure="leech $i (127.0.0.$((i + 1))) exited with status $status before completing"
        break 2
      fi
    done
    sample_seed_tcp
    if [ "$SECONDS" -ge "$next_report" ]; then
      compact_seed_tcp
      local from_pex
      from_pex=$(cat "$run_dir"/leech*.log 2>/dev/null | grep -ac ', from PEX$')
      echo "   $(elapsed_since "$start") s: $complete of $leeches complete, $from_pex connections from PEX"
      next_report=$((SECONDS + 30))
    fi
    sleep 0.2
  done
  [ -z "$failure" ] && sample_seed_tcp

  # SIGINT has the seed print its summary; the leeches print theirs too.
  [ -n "$seed_pid" ] && stop_process "$seed_pid" INT 15
  [ ${#leech_pids[@]} -gt 0 ] && stop_pids 150 "${leech_pids[@]}"
  # The readers end at their leech's last line.
  deadline=$((SECONDS + 10))
  for pid in "${reader_pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -le "$deadline" ]; do sleep 0.05; done
  done
  stop_pids 50 "${started[@]}"
  wait
  started=()

  if [ -z "$failure" ]; then
    for ((i = 1; i <= leeches; i++)); do
      timeout 120 cmp -s "$work/seed/$data_name" "$run_dir/leech$i/$data_name" ||
        { failure="the data of leech $i differs from the seed's"; break; }
    done
  fi
  local seed_bytes
  [ -z "$failure" ] && { seed_bytes=$(summary_upload "$run_dir/seed.log") || failure="no summary line from the seed"; }

  if [ -z "$failure" ]; then
    local first=9e99 last=0 when pex_at leech_bytes=0 bytes tcp_bytes
    for ((i = 1; i <= leeches; i++)); do
      read -r when <"$run_dir/leech$i.done"
      first=$(awk -v a="$first" -v b="$when" 'BEGIN { print (b < a) ? b : a }')
      last=$(awk -v a="$last" -v b="$when" 'BEGIN { print (b > a) ? b : a }')
      bytes=$(summary_upload "$run_dir/leech$i.log") || bytes=0
      leech_bytes=$((leech_bytes + bytes))
    done
    pex_at=$(cat "$run_dir"/leech*.log | awk -v start="$start" '/, from PEX$/ && (m == "" || $1 < m) { m = $1 }
      END { if (m == "") print "-"; else printf "%.1f\n", m - start }')
    tcp_bytes=$(awk '{ if ($3 > max[$1 " " $2]) max[$1 " " $2] = $3 } END { for (k in max) n += max[k]; printf "%.0f\n", n }' \
      "$run_dir/tcp")
    results[$run]="$(awk -v s="$start" -v f="$first" -v l="$last" 'BEGIN { printf "%.1f %.1f", l - s, f - s }') $pex_at $seed_bytes $tcp_bytes $leech_bytes"
    echo "   $(describe "${results[$run]}")"
  else
    results[$run]="failed: $failure"
    echo "   FAILED: $failure"
    local log
    for log in seed leech1; do
      echo "   last lines of the $log's log:"
      tail -n 8 "$run_dir/$log.log" 2>/dev/null | awk 'NF { print "     " $0 }'
    done
  fi
  rm -rf "$run_dir"
  timeout 120 sync
}

# Whole seconds since $EPOCHREALTIME value $1.
elapsed_since() {
  awk -v s="$1" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.0f", now - s }'
}

# Bytes as copies of the torrent.
copies() {
  awk -v b="$1" -v s="$size" 'BEGIN { printf "%.2f", b / s }'
}

# A result as words.
describe() {
  local all first pex seed tcp leech
  read -r all first pex seed tcp leech <<<"$1"
  echo "all complete at $all s (first at $first s), first connection from PEX at $pex s;" \
    "seed uploaded $seed bytes = $(copies "$seed") copies ($tcp bytes acked by TCP = $(copies "$tcp")), leeches $leech bytes"
}

work=$(mktemp -d /tmp/vandrel-pex-bench-XXXXXX)
mkdir -p "$work/seed"
data_name=random.bin
torrent="$work/random.torrent"

echo "== $size bytes of random data, 256 KiB pieces, in $work; client $vandrel"
timeout 300 head -c "$size" /dev/urandom >"$work/seed/$data_name" || { echo "pex_bench: writing the data failed" >&2; exit 1; }
# Port 9 of 127.0.0.1 answers nobody: the seed is all a leech knows.
timeout 300 "$vandrel" make "$work/seed/$data_name" -o "$torrent" --piece-size "$piece_size" \
  -t "http://127.0.0.1:9/announce" >/dev/null || { echo "pex_bench: vandrel make failed" >&2; exit 1; }
# Once read through the hash check, the seed's data is in the page cache.
timeout 300 "$vandrel" check "$torrent" "$work/seed" >/dev/null 2>&1 || { echo "pex_bench: vandrel check failed" >&2; exit 1; }

for run in pex no-pex; do
  run_swarm "$run"
done

echo
echo "== results: $leeches leeches of $size bytes from one seed limited to $rate_text; seconds from the leeches' start"
printf '%-7s %9s %9s %9s %13s %7s %13s %7s %13s\n' run "all done" "first" "1st PEX" "seed upload" copies "seed TCP" copies "leech upload"
failed=0
for run in pex no-pex; do
  result=${results[$run]}
  if [[ $result == failed* ]]; then
    failed=1
    printf '%-7s %s\n' "$run" "$result"
    continue
  fi
  read -r all first pex seed tcp leech <<<"$result"
  printf '%-7s %9s %9s %9s %13s %7s %13s %7s %13s\n' "$run" "$all" "$first" "$pex" "$seed" "$(copies "$seed")" "$tcp" \
    "$(copies "$tcp")" "$leech"
done

with=${results[pex]} without=${results[no-pex]}
if [[ $with != failed* ]] && [ "$(awk '{ print $3 }' <<<"$with")" = - ]; then
  echo "note: no leech connected to a peer learned through PEX; the first exchange comes up to 120 s after" \
    "the start, so the run with PEX measured nothing of it: lower --rate or raise --size"
fi
if [[ $with != failed* && $without != failed* ]]; then
  read -r with_all _ _ with_seed _ <<<"$with"
  read -r without_all _ <<<"$without"
  awk -v wa="$with_all" -v na="$without_all" -v ws="$with_seed" -v s="$size" 'BEGIN {
    c = ws / s
    printf "target: with PEX the seed uploads at most 3 copies (%.2f) and all complete sooner (%.1f s against %.1f s): %s\n",
      c, wa, na, (c <= 3 && wa < na) ? "met" : "not met" }'
fi
exit "$failed"
