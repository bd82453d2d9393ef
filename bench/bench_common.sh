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

# Stops pid $1 with signal $2, then waits up to $3 seconds before killing it.
stop_process() {
  kill "-$2" "$1" 2>/dev/null || return 0
  local deadline=$((SECONDS + $3))
  while kill -0 "$1" 2>/dev/null && [ "$SECONDS" -le "$deadline" ]; do sleep 0.05; done
  kill -KILL "$1" 2>/dev/null
  return 0
}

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
