# The demo's steps, run by scripts/demo inside a private bus.
# Usage: bash demo-walkthrough.sh TAVRIN
set -uo pipefail
tavrin=$1

step() {
  local shown=tavrin arg
  for arg in "$@"; do
    [[ $arg =~ ^[A-Za-z0-9_./-]+$ ]] && shown+=" $arg" || shown+=" '${arg//\'/\'\\\'\'}'"
  done
  printf '\n$ %s\n' "$shown"
  "$tavrin" "$@"
  printf '[exit status %d]\n' "$?"
}

printf 'bus: %s\n' "$DBUS_SYSTEM_BUS_ADDRESS"
step metadata
step play "rain on the roof"
step metadata
step stop
step play "thunder"
step stop
step play -- -x
step play intro
step --timeout 2 stop intro
printf '\ndemo finished\n'
