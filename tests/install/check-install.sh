#!/bin/bash
# Installs the build into a temporary prefix, builds a small C program against
# it both through pkg-config and through find_package(tavrin), and runs each,
# and the installed tavrin, against a private bus with the fake service.
# Usage: check-install.sh BUILD_DIR CONSUMER_SOURCE WITH_PRIVATE_BUS FAKE_SERVICE
set -euo pipefail

build=$1 source=$2 with_bus=$3 fake_service=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libtavrin.so -print -quit)")

for file in include/tavrin.h bin/tavrin share/man/man1/tavrin.1 \
  share/man/man3/libtavrin.3 share/man/man3/tavrin_play_clip.3 \
  share/man/man3/tavrin_dbus_client_play_clip.3 \
  share/bash-completion/completions/tavrin; do
  [[ -e $prefix/$file ]] || { echo "FAIL: not installed: $file" >&2; exit 1; }
done
for link in libtavrin.so libtavrin.so.0; do
  [[ -L $libdir/$link ]] || { echo "FAIL: $link is not a link" >&2; exit 1; }
done

export PKG_CONFIG_PATH=$libdir/pkgconfig
# A consumer of the shared library needs no other package's .pc file, and
# the header needs no include flags but its own.
cflags=$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags tavrin)
[[ ${cflags% } == "-I$libdir/pkgconfig/../../include" ]] ||
  { echo "FAIL: pkg-config --cflags tavrin needs more than tavrin.pc" >&2; exit 1; }
[[ $(pkg-config --modversion tavrin) == "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/tavrin.pc")" ]]
# shellcheck disable=SC2046
cc -std=c90 -pedantic -Wall -Werror -o "$work/by-pkg-config" "$source" \
  $(pkg-config --cflags --libs tavrin) -Wl,-rpath,"$libdir"

cmake -S "$here/consumer" -B "$work/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCONSUMER_SOURCE="$source" >/dev/null
cmake --build "$work/by-cmake" >/dev/null

for program in "$work/by-pkg-config" "$work/by-cmake/c-consumer"; do
  resolved=$(ldd "$program" | awk '$1 == "libtavrin.so.0" {print $3}')
  [[ $resolved == "$libdir/libtavrin.so.0" ]] ||
    { echo "FAIL: $program uses '$resolved', not the installed library" >&2; exit 1; }
  "$with_bus" --service "$fake_service" -- "$program"
done
LD_LIBRARY_PATH=$libdir "$with_bus" --service "$fake_service" -- "$prefix/bin/tavrin" metadata |
  grep -qx 'fake metadata'
echo "ok: installed copy works through pkg-config and find_package"
