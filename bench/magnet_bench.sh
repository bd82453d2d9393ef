#!/usr/bin/env bash
# The time from the start of `vandrel get MAGNET` to the metadata, to the
# first piece and to completion, and the same for aria2c given the same
# magnet link, from the same qbittorrent-nox seed found through the
# link's tracker (opentracker), each program on a host of its own
# (network namespaces, so it needs root): the disabled test at the end of
# tests/tools/magnet_interop_test.cc, in one run. The metadata is there
# when each says so (aria2c through its RPC), the first piece when the
# seed's host has sent a piece's worth of payload, completion when
# `vandrel get` says so and when aria2c runs its completion hook.
#
# Usage: bench/magnet_bench.sh [--size MIB] [--tests PATH]
#   --size MIB    MiB of data (default 256)
#   --tests PATH  the test program (default build/release/tests/vandrel_tests)
#
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
. "$root/bench/bench_common.sh"

size=256
tests=$root/build/release/tests/vandrel_tests
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --size) size=$2 ;;
    --tests) tests=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[[ $size =~ ^[1-9][0-9]*$ ]] || usage
[ -x "$tests" ] || { echo "no test program at $tests" >&2; exit 2; }

output=$(VANDREL_MAGNET_MIB=$size "$tests" --gtest_also_run_disabled_tests \
  --gtest_filter='MagnetInteropTest.DISABLED_*' 2>&1)
grep '\[ figures  \]' <<<"$output" | sed 's/^\[ figures  \] //'
if ! grep -q '^\[  PASSED  \] 1 test' <<<"$output"; then
  echo "the run FAILED:"
  grep -v '  ETA ' <<<"$output" | tail -n 80
  exit 1
fi
