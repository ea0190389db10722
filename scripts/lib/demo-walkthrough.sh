# shellcheck shell=bash
# The demo's walkthrough, run by scripts/demo inside a private bus: each
# tavrin command, what it wrote (stdout and stderr, in order) and its exit
# status, all on stdout.
# Usage: bash demo-walkthrough.sh TAVRIN [SINK_FILE]
#   SINK_FILE: the raw file the service plays into (16-bit mono, 48 kHz),
#   when it plays into a file and not on a sound card.
set -uo pipefail
tavrin=$1 sink_file=${2:-}
bytes_per_ms=96

step() {
  local shown=tavrin arg
  for arg in "$@"; do
    [[ $arg =~ ^[A-Za-z0-9_./-]+$ ]] && shown+=" $arg" || shown+=" '${arg//\'/\'\\\'\'}'"
  done
  printf '\n$ %s\n' "$shown"
  "$tavrin" "$@" 2>&1
  printf '[exit status %d]\n' "$?"
}
pause() {
  printf '\n# ... %s s later\n' "$1"
  sleep "$1"
}
arrived() {
  if [[ -z $sink_file ]]; then
    printf '# %s: played on the sound card (the metadata above shows how far)\n' "$1"
    return 0
  fi
  local bytes
  bytes=$(stat -c %s "$sink_file" 2>/dev/null || echo 0)
  printf '# %s: %d bytes of audio reached the sink (%d ms)\n' "$1" "$bytes" $((bytes / bytes_per_ms))
}

printf 'bus: %s\n' "$DBUS_SYSTEM_BUS_ADDRESS"
step metadata
step play intro
pause 0.5
step metadata
step stop
arrived "intro, stopped midway"
pause 0.3
arrived "after the stop reply"
step play door
pause 1.5
step metadata
arrived "door, played to its end"
step play thunder
step play -- -x
step stop
printf '\ndemo finished\n'
