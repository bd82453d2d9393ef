#!/usr/bin/env bash
# Restart benchmark: how long a client takes, when it starts again, to know
# what of a large torrent's data it already has, with its resume data and
# without. The data is one sparse file of zeros (64 GiB by default) and the
# torrent (bench/sparse_torrent.py) gives the first 90 % of the pieces the
# hash of a piece of zeros and the rest the hash of a piece of 0x01 bytes:
# the data is 90 % complete, nothing has to be written to make it, and
# reading it costs next to no disk. No tracker, no DHT, no peers: neither
# client has anything to write, and the file's blocks and mtime are checked
# to be unchanged at the end.
#
# vandrel (`vandrel get --no-dht`, listening on 127.0.0.1 only):
#   1. first run, empty --state: the full check; then SIGINT, on which it
#      saves its resume file;
#   2. restarts with that resume file (--runs of them, each stopped by
#      SIGINT again);
#   3. a restart with --recheck, which trusts no saved state: the full check.
# Each is timed from the process's start to the line it prints at the end
# of the check, "NAME: hashed N pieces (SIZE) in T; C of M pieces
# complete", which also gives the pieces hashed and those found complete.
# transmission-daemon, with a config dir of its own, RPC on 127.0.0.1 only,
# no DHT, local discovery, peer exchange, uTP, port forwarding or
# preallocation:
#   1. the torrent added (starting it) over RPC, timed from the add until
#      its verification is done; the daemon stopped with SIGTERM, on which
#      it writes its resume file;
#   2. restarts (--runs of them, each stopped by SIGTERM): timed from the
#      daemon's start until its RPC lists the torrent, not waiting for or
#      in verification, with the pieces it has (haveValid) those of the
#      first check, polled every 50 ms; it is then watched 2 s more, and a
#      verification that starts in that time is waited for and counted in.
# transmission says nothing of the pieces it hashed: its row shows all the
# bytes it read (rchar of /proc/PID/io, taken at the end of the watch),
# settings, torrent and resume file included, an upper bound of the data
# it hashed, and pieces as those bytes over the piece size.
# Before every timed run the page cache is dropped (sync, then 3 into
# /proc/sys/vm/drop_caches) when that is allowed; the table says whether it
# was. The data is all holes, so a check costs mostly hashing either way.
#
# Usage: bench/resume_bench.sh [--size N] [--piece-size N] [--dir DIR] [--runs N]
#                              [--vandrel PATH] [--keep] [--no-drop-caches]
#   --size N          bytes of data, K/M/G suffixes allowed (default 64G)
#   --piece-size N    piece length, a multiple of 16K (default 4M)
#   --dir DIR         where the data, torrent and state go, in a directory
#                     made there, on a filesystem with sparse files
#                     (default /tmp)
#   --runs N          restarts with resume data per client, 1 to 20 (default 3)
#   --vandrel PATH    the client (default $VANDREL, else build/release/tools/vandrel)
#   --keep            keep that directory, logs included, and print its path
#   --no-drop-caches  leave the page cache alone
#
# Target: vandrel's restart with resume data takes under 1 s and hashes
# under 1 % of the data. The exit status is 1 when a run failed (a client
# that did not start, exited early, ran past its bound, found other pieces
# complete than the torrent has, or changed the data), else 0, the target
# met or not.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
. "$root/bench/bench_common.sh"

size_text=64G
piece_text=4M
dir=/tmp
runs=3
keep=0
drop=1
vandrel=${VANDREL:-$root/build/release/tools/vandrel}
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1; shift; continue ;;
    --no-drop-caches) drop=0; shift; continue ;;
  esac
  [ $# -ge 2 ] || usage
  case $1 in
    --size) size_text=$2 ;;
    --piece-size) piece_text=$2 ;;
    --dir) dir=$2 ;;
    --runs) runs=$2 ;;
    --vandrel) vandrel=$2 ;;
    *) usage ;;
  esac
  shift 2
done
size=$(parse_size "$size_text") && [ "$size" -gt 0 ] || { echo "resume_bench: bad --size '$size_text'" >&2; exit 2; }
piece_size=$(parse_size "$piece_text") && [ "$piece_size" -gt 0 ] && [ $((piece_size % 16384)) -eq 0 ] ||
  { echo "resume_bench: bad --piece-size '$piece_text'" >&2; exit 2; }
[[ $runs =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] && [ "$runs" -le 20 ] || usage
[ -d "$dir" ] || { echo "resume_bench: no directory $dir" >&2; exit 2; }
for program in "$vandrel" python3 transmission-daemon curl ss timeout truncate stat; do
  command -v "$program" >/dev/null || { echo "resume_bench: $program not found" >&2; exit 2; }
done

stop_at_exit
scratch=$(mktemp -d "$dir/vandrel-resume-bench-XXXXXX") || exit 1
if [ "$keep" -eq 1 ]; then
  trap 'cleanup; echo "kept $scratch"' EXIT
else
  work=$scratch
fi

# A check is bounded as if it read at 10 MiB/s, at least 5 minutes.
check_bound=$((300 + size / 10485760))
name=sparse.bin
data_dir=$scratch/data
data=$data_dir/$name
torrent=$scratch/$name.torrent
mkdir -p "$data_dir" "$scratch/logs"

# Refuses a filesystem that would write the zeros out.
truncate -s 64M "$scratch/probe" || exit 1
if [ $(($(stat -c '%b * %B' "$scratch/probe"))) -gt 1048576 ]; then
  echo "resume_bench: $dir does not keep sparse files" >&2
  exit 1
fi
rm -f "$scratch/probe"
truncate -s "$size" "$data" || exit 1
read -r pieces complete info_hash < <(python3 "$root/bench/sparse_torrent.py" "$size" "$piece_size" 0.9 "$name" "$torrent") ||
  { echo "resume_bench: the torrent could not be made" >&2; exit 1; }
[ -n "${info_hash:-}" ] || exit 1
data_stat=$(stat -c '%s %b %Y' "$data")
complete_bytes=$((complete * piece_size))

dropped=no
drop_caches() {
  [ "$drop" -eq 1 ] || return 0
  sync
  if { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    [ "$dropped" = partly ] || dropped=yes
  else
    [ "$dropped" = yes ] && dropped=partly
  fi
}

seconds_since() {
  awk -v s="$1" -v n="$2" 'BEGIN { printf "%.3f", n - s }'
}

# Rows of the table: "MODE|SECONDS|PIECES|BYTES|COMPLETE|NOTE".
rows=()
failed=0
fail() {
  echo "resume_bench: $*" >&2
  failed=1
}
# Adds row $1 and shows it.
add_row() {
  local row_mode row_seconds row_pieces
  rows+=("$1")
  IFS='|' read -r row_mode row_seconds row_pieces _ <<<"$1"
  echo "   $row_mode: $row_seconds s, $row_pieces pieces hashed"
}

echo "== $size bytes of sparse data in $piece_size-byte pieces ($pieces, $complete complete), in $scratch;" \
  "client $vandrel"

# Timestamps each line read into standard output.
stamp_lines() {
  local line
  while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line"
  done
}

vandrel_port=$(free_port) || { echo "resume_bench: no free port" >&2; exit 1; }
state=$scratch/vandrel-state

# Runs `vandrel get` once, with extra arguments "${@:2}", until its check
# ends, then stops it with SIGINT; adds a row for mode $1.
vandrel_run() {
  local mode=$1 log fifo start reader timer pid deadline line stamp status
  shift
  log=$scratch/logs/vandrel-${#rows[@]}.log
  fifo=$scratch/logs/vandrel.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  stamp_lines <"$fifo" >"$log" &
  reader=$!
  started+=("$reader")
  drop_caches
  start=$EPOCHREALTIME
  timeout "$check_bound" "$vandrel" get "$torrent" -o "$data_dir" --no-dht --port "$vandrel_port-$vandrel_port" \
    --bind 127.0.0.1 --state "$state" --verbose "$@" 2>"$fifo" >/dev/null </dev/null &
  timer=$!
  started+=("$timer")
  pid=$(child_of "$timer") || pid=$timer
  started+=("$pid")
  deadline=$((SECONDS + check_bound))
  line=
  while [ -z "$line" ]; do
    line=$(grep -m 1 -a ': hashed [0-9]* pieces ' "$log")
    [ -n "$line" ] && break
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -gt "$deadline" ]; then
      fail "$mode: no end of the check: $(tail -n 3 "$log" | tr '\n' ' ')"
      stop_process "$pid" INT 10
      wait "$timer" 2>/dev/null
      add_row "$mode|failed|-|-|-|"
      return 1
    fi
    sleep 0.01
  done
  stop_process "$pid" INT 30
  wait "$timer"
  status=$?
  wait "$reader"
  stamp=${line%% *}
  if [[ ! $line =~ hashed\ ([0-9]+)\ pieces\ \(([^\)]*)\)\ in\ ([^;]*)\;\ ([0-9]+)\ of\ ([0-9]+)\ pieces\ complete ]]; then
    fail "$mode: unreadable line: $line"
    add_row "$mode|failed|-|-|-|"
    return 1
  fi
  local hashed=${BASH_REMATCH[1]} own_time=${BASH_REMATCH[3]} found=${BASH_REMATCH[4]} total=${BASH_REMATCH[5]}
  local bytes=$((hashed * piece_size))
  [ "$bytes" -gt "$size" ] && bytes=$size
  local note="its own: ${BASH_REMATCH[2]} in $own_time"
  [ "$status" -eq 130 ] || { fail "$mode: exit status $status after SIGINT, not 130"; note+=", exit $status"; }
  [ "$found" -eq "$complete" ] && [ "$total" -eq "$pieces" ] ||
    fail "$mode: $found of $total pieces complete, the torrent has $complete of $pieces"
  add_row "$mode|$(seconds_since "$start" "$stamp")|$hashed|$bytes|$found/$total|$note"
}

echo "-- vandrel"
vandrel_run "vandrel, first run, no resume file"
[ -s "$state/resume/$info_hash.resume" ] || fail "vandrel wrote no resume file $state/resume/$info_hash.resume"
for ((run = 1; run <= runs; run++)); do
  vandrel_run "vandrel, restart with resume data ($run)"
done
vandrel_run "vandrel, restart with --recheck" --recheck

echo "-- transmission-daemon"
tr_dir=$scratch/transmission
tr_peer_port=$(free_port) && rpc_port=$(free_port) || { echo "resume_bench: no free port" >&2; exit 1; }
rpc_url=http://127.0.0.1:$rpc_port/transmission/rpc
tr_session=
mkdir -p "$tr_dir"
cat >"$tr_dir/settings.json" <<EOF
{
  "bind-address-ipv4": "127.0.0.1",
  "bind-address-ipv6": "::1",
  "rpc-bind-address": "127.0.0.1",
  "rpc-whitelist": "127.0.0.1",
  "rpc-whitelist-enabled": true,
  "rpc-host-whitelist-enabled": false,
  "rpc-authentication-required": false,
  "dht-enabled": false,
  "lpd-enabled": false,
  "pex-enabled": false,
  "utp-enabled": false,
  "port-forwarding-enabled": false,
  "preallocation": 0,
  "rename-partial-files": false,
  "incomplete-dir-enabled": false,
  "watch-dir-enabled": false,
  "start-added-torrents": true,
  "download-dir": "$data_dir",
  "peer-port": $tr_peer_port,
  "rpc-port": $rpc_port
}
EOF

# Sends RPC request $1, prints the reply; takes a new session id when told to.
tr_rpc() {
  local code
  for _ in 1 2; do
    code=$(curl -s --max-time 5 -o "$tr_dir/rpc.reply" -D "$tr_dir/rpc.headers" -w '%{http_code}' \
      -H "X-Transmission-Session-Id: $tr_session" -d "$1" "$rpc_url") || return 1
    if [ "$code" = 409 ]; then
      tr_session=$(tr -d '\r' <"$tr_dir/rpc.headers" | sed -n 's/^X-Transmission-Session-Id: //Ip')
      continue
    fi
    [ "$code" = 200 ] && cat "$tr_dir/rpc.reply"
    [ "$code" = 200 ]
    return
  done
  return 1
}

# "STATUS HAVE_VALID PIECE_COUNT" of the one torrent; fails while there is none.
tr_torrent() {
  local reply
  reply=$(tr_rpc '{"method":"torrent-get","arguments":{"fields":["status","haveValid","pieceCount"]}}') || return 1
  [[ $reply =~ \"haveValid\":([0-9]+).*\"pieceCount\":([0-9]+).*\"status\":([0-9]+) ]] || return 1
  echo "${BASH_REMATCH[3]} ${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
}

tr_start() {
  spawn "$check_bound" "$scratch/logs/transmission-$1.log" transmission-daemon -f -g "$tr_dir" \
    -e "$scratch/logs/transmission-$1.daemon.log"
  tr_timer=$last_timeout
  tr_pid=$last_pid
}

tr_stop() {
  stop_process "$tr_pid" TERM 60
  wait "$tr_timer" 2>/dev/null
}

# Polls the torrent every 50 ms, up to $1 seconds, until it is neither
# waiting for nor in verification (status 1 or 2) and has $complete_bytes
# verified; sets $tr_reached (the time), $tr_status, $tr_have and
# $tr_pieces.
tr_wait_verified() {
  local deadline=$((SECONDS + $1)) now
  while [ "$SECONDS" -le "$deadline" ]; do
    kill -0 "$tr_pid" 2>/dev/null || return 1
    now=$EPOCHREALTIME
    if read -r tr_status tr_have tr_pieces < <(tr_torrent) && [ -n "${tr_status:-}" ] &&
        [ "$tr_status" != 1 ] && [ "$tr_status" != 2 ] && [ "$tr_have" -eq "$complete_bytes" ]; then
      tr_reached=$now
      return 0
    fi
    sleep 0.05
  done
  return 1
}

tr_rchar() {
  awk '$1 == "rchar:" { print $2 }' "/proc/$tr_pid/io" 2>/dev/null
}

tr_have_line() {
  echo "$((tr_have / piece_size))/$tr_pieces"
}

drop_caches
tr_start first
until tr_rpc '{"method":"session-get"}' >/dev/null 2>&1; do
  kill -0 "$tr_pid" 2>/dev/null || { fail "transmission-daemon did not start"; break; }
  sleep 0.05
done
if kill -0 "$tr_pid" 2>/dev/null; then
  start=$EPOCHREALTIME
  tr_rpc "{\"method\":\"torrent-add\",\"arguments\":{\"filename\":\"$torrent\",\"download-dir\":\"$data_dir\"}}" >/dev/null ||
    fail "transmission did not take the torrent"
  if tr_wait_verified "$check_bound"; then
    rchar=$(tr_rchar)
    add_row "transmission, first check (torrent added)|$(seconds_since "$start" "$tr_reached")|$((rchar / piece_size))|$rchar|$(tr_have_line)|from the add; bytes read"
  else
    fail "transmission's first check did not end with $complete pieces complete (status ${tr_status:-?}, have ${tr_have:-?})"
    add_row "transmission, first check (torrent added)|failed|-|-|-|"
  fi
  tr_stop
  [ -n "$(ls "$tr_dir/resume" 2>/dev/null)" ] || fail "transmission wrote no resume file"
  for ((run = 1; run <= runs; run++)); do
    mode="transmission, restart with resume data ($run)"
    drop_caches
    start=$EPOCHREALTIME
    tr_start "$run"
    if tr_wait_verified "$check_bound"; then
      reached=$tr_reached
      note="bytes read"
      # A verification that starts later counts in.
      watch_until=$(awk -v t="$EPOCHREALTIME" 'BEGIN { printf "%.3f", t + 2 }')
      while awk -v t="$EPOCHREALTIME" -v u="$watch_until" 'BEGIN { exit !(t < u) }'; do
        read -r status _ < <(tr_torrent)
        if [ "${status:-}" = 1 ] || [ "${status:-}" = 2 ]; then
          note="bytes read; a verification started after $(seconds_since "$start" "$reached") s"
          tr_wait_verified "$check_bound" && reached=$tr_reached
          break
        fi
        sleep 0.05
      done
      rchar=$(tr_rchar)
      add_row "$mode|$(seconds_since "$start" "$reached")|$((rchar / piece_size))|$rchar|$(tr_have_line)|$note"
    else
      fail "$mode: did not come back with $complete pieces complete (status ${tr_status:-?}, have ${tr_have:-?})"
      add_row "$mode|failed|-|-|-|"
    fi
    tr_stop
  done
fi

[ "$(stat -c '%s %b %Y' "$data")" = "$data_stat" ] ||
  fail "the data changed: size, blocks, mtime were $data_stat, now $(stat -c '%s %b %Y' "$data")"

echo
echo "== $size bytes ($pieces pieces of $piece_size, $complete complete); page cache dropped before each run: $dropped"
echo "   seconds from the start (vandrel: the process; transmission: the daemon, or the add for its first check)"
echo "   to the end of the check; for transmission, bytes are all it read, pieces those bytes / piece size"
printf '%-44s %9s %8s %10s %8s %13s  %s\n' mode seconds pieces bytes "% data" complete note
for row in "${rows[@]}"; do
  IFS='|' read -r mode seconds hashed bytes found note <<<"$row"
  awk -v m="$mode" -v s="$seconds" -v p="$hashed" -v b="$bytes" -v c="$found" -v n="$note" -v size="$size" '
    function human(x) {
      if (x >= 1073741824) return sprintf("%.1f GiB", x / 1073741824)
      if (x >= 1048576) return sprintf("%.1f MiB", x / 1048576)
      if (x >= 1024) return sprintf("%.1f KiB", x / 1024)
      return x " B"
    }
    BEGIN {
      pct = (b == "-") ? "-" : sprintf("%.3f", 100 * b / size)
      printf "%-44s %9s %8s %10s %8s %13s  %s\n", m, s, p, (b == "-") ? "-" : human(b), pct, c, n
    }'
done

# The target: every restart of vandrel with resume data under 1 s, under 1 % hashed.
met=1
restarts=0
for row in "${rows[@]}"; do
  IFS='|' read -r mode seconds _ bytes _ _ <<<"$row"
  [[ $mode == "vandrel, restart with resume data"* ]] || continue
  restarts=$((restarts + 1))
  if [ "$seconds" = failed ] || ! awk -v s="$seconds" -v b="$bytes" -v size="$size" 'BEGIN { exit !(s < 1 && b < size / 100) }'; then
    met=0
  fi
done
[ "$restarts" -gt 0 ] || met=0
echo
echo "target (vandrel's restart with resume data under 1 s, under 1 % of the data hashed): $([ "$met" -eq 1 ] && echo met || echo "not met")"
exit "$failed"
