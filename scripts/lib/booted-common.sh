# shellcheck shell=bash disable=SC2034 # the variables are for the scripts that source this
# Sourced by booted-checks.sh and booted-examples.sh inside the booted
# container: what both scripts need of the installed service.
clips=/usr/share/tavrin/clips
unit=tavrin-clip-service.service
ok() { echo "ok: $*"; }
# The samples of a shipped clip: what follows its 44-byte WAV header.
samples_of() { tail -c +45 "$clips/$1"; }
# until_true DEADLINE_SECONDS COMMAND...: COMMAND succeeds before the deadline.
until_true() {
  local deadline=$(($(date +%s%N) + $1 * 1000000000))
  shift
  until "$@"; do
    (($(date +%s%N) < deadline)) || return 1
    sleep 0.05
  done
}
playing_nothing() { tavrin --timeout 10 metadata | grep -q '"playing": null'; }
