#!/usr/bin/env bash
# Announce benchmark: N torrents of one process (bench/announce_bench)
# announce their start to one opentracker on 127.0.0.1, first over UDP,
# then over HTTP, each against a fresh tracker that whitelists them. Prints
# per scheme the announces answered per second and the process's CPU time
# per announce, at most 200 announces in flight at once.
#
# Usage: bench/announce_bench.sh [--count N] [--bench PATH]
#   --count N     torrents (default 1000)
#   --bench PATH  the benchmark program (default build/bench-release/bench/announce_bench)
#
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/bench_common.sh"

count=1000
bench="$here/../build/bench-release/bench/announce_bench"
while [ $# -gt 0 ]; do
  case $1 in
    --count) count=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    *) usage ;;
  esac
done

work=$(mktemp -d /tmp/vandrel-announce-bench-XXXXXX)
chmod 755 "$work"
tracker_pid=
cleanup() {
  [ -n "$tracker_pid" ] && stop_process "$tracker_pid" TERM 3
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" hashes "$count" > "$work/whitelist.txt" || exit 1
chmod 644 "$work/whitelist.txt"
echo "== $count torrents announcing to opentracker on 127.0.0.1"

status=0
for scheme in udp http; do
  port=$(free_port) || exit 1
  if [ "$(id -u)" -eq 0 ]; then
    opentracker -i 127.0.0.1 -p "$port" -P "$port" -d "$work" -u nobody -w /whitelist.txt >/dev/null 2>&1 &
  else
    opentracker -i 127.0.0.1 -p "$port" -P "$port" -w "$work/whitelist.txt" >/dev/null 2>&1 &
  fi
  tracker_pid=$!
  wait_listen "$port" 5 || { echo "opentracker did not start"; exit 1; }
  mkdir -p "$work/data-$scheme"
  "$bench" run "$scheme" "$port" "$count" "$work/data-$scheme" || status=1
  stop_process "$tracker_pid" TERM 3
  tracker_pid=
done
exit $status
