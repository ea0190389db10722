#!/bin/bash
# The test command's step lines (scripts/lib/steps.sh): a step that leaves a
# part out is never "ok"; its line and the closing line name the part and
# the reason whole, however narrow the terminal; a required part that cannot
# run fails its step, and the step's line says it is required and why it
# could not run; and scripts/check-booted-packages, where it cannot boot a
# container (here: it runs without root), reports itself in those lines.
# Usage: steps_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Runs bash CODE with common.sh and steps.sh sourced, on a 40-column
# terminal's width; prints its lines with each step's seconds as "N".
steps() { # CODE
  rm -rf "$work/logs"
  mkdir -p "$work/logs"
  COLUMNS=40 step_log_dir=$work/logs bash -c "
    source '$source_dir/scripts/lib/common.sh'
    source '$source_dir/scripts/lib/steps.sh'
    $1" 2>&1 | sed -E 's/^([A-Za-z]+) +[0-9]+ s  /\1 N s  /'
}
expect() { # WHAT OUTPUT LINE...: each LINE is a whole line of OUTPUT
  local what=$1 output=$2 line
  shift 2
  for line in "$@"; do
    grep -qFx -- "$line" <<<"$output" && continue
    printf 'FAIL: %s: no line\n  %s\nin\n%s\n' "$what" "$line" "$output"
    failures=$((failures + 1))
  done
}
expect_no_ok() { # WHAT OUTPUT
  grep -q '^ok ' <<<"$2" || return 0
  printf 'FAIL: %s: a step is reported ok:\n%s\n' "$1" "$2"
  failures=$((failures + 1))
}

part='the booted-systemd check'
reason='cannot boot a container here: systemd-nspawn: Failed to determine whether the unified cgroups hierarchy is used: No such file or directory (a reason longer than any terminal line)'
log=$work/logs/01-debian-packages.log

out=$(steps 'run_step "build" true; run_step --summary "^passed" "suite" echo "passed 3"; step_closing_line 7')
expect "a run where everything ran" "$out" "ok N s  build" "ok N s  suite: passed 3" "all tests passed in 7 s"

out=$(steps "fake() { echo building; report_left_out '$part' '$reason'; echo done; }
  run_step 'Debian packages' fake; run_step 'performance' true; step_closing_line 9")
expect_no_ok "a step that left a part out" "$(head -n 1 <<<"$out")"
expect "a step that left a part out" "$out" \
  "partial N s  Debian packages; left out: $part: $reason (its log: $log)" \
  "ok N s  performance" \
  "every step that ran passed in 9 s, but not everything ran: left out: Debian packages: $part: $reason"

out=$(steps "step_skip 'Debian packages' '--no-packages'; step_closing_line 4")
expect "a step left out whole" "$out" "skipped N s  Debian packages: left out: --no-packages" \
  "every step that ran passed in 4 s, but not everything ran: left out: Debian packages: --no-packages"

out=$(steps "fake() { report_required_left_out '$part' 'X=1 requires it' '$reason'; return 1; }
  run_step 'Debian packages' fake || echo 'status 1'")
expect "a required part that cannot run" "$out" \
  "FAILED N s  Debian packages (exit status 1): required, but cannot run: $part (X=1 requires it): $reason" \
  "status 1"

# The booted check itself, without root: it stops before it needs anything.
unprivileged=()
((EUID != 0)) || unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups)
booted="${unprivileged[*]} '$source_dir/scripts/check-booted-packages' /nonexistent.deb"
not_root="cannot boot a container here: it needs root (systemd-nspawn, debootstrap)"
out=$(steps "run_step 'Debian packages' env TAVRIN_REQUIRE_BOOTED_CHECK=0 $booted; step_closing_line 2")
expect_no_ok "the booted check where it cannot boot" "$out"
expect "the booted check where it cannot boot" "$out" \
  "partial N s  Debian packages; left out: $part: $not_root (its log: $log)" \
  "every step that ran passed in 2 s, but not everything ran: left out: Debian packages: $part: $not_root"
out=$(steps "run_step 'Debian packages' env TAVRIN_REQUIRE_BOOTED_CHECK=1 $booted")
expect "the booted check, required, where it cannot boot" "$out" \
  "FAILED N s  Debian packages (exit status 1): required, but cannot run: $part (TAVRIN_REQUIRE_BOOTED_CHECK=1 requires it): $not_root"

((failures == 0)) || exit 1
echo "ok: every step line and closing line as expected"
