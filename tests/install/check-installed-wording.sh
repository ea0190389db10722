#!/bin/bash
# Nothing installed or shown to a user calls the clip service a "sample
# service": no text file that `cmake --install` stages under DESTDIR (the
# clip service's component included, where the unit's Description= and the
# sysusers.d name live), nor the Debian packages' control file and
# maintainer scripts (the preinst gives the system user its name).  Audio
# samples are another word, and pass.
# Usage: check-installed-wording.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$work/root cmake --install "$build" >/dev/null
if grep -q '^TAVRIN_BUILD_CLIP_SERVICE:BOOL=ON$' "$build/CMakeCache.txt"; then
  DESTDIR=$work/root cmake --install "$build" --component clip-service >/dev/null
  [[ -n $(find "$work/root" -name tavrin-clip-service.service -print -quit) ]] ||
    fail "the clip service's unit was not installed into $work/root"
fi
[[ -n $(find "$work/root" -name tavrin.1 -print -quit) ]] || fail "nothing installed into $work/root"

mapfile -t packaging < <(find "$source/debian" -maxdepth 1 -type f \
  \( -name control -o -name '*.preinst' -o -name '*.postinst' -o -name '*.prerm' -o -name '*.postrm' \))
# -I: binaries (the programs, the library, the clips) are not read.
if found=$(grep -rIniE 'sample[[:space:]]+(clip[[:space:]]+)?service' "$work/root" "${packaging[@]}"); then
  fail "the service is called a sample: ${found//$work\/root/}"
fi
echo "ok: no installed file and no package script calls the service a sample"
