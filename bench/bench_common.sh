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
