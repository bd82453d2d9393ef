#!/usr/bin/env bash
# Delayed-link benchmark: leeches downloading the same random data (1 MiB
# pieces) one after another from one qbittorrent-nox seed, over a link with
# a round trip of twice the delay. Each program runs on a host of its own: a
# network namespace on a bridge (addresses 10.77.250.N, which exist only
# inside the namespaces), the leech's host joined through Debian's vde2
# (vde_switch, wirefilter -d DELAY, vde_switch). A fresh opentracker on a
# third host is the tracker. For each leech it prints the seconds from its
# start (for qbittorrent, from adding the torrent) to every piece verified,
# the throughput, and what the seed sent per byte of the torrent: counted by
# qbittorrent itself ("uploaded"), and by the seed host's interface less the
# frame headers and the segments TCP sent again (every byte that host sends
# goes to the one leech), with the count of those segments.
#
# Usage: bench/delayed_link_bench.sh [--size N] [--delay MS] [--vandrel PATH]
#                                    [--leeches LIST] [--bound S] [--stall S]
#   --size N       bytes of data, K/M/G suffixes allowed (default 256M)
#   --delay MS     milliseconds of delay each way (default 25: 50 ms round trip)
#   --vandrel PATH the client (default $VANDREL, else build/release/tools/vandrel)
#   --leeches LIST comma-separated, out of vandrel,aria2c,qbittorrent (default all)
#   --bound S      seconds a leech may take (default 900)
#   --stall S      seconds without a byte more of the leech's file on disk
#                  after which it has failed (default 60)
#
# It needs root (namespaces); run as another user it says so and exits 0.
# A leech that fails, runs past its bound or stalls is reported as failed
# and the run goes on; the exit status is 1 when any failed. Everything it
# started is stopped by pid, and the namespaces and files are removed, at
# exit.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
all_leeches="vandrel,aria2c,qbittorrent"

die() {
  echo "delayed_link_bench: $*" >&2
  exit 1
}

# shellcheck source=bench_common.sh
. "$root/bench/bench_common.sh"

size_text=256M
delay=25
vandrel=${VANDREL:-$root/build/release/tools/vandrel}
leeches=$all_leeches
bound=900
stall_limit=60
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --size) size_text=$2 ;;
    --delay) delay=$2 ;;
    --vandrel) vandrel=$2 ;;
    --leeches) leeches=$2 ;;
    --bound) bound=$2 ;;
    --stall) stall_limit=$2 ;;
    *) usage ;;
  esac
  shift 2
done
if ! size=$(parse_size "$size_text") || [ "$size" -eq 0 ]; then
  echo "delayed_link_bench: bad --size '$size_text'" >&2
  exit 2
fi
[[ $delay =~ ^[0-9]+$ && $bound =~ ^[0-9]+$ && $stall_limit =~ ^[0-9]+$ ]] || usage
for leech in ${leeches//,/ }; do
  [[ ,$all_leeches, == *,$leech,* ]] || { echo "delayed_link_bench: unknown leech '$leech'" >&2; exit 2; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "delayed_link_bench: skipped, network namespaces need root"
  exit 0
fi
for program in "$vandrel" aria2c opentracker qbittorrent-nox curl ip ping vde_switch wirefilter; do
  command -v "$program" >/dev/null || { echo "delayed_link_bench: $program not found" >&2; exit 2; }
done

prefix="vb$$-"
hub="${prefix}hub"
net=10.77.250
tracker_host="${prefix}h1" seed_host="${prefix}h2" leech_host="${prefix}h3"
tracker_ip=$net.1 seed_ip=$net.2 leech_ip=$net.3
tracker_port=6969 seed_port=6881 leech_port=6882

# Every process started, by pid, stopped at exit; then every namespace made
# and the temporary directory removed.
started=()
namespaces=()
work=
cleanup() {
  local pid name
  for pidfile in "$work"/*.pid; do
    [ -f "$pidfile" ] && read -r pid <"$pidfile" && kill -TERM "$pid" 2>/dev/null
  done
  stop_pids 30 "${started[@]}"
  for name in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$name" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$name" 2>/dev/null
  done
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

in_host() {
  local host=$1
  shift
  ip netns exec "$host" "$@"
}

add_namespace() {
  ip netns add "$1" && namespaces+=("$1") && ip -n "$1" link set lo up
}

# A host joined to the hub's bridge by a veth pair: name, address.
add_host() {
  add_namespace "$1" || return 1
  ip -n "$hub" link add "v${1##*-}" type veth peer name eth0 netns "$1" &&
    ip -n "$hub" link set "v${1##*-}" master br0 up &&
    ip -n "$1" addr add "$2/24" dev eth0 && ip -n "$1" link set eth0 up
}

# A host joined through vde_switch, wirefilter -d $3 and vde_switch: name,
# address, delay each way. The vde2 programs run as daemons with pid files,
# stopped at exit.
add_delayed_host() {
  local name=$1 short=${1##*-}
  add_namespace "$name" || return 1
  in_host "$name" vde_switch -d -p "$work/vde-$short.pid" -s "$work/$short.ctl" -t eth0 || return 1
  in_host "$hub" vde_switch -d -p "$work/vde-hub-$short.pid" -s "$work/hub-$short.ctl" -t "t$short" || return 1
  local deadline=$((SECONDS + 10))
  until ip -n "$name" link show eth0 >/dev/null 2>&1 && ip -n "$hub" link show "t$short" >/dev/null 2>&1; do
    [ "$SECONDS" -le "$deadline" ] || return 1
    sleep 0.05
  done
  ip -n "$hub" link set "t$short" master br0 up &&
    ip -n "$name" addr add "$2/24" dev eth0 && ip -n "$name" link set eth0 up &&
    wirefilter --daemon --pidfile "$work/wirefilter-$short.pid" -v "$work/hub-$short.ctl:$work/$short.ctl" -d "$3"
}

# Starts "$@" under timeout(1) in the background, its output to log $2;
# sets $last_pid to timeout's pid, which passes signals on.
# Usage: spawn SECONDS LOG PROGRAM ARGS...
spawn() {
  local seconds=$1 log=$2
  shift 2
  timeout "$seconds" "$@" >"$log" 2>&1 </dev/null &
  last_pid=$!
  started+=("$last_pid")
}

# What the seed host has sent, as "bytes packets retransmitted-segments".
seed_sent() {
  local link retrans
  link=$(ip -j -s -n "$seed_host" link show dev eth0 |
    sed -n 's/.*"tx":{"bytes":\([0-9]*\),"packets":\([0-9]*\).*/\1 \2/p')
  retrans=$(in_host "$seed_host" awk '$1 == "Tcp:" && $13 ~ /^[0-9]+$/ { print $13 }' /proc/net/snmp)
  echo "$link $retrans"
}

# qbittorrent's web API in host $1: path $2, curl arguments after.
qb_api() {
  local host=$1 path=$2
  shift 2
  in_host "$host" curl -s -f --max-time 10 "$@" "http://127.0.0.1:8080/api/v2/$path"
}

# A field of the torrent in the qbittorrent of host $1.
qb_field() {
  qb_api "$1" "torrents/info?hashes=$info_hash" | grep -o "\"$2\":[0-9.e+-]*" | head -n 1 | cut -d: -f2
}

# qbittorrent's count of uploaded bytes, once two readings two seconds
# apart agree (it refreshes what its API shows every 1.5 s), at most 10 s.
qb_uploaded() {
  local last now
  last=$(qb_field "$seed_host" uploaded)
  for _ in 1 2 3 4 5; do
    sleep 2
    now=$(qb_field "$seed_host" uploaded)
    [ "$now" = "$last" ] && break
    last=$now
  done
  echo "$last"
}

# Starts qbittorrent-nox in host $1 with profile directory $2, bounded by
# $3 seconds, and waits for its API; sets $qb_pid.
start_qbittorrent() {
  local host=$1 profile=$2
  mkdir -p "$profile/qBittorrent/config"
  cat >"$profile/qBittorrent/config/qBittorrent.conf" <<EOF
[LegalNotice]
Accepted=true

[BitTorrent]
Session\\Port=$seed_port
Session\\DHTEnabled=false
Session\\PeXEnabled=false
Session\\LSDEnabled=false
Session\\Encryption=2
Session\\BTProtocol=TCP
Session\\QueueingSystemEnabled=false
Session\\GlobalMaxRatio=-1
Session\\Interface=eth0
Session\\InterfaceName=eth0

[Network]
PortForwardingEnabled=false

[Preferences]
WebUI\\Port=8080
WebUI\\Address=127.0.0.1
WebUI\\LocalHostAuth=false
WebUI\\CSRFProtection=false
WebUI\\HostHeaderValidation=false
Connection\\ResolvePeerCountries=false
EOF
  spawn "$3" "$profile.log" ip netns exec "$host" qbittorrent-nox --profile="$profile"
  qb_pid=$last_pid
  local deadline=$((SECONDS + 20))
  until qb_api "$host" app/version >/dev/null 2>&1; do
    [ "$SECONDS" -le "$deadline" ] || return 1
    sleep 0.1
  done
  qb_api "$host" app/setPreferences --data-urlencode \
    'json={"bittorrent_protocol":1,"upnp":false,"dht":false,"pex":false,"lsd":false,"encryption":2}' >/dev/null
}

tracker_seeders() {
  local reply
  reply=$(in_host "$tracker_host" curl -s --max-time 2 \
    "http://$tracker_ip:$tracker_port/scrape?info_hash=$info_hash_query" | tr -d '\0') || return 1
  [[ $reply =~ 8:completei([0-9]+)e ]] || return 1
  echo "${BASH_REMATCH[1]}"
}

# Whether the leech has shown completion, and when: $leech_dir/done holds
# the time.
leech_done() { [ -s "$leech_dir/done" ]; }

# Starts leech $1 into $leech_dir; sets $leech_start and $leech_pid.
start_leech() {
  mkdir -p "$leech_dir/data"
  case $1 in
    vandrel)
      leech_start=$EPOCHREALTIME
      spawn "$bound" "$leech_dir/leech.log" ip netns exec "$leech_host" "$vandrel" get "$torrent" -o "$leech_dir/data" \
        --peer "$seed_ip:$seed_port" --port "$leech_port-$leech_port" --bind "$leech_ip"
      leech_pid=$last_pid ;;
    aria2c)
      printf '#!/bin/bash\necho "$EPOCHREALTIME" >%q\n' "$leech_dir/done" >"$leech_dir/done.hook"
      chmod +x "$leech_dir/done.hook"
      leech_start=$EPOCHREALTIME
      spawn "$bound" "$leech_dir/leech.log" ip netns exec "$leech_host" aria2c -d "$leech_dir/data" "$torrent" \
        --no-conf=true --check-integrity=true --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
        --enable-peer-exchange=false --interface="$leech_ip" --disable-ipv6=true --file-allocation=none \
        --summary-interval=0 --console-log-level=warn --bt-require-crypto=false --seed-time=0 \
        --listen-port="$leech_port" --on-bt-download-complete="$leech_dir/done.hook"
      leech_pid=$last_pid ;;
    qbittorrent)
      start_qbittorrent "$leech_host" "$leech_dir/profile" "$bound" || return 1
      leech_pid=$qb_pid
      leech_start=$EPOCHREALTIME
      qb_api "$leech_host" torrents/add -F "torrents=@$torrent" -F "savepath=$leech_dir/data" >/dev/null || return 1 ;;
  esac
}

# Notes completion in $leech_dir/done for the leeches that do not do so
# themselves.
look_for_completion() {
  case $1 in
    vandrel)
      [ -f "$leech_dir/leech.log" ] && tr '\r' '\n' <"$leech_dir/leech.log" | grep -q 'ETA done' &&
        echo "$EPOCHREALTIME" >"$leech_dir/done" ;;
    qbittorrent)
      [ "$(qb_field "$leech_host" progress)" = 1 ] && echo "$EPOCHREALTIME" >"$leech_dir/done" ;;
  esac
  return 0
}

# Waits for the leech to complete; otherwise sets $failure.
wait_complete() {
  local blocks last_blocks=-1 last_growth=$SECONDS deadline=$((SECONDS + bound))
  until leech_done; do
    look_for_completion "$1"
    leech_done && break
    if ! kill -0 "$leech_pid" 2>/dev/null; then
      look_for_completion "$1"
      leech_done && return 0
      failure="the $1 leech exited before completing"
      return 1
    fi
    [ "$SECONDS" -le "$deadline" ] || { failure="the $1 leech did not complete within $bound s"; return 1; }
    blocks=$(stat -c %b "$leech_dir/data/$data_name" 2>/dev/null) || blocks=0
    if [ "$blocks" -ne "$last_blocks" ]; then
      last_blocks=$blocks
      last_growth=$SECONDS
    elif [ $((SECONDS - last_growth)) -ge "$stall_limit" ]; then
      failure="the $1 leech stalled: no data written for $stall_limit s, $((blocks / 2048)) MiB on disk"
      return 1
    fi
    sleep 0.1
  done
}

# results[leech] = "seconds mb_per_s uploaded_ratio wire_ratio retransmitted"
# or "failed: why".
declare -A results

run_leech() {
  local kind=$1 failure=
  leech_dir="$work/leech-$kind"
  rm -rf "$leech_dir"
  mkdir -p "$leech_dir"
  echo "== $kind leech (bound $bound s)"
  local up_before sent_before
  up_before=$(qb_uploaded)
  sent_before=$(seed_sent)
  start_leech "$kind" || failure="the $kind leech did not start"
  [ -z "$failure" ] && wait_complete "$kind"
  local when=
  [ -z "$failure" ] && read -r when <"$leech_dir/done"
  # vandrel and aria2c end by themselves once complete; qbittorrent is
  # stopped.
  if [ "$kind" = qbittorrent ] || [ -n "$failure" ]; then
    stop_process "$leech_pid" TERM 15
  else
    local deadline=$((SECONDS + 20))
    while kill -0 "$leech_pid" 2>/dev/null && [ "$SECONDS" -le "$deadline" ]; do sleep 0.05; done
    stop_process "$leech_pid" TERM 5
  fi
  if [ -z "$failure" ]; then
    timeout 120 cmp -s "$work/seed/$data_name" "$leech_dir/data/$data_name" ||
      failure="the $kind leech's data differs from the seed's"
  fi
  local up_after sent_after
  up_after=$(qb_uploaded)
  sent_after=$(seed_sent)
  local ratios
  ratios=$(awk -v size="$size" -v u0="$up_before" -v u1="$up_after" -v s0="$sent_before" -v s1="$sent_after" 'BEGIN {
    split(s0, a, " "); split(s1, b, " ")
    # Frames less their headers, less a full segment for each one TCP sent
    # again: what the seed wrote to its sockets.
    payload = (b[1] - a[1]) - (b[2] - a[2]) * 66 - (b[3] - a[3]) * 1448
    printf "%.4f %.4f %d", (u1 - u0) / size, payload / size, b[3] - a[3] }')
  if [ -z "$failure" ]; then
    results[$kind]=$(awk -v start="$leech_start" -v end="$when" -v size="$size" -v ratios="$ratios" 'BEGIN {
      s = end - start; printf "%.2f %.1f %s", s, size / s / 1e6, ratios }')
    read -r seconds mbs up wire retrans <<<"${results[$kind]}"
    echo "   $seconds s, $mbs MB/s; the seed sent $up x the torrent by its count, $wire x by its interface" \
      "($retrans TCP segments sent again)"
  else
    results[$kind]="failed: $failure (seed sent $ratios per byte of torrent)"
    echo "   FAILED: $failure"
    echo "   last lines of the leech's log:"
    tail -n 5 "$leech_dir/leech.log" 2>/dev/null | tr '\r' '\n' | awk 'NF { print "     " $0 }'
  fi
  rm -rf "$leech_dir"
}

work=$(mktemp -d /tmp/vandrel-delayed-bench-XXXXXX)
mkdir -p "$work/seed" "$work/tracker"
data_name=random.bin
torrent="$work/random.torrent"

echo "== $size bytes of random data, 1 MiB pieces, $((2 * delay)) ms round trip, in $work; client $vandrel"
add_namespace "$hub" && ip -n "$hub" link add br0 type bridge && ip -n "$hub" link set br0 up ||
  die "making the hub failed"
add_host "$tracker_host" "$tracker_ip" && add_host "$seed_host" "$seed_ip" &&
  add_delayed_host "$leech_host" "$leech_ip" "$delay" || die "making the hosts failed"
in_host "$leech_host" ping -n -q -c 1 -W 2 "$seed_ip" >/dev/null
rtt=$(in_host "$leech_host" ping -n -q -c 5 -i 0.2 -W 2 "$seed_ip" | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
[ -n "$rtt" ] || die "no ping over the delayed link"
echo "   round trip from the leech's host to the seed's: $rtt ms (ping)"

timeout 300 head -c "$size" /dev/urandom >"$work/seed/$data_name" || die "writing the data failed"
timeout 300 "$vandrel" make "$work/seed/$data_name" -o "$torrent" --piece-size 1M \
  --tracker "http://$tracker_ip:$tracker_port/announce" >/dev/null || die "vandrel make failed"
info_hash=$(timeout 30 "$vandrel" info "$torrent" | awk '$1 == "info" && $2 == "hash:" { print $3 }')
[[ $info_hash =~ ^[0-9a-f]{40}$ ]] || die "no info hash from vandrel info"
info_hash_query=$(sed 's/../%&/g' <<<"$info_hash")
echo "$info_hash" >"$work/tracker/whitelist.txt"
chmod 755 "$work" "$work/tracker"
chmod 644 "$work/tracker/whitelist.txt"

# As root opentracker chroots into -d, where the whitelist is found.
spawn $((bound * 4 + 600)) "$work/tracker.log" ip netns exec "$tracker_host" opentracker -i "$tracker_ip" \
  -p "$tracker_port" -P "$tracker_port" -d "$work/tracker" -u nobody -w /whitelist.txt
start_qbittorrent "$seed_host" "$work/seed-profile" $((bound * 4 + 600)) ||
  die "the qbittorrent seed did not start"
qb_api "$seed_host" torrents/add -F "torrents=@$torrent" -F "savepath=$work/seed" >/dev/null ||
  die "the qbittorrent seed refused the torrent"
deadline=$((SECONDS + 120))
until [ "$(qb_field "$seed_host" progress)" = 1 ] && [ "$(tracker_seeders)" = 1 ]; do
  [ "$SECONDS" -le "$deadline" ] || die "the seed did not check its data and announce"
  sleep 0.2
done

for leech in ${leeches//,/ }; do
  run_leech "$leech"
done

echo
echo "== results: $size bytes from a qbittorrent-nox seed, $rtt ms round trip"
printf '%-12s %9s %7s %25s %26s %14s\n' leech seconds MB/s "seed sent/torrent (qbt)" "seed sent/torrent (wire)" \
  "TCP resent"
failed=0
for leech in ${leeches//,/ }; do
  result=${results[$leech]}
  if [[ $result == failed* ]]; then
    failed=1
    printf '%-12s %s\n' "$leech" "$result"
  else
    read -r seconds mbs up wire retrans <<<"$result"
    printf '%-12s %9s %7s %25s %26s %14s\n' "$leech" "$seconds" "$mbs" "$up" "$wire" "$retrans"
  fi
done
own=${results[vandrel]:-}
for other in aria2c qbittorrent; do
  base=${results[$other]:-}
  if [[ -n $own && -n $base && $own != failed* && $base != failed* ]]; then
    awk -v o="${own%% *}" -v b="${base%% *}" -v name="$other" \
      'BEGIN { printf "vandrel get / %s time: %.2fx (the tests allow at most 1.5x)\n", name, o / b }'
  fi
done
exit "$failed"
