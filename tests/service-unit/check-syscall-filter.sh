#!/bin/bash
# Every system call the clip service makes, in all its threads and in the
# helpers GStreamer starts, is one the unit's SystemCallFilter= admits.  The
# real service runs under strace on a private bus and plays, stops, answers
# metadata, lets a clip end, refuses an unknown clip, reloads its folders and
# exits on SIGTERM; then again with the default sink (autoaudiosink, which
# tries every sound output GStreamer has: on a machine without one the
# start fails); the calls strace counted are compared with the filter,
# expanded by systemd-analyze.
# Usage: check-syscall-filter.sh UNIT_FILE SERVICE TAVRIN WITH_PRIVATE_BUS CLIPS_DIR
set -euo pipefail

unit=$1 service=$2 tavrin=$3 with_bus=$4 clips=$5

fail() { echo "FAIL: $*" >&2; exit 1; }
for program in strace systemd-analyze gdbus; do
  command -v "$program" >/dev/null ||
    fail "$program not found (Debian packages strace, systemd, libglib2.0-bin)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- What the unit admits: its first SystemCallFilter= line is the allow
# list, each later line takes calls out of it (~) or adds them, in order.
declare -A group_members
expand() { # NAME... -> system call names, one a line
  local name member
  for name in "$@"; do
    if [[ $name != @* ]]; then
      echo "$name"
      continue
    fi
    if [[ -z ${group_members[$name]+set} ]]; then
      group_members[$name]=$(systemd-analyze syscall-filter --no-pager "$name" |
        awk 'NR > 1 && $1 !~ /^#/ && NF { print $1 }')
      [[ -n ${group_members[$name]} ]] || fail "systemd-analyze knows no group $name"
    fi
    for member in ${group_members[$name]}; do expand "$member"; done
  done
}
mapfile -t filters < <(sed -n 's/^SystemCallFilter=//p' "$unit")
((${#filters[@]})) || fail "$unit has no SystemCallFilter="
[[ ${filters[0]} != '~'* ]] || fail "the first SystemCallFilter= of $unit is not an allow list"
# shellcheck disable=SC2086 # the lines are lists of names
expand ${filters[0]} | sort -u >"$work/admitted"
for filter in "${filters[@]:1}"; do
  # shellcheck disable=SC2086
  expand ${filter#\~} | sort -u >"$work/change"
  if [[ $filter == '~'* ]]; then
    comm -23 "$work/admitted" "$work/change" >"$work/next"
  else
    sort -u "$work/admitted" "$work/change" >"$work/next"
  fi
  mv "$work/next" "$work/admitted"
done

# --- What the service calls.
cat >"$work/session.sh" <<'SESSION'
set -euo pipefail
work=$1 service=$2 tavrin=$3 clips=$4
t() { "$tavrin" --timeout 20 "$@"; }
# GStreamer scans its plugins into a fresh registry, with its scanner
# helper, as an installed service does at its first start.
GST_REGISTRY=$work/registry.bin strace -f -qq -c -o "$work/calls" \
  "$service" -d "$clips" \
  --audio-sink "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! filesink location=$work/sink.raw sync=true" \
  2>"$work/service.log" &
strace_pid=$!
gdbus wait --system --timeout 60 com.korvel.Tavrin
service_pid=$(cat "/proc/$strace_pid/task/$strace_pid/children")
clip=$(t metadata | sed -n 's/.*"clips": \[{"name": "\([^"]*\)".*/\1/p')
[[ -n $clip ]] || { echo "no clip served" >&2; exit 1; }
t play "$clip" >/dev/null
t metadata | grep -q '"position_ms"'
t stop >/dev/null
if t stop 2>/dev/null; then echo "stopping twice succeeded" >&2; exit 1; fi
if t play no-such-clip 2>/dev/null; then echo "an unknown clip played" >&2; exit 1; fi
# Played to its end: nothing plays any more.
t play "$clip" >/dev/null
for _ in $(seq 300); do
  t metadata | grep -q '"playing": null' && break
  sleep 0.05
done
t metadata | grep -q '"playing": null' || { echo "the clip never ended" >&2; exit 1; }
kill -HUP "$service_pid"
t metadata >/dev/null
kill -TERM "$service_pid"
wait "$strace_pid"

# The default sink: it plays, or says that no audio output could be opened.
GST_REGISTRY=$work/registry.bin strace -f -qq -c -o "$work/calls-default" \
  "$service" -d "$clips" 2>"$work/service-default.log" &
strace_pid=$!
gdbus wait --system --timeout 60 com.korvel.Tavrin
service_pid=$(cat "/proc/$strace_pid/task/$strace_pid/children")
if t play "$clip" >/dev/null 2>"$work/play-default.err"; then
  t stop >/dev/null
else
  grep -q 'no audio output could be opened' "$work/play-default.err" ||
    { cat "$work/play-default.err" >&2; exit 1; }
fi
kill -TERM "$service_pid"
wait "$strace_pid"
SESSION
"$with_bus" -- bash "$work/session.sh" "$work" "$service" "$tavrin" "$clips" ||
  { cat "$work/service.log" "$work/service-default.log" >&2 2>/dev/null
    fail "the service's session under strace failed"; }
[[ -s $work/sink.raw ]] || fail "no audio reached the sink"

# strace's summary: a header, rows ending in the call's name, a total.
awk '$NF != "syscall" && $NF != "total" && $1 !~ /^-/ && NF >= 4 { print $NF }' \
  "$work/calls" "$work/calls-default" |
  sort -u >"$work/made"
[[ -s $work/made ]] || fail "strace counted no calls"
outside=$(comm -23 "$work/made" "$work/admitted")
echo "$(wc -l <"$work/made") distinct system calls, $(wc -l <"$work/admitted") admitted by the filter"
[[ -z $outside ]] || fail "calls outside the unit's filter: $(tr "\n" " " <<<"$outside")"
echo "ok: every call is inside SystemCallFilter="
