#!/usr/bin/env bash
# The swarm of tests/tools/seed_swarm_test.cc run again and again: one
# `vandrel seed` and eight `vandrel get` on hosts of their own (network
# namespaces, so it needs root), through opentracker, the leeches leaving
# as they complete. Each run prints the seconds at which each leech
# completed (or the share where it stopped), and the end a count of the
# runs in which every leech completed; the exit status is 1 when one did
# not.
#
# Usage: bench/seed_swarm_bench.sh [--runs N] [--size MIB] [--tests PATH]
#   --runs N      runs (default 20)
#   --size MIB    MiB of data (default 256)
#   --tests PATH  the test program (default build/release/tests/vandrel_tests)
#
# A run stops at the first minute in which no leech made progress, and
# then shows the tails of the logs of the seed and of the leeches that
# did not complete.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
. "$root/bench/bench_common.sh"

runs=20
size=256
tests=$root/build/release/tests/vandrel_tests
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --runs) runs=$2 ;;
    --size) size=$2 ;;
    --tests) tests=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[[ $runs =~ ^[1-9][0-9]*$ && $size =~ ^[1-9][0-9]*$ ]] || usage
[ -x "$tests" ] || { echo "no test program at $tests" >&2; exit 2; }

complete=0
for run in $(seq "$runs"); do
  output=$(VANDREL_SWARM_MIB=$size "$tests" --gtest_filter='SeedSwarmTest.*' 2>&1)
  figures=$(grep -m1 '\[ figures  \]' <<<"$output" | sed 's/^\[ figures  \] //')
  if grep -q '^\[  PASSED  \] 1 test' <<<"$output"; then
    complete=$((complete + 1))
    echo "run $run: $figures"
  else
    echo "run $run FAILED: ${figures:-no figures}"
    grep -v '  ETA ' <<<"$output" | tail -n 80
  fi
done
echo "every leech complete in $complete of $runs runs of $size MiB"
[ "$complete" -eq "$runs" ]
