#!/bin/bash
# The clip service's systemd unit opens ALSA's devices to the service and
# keeps it otherwise locked down: systemd-analyze's exposure score stays at
# or below 2.0, and its reload command needs only Essential packages (a
# minimal system has no procps).  With --verify, systemd-analyze verify must also pass (only
# for an installed unit, whose command and manual page exist).
# Usage: check-unit-security.sh UNIT_FILE [--verify]
set -euo pipefail

unit=$1
max_exposure=2.0

fail() { echo "FAIL: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || fail "systemd-analyze not found (Debian package systemd)"

# Sound first: a unit that scores well by shutting ALSA out is no answer.
for line in SupplementaryGroups=audio 'DeviceAllow=char-alsa rw' PrivateDevices=no DevicePolicy=closed; do
  grep -qxF "$line" "$unit" || fail "$unit lacks '$line'"
done

# The reload command's program is on every Debian system, a minimal one too:
# it comes from an Essential package (not /bin/kill, from procps).
if command -v dpkg-query >/dev/null; then
  reload=$(sed -n 's/^ExecReload=//p' "$unit")
  [[ -n $reload ]] || fail "$unit has no ExecReload="
  program=${reload%% *}
  owner=$(dpkg-query -S "$program" 2>/dev/null | sed -n 's/^\([^ :]*\): .*/\1/p' | head -n1)
  [[ -n $owner && $(dpkg-query -W -f='${Essential}' "$owner") == yes ]] ||
    fail "ExecReload= runs $program, from ${owner:-no package}, which is not Essential"
fi

report=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || true
summary=$(grep 'Overall exposure level' <<<"$report") || { echo "$report" >&2; fail "no score for $unit"; }
exposure=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$summary")
echo "$summary"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e != "" && e <= m) }' ||
  { grep '✗' <<<"$report" >&2 || true; fail "exposure $exposure is above $max_exposure"; }

if [[ ${2:-} == --verify ]]; then
  verify=$(systemd-analyze verify "$unit" 2>&1) || { echo "$verify" >&2; fail "systemd-analyze verify $unit"; }
  # verify reports some problems without failing.
  [[ -z $verify ]] || { echo "$verify" >&2; fail "systemd-analyze verify $unit complained"; }
  echo "systemd-analyze verify: clean"
fi
