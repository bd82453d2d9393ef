# What the benchmark scripts share; sourced by them.

# Prints the "# Usage:" block of the script that was run, then exits 2.
usage() {
  sed -n '/^# Usage:/,/^#$/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# "64M" -> 67108864; plain digits are bytes.
parse_size() {
  local text=$1 number unit
  [[ $text =~ ^([0-9]+)([KMG]?)$ ]] || return 1
  number=${BASH_REMATCH[1]}
  unit=${BASH_REMATCH[2]}
  case $unit in
    K) echo $((number << 10)) ;;
    M) echo $((number << 20)) ;;
    G) echo $((number << 30)) ;;
    *) echo "$number" ;;
  esac
}

# Stops the processes of the pids given: SIGTERM, up to tenths/10 seconds
# for them to end, then SIGKILL for those left.
stop_pids() {
  local tenths=$1 pid alive
  shift
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq "$tenths"); do
    alive=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null; done
}

# Stops pid $1 with signal $2, then waits up to $3 seconds before killing it;
# reaps it when it is a child of this shell.
stop_process() {
  kill "-$2" "$1" 2>/dev/null || return 0
  local deadline=$((SECONDS + $3))
  while kill -0 "$1" 2>/dev/null && [ "$SECONDS" -le "$deadline" ]; do sleep 0.05; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

# Every process started, by pid, is stopped at exit and the temporary
# directory $work removed, once stop_at_exit has been called.
started=()
work=
cleanup() {
  stop_pids 20 "${started[@]}"
  [ -n "$work" ] && rm -rf "$work"
}
stop_at_exit() {
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# The program that timeout(1) with pid $1 runs, once it has started it.
child_of() {
  local children
  for _ in $(seq 100); do
    read -r children _ <"/proc/$1/task/$1/children" 2>/dev/null
    [ -n "${children:-}" ] && { echo "$children"; return 0; }
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

# Starts "$@" under timeout(1) in the background, its output to log $2;
# sets $last_timeout to timeout's pid and $last_pid to the program itself
# (timeout forwards signals to it); both go into $started.
# Usage: spawn SECONDS LOG PROGRAM ARGS...
spawn() {
  local bound=$1 log=$2
  shift 2
  timeout "$bound" "$@" >"$log" 2>&1 </dev/null &
  started+=($!)
  last_timeout=$!
  last_pid=$(child_of "$last_timeout") || last_pid=$last_timeout
  started+=("$last_pid")
}

# What every aria2c of the benchmarks is told: on 127.0.0.1, no DHT, no
# local discovery or peer exchange, no allocation, quiet.
aria2c_common=(--no-conf=true --check-integrity=true --enable-dht=false --enable-dht6=false --bt-enable-lpd=false
  --enable-peer-exchange=false --interface=127.0.0.1 --disable-ipv6=true --file-allocation=none
  --summary-interval=0 --console-log-level=warn)

# A TCP port on 127.0.0.1, below the ephemeral range, that nothing uses and
# that this run has not handed out.
used_ports=" "
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 12000))
    [[ $used_ports == *" $port "* ]] && continue
    [ -z "$(ss -Htan "sport = :$port")" ] || continue
    used_ports+="$port "
    echo "$port"
    return 0
  done
  return 1
}

# Waits up to $2 seconds for something to listen on 127.0.0.1:$1.
wait_listen() {
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -le "$deadline" ]; do
    [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
    sleep 0.05
  done
  return 1
}

# The seeders the tracker on 127.0.0.1:$tracker_port counts for the torrent
# whose escaped info hash is $info_hash_query.
tracker_seeders() {
  local reply
  reply=$(curl -s --max-time 2 "http://127.0.0.1:$tracker_port/scrape?info_hash=$info_hash_query" | tr -d '\0') || return 1
  [[ $reply =~ 8:completei([0-9]+)e ]] || return 1
  echo "${BASH_REMATCH[1]}"
}

# A port that nothing uses over TCP or UDP, on any address.
free_dht_port() {
  local port
  for _ in $(seq 50); do
    port=$(free_port) || return 1
    [ -z "$(ss -Huan "sport = :$port")" ] && { echo "$port"; return 0; }
  done
  return 1
}
