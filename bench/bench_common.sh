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
