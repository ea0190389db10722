#!/bin/bash
# Run by scripts/lib/booted-checks.sh as root inside the booted Debian 12
# container: every command and code example of README.md, service/README.md
# and the manual pages, as printed (extracted into /root/examples by
# scripts/lib/doc_examples.py), but the ones that need a sound card.
#   packaged   with the four packages installed (and the unit's paced sink)
#   source     after they are removed: the README's build and /usr/local
#              installs from the checkout in /root/libtavrin
# Not run here: the drop-ins and configuration lines that name the sound
# card (alsasink hw:1), the README's Debian package block
# (scripts/check-packages runs those lines on the machine itself), and the
# README's `ctest --test-dir build` (scripts/test runs that suite).
# Usage: booted-examples.sh packaged|source
set -euo pipefail
# shellcheck source=booted-common.sh
source "$(dirname "$0")/booted-common.sh"

examples=/root/examples
fail() { echo "FAIL: $*" >&2; exit 1; }
block() { # NAME: the extracted example's path
  [[ -f $examples/$1 ]] || fail "no example $1 (the document's examples changed?)"
  echo "$examples/$1"
}
export DEBIAN_FRONTEND=noninteractive

# A transcript of a manual page: "$ COMMAND" lines, each followed by what it
# prints.  A JSON line is compared by its shape (another service serves
# other clips, at other positions); every other line exactly.
run_transcript() { # NAME [HOOK]: HOOK COMMAND runs before each command
  local name=$1 hook=${2:-:} line command=() expected=() actual
  run_one() {
    ((${#command[@]})) || return 0
    "$hook" "${command[0]}"
    if [[ ${command[0]} == 'export '* ]]; then
      eval "${command[0]}"
      actual=
    else
      actual=$(eval "${command[0]}" 2>&1) || true
    fi
    local want got i=0
    got=()
    [[ -z $actual ]] || mapfile -t got <<<"$actual"
    ((${#got[@]} == ${#expected[@]})) ||
      fail "$name: '${command[0]}' printed '$actual', not ${#expected[@]} line(s): ${expected[*]}"
    for want in "${expected[@]}"; do
      if [[ $want == '{'* ]]; then
        want=$(sed 's/"clips": \[[^]]*\]/"clips": \\[.*\\]/; s/[0-9][0-9]*/[0-9]*/g' <<<"$want")
        grep -qx -- "$want" <<<"${got[i]}" || fail "$name: '${command[0]}' printed '${got[i]}'"
      else
        [[ ${got[i]} == "$want" ]] || fail "$name: '${command[0]}' printed '${got[i]}', not '$want'"
      fi
      i=$((i + 1))
    done
  }
  while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
      run_one
      command=("${line#\$ }")
      expected=()
    else
      expected+=("$line")
    fi
  done <"$(block "$name")"
  run_one
  ok "$name: as printed"
}


packaged() {
  # The README's build dependencies (-y: nobody answers apt's question here).
  sed 's/^apt-get install /apt-get install -y -q /' "$(block README.md.1)" >/root/deps.sh
  bash -e /root/deps.sh >/root/deps.log 2>&1 || { tail -20 /root/deps.log >&2; fail "README.md.1"; }
  ok "README.md.1: the build dependencies install"

  # The C examples, built the README's way against the installed -dev
  # package; a fragment of a page goes into a main() with the headers.
  local name kind c work
  work=$(mktemp -d)
  while read -r name kind; do
    [[ $kind == c ]] || continue
    c=$work/$name.c
    if grep -q 'int main' "$(block "$name")"; then
      cp "$(block "$name")" "$c"
    else
      { printf '#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include <tavrin.h>\n'
        printf 'int main(void) {\n'
        cat "$(block "$name")"
        printf 'return 0;\n}\n'; } >"$c"
    fi
    # shellcheck disable=SC2046
    cc -Wall -Werror -o "$work/$name" "$c" $(pkg-config --cflags --libs tavrin) ||
      fail "$name does not build"
    "$work/$name" >"$work/$name.out" 2>&1 || { cat "$work/$name.out" >&2; fail "$name failed"; }
    until_true 10 playing_nothing || fail "$name: intro never ended"
    ok "$name: builds and runs"
  done <"$examples/index"
  rm -rf "$work"

  run_transcript tools-tavrin-tavrin.1.0
  # The second: a clip named -x served, and a service that does not answer.
  cp "$clips/door" /var/lib/tavrin/clips/-x
  systemctl reload "$unit"
  until_true 5 sh -c 'tavrin metadata | grep -q "\"name\": \"-x\""' || fail "-x is not served"
  local pid
  pid=$(systemctl show -p MainPID --value "$unit")
  stall() { [[ $1 != *--timeout* ]] || kill -STOP "$pid"; }
  run_transcript tools-tavrin-tavrin.1.1 stall
  kill -CONT "$pid"
  rm /var/lib/tavrin/clips/-x
  systemctl reload "$unit"
  (run_transcript tools-tavrin-tavrin.1.2)

  # The service's private-bus example, in a folder of its own: out.raw
  # receives intro's samples.
  work=$(mktemp -d)
  (cd "$work" && bash "$(block service-tavrin-clip-service.8.2)") >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; fail "tavrin-clip-service.8's private bus example"; }
  grep -qx 'playing intro' "$work/out" || fail "the private-bus example printed: $(cat "$work/out")"
  cmp -s "$work/out.raw" <(samples_of intro) || fail "the private-bus example's out.raw is not intro"
  ok "service-tavrin-clip-service.8.2: as printed, out.raw holds intro's samples"
  rm -rf "$work"
}

source_install() {
  cd /root/libtavrin
  # The README's build and install, but its ctest line.
  grep -v '^ctest ' "$(block README.md.2)" >/root/build.sh
  bash -e /root/build.sh >/root/build.log 2>&1 || { tail -20 /root/build.log >&2; fail "README.md.2"; }
  [[ $(tail -n1 /root/build.log) == "tavrin "* ]] || fail "tavrin --version after cmake --install: $(tail -n3 /root/build.log)"
  ok "README.md.2: built and installed into /usr/local; tavrin --version: $(tail -n1 /root/build.log)"

  # The service by hand under /usr/local, its policy through
  # /etc/dbus-1/system-local.conf; the first call activates it.
  bash -e "$(block service-README.md.1)" >/root/local.log 2>&1 ||
    { tail -20 /root/local.log >&2; fail "service/README.md's /usr/local install"; }
  grep -q '^{"service": "com.korvel.Tavrin", "clips": \[.*"intro"' /root/local.log ||
    fail "service/README.md's install: $(tail -n3 /root/local.log)"
  [[ $(systemctl show -p FragmentPath --value "$unit") == /usr/local/lib/systemd/system/$unit ]] ||
    fail "activated another unit than /usr/local's"
  ok "service-README.md.1: installed under /usr/local and activated through system-local.conf"
  bash -e "$(block service-tavrin-clip-service.8.3)" || fail "tavrin-clip-service.8's system-local.conf"
  tavrin metadata >/dev/null || fail "after tavrin-clip-service.8's system-local.conf"
  ok "service-tavrin-clip-service.8.3: as printed"

  # The private bus of a build tree, as service/README.md shows it.
  bash -e "$(block service-README.md.0)" >/root/private.log 2>&1 ||
    { cat /root/private.log >&2; fail "service/README.md's private bus"; }
  grep -qx 'playing intro' /root/private.log || fail "service/README.md's private bus: $(cat /root/private.log)"
  ok "service-README.md.0: as printed"
}

case ${1:-} in
  packaged) packaged ;;
  source) source_install ;;
  *) fail "usage: booted-examples.sh packaged|source" ;;
esac
