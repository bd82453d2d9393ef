#!/usr/bin/env bash
# Encryption benchmark on loopback: the transfer benchmark's vandrel->vandrel
# pair in plaintext, then vandrel->vandrel and aria2c->aria2c with RC4 over
# the whole stream required, in one run. The figures are the transfer
# benchmark's (seconds, MB/s, leech CPU per GiB); the last line gives the
# leech CPU that RC4 adds per GiB over plaintext for vandrel, against the
# target of at most 0.5 s.
#
# Usage: bench/encryption_bench.sh [--size N] [--vandrel PATH]
#
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/bench_common.sh"

args=()
while [ $# -gt 0 ]; do
  case $1 in
    --size | --vandrel) [ $# -ge 2 ] || usage; args+=("$1" "$2"); shift 2 ;;
    *) usage ;;
  esac
done

# The CPU per GiB of the pair named $2 in the transfer benchmark's output $1.
leech_cpu() {
  awk -v pair="$2" '$0 ~ "^" pair " " { for (i = 1; i < NF; i++) if ($i == "CPU") { print $(i + 1); exit } }' "$1"
}

out=$(mktemp /tmp/vandrel-encryption-bench-XXXXXX)
trap 'rm -f "$out" "$out.rc4"' EXIT
status=0
echo "== plaintext"
bash "$here/transfer_bench.sh" "${args[@]}" --pairs vandrel-vandrel --delayed-size 0 | tee "$out" || status=1
echo "== RC4 required"
bash "$here/transfer_bench.sh" "${args[@]}" --pairs vandrel-vandrel,aria2c-aria2c --delayed-size 0 \
  --encryption require-rc4 | tee "$out.rc4" || status=1

plain=$(leech_cpu "$out" "vandrel -> vandrel")
rc4=$(leech_cpu "$out.rc4" "vandrel -> vandrel")
if [ -n "$plain" ] && [ -n "$rc4" ]; then
  awk -v p="$plain" -v r="$rc4" \
    'BEGIN { printf "RC4 adds %.2f s of leech CPU per GiB over plaintext (target: at most 0.50)\n", r - p }'
fi
exit $status
