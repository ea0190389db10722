#!/bin/bash
# Run by scripts/check-booted-packages as root inside a booted Debian 12
# container with the four packages installed: checks the clip service as a
# user meets it under systemd.  The unit plays into a clock-paced file sink
# behind fixed raw caps (a drop-in: there is no sound card), which must
# receive each clip's samples exactly.
set -euo pipefail
# shellcheck source=booted-common.sh
source "$(dirname "$0")/booted-common.sh"

local_clips=/var/lib/tavrin/clips
sink=/var/cache/tavrin/sink.raw
fail() {
  echo "FAIL: $*" >&2
  journalctl -u "$unit" --no-pager -n 20 -o short-monotonic >&2 || true
  exit 1
}
metadata() { tavrin --timeout 10 metadata; }
main_pid() { systemctl show -p MainPID --value "$unit"; }
# play_to_end CLIP EXPECTED_SAMPLES_OF: plays CLIP, checks the metadata
# while it plays, waits for its end and compares the sink with the samples;
# the paced sink takes about the clip's length.
play_to_end() {
  local clip=$1 samples=$2 started took duration
  started=$(date +%s%N)
  [[ $(tavrin --timeout 10 play "$clip") == "playing $clip" ]] || fail "tavrin play $clip"
  metadata | grep -q "\"playing\": {\"clip\": \"$clip\", \"position_ms\": [0-9]*" ||
    fail "metadata while $clip plays: $(metadata)"
  until_true 10 playing_nothing || fail "$clip did not end: $(metadata)"
  took=$((($(date +%s%N) - started) / 1000000))
  cmp -s "$sink" <(samples_of "$samples") ||
    fail "the sink holds $(stat -c %s "$sink") bytes, not exactly $samples's $(samples_of "$samples" | wc -c)"
  duration=$(($(samples_of "$samples" | wc -c) / 96)) # 48 kHz, 16-bit mono
  ((took >= duration * 9 / 10)) || fail "$clip ($duration ms) ended after $took ms: not paced"
  ok "$clip: $(stat -c %s "$sink") bytes, exactly its samples, in $took ms ($duration ms of sound)"
}

# --- The sink: a drop-in, as the unit's comment says, on the packaged command.
packaged=$(sed -n 's/^ExecStart=//p' "/lib/systemd/system/$unit")
[[ -n $packaged ]] || fail "no ExecStart= in the packaged unit"
mkdir -p "/etc/systemd/system/$unit.d"
cat >"/etc/systemd/system/$unit.d/paced-sink.conf" <<EOF
[Service]
ExecStart=
ExecStart=$packaged --audio-sink 'audioconvert ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! filesink location=$sink sync=true'
EOF
systemctl daemon-reload
[[ $(systemctl is-active "$unit") != active ]] || fail "the unit runs before anyone called"

# --- Activation, the user, and a clip played to its end.
play_to_end intro intro
[[ $(systemctl is-active "$unit") == active ]] || fail "tavrin play did not activate $unit"
pid=$(main_pid)
uid=$(awk '$1 == "Uid:" { print $2 }' "/proc/$pid/status")
gid=$(awk '$1 == "Gid:" { print $2 }' "/proc/$pid/status")
[[ $uid == "$(id -u _tavrin)" ]] || fail "the service runs as uid $uid, not _tavrin"
[[ $(awk '$1 == "CapEff:" { print $2 }' "/proc/$pid/status") == 0000000000000000 ]] ||
  fail "the service has capabilities"
ok "D-Bus activation started $unit, as _tavrin without capabilities"

# --- The sandbox: /run, /run/lock and /dev/shm cannot be written from inside
# the unit, the cache folder can (the sink writes there).
in_unit() { # COMMAND...: in the service's namespaces, as its user
  nsenter --target "$pid" --mount --user --preserve-credentials -S "$uid" -G "$gid" -- "$@"
}
for folder in /run /run/lock /dev/shm; do
  if in_unit sh -c "echo > $folder/.tavrin-write-test" 2>/dev/null; then
    rm -f "$folder/.tavrin-write-test"
    fail "$folder is writable inside the unit"
  fi
done
in_unit sh -c "echo > /var/cache/tavrin/.write-test && rm /var/cache/tavrin/.write-test" ||
  fail "the unit's cache folder is not writable from inside it (the check is wrong)"
ok "/run, /run/lock and /dev/shm are read-only inside the unit"

# --- Reload serves a new clip, without /bin/kill (procps) on the system.
# procps (/bin/kill) comes here through gstreamer1.0-plugins-good's
# dependencies, but the service does not depend on it: hidden meanwhile.
hidden=()
while read -r program; do
  mv "$program" "$program.hidden"
  hidden+=("$program")
done < <(type -aP kill | xargs -r realpath | sort -u)
cp "$clips/door" "$local_clips/bell"
# And an entry the service warns about, for the journal below.
ln -s /nowhere "$local_clips/dangling"
systemctl reload "$unit" || fail "systemctl reload"
until_true 5 sh -c 'tavrin --timeout 10 metadata | grep -q "\"name\": \"bell\""' ||
  fail "reload does not serve bell: $(metadata)"
[[ $(main_pid) == "$pid" ]] || fail "reload restarted the service"
play_to_end bell door
rm "$local_clips/bell" "$local_clips/dangling"
for program in "${hidden[@]}"; do mv "$program.hidden" "$program"; done
ok "systemctl reload serves a new clip"

# --- kill -9 comes back.
kill -9 "$pid"
restarted() { [[ $(systemctl is-active "$unit") == active && $(main_pid) != "$pid" && $(main_pid) != 0 ]]; }
until_true 10 restarted || fail "not restarted after kill -9"
play_to_end door door
ok "restarted after kill -9 (pid $pid, now $(main_pid))"

# --- Journal priorities: information, warning, and an error, a start while
# another process owns the name.
priority_has() { # PRIORITY TEXT
  journalctl -u "$unit" -p "$1..$1" -o cat --no-pager | grep -qF "$2"
}
systemctl stop "$unit"
runuser -u _tavrin -- /usr/libexec/tavrin-clip-service --audio-sink 'fakesink sync=true' \
  -d "$clips" 2>/dev/null &
owner=$!
until_true 10 sh -c 'busctl --system status com.korvel.Tavrin >/dev/null 2>&1' ||
  fail "the second service did not take the name"
if systemctl start "$unit" 2>/dev/null; then fail "the unit started while the name was owned"; fi
kill "$owner"
wait "$owner" || true
systemctl reset-failed "$unit"
priority_has 6 "finished intro" || fail "no information line 'finished intro' at priority 6"
priority_has 4 "$local_clips/dangling: skipped" || fail "no warning about the dangling entry at priority 4"
priority_has 3 "com.korvel.Tavrin is already owned on the system bus" ||
  fail "no error line at priority 3"
ok "journal: information (6), warning (4) and error (3) at their priorities"

# --- The documents' examples that need the packages.
bash /root/booted-examples.sh packaged

# --- An upgrade (here the same version again): debhelper's preinst stops
# the old service, and the next call activates the new one.
pid=$(main_pid)
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall /root/debs/tavrin-clip-service_*.deb \
  >/dev/null 2>&1 || fail "reinstalling tavrin-clip-service"
tavrin --timeout 10 metadata >/dev/null || fail "no service after an upgrade"
[[ $(systemctl is-active "$unit") == active && $(main_pid) != "$pid" ]] ||
  fail "after an upgrade, the call did not reach a new service (pid $pid, now $(main_pid))"
ok "after an upgrade the next call activates the new service"

# --- apt-get remove stops the service; the name is gone, not refused.
play_to_end intro intro
pid=$(main_pid)
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q tavrin-clip-service >/dev/null 2>&1 ||
  fail "apt-get remove tavrin-clip-service"
[[ ! -e /proc/$pid ]] || fail "the service (pid $pid) still runs after apt-get remove"
[[ $(systemctl is-active "$unit") != active ]] || fail "$unit is active after apt-get remove"
if answer=$(tavrin --timeout 10 metadata 2>&1); then fail "a service answered after removal: $answer"; fi
grep -q 'ServiceUnknown\|not provided by any .service files\|was not provided' <<<"$answer" ||
  fail "after removal, tavrin says: $answer"
ok "apt-get remove stopped the service: $answer"

# --- The documents' examples that build and install from the checkout,
# with no package left and no drop-in.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tavrin-clip-service libtavrin0 libtavrin-dev tavrin \
  >/dev/null 2>&1 || fail "apt-get purge"
rm -r "/etc/systemd/system/$unit.d"
systemctl daemon-reload
bash /root/booted-examples.sh source
