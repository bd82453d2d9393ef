#!/usr/bin/env bash
# Transfer benchmark on loopback: one seed and one leech per pair, each pair
# moving the same random data with the same torrent (1 MiB pieces), pairs run
# one after another. For each pair it prints the seconds from the leech's
# start to every piece verified, the throughput, the leech's CPU seconds
# (user + system) per GiB and its peak resident set, then the ratios of
# vandrel->vandrel to aria2c->aria2c against the target: at least twice the
# throughput with at most 0.6 of the leech CPU per GiB.
#
# Usage: bench/transfer_bench.sh [--size N] [--vandrel PATH] [--pairs LIST]
#                                [--vandrel-bound S] [--peer-bound S] [--stall S]
#                                [--delayed-size N] [--encryption MODE]
#   --size N           bytes of data, K/M/G suffixes allowed (default 1G)
#   --vandrel PATH     the client (default $VANDREL, else build/release/tools/vandrel)
#   --pairs LIST       comma-separated SEED-LEECH pairs out of
#                      vandrel-vandrel,aria2c-aria2c,aria2c-vandrel,vandrel-aria2c,aria2c-transmission
#                      (default all, in that order)
#   --vandrel-bound S  seconds a pair with a vandrel in it may take (default 600)
#   --peer-bound S     seconds any other pair may take (default 120)
#   --stall S          seconds without a byte more of the leech's file on disk
#                      after which a pair has failed (default 60)
#   --delayed-size N   bytes for the delayed-link benchmark that follows
#                      (bench/delayed_link_bench.sh: vandrel, aria2c and
#                      qbittorrent leeching from a qbittorrent seed over 50 ms
#                      of round trip, on hosts of their own; needs root);
#                      0 skips it (default 256M)
#   --encryption MODE  plaintext (default) or require-rc4: the vandrel peers
#                      take --encryption MODE, and with require-rc4 the
#                      aria2c ones --bt-require-crypto=true
#                      --bt-min-crypto-level=arc4
#
# Every peer listens on 127.0.0.1 only. A fresh opentracker serves each pair;
# vandrel leeches are also given the seed's address, aria2c learns peers from
# the tracker alone, and transmission never dials a loopback peer, so its seed
# re-announces every second to learn the leech and connect to it. The clock
# stops when the leech reports completion (aria2c's and transmission's
# completion hooks, the line of `vandrel get` that shows the torrent done);
# the leech's CPU time and VmHWM are read from /proc at that moment. MB are
# 10^6 bytes. Since aria2c only connects a second or two after it starts,
# each pair also shows when the leech had received its first MiB from the
# seed (as TCP counts it) and the throughput from then on. A pair that
# fails, runs past its bound or stalls is reported as failed and the run
# goes on; the exit status is 1 when any pair failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
all_pairs="vandrel-vandrel,aria2c-aria2c,aria2c-vandrel,vandrel-aria2c,aria2c-transmission"
piece_size=1048576
gib=1073741824

# shellcheck source=bench_common.sh
. "$root/bench/bench_common.sh"

size_text=1G
vandrel=${VANDREL:-$root/build/release/tools/vandrel}
pairs=$all_pairs
vandrel_bound=600
peer_bound=120
stall_limit=60
delayed_size=256M
encryption=plaintext
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --size) size_text=$2 ;;
    --vandrel) vandrel=$2 ;;
    --pairs) pairs=$2 ;;
    --vandrel-bound) vandrel_bound=$2 ;;
    --peer-bound) peer_bound=$2 ;;
    --stall) stall_limit=$2 ;;
    --delayed-size) delayed_size=$2 ;;
    --encryption) encryption=$2 ;;
    *) usage ;;
  esac
  shift 2
done
size=$(parse_size "$size_text") && [ "$size" -gt 0 ] || { echo "transfer_bench: bad --size '$size_text'" >&2; exit 2; }
[[ $vandrel_bound =~ ^[0-9]+$ && $peer_bound =~ ^[0-9]+$ && $stall_limit =~ ^[0-9]+$ ]] || usage
for pair in ${pairs//,/ }; do
  [[ ,$all_pairs, == *,$pair,* ]] || { echo "transfer_bench: unknown pair '$pair'" >&2; exit 2; }
done
[[ $encryption == plaintext || $encryption == require-rc4 ]] || usage
for program in "$vandrel" aria2c opentracker transmission-daemon transmission-remote curl ss; do
  command -v "$program" >/dev/null || { echo "transfer_bench: $program not found" >&2; exit 2; }
done

stop_at_exit

# Records, in $1/done, the time and the CPU ticks and VmHWM of the leech
# whose pid is in $1/leech.pid. Run by the completion hooks too, so it uses
# bash builtins only: transmission runs hooks without PATH.
sample_leech() {
  local now=$EPOCHREALTIME pid stat key value hwm=0 rss_anon=0
  local -a fields
  read -r pid <"$1/leech.pid" || return 1
  read -r stat <"/proc/$pid/stat" || return 1
  stat=${stat##*) }
  read -ra fields <<<"$stat"
  while read -r key value _; do
    case $key in
      VmHWM:) hwm=$value ;;
      RssAnon:) rss_anon=$value ;;
    esac
  done <"/proc/$pid/status"
  # utime and stime are the 14th and 15th fields of stat, counted from 1
  # with the pid and the command name before the state.
  echo "$now ${fields[11]} ${fields[12]} $hwm $rss_anon end" >"$1/done"
}

# Writes an executable completion hook $1 that samples the leech of pair
# directory $2.
write_hook() {
  {
    echo '#!/bin/bash'
    declare -f sample_leech
    printf 'sample_leech %q\n' "$2"
  } >"$1"
  chmod +x "$1"
}

# Reads the lines `vandrel get` writes, timestamped into $1/leech.log, and
# samples the leech at the first one that shows the torrent complete.
watch_vandrel_get() {
  local line sampled=0
  while IFS= read -r line; do
    echo "$EPOCHREALTIME $line" >>"$1/leech.log"
    if [ "$sampled" -eq 0 ] && [[ $line == *" 100.0% "*" ETA done" ]]; then
      sample_leech "$1" && sampled=1
    fi
  done
}

[ "$encryption" = require-rc4 ] && aria2c_common+=(--bt-require-crypto=true --bt-min-crypto-level=arc4)

start_tracker() {
  local args=(-i 127.0.0.1 -p "$tracker_port" -P "$tracker_port")
  if [ "$(id -u)" -eq 0 ]; then
    # As root it chroots into -d, where the whitelist is found.
    args+=(-d "$work/tracker" -u nobody -w /whitelist.txt)
  else
    args+=(-w "$work/tracker/whitelist.txt")
  fi
  spawn "$1" "$pair_dir/tracker.log" opentracker "${args[@]}"
  tracker_pid=$last_pid
  wait_listen "$tracker_port" 5
}

# Starts seed program $1 and waits until the tracker counts it as a seeder,
# which means it has checked its data and announced.
start_seed() {
  seed_port=$(free_port) || return 1
  case $1 in
    vandrel)
      spawn "$2" "$pair_dir/seed.log" "$vandrel" seed "$torrent" "$work/seed" --port "$seed_port-$seed_port" \
        --bind 127.0.0.1 --encryption "$encryption" ;;
    aria2c)
      local extra=()
      # transmission never dials a loopback peer: the seed must learn it
      # from the tracker and connect out.
      [ "$leech_kind" = transmission ] && extra=(--bt-tracker-interval=1)
      spawn "$2" "$pair_dir/seed.log" aria2c -d "$work/seed" "$torrent" "${aria2c_common[@]}" \
        --bt-hash-check-seed=true --seed-ratio=0.0 --listen-port="$seed_port" "${extra[@]}" ;;
  esac
  seed_pid=$last_pid
  local deadline=$((SECONDS + 60)) seeders
  while [ "$SECONDS" -le "$deadline" ]; do
    kill -0 "$seed_pid" 2>/dev/null || return 1
    seeders=$(tracker_seeders) && [ "$seeders" -ge 1 ] && return 0
    sleep 0.1
  done
  return 1
}

write_transmission_settings() {
  mkdir -p "$1"
  cat >"$1/settings.json" <<EOF
{
  "bind-address-ipv4": "127.0.0.1",
  "rpc-bind-address": "127.0.0.1",
  "rpc-whitelist": "127.0.0.1",
  "rpc-authentication-required": false,
  "dht-enabled": false,
  "lpd-enabled": false,
  "pex-enabled": false,
  "utp-enabled": false,
  "port-forwarding-enabled": false,
  "speed-limit-up-enabled": false,
  "speed-limit-down-enabled": false,
  "ratio-limit-enabled": false,
  "rename-partial-files": false,
  "incomplete-dir-enabled": false,
  "watch-dir-enabled": false,
  "download-dir": "$pair_dir/leech",
  "peer-port": $leech_port,
  "rpc-port": $2,
  "encryption": 0,
  "script-torrent-done-enabled": true,
  "script-torrent-done-filename": "$pair_dir/done.hook"
}
EOF
}

# Starts leech program $1 bounded by $2 seconds; sets $leech_start, writes
# $pair_dir/leech.pid and arranges for $pair_dir/done at completion.
start_leech() {
  leech_port=$(free_port) || return 1
  mkdir -p "$pair_dir/leech"
  write_hook "$pair_dir/done.hook" "$pair_dir"
  case $1 in
    vandrel)
      mkfifo "$pair_dir/leech.fifo"
      watch_vandrel_get "$pair_dir" <"$pair_dir/leech.fifo" &
      started+=($!)
      leech_start=$EPOCHREALTIME
      timeout "$2" "$vandrel" get "$torrent" -o "$pair_dir/leech" --peer "127.0.0.1:$seed_port" \
        --port "$leech_port-$leech_port" --bind 127.0.0.1 --encryption "$encryption" 2>"$pair_dir/leech.fifo" \
        >/dev/null </dev/null &
      started+=($!)
      leech_timeout=$!
      leech_pid=$(child_of "$leech_timeout") || return 1
      started+=("$leech_pid") ;;
    aria2c)
      leech_start=$EPOCHREALTIME
      spawn "$2" "$pair_dir/leech.log" aria2c -d "$pair_dir/leech" "$torrent" "${aria2c_common[@]}" \
        --seed-time=0 --listen-port="$leech_port" --on-bt-download-complete="$pair_dir/done.hook"
      leech_timeout=$last_timeout
      leech_pid=$last_pid ;;
    transmission)
      local rpc_port
      rpc_port=$(free_port) || return 1
      write_transmission_settings "$pair_dir/transmission" "$rpc_port"
      leech_start=$EPOCHREALTIME
      spawn "$2" "$pair_dir/leech.log" transmission-daemon -f -g "$pair_dir/transmission" \
        -e "$pair_dir/transmission/daemon.log" -P "$leech_port" -p "$rpc_port" -i 127.0.0.1 -r 127.0.0.1
      leech_timeout=$last_timeout
      leech_pid=$last_pid
      local deadline=$((SECONDS + 10))
      until timeout 5 transmission-remote "127.0.0.1:$rpc_port" -l >/dev/null 2>&1; do
        [ "$SECONDS" -le "$deadline" ] || return 1
        sleep 0.05
      done
      timeout 10 transmission-remote "127.0.0.1:$rpc_port" -a "$torrent" -w "$pair_dir/leech" >/dev/null || return 1 ;;
  esac
  echo "$leech_pid" >"$pair_dir/leech.pid"
}

# True when the leech has sampled itself complete.
leech_done() {
  local line=
  [ -f "$pair_dir/done" ] && read -r line <"$pair_dir/done"
  [[ $line == *" end" ]]
}

# The bytes received by the leech's connections with the seed: those it
# dialed to the seed's port and those it took on its own port.
leech_received() {
  ss -Htin state established "( dport = :$seed_port or sport = :$leech_port )" |
    grep -o 'bytes_received:[0-9]*' | awk -F: '{ n += $2 } END { print n + 0 }'
}

# Waits until the leech samples itself complete, noting in $first_data when
# its connections with the seed have received one piece's worth. Otherwise
# sets $failure: the leech exited, ran past its bound $1, or its file did
# not grow for $stall_limit seconds.
wait_complete() {
  local blocks last_blocks=-1 last_growth=$SECONDS next_look=$SECONDS status
  first_data=
  until leech_done; do
    if ! kill -0 "$leech_timeout" 2>/dev/null; then
      leech_done && return 0
      wait "$leech_timeout"
      status=$?
      if [ "$status" -eq 124 ]; then
        failure="the $leech_kind leech did not complete within $1 s"
      else
        failure="the $leech_kind leech exited with status $status before completing"
      fi
      return 1
    fi
    if [ "$SECONDS" -ge "$next_look" ]; then
      blocks=$(stat -c %b "$pair_dir/leech/$data_name" 2>/dev/null) || blocks=0
      if [ "$blocks" -ne "$last_blocks" ]; then
        last_blocks=$blocks
        last_growth=$SECONDS
      elif [ $((SECONDS - last_growth)) -ge "$stall_limit" ]; then
        failure="the $leech_kind leech stalled: no data written for $stall_limit s, $((blocks / 2048)) MiB on disk"
        return 1
      fi
      next_look=$((SECONDS + 1))
    fi
    if [ -z "$first_data" ] && [ "$(leech_received)" -ge "$piece_size" ]; then
      first_data=$EPOCHREALTIME
    fi
    sleep 0.02
  done
}

# Lets a complete aria2c or vandrel leech end by itself (within 20 s) and
# notes a non-zero exit status; stops transmission, which keeps seeding.
finish_leech() {
  if [ "$leech_kind" = transmission ]; then
    stop_process "$leech_pid" TERM 10
    return 0
  fi
  local deadline=$((SECONDS + 20)) status
  while kill -0 "$leech_timeout" 2>/dev/null && [ "$SECONDS" -le "$deadline" ]; do sleep 0.05; done
  kill -0 "$leech_timeout" 2>/dev/null && { echo "   note: the leech had not exited 20 s after completing"; return 0; }
  wait "$leech_timeout"
  status=$?
  [ "$status" -eq 0 ] || echo "   note: the leech exited with status $status after completing"
}

# Stops what the pair left running, reaps it and forgets its pids.
stop_pair() {
  [ -n "${leech_pid:-}" ] && stop_process "$leech_pid" TERM 10
  # SIGINT lets both seeds send their stopped announce.
  [ -n "${seed_pid:-}" ] && stop_process "$seed_pid" INT 15
  [ -n "${tracker_pid:-}" ] && stop_process "$tracker_pid" TERM 5
  local pid
  for pid in "${started[@]}"; do stop_process "$pid" TERM 5; done
  wait
  started=()
  leech_pid='' seed_pid='' tracker_pid=''
}

# results[pair] = "seconds mb_per_s cpu_per_gib rss_mib first_data_s
# mb_per_s_from_first_data" or "failed: why".
declare -A results

# Runs one pair and records its result.
run_pair() {
  local pair=$1 seed_kind=${1%-*}
  leech_kind=${1#*-}
  local bound=$peer_bound
  [[ $pair == *vandrel* ]] && bound=$vandrel_bound
  pair_dir="$work/$pair"
  mkdir -p "$pair_dir"
  echo "== $seed_kind -> $leech_kind (bound ${bound} s)"

  local failure=
  start_tracker "$((bound + 120))" || failure="the tracker did not start"
  [ -z "$failure" ] && { start_seed "$seed_kind" "$((bound + 90))" || failure="the $seed_kind seed did not get ready"; }
  [ -z "$failure" ] && { start_leech "$leech_kind" "$bound" || failure="the $leech_kind leech did not start"; }
  [ -z "$failure" ] && wait_complete "$bound"
  [ -z "$failure" ] && ! kill -0 "$seed_pid" 2>/dev/null && failure="the $seed_kind seed exited during the transfer"

  if [ -z "$failure" ]; then
    local when utime stime hwm rss_anon
    read -r when utime stime hwm rss_anon _ <"$pair_dir/done"
    finish_leech
    timeout 120 cmp -s "$work/seed/$data_name" "$pair_dir/leech/$data_name" ||
      failure="the leech's data differs from the seed's"
    if [ -z "$failure" ]; then
      results[$pair]=$(awk -v start="$leech_start" -v end="$when" -v first="${first_data:-$when}" \
        -v ticks="$((utime + stime))" -v hz="$clock_ticks" -v size="$size" -v gib="$gib" -v hwm="$hwm" 'BEGIN {
          s = end - start; f = first - start
          printf "%.2f %.1f %.2f %.0f %.2f %.1f", s, size / s / 1e6, ticks / hz * gib / size, hwm / 1024, f,
            (s > f) ? size / (s - f) / 1e6 : 0 }')
      echo "   $(describe "${results[$pair]}") (RssAnon at completion $((rss_anon / 1024)) MiB)"
    fi
  fi
  if [ -n "$failure" ]; then
    results[$pair]="failed: $failure"
    echo "   FAILED: $failure"
    local log
    for log in seed leech; do
      echo "   last lines of the $log's log:"
      tail -n 5 "$pair_dir/$log.log" 2>/dev/null | tr '\r' '\n' | awk 'NF { print "     " $0 }'
    done
  fi

  stop_pair
  rm -rf "$pair_dir"
  timeout 60 sync
}

# "seconds MB/s cpu rss first steady" as words.
describe() {
  local seconds mbs cpu rss first steady
  read -r seconds mbs cpu rss first steady <<<"$1"
  echo "$seconds s, $mbs MB/s, leech CPU $cpu s/GiB, peak RSS $rss MiB; first MiB at $first s, $steady MB/s from then"
}

clock_ticks=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/vandrel-transfer-bench-XXXXXX)
mkdir -p "$work/seed" "$work/tracker"
data_name=random.bin
torrent="$work/random.torrent"
leech_pid='' seed_pid='' tracker_pid=''
tracker_port=$(free_port) || { echo "transfer_bench: no free port" >&2; exit 1; }

echo "== $size bytes of random data, 1 MiB pieces, in $work; client $vandrel"
timeout 300 head -c "$size" /dev/urandom >"$work/seed/$data_name" || { echo "transfer_bench: writing the data failed" >&2; exit 1; }
timeout 300 "$vandrel" make "$work/seed/$data_name" -o "$torrent" --piece-size "$piece_size" \
  --tracker "http://127.0.0.1:$tracker_port/announce" >/dev/null || { echo "transfer_bench: vandrel make failed" >&2; exit 1; }
info_hash=$(timeout 30 "$vandrel" info "$torrent" | awk '$1 == "info" && $2 == "hash:" { print $3 }')
[[ $info_hash =~ ^[0-9a-f]{40}$ ]] || { echo "transfer_bench: no info hash from vandrel info" >&2; exit 1; }
info_hash_query=$(sed 's/../%&/g' <<<"$info_hash")
echo "$info_hash" >"$work/tracker/whitelist.txt"
# Once read through the hash check, the seed's data is in the page cache.
if ! timeout 300 "$vandrel" check "$torrent" "$work/seed" >"$work/check.log" 2>&1; then
  tail -n 5 "$work/check.log" >&2
  echo "transfer_bench: vandrel check failed" >&2
  exit 1
fi
timeout 120 sync

for pair in ${pairs//,/ }; do
  run_pair "$pair"
done

echo
echo "== results: $size bytes, seconds from the leech's start to complete"
failed=0
for pair in ${pairs//,/ }; do
  result=${results[$pair]}
  if [[ $result == failed* ]]; then
    failed=1
  else
    result=$(describe "$result")
  fi
  printf '%-22s %s\n' "${pair/-/ -> }" "$result"
done

own=${results[vandrel-vandrel]:-}
base=${results[aria2c-aria2c]:-}
if [[ -n $own && -n $base && $own != failed* && $base != failed* ]]; then
  echo
  read -r _ own_mbs own_cpu _ _ own_steady <<<"$own"
  read -r _ base_mbs base_cpu _ _ base_steady <<<"$base"
  awk -v om="$own_mbs" -v bm="$base_mbs" -v oc="$own_cpu" -v bc="$base_cpu" -v os="$own_steady" -v bs="$base_steady" '
    function ratio(a, b) { return (b > 0) ? a / b : 0 }
    BEGIN {
      t = ratio(om, bm); c = ratio(oc, bc)
      printf "vandrel->vandrel / aria2c->aria2c: throughput %.2fx (target >= 2), leech CPU per GiB %.2fx (target <= 0.6)\n", t, c
      printf "target %s (throughput from the first MiB on: %.2fx)\n", (t >= 2 && c <= 0.6) ? "met" : "not met", ratio(os, bs)
    }'
fi

if [ "$delayed_size" != 0 ]; then
  echo
  bash "$root/bench/delayed_link_bench.sh" --size "$delayed_size" --vandrel "$vandrel" || failed=1
fi
exit "$failed"
