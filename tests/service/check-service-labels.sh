#!/bin/bash
# Every test of the clip service's programs carries the label "gstreamer",
# so that `ctest -L gstreamer` runs all of the service's tests, its pure
# parts too.
# Usage: check-service-labels.sh BUILD_DIR
set -euo pipefail

build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
labelled=$(ctest --test-dir "$build" -N -L gstreamer | sed -n 's/^ *Test *#[0-9]*: //p')
[[ -n $labelled ]] || fail "ctest -L gstreamer lists no test in $build"
missing=() count=0
for program in "$build"/tests/service/tavrin-clip-service-*tests; do
  [[ -x $program ]] || continue
  while read -r name; do
    count=$((count + 1))
    grep -qxF "$name" <<<"$labelled" || missing+=("$name")
  done < <("$program" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
done
((count > 0)) || fail "no test programs of the service in $build/tests/service"
((${#missing[@]} == 0)) || fail "not labelled gstreamer: ${missing[*]}"
echo "ok: all $count tests of the service's programs carry the label gstreamer"
