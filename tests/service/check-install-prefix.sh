#!/bin/bash
# Configures, builds and installs the project with the clip service into a
# temporary prefix, and checks that every file lands under it: systemd's unit
# and sysusers.d folders follow the prefix, the shipped clips are read-only,
# and the installed activation file serves them.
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
  share/tavrin/clips/intro share/tavrin/clips/door share/tavrin/clips/alarm; do
  [[ -e $prefix/$file ]] || fail "not installed: $file"
done
for clip in "$prefix"/share/tavrin/clips/*; do
  [[ $(stat -c %a "$clip") == 444 ]] || fail "$clip is not read-only"
  [[ $(head -c 4 "$clip") == RIFF ]] || fail "$clip is not a WAV file"
done
grep -qx "Exec=$prefix/libexec/tavrin-clip-service --clips-dir $prefix/share/tavrin/clips --clips-dir /var/lib/tavrin/clips" \
  "$prefix/share/dbus-1/system-services/com.korvel.Tavrin.service" ||
  fail "the activation file does not serve the shipped clips"
echo "every file under $prefix"
