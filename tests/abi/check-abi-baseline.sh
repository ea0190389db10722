#!/bin/bash
# Compares the built library with the recorded ABI baseline; any change of the
# exported functions or their types fails until the baseline is updated on
# purpose with scripts/update-abi-baseline.
# Usage: check-abi-baseline.sh BASELINE LIBRARY HEADERS_DIR
set -euo pipefail
baseline=$1 library=$2 headers=$3
status=0
abidiff --headers-dir2 "$headers" --no-show-locs "$baseline" "$library" || status=$?
if ((status != 0)); then
  echo "FAIL: the library's ABI differs from $baseline (abidiff status $status)." >&2
  echo "If the change is intended, run scripts/update-abi-baseline and commit the result." >&2
  exit 1
fi
echo "ok: ABI matches $baseline"
