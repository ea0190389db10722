#!/bin/bash
# Run by with-private-bus with the service started under emulation and
# playing into a paced fakesink: plays the shipped clip "intro" through the
# tavrin command, sees it playing in the metadata, with a position, stops it
# and sees nothing playing.
# Usage: play-a-clip.sh TAVRIN_COMMAND...   (e.g. qemu-mipsel -L SYSROOT tavrin)
set -euo pipefail

tavrin=("$@")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

reply=$("${tavrin[@]}" play intro) || fail "tavrin play intro: status $?"
[[ $reply == 'playing intro' ]] || fail "tavrin play intro said '$reply'"

metadata=$("${tavrin[@]}" metadata)
grep -Eq '"playing": *\{"clip": *"intro", *"position_ms": *[0-9]+' <<<"$metadata" ||
  fail "the metadata does not show intro playing: $metadata"
grep -Eq '"name": *"intro", *"duration_ms": *1200' <<<"$metadata" ||
  fail "the metadata does not list intro with its 1200 ms: $metadata"

reply=$("${tavrin[@]}" stop) || fail "tavrin stop: status $?"
[[ $reply == 'stopped intro' ]] || fail "tavrin stop said '$reply'"
metadata=$("${tavrin[@]}" metadata)
grep -Eq '"playing": *null' <<<"$metadata" || fail "something still plays after the stop: $metadata"
echo "ok: intro played under emulation and stopped"
