#!/bin/bash
# Configures, builds and installs the project with the clip service into a
# temporary prefix, and checks that every file lands under it: systemd's unit
# and sysusers.d folders follow the prefix, the shipped clips are read-only,
# the local clips folder and the configuration file are under it, and the
# installed command starts and serves the shipped clips.
# Usage: check-install-prefix.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/stage

cmake -S "$source_dir" -B "$work/build" -G Ninja -DBUILD_TESTING=OFF \
  -DTAVRIN_INSTALL_CLIP_SERVICE=ON -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build" -j 4 --target tavrin tavrin-cli tavrin-clip-service clips >/dev/null
cmake --install "$work/build" >"$work/install.log"

fail() { echo "FAIL: $*" >&2; exit 1; }
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" | grep -v "^$prefix/" || true)
[[ -z $outside ]] || fail "installed outside the prefix: $outside"
for file in libexec/tavrin-clip-service lib/systemd/system/tavrin-clip-service.service \
  lib/sysusers.d/tavrin-clip-service.conf share/man/man8/tavrin-clip-service.8 \
  share/dbus-1/system.d/com.korvel.Tavrin.conf \
  share/dbus-1/system-services/com.korvel.Tavrin.service \
  share/tavrin/clips/intro share/tavrin/clips/door share/tavrin/clips/alarm \
  etc/tavrin/clip-service.conf var/lib/tavrin/clips; do
  [[ -e $prefix/$file ]] || fail "not installed: $file"
done
for clip in "$prefix"/share/tavrin/clips/*; do
  [[ $(stat -c %a "$clip") == 444 ]] || fail "$clip is not read-only"
  [[ $(head -c 4 "$clip") == RIFF ]] || fail "$clip is not a WAV file"
done
command="$prefix/libexec/tavrin-clip-service --config $prefix/etc/tavrin/clip-service.conf --clips-dir $prefix/share/tavrin/clips --clips-dir $prefix/var/lib/tavrin/clips"
grep -qxF "Exec=$command" "$prefix/share/dbus-1/system-services/com.korvel.Tavrin.service" ||
  fail "the activation file does not serve the shipped clips"

# The installed command, as the activation file has it, on a bus of its own
# (the command line's --audio-sink wins over the configuration file's).
dbus-daemon --session --nofork --address="unix:path=$work/bus" &
bus_pid=$!
trap 'kill "$bus_pid" 2>/dev/null; rm -rf "$work"' EXIT
read -ra words <<<"$command"
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus" timeout 60 "${words[@]}" --audio-sink=fakesink \
  >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 300); do
  grep -q "serving" "$work/service.log" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" || true
grep -qx "tavrin-clip-service: serving 3 clip(s)" "$work/service.log" ||
  fail "the installed service did not serve its clips: $(cat "$work/service.log")"
echo "every file under $prefix; the installed service serves its clips"
