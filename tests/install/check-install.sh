#!/bin/bash
# Installs the build into a temporary prefix and checks what pkg-config says
# there and in a /usr install; then moves the copy, builds a small C program
# against it both through pkg-config and through find_package(tavrin), and
# runs each, and the installed tavrin, against a private bus with the fake
# service.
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

pc_flags() { # PC_DIR PKG_CONFIG_ARGS...: the flags, spaces trimmed
  local dir=$1 flags
  shift
  # Only the given folder: a consumer needs no other package's .pc file.
  flags=$(PKG_CONFIG_LIBDIR=$dir PKG_CONFIG_PATH='' PKG_CONFIG_SYSROOT_DIR='' pkg-config "$@" tavrin)
  flags=${flags% }
  echo "${flags# }"
}
expect_flags() { # WHAT EXPECTED ACTUAL
  [[ $3 == "$2" ]] || { echo "FAIL: $1: '$3', expected '$2'" >&2; exit 1; }
}

# Installed into a prefix, the file names that prefix.
pc_dir=$libdir/pkgconfig
expect_flags "cflags in $prefix" "-I$prefix/include" "$(pc_flags "$pc_dir" --cflags)"
expect_flags "libs in $prefix" "-L$libdir -ltavrin" "$(pc_flags "$pc_dir" --libs)"
expect_flags "version" "$(sed -n 's/^Version: //p' "$pc_dir/tavrin.pc")" \
  "$(pc_flags "$pc_dir" --modversion)"

# Installed into /usr (staged), pkg-config recognises the system folders and
# passes no flag for them.
DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null
native_pc_dir=$(dirname "$(find "$work/root" -name tavrin.pc -print -quit)")
expect_flags "cflags in /usr" "" "$(pc_flags "$native_pc_dir" --cflags)"
expect_flags "libs in /usr" "-ltavrin" "$(pc_flags "$native_pc_dir" --libs)"

# A copy moved after installing: pkg-config is told the new prefix, and the
# CMake package finds its own place.
moved=$work/moved
cp -a "$prefix" "$moved"
rm -rf "$prefix"
libdir=$moved/${libdir#"$prefix/"}
pc_dir=$moved/${pc_dir#"$prefix/"}
prefix=$moved
pc_moved=("$pc_dir" --define-variable=prefix="$moved")
expect_flags "cflags of the moved copy" "-I$moved/include" "$(pc_flags "${pc_moved[@]}" --cflags)"
# shellcheck disable=SC2046
cc -std=c90 -pedantic -Wall -Werror -o "$work/by-pkg-config" "$source" \
  $(pc_flags "${pc_moved[@]}" --cflags --libs) -Wl,-rpath,"$libdir"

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
