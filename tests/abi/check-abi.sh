#!/bin/bash
# Checks the shared library's boundary: file name and soname, the six exported
# C functions and nothing else, the libraries it needs, the libsystemd symbol
# versions it binds to, and that it has no constructors of its own.
# Usage: check-abi.sh LIBRARY [READELF]
set -euo pipefail

lib=$1
readelf=${2:-readelf}
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

expect_equal() { # what, expected, actual
  if [[ "$2" != "$3" ]]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fi
}

real=$(readlink -f "$lib")
[[ $(basename "$real") == libtavrin.so.0.0 ]] || fail "file is $(basename "$real"), not libtavrin.so.0.0"

dynamic=$("$readelf" -dW "$real")
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dynamic")
expect_equal "soname" libtavrin.so.0 "$soname"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | sort)
expect_equal "needed libraries" "$(printf '%s\n' libc.so.6 libglib-2.0.so.0 libsystemd.so.0)" "$needed"

symbols=$("$readelf" -W --dyn-syms "$real")
# Defined, global or weak symbols in the dynamic table are the exports.
exports=$(awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {print $4, $8}' <<<"$symbols" | sort)
expect_equal "exported symbols" "$(printf '%s\n' \
  'FUNC tavrin_dbus_client_get_metadata' \
  'FUNC tavrin_dbus_client_play_clip' \
  'FUNC tavrin_dbus_client_stop_clip' \
  'FUNC tavrin_get_metadata' \
  'FUNC tavrin_play_clip' \
  'FUNC tavrin_stop_clip')" "$exports"

versions=$("$readelf" -VW "$real")
grep -q 'Version definition section' <<<"$versions" && fail "defines symbol versions of its own"

systemd_versions=$(awk '/Version needs section/ {on=1} on && /File: / {file=$0} on && /Name: LIBSYSTEMD/ && file ~ /libsystemd/ {print $3}' <<<"$versions" | sort -u)
unexpected=$(grep -vxE 'LIBSYSTEMD_22[12]' <<<"$systemd_versions" || true)
[[ -z "$unexpected" ]] || fail "libsystemd symbol versions beyond 221/222: $unexpected"
[[ -n "$systemd_versions" ]] || fail "no libsystemd symbol versions found"

# Static constructors would show up as init-array entries that are ours.
sections=$("$readelf" -SW "$real")
if grep -q '\.init_array' <<<"$sections"; then
  size=$(awk '/\.init_array/ {for (i = 1; i <= NF; i++) if ($i == "INIT_ARRAY") print $(i + 3)}' <<<"$sections")
  # One pointer is the toolchain's frame_dummy; anything more is ours.
  pointer_size=4
  ! "$readelf" -hW "$real" | grep -q 'Class: *ELF64' || pointer_size=8
  (( 16#$size <= pointer_size )) || fail "init_array holds $((16#$size / pointer_size)) entries"
fi
grep -q '_GLOBAL__sub_I' <<<"$("$readelf" -sW "$real")" && fail "has a static constructor"

if ((failures)); then
  echo "$failures check(s) failed for $real" >&2
  exit 1
fi
echo "ok: $real"
