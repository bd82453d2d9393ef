#!/usr/bin/env bash
# DHT benchmark on loopback: N `vandrel dht` nodes (200 by default), one
# process each on a loopback address of its own (127.0.1.1 on), all on one
# UDP port, bootstrapped from a few seed nodes (or in a chain). Once they
# have settled (every node past its bootstrap, which ends at 32 known
# nodes, or the wait's bound), R lookups: each time a `vandrel seed` of a
# fresh trackerless torrent (1 MiB) announces through one node, and then a
# `vandrel get`, bootstrapped from another node, finds it and downloads it.
# Both start cold, with no DHT cache, and stay (as DHT nodes) until the
# lookups are done. For each lookup it prints the seconds from the seed's
# start to the end of its announce and from the get's start to its first
# DHT peer: the verbose "DHT search: N peers" line (N > 0) of the search
# after which it connects to the seed (a search counts the get's own
# announce too, once it made one). And the queries the get sent until
# then, by type, from a capture of its address on lo with tcpdump: its ping
# to its bootstrap node, and the search (find_node, get_peers,
# announce_peer); the client shows no count of its own. Then an idle
# minute: each node's memory (VmRSS and RssAnon of /proc/PID/status) and
# CPU time over the minute (utime + stime of /proc/PID/stat, in clock
# ticks, 10 ms on most systems, and the nanoseconds of /proc/PID/schedstat).
# It ends with what k = 8 buckets should give a lookup in a DHT of N nodes.
#
# Usage: bench/dht_bench.sh [--nodes N] [--seeds N | --chain] [--runs N] [--churn] [--settle SECONDS]
#                           [--keep DIR] [--vandrel PATH]
#   --nodes N       DHT nodes, 10 to 1000 (default 200)
#   --seeds N       seed nodes that the others bootstrap from in turn; the
#                   seeds themselves bootstrap from the first (default 4)
#   --chain         node i bootstraps from node i-1 instead
#   --runs N        lookups, 1 to 50 (default 5)
#   --churn         stop each lookup's seed and get before the next: the
#                   later lookups then meet nodes that are gone
#   --settle S      the longest wait for the nodes to settle (default 420)
#   --keep DIR      keep the logs (and captures) of failed lookups, and the
#                   nodes' logs, in DIR
#   --vandrel PATH  the client (default $VANDREL, else build/release/tools/vandrel)
#
# A node bootstraps from its contact 1 s after it starts and then once a
# minute until it knows 32 nodes; its verbose statistics line, printed every
# 30 s when it changed, says ", bootstrapping" until then, so the settling
# time is known to 30 s. A lookup fails when the get does not connect to
# the seed within 60 s or does not complete within 120 s, or its data
# differs from the seed's; the exit status is 1 then. Nodes that do not
# settle within the bound are reported (with fewer than 33 nodes none can).
# The query counts need tcpdump and root; without them they show "-". Each
# node is about 13 MiB of resident memory, most of it shared libraries.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
. "$root/bench/bench_common.sh"

nodes=200
seeds=4
chain=0
churn=0
runs=5
settle_bound=420
keep=
vandrel=${VANDREL:-$root/build/release/tools/vandrel}
while [ $# -gt 0 ]; do
  case $1 in
    --chain) chain=1; shift; continue ;;
    --churn) churn=1; shift; continue ;;
  esac
  [ $# -ge 2 ] || usage
  case $1 in
    --nodes) nodes=$2 ;;
    --seeds) seeds=$2 ;;
    --runs) runs=$2 ;;
    --settle) settle_bound=$2 ;;
    --keep) keep=$2 ;;
    --vandrel) vandrel=$2 ;;
    *) usage ;;
  esac
  shift 2
done
# Whether $1 is a whole number from $2 to $3.
in_range() {
  [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]
}
in_range "$nodes" 10 1000 || usage
in_range "$seeds" 1 "$nodes" || usage
in_range "$runs" 1 50 || usage
in_range "$settle_bound" 0 100000 || usage
for program in "$vandrel" ss cmp awk; do
  command -v "$program" >/dev/null || { echo "dht_bench: $program not found" >&2; exit 2; }
done
capture=1
if [ "$(id -u)" -ne 0 ] || ! command -v tcpdump >/dev/null; then
  capture=0
  echo "dht_bench: no tcpdump or not root: the queries of each lookup are not counted" >&2
fi

stop_at_exit
work=$(mktemp -d /tmp/vandrel-dht-bench-XXXXXX)
# Every process of the benchmark ends by then.
process_bound=$((settle_bound + runs * 200 + 600))
clock_ticks=$(getconf CLK_TCK)

# The loopback address of node $1: 127.0.1.1 to 127.0.1.250, then 127.0.2.1 on.
node_address() {
  echo "127.0.$((1 + ($1 - 1) / 250)).$((($1 - 1) % 250 + 1))"
}

# The node that node $1 bootstraps from, none for the first.
contact_of() {
  if [ "$1" -eq 1 ]; then
    return 0
  elif [ "$chain" -eq 1 ]; then
    echo $(($1 - 1))
  elif [ "$1" -le "$seeds" ]; then
    echo 1
  else
    echo $((($1 - 1) % seeds + 1))
  fi
}

# The last statistics line of node $1's log.
last_statistics() {
  grep -a '^DHT: ' "$work/nodes/$1.log" 2>/dev/null | tail -n 1
}

# min median max mean of the numbers on standard input, one a line.
summary() {
  sort -n | awk '{ v[NR] = $1; s += $1 } END {
    if (NR == 0) { print "- - - -"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%g %g %g %.1f\n", v[1], m, v[NR], s / NR }'
}

port=$(free_dht_port) || { echo "dht_bench: no free port" >&2; exit 1; }
mkdir -p "$work/nodes" "$work/state"
echo "== $nodes DHT nodes on $(node_address 1) to $(node_address "$nodes"), UDP port $port," \
  "$([ "$chain" -eq 1 ] && echo "bootstrapped in a chain" || echo "bootstrapped from $seeds seed node(s)"); client $vandrel"

# The nodes, the seeds first.
declare -a node_pids
start=$EPOCHREALTIME
for ((i = 1; i <= nodes; i++)); do
  contact=$(contact_of "$i")
  args=(dht --port "$port" --bind "$(node_address "$i")" --state "$work/state/$i" -v)
  [ -n "$contact" ] && args+=(--dht-node "$(node_address "$contact"):$port")
  spawn "$process_bound" "$work/nodes/$i.log" "$vandrel" "${args[@]}"
  node_pids[i]=$last_pid
done
deadline=$((SECONDS + 30))
for ((i = 1; i <= nodes; i++)); do
  until grep -qa 'DHT node on UDP port' "$work/nodes/$i.log" 2>/dev/null; do
    if ! kill -0 "${node_pids[i]}" 2>/dev/null || [ "$SECONDS" -gt "$deadline" ]; then
      echo "dht_bench: node $i did not start: $(tail -n 3 "$work/nodes/$i.log")" >&2
      exit 1
    fi
    sleep 0.05
  done
done

# Settling: until no node says it is bootstrapping.
settled=0
deadline=$((SECONDS + settle_bound))
next_report=$((SECONDS + 60))
while :; do
  bootstrapping=0
  for ((i = 1; i <= nodes; i++)); do
    line=$(last_statistics "$i")
    [[ -z $line || $line == *", bootstrapping;"* ]] && bootstrapping=$((bootstrapping + 1))
  done
  if [ "$bootstrapping" -eq 0 ]; then
    settled=1
    break
  fi
  [ "$SECONDS" -gt "$deadline" ] && break
  if [ "$SECONDS" -ge "$next_report" ]; then
    echo "   $(awk -v s="$start" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.0f", now - s }') s: $bootstrapping of $nodes nodes bootstrapping"
    next_report=$((SECONDS + 60))
  fi
  sleep 2
done
settle_seconds=$(awk -v s="$start" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.0f", now - s }')
routing() {
  for ((i = 1; i <= nodes; i++)); do
    last_statistics "$i" | awk -v field="$1" '{ print $field }'
  done | summary
}
read -r nodes_min nodes_median nodes_max nodes_mean <<<"$(routing 2)"
read -r buckets_min buckets_median buckets_max _ <<<"$(routing 5)"
if [ "$settled" -eq 1 ]; then
  echo "   settled in $settle_seconds s (known to 30 s)"
else
  echo "   NOT settled after $settle_seconds s: $bootstrapping of $nodes nodes still bootstrapping"
fi
echo "   nodes per routing table: min $nodes_min, median $nodes_median, max $nodes_max (mean $nodes_mean);" \
  "buckets: min $buckets_min, median $buckets_median, max $buckets_max"

# Reads the lines the get writes, timestamped into $1.log, and writes the
# time of the first one that shows it connected to the seed at $2 into
# $1.connected, and of the first that shows it complete into $1.done.
watch_get() {
  local line connected=0 done=0
  while IFS= read -r line; do
    echo "$EPOCHREALTIME $line" >>"$1.log"
    if [ "$connected" -eq 0 ] && [[ $line == *": peer $2 connected, "* ]]; then
      echo "$EPOCHREALTIME" >"$1.connected"
      connected=1
    fi
    if [ "$done" -eq 0 ] && [[ $line == *" 100.0% "*" ETA done"* ]]; then
      echo "$EPOCHREALTIME" >"$1.done"
      done=1
    fi
  done
}

# "TIME PEERS SEARCHES" of the get's log $1: the search that found the seed,
# which the get then connected to at time $2, is the last one before that
# with peers; a search finds the get's own announce as well, once it made
# one. SEARCHES counts the searches until then.
seed_search() {
  awk -v until="$2" '$1 <= until && /DHT search: / {
      searches++
      if (match($0, /DHT search: [1-9][0-9]* peer/)) { when = $1; split(substr($0, RSTART, RLENGTH), w, " "); peers = w[3] }
    }
    END { if (when == "") exit 1; print when, peers, searches }' "$1"
}

# The queries in capture $1 sent until time $2, by type: "ping find_node
# get_peers announce_peer".
count_queries() {
  tcpdump -r "$1" -nn -tt -A 2>/dev/null | awk -v until="$2" '
    function classify() {
      if (packet == "" || when > until) return
      if (index(packet, "1:q4:ping")) ping++
      else if (index(packet, "1:q9:find_node")) find++
      else if (index(packet, "1:q9:get_peers")) get++
      else if (index(packet, "1:q13:announce_peer")) announce++
    }
    /^[0-9]+\.[0-9]+ IP / { classify(); when = $1; packet = ""; next }
    { packet = packet $0 }
    END { classify(); printf "%d %d %d %d\n", ping, find, get, announce }'
}

# results[r] = "announce_s first_peer_s peers searches ping find_node
# get_peers announce_peer" (the counts "-" without a capture) or "failed:
# why".
declare -A results

# The seeds and gets of the lookups, kept running until all lookups are
# done unless --churn is given.
lookup_pids=()

# Lookup $1: a seed announces through one node, a get bootstrapped from
# another finds it.
lookup() {
  local r=$1 run_dir="$work/run$1" failure='' deadline
  local seed_address="127.0.9.$((2 * r - 1))" get_address="127.0.9.$((2 * r))" get_port
  # A peer on 127.0.0.0/8 with the port we listen on counts as ourselves:
  # the get listens on a port of its own.
  get_port=$(free_dht_port) || failure="no free port"
  local through=$(((r * 37) % nodes + 1)) from=$(((r * 91 + nodes / 2) % nodes + 1))
  [ "$from" -eq "$through" ] && from=$((from % nodes + 1))
  mkdir -p "$run_dir/seed"
  timeout 60 head -c 1048576 /dev/urandom >"$run_dir/seed/data$r.bin"
  [ -z "$failure" ] && { timeout 60 "$vandrel" make "$run_dir/seed/data$r.bin" -o "$run_dir/t.torrent" >/dev/null 2>&1 ||
    failure="vandrel make failed"; }

  local seed_pid='' seed_start announce_s=''
  if [ -z "$failure" ]; then
    seed_start=$EPOCHREALTIME
    spawn "$process_bound" "$run_dir/seed.log" "$vandrel" seed "$run_dir/t.torrent" "$run_dir/seed" -v \
      --bind "$seed_address" --port "$port-$port" --dht-node "$(node_address "$through"):$port" \
      --state "$run_dir/seed-state"
    seed_pid=$last_pid
    deadline=$((SECONDS + 60))
    until grep -qa 'DHT search: ' "$run_dir/seed.log"; do
      if ! kill -0 "$seed_pid" 2>/dev/null || [ "$SECONDS" -gt "$deadline" ]; then
        failure="the seed's announce did not end within 60 s"
        break
      fi
      sleep 0.05
    done
    announce_s=$(awk -v s="$seed_start" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.2f", now - s }')
  fi

  local dump_pid=''
  if [ -z "$failure" ] && [ "$capture" -eq 1 ]; then
    spawn "$process_bound" "$run_dir/tcpdump.log" tcpdump -i lo -nn -U -w "$run_dir/get.pcap" \
      "udp and src host $get_address"
    dump_pid=$last_pid
    deadline=$((SECONDS + 10))
    until grep -q 'listening on' "$run_dir/tcpdump.log"; do
      [ "$SECONDS" -gt "$deadline" ] && { failure="tcpdump did not start"; break; }
      sleep 0.05
    done
  fi

  # The get seeds on until the lookups are done, so that it stays a node.
  local get_timeout='' get_pid='' get_start reader
  if [ -z "$failure" ]; then
    mkfifo "$run_dir/get.fifo"
    watch_get "$run_dir/get" "$seed_address:$port" <"$run_dir/get.fifo" &
    reader=$!
    started+=("$reader")
    get_start=$EPOCHREALTIME
    timeout "$process_bound" "$vandrel" get "$run_dir/t.torrent" -o "$run_dir/get" -v --bind "$get_address" \
      --port "$get_port-$get_port" --dht-node "$(node_address "$from"):$port" --state "$run_dir/get-state" \
      --seed-time "$process_bound" 2>"$run_dir/get.fifo" >/dev/null </dev/null &
    get_timeout=$!
    started+=("$get_timeout")
    get_pid=$(child_of "$get_timeout") || get_pid=$get_timeout
    started+=("$get_pid")
    deadline=$((SECONDS + 60))
    until [ -f "$run_dir/get.connected" ]; do
      if ! kill -0 "$get_timeout" 2>/dev/null || [ "$SECONDS" -gt "$deadline" ]; then
        failure="the get did not find the seed within 60 s ($(grep -ac 'DHT search: ' "$run_dir/get.log") searches)"
        break
      fi
      sleep 0.05
    done
  fi
  if [ -z "$failure" ]; then
    deadline=$((SECONDS + 120))
    until [ -f "$run_dir/get.done" ]; do
      if ! kill -0 "$get_timeout" 2>/dev/null || [ "$SECONDS" -gt "$deadline" ]; then
        failure="the get did not complete within 120 s"
        break
      fi
      sleep 0.05
    done
  fi
  # tcpdump drops what it has not read from its buffer when it is stopped.
  [ -n "$dump_pid" ] && sleep 1 && stop_process "$dump_pid" INT 5
  if [ -z "$failure" ]; then
    timeout 60 cmp -s "$run_dir/seed/data$r.bin" "$run_dir/get/data$r.bin" ||
      failure="the get's data differs from the seed's"
  fi
  if [ -n "$failure" ] || [ "$churn" -eq 1 ]; then
    [ -n "$get_pid" ] && stop_process "$get_pid" INT 15
    [ -n "$reader" ] && wait "$reader" 2>/dev/null
    [ -n "$seed_pid" ] && stop_process "$seed_pid" INT 15
  else
    lookup_pids+=("$get_pid" "$seed_pid")
  fi

  if [ -z "$failure" ]; then
    local connected found peers searches first_peer counts="- - - -"
    read -r connected <"$run_dir/get.connected"
    read -r found peers searches <<<"$(seed_search "$run_dir/get.log" "$connected")"
    first_peer=$(awk -v s="$get_start" -v f="$found" 'BEGIN { printf "%.2f", f - s }')
    [ "$capture" -eq 1 ] && counts=$(count_queries "$run_dir/get.pcap" "$found")
    results[$r]="$announce_s $first_peer $peers $searches $counts"
    echo "   lookup $r (seed through node $through, get from node $from): seed announced in $announce_s s," \
      "get's first peer after $first_peer s in search $searches; queries (ping find_node get_peers announce_peer): $counts"
  else
    results[$r]="failed: $failure"
    echo "   lookup $r FAILED: $failure"
    [ -n "$keep" ] && mkdir -p "$keep" && cp -r "$run_dir" "$keep/"
    local log
    for log in seed.log get.log; do
      echo "   last lines of the ${log%.log}'s log:"
      tail -n 8 "$run_dir/$log" 2>/dev/null | tr '\r' '\n' | grep -av ' ETA ' | awk 'NF { print "     " $0 }'
    done
  fi
  [ "$churn" -eq 1 ] && rm -rf "$run_dir"
}

echo "== $runs lookups: a cold seed and a cold get of 1 MiB each, bootstrapped from one node each$(
  [ "$churn" -eq 1 ] && echo ", both stopped after their lookup")"
for ((r = 1; r <= runs; r++)); do
  lookup "$r"
done
[ ${#lookup_pids[@]} -gt 0 ] && stop_pids 150 "${lookup_pids[@]}"

echo "== an idle minute"
# utime + stime in clock ticks, VmRSS and RssAnon in KiB and the time on
# a CPU in ns (the first field of /proc/PID/schedstat, 0 without one), of
# pid $1.
process_figures() {
  local stat rss anon ran=0
  read -r stat <"/proc/$1/stat" 2>/dev/null || return 1
  stat=${stat##*) }
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
  anon=$(awk '/^RssAnon:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
  [ -r "/proc/$1/schedstat" ] && read -r ran _ <"/proc/$1/schedstat"
  awk -v rss="$rss" -v anon="$anon" -v ran="$ran" '{ print $12 + $13, rss, anon, ran }' <<<"$stat"
}
declare -a ticks_before ran_before
for ((i = 1; i <= nodes; i++)); do
  read -r "ticks_before[i]" _ _ "ran_before[i]" <<<"$(process_figures "${node_pids[i]}")"
done
sleep 60
# Per node: CPU ms from utime + stime, VmRSS, RssAnon, CPU ms from schedstat.
: >"$work/idle"
alive=0
for ((i = 1; i <= nodes; i++)); do
  read -r ticks rss anon ran <<<"$(process_figures "${node_pids[i]}")" || continue
  [ -n "${ticks:-}" ] || continue
  alive=$((alive + 1))
  echo "$(((ticks - ticks_before[i]) * 1000 / clock_ticks)) $rss $anon" \
    "$(awk -v a="$ran" -v b="${ran_before[i]}" 'BEGIN { printf "%.2f", (a - b) / 1e6 }')" >>"$work/idle"
done
read -r cpu_min cpu_median cpu_max cpu_mean <<<"$(awk '{ print $1 }' "$work/idle" | summary)"
read -r ran_min ran_median ran_max ran_mean <<<"$(awk '{ print $4 }' "$work/idle" | summary)"
read -r rss_min rss_median rss_max rss_mean <<<"$(awk '{ print $2 }' "$work/idle" | summary)"
read -r anon_min anon_median anon_max anon_mean <<<"$(awk '{ print $3 }' "$work/idle" | summary)"
totals=$(awk '{ c += $4; r += $2; a += $3 } END { printf "%.3f s of CPU, %.0f MiB resident (%.0f MiB anonymous)", c / 1000, r / 1024, a / 1024 }' "$work/idle")
read -r nodes_min nodes_median nodes_max nodes_mean <<<"$(routing 2)"
echo "   $alive of $nodes nodes running; all together: $totals; nodes per routing table now: min $nodes_min," \
  "median $nodes_median, max $nodes_max"

[ -n "$keep" ] && mkdir -p "$keep" && cp -r "$work/nodes" "$keep/"
echo
if [ "$settled" -eq 1 ]; then
  settling="settled in $settle_seconds s"
else
  settling="$bootstrapping still bootstrapping after $settle_seconds s"
fi
echo "== results: $nodes nodes, $settling; lookups: seconds from the start, queries the get sent until its first peer"
printf '%-6s %9s %10s %6s %9s %5s %10s %10s %14s %7s\n' lookup announce "1st peer" peers searches ping find_node \
  get_peers announce_peer total
failed=0
: >"$work/lookups"
for ((r = 1; r <= runs; r++)); do
  result=${results[$r]}
  if [[ $result == failed* ]]; then
    failed=1
    printf '%-6s %s\n' "$r" "$result"
    continue
  fi
  read -r announce first peers searches ping find get ann <<<"$result"
  total=-
  [ "$ping" != - ] && total=$((ping + find + get + ann))
  printf '%-6s %9s %10s %6s %9s %5s %10s %10s %14s %7s\n' "$r" "$announce" "$first" "$peers" "$searches" "$ping" "$find" \
    "$get" "$ann" "$total"
  echo "$first $find $get $ann" >>"$work/lookups"
done
if [ -s "$work/lookups" ]; then
  read -r first_min first_median first_max _ <<<"$(awk '{ print $1 }' "$work/lookups" | summary)"
  read -r find_min find_median find_max _ <<<"$(awk '{ print $2 }' "$work/lookups" | summary)"
  echo "first peer: min $first_min s, median $first_median s, max $first_max s; find_node: min $find_min, median $find_median, max $find_max"
fi
printf '%-28s %10s %10s %10s %10s\n' "idle minute, per node" min median max mean
printf '%-28s %10s %10s %10s %10s\n' "CPU, stat (ms per minute)" "$cpu_min" "$cpu_median" "$cpu_max" "$cpu_mean"
printf '%-28s %10s %10s %10s %10s\n' "CPU, schedstat (ms per min)" "$ran_min" "$ran_median" "$ran_max" "$ran_mean"
printf '%-28s %10s %10s %10s %10s\n' "VmRSS (KiB)" "$rss_min" "$rss_median" "$rss_max" "$rss_mean"
printf '%-28s %10s %10s %10s %10s\n' "RssAnon (KiB)" "$anon_min" "$anon_median" "$anon_max" "$anon_mean"

# What k = 8 buckets give: each hop of a lookup comes about log2(k) = 3
# bits nearer the target, so reaching the nodes closest to it from a
# random node takes about log2(N) / 3 hops; with 3 queries in flight that
# is about 3 find_node per hop. This search then goes on until the 18
# closest candidates it holds have all been asked, so it sends at least
# min(18, N) find_node, and then get_peers to the 8 closest that answered
# and announce_peer to each that gave a token.
awk -v n="$nodes" -v f="${find_median:-}" 'BEGIN {
  hops = log(n) / log(2) / 3
  printf "expected for k = 8: about %.1f hops (log2(%d) / 3), some %.0f find_node to reach the closest nodes, at least %d in all;", hops, n, 3 * hops, (n < 18 ? n : 18)
  if (f != "" && f != "-") printf " measured: a median of %s find_node (%.1f rounds of 3 in flight)", f, f / 3
  printf "\n" }'
exit "$failed"
