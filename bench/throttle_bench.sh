#!/usr/bin/env bash
# Upload limit benchmark on loopback: a vandrel seed limited with --max-up
# serving one vandrel leech, then an aria2c seed limited with
# --max-overall-upload-limit serving one aria2c leech, the same random data
# and torrent (256 KiB pieces) for both, in one run. Each leech's rate is
# measured from its file's bytes on disk (the blocks allocated to the sparse
# file, sampled every 0.2 s) over a window of seconds that opens when the
# first piece's worth has arrived, so that neither the connection set-up
# nor the first second's quota counts. It prints both rates, the smallest
# and largest over 5 s steps of the window, and each one's deviation from
# the limit.
#
# Usage: bench/throttle_bench.sh [--rate RATE] [--seconds S] [--size N] [--vandrel PATH]
#   --rate RATE     the seeds' upload limit, bytes per second with K/M/G
#                   suffixes of 1024 (default 2M)
#   --seconds S     the window measured (default 30)
#   --size N        bytes of data, K/M/G suffixes allowed; more than the
#                   window can move at the limit (default 256M)
#   --vandrel PATH  the client (default $VANDREL, else build/release/tools/vandrel)
#
# Every peer listens on 127.0.0.1 only; a fresh opentracker serves each pair
# (aria2c finds peers only through it) and the vandrel leech is given the
# seed's address too. A pair whose leech has no first piece within 60 s, or
# completes before the window ends (the limit did not hold), is reported as
# such; the exit status is 1 when a pair failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
piece_size=262144
mib=1048576

# shellcheck source=bench_common.sh
. "$root/bench/bench_common.sh"

rate_text=2M
window=30
size_text=256M
vandrel=${VANDREL:-$root/build/release/tools/vandrel}
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --rate) rate_text=$2 ;;
    --seconds) window=$2 ;;
    --size) size_text=$2 ;;
    --vandrel) vandrel=$2 ;;
    *) usage ;;
  esac
  shift 2
done
rate=$(parse_size "$rate_text") && [ "$rate" -gt 0 ] || { echo "throttle_bench: bad --rate '$rate_text'" >&2; exit 2; }
size=$(parse_size "$size_text") && [ "$size" -gt 0 ] || { echo "throttle_bench: bad --size '$size_text'" >&2; exit 2; }
[[ $window =~ ^[0-9]+$ ]] && [ "$window" -ge 5 ] || usage
for program in "$vandrel" aria2c opentracker curl ss; do
  command -v "$program" >/dev/null || { echo "throttle_bench: $program not found" >&2; exit 2; }
done

stop_at_exit

# The bytes of the leech's file on disk: its allocated blocks, which grow
# as the data arrives since neither leech allocates the file ahead.
leech_bytes() {
  local blocks
  blocks=$(stat -c %b "$pair_dir/leech/$data_name" 2>/dev/null) || blocks=0
  echo $((blocks * 512))
}

# Samples the leech's bytes until the window of $window seconds after the
# first piece ends; appends "seconds bytes" lines (from the window's start)
# to $pair_dir/samples. Sets $failure when the data does not come or the
# leech completes early.
sample_window() {
  local now bytes start='' deadline=$((SECONDS + 60))
  : >"$pair_dir/samples"
  while :; do
    now=$EPOCHREALTIME
    bytes=$(leech_bytes)
    if [ -z "$start" ]; then
      if [ "$bytes" -ge "$piece_size" ]; then
        start=$now
      elif [ "$SECONDS" -gt "$deadline" ]; then
        failure="no first piece within 60 s"
        return 1
      else
        sleep 0.05
        continue
      fi
    fi
    awk -v now="$now" -v start="$start" -v bytes="$bytes" 'BEGIN { printf "%.3f %d\n", now - start, bytes }' \
      >>"$pair_dir/samples"
    if [ "$bytes" -ge "$size" ]; then
      failure="the leech completed within the window: the limit did not hold"
      return 1
    fi
    awk -v now="$now" -v start="$start" -v w="$window" 'BEGIN { exit !(now - start >= w) }' && return 0
    kill -0 "$leech_pid" 2>/dev/null || { failure="the leech exited"; return 1; }
    sleep 0.2
  done
}

# "rate_mib_s min_5s max_5s deviation_percent" from the samples.
window_figures() {
  awk -v rate="$rate" -v mib="$mib" '
    { t[NR] = $1; b[NR] = $2 }
    END {
      overall = (b[NR] - b[1]) / (t[NR] - t[1])
      min = -1; max = 0; from = 1
      for (i = 2; i <= NR; i++)
        if (t[i] - t[from] >= 5) {
          r = (b[i] - b[from]) / (t[i] - t[from])
          if (min < 0 || r < min) min = r
          if (r > max) max = r
          from = i
        }
      printf "%.3f %.3f %.3f %+.1f\n", overall / mib, min / mib, max / mib, (overall - rate) / rate * 100
    }' "$pair_dir/samples"
}

# results[kind] = "rate min max deviation" or "failed: why".
declare -A results

# Runs the seed and leech of client $1 and records the result.
run_pair() {
  local kind=$1 bound=$((window + 120)) seed_port leech_port seed_pid tracker_pid seeders
  pair_dir="$work/$kind"
  mkdir -p "$pair_dir/leech" "$pair_dir/tracker"
  cp "$work/whitelist.txt" "$pair_dir/tracker/whitelist.txt"
  echo "== $kind seed limited to $rate_text ($rate bytes/s) -> $kind leech, $window s window"
  failure=

  tracker_port=$(free_port) && seed_port=$(free_port) && leech_port=$(free_port) || failure="no free port"
  if [ -z "$failure" ]; then
    local tracker_args=(-i 127.0.0.1 -p "$tracker_port" -P "$tracker_port")
    # As root it chroots into -d, where the whitelist is found.
    if [ "$(id -u)" -eq 0 ]; then
      tracker_args+=(-d "$pair_dir/tracker" -u nobody -w /whitelist.txt)
    else
      tracker_args+=(-w "$pair_dir/tracker/whitelist.txt")
    fi
    spawn "$bound" "$pair_dir/tracker.log" opentracker "${tracker_args[@]}"
    tracker_pid=$last_pid
    wait_listen "$tracker_port" 5 || failure="the tracker did not start"
  fi
  # The torrent names the tracker of this pair.
  local torrent="$pair_dir/random.torrent"
  if [ -z "$failure" ]; then
    timeout 300 "$vandrel" make "$work/seed/$data_name" -o "$torrent" --piece-size "$piece_size" \
      --tracker "http://127.0.0.1:$tracker_port/announce" >/dev/null 2>&1 || failure="vandrel make failed"
  fi

  if [ -z "$failure" ]; then
    case $kind in
      vandrel)
        spawn "$bound" "$pair_dir/seed.log" "$vandrel" seed "$torrent" "$work/seed" --port "$seed_port" \
          --bind 127.0.0.1 --max-up "$rate_text" ;;
      aria2c)
        spawn "$bound" "$pair_dir/seed.log" aria2c -d "$work/seed" "$torrent" "${aria2c_common[@]}" \
          --bt-hash-check-seed=true --seed-ratio=0.0 --listen-port="$seed_port" \
          --max-overall-upload-limit="$rate_text" ;;
    esac
    seed_pid=$last_pid
    local deadline=$((SECONDS + 60))
    until seeders=$(tracker_seeders) && [ "$seeders" -ge 1 ]; do
      kill -0 "$seed_pid" 2>/dev/null && [ "$SECONDS" -le "$deadline" ] || { failure="the seed did not get ready"; break; }
      sleep 0.1
    done
  fi

  if [ -z "$failure" ]; then
    case $kind in
      vandrel)
        spawn "$bound" "$pair_dir/leech.log" "$vandrel" get "$torrent" -o "$pair_dir/leech" \
          --peer "127.0.0.1:$seed_port" --port "$leech_port" --bind 127.0.0.1 ;;
      aria2c)
        spawn "$bound" "$pair_dir/leech.log" aria2c -d "$pair_dir/leech" "$torrent" "${aria2c_common[@]}" \
          --seed-time=0 --listen-port="$leech_port" ;;
    esac
    leech_pid=$last_pid
    sample_window
  fi

  if [ -z "$failure" ]; then
    results[$kind]=$(window_figures)
    echo "   $(describe "${results[$kind]}")"
  else
    results[$kind]="failed: $failure"
    echo "   FAILED: $failure"
    local log
    for log in seed leech; do
      echo "   last lines of the $log's log:"
      tail -n 5 "$pair_dir/$log.log" 2>/dev/null | tr '\r' '\n' | awk 'NF { print "     " $0 }'
    done
  fi

  [ -n "${leech_pid:-}" ] && stop_process "$leech_pid" TERM 10
  # SIGINT lets both seeds send their stopped announce.
  [ -n "${seed_pid:-}" ] && stop_process "$seed_pid" INT 15
  [ -n "${tracker_pid:-}" ] && stop_process "$tracker_pid" TERM 5
  stop_pids 50 "${started[@]}"
  wait
  started=()
  leech_pid=''
  rm -rf "$pair_dir"
}

# "rate min max deviation" as words.
describe() {
  local achieved min max deviation
  read -r achieved min max deviation <<<"$1"
  echo "$achieved MiB/s (5 s steps: $min to $max MiB/s), $deviation% from the limit"
}

work=$(mktemp -d /tmp/vandrel-throttle-bench-XXXXXX)
mkdir -p "$work/seed"
data_name=random.bin
leech_pid=''

echo "== $size bytes of random data, 256 KiB pieces, in $work; client $vandrel"
timeout 300 head -c "$size" /dev/urandom >"$work/seed/$data_name" || { echo "throttle_bench: writing the data failed" >&2; exit 1; }
timeout 300 "$vandrel" make "$work/seed/$data_name" -o "$work/hash.torrent" --piece-size "$piece_size" \
  --tracker "http://127.0.0.1:1/announce" >/dev/null 2>&1 || { echo "throttle_bench: vandrel make failed" >&2; exit 1; }
info_hash=$(timeout 30 "$vandrel" info "$work/hash.torrent" | awk '$1 == "info" && $2 == "hash:" { print $3 }')
[[ $info_hash =~ ^[0-9a-f]{40}$ ]] || { echo "throttle_bench: no info hash from vandrel info" >&2; exit 1; }
info_hash_query=$(sed 's/../%&/g' <<<"$info_hash")
echo "$info_hash" >"$work/whitelist.txt"
# Once read through the hash check, the seed's data is in the page cache.
timeout 300 "$vandrel" check "$work/hash.torrent" "$work/seed" >/dev/null 2>&1 || { echo "throttle_bench: vandrel check failed" >&2; exit 1; }

for kind in vandrel aria2c; do
  run_pair "$kind"
done

echo
echo "== results: limit $rate_text = $(awk -v r="$rate" -v m="$mib" 'BEGIN { printf "%.3f", r / m }') MiB/s, achieved over $window s from the leech's bytes on disk"
failed=0
for kind in vandrel aria2c; do
  result=${results[$kind]}
  if [[ $result == failed* ]]; then
    failed=1
  else
    result=$(describe "$result")
  fi
  printf '%-8s %s\n' "$kind" "$result"
done
exit "$failed"
