#!/bin/bash
# The clip service's files (component clip-service) land inside what the
# user asked for, and the unit and the activation file name the service, its
# configuration file and its clips folders where they were installed: with
# a prefix given at install time (`cmake --install --prefix P`), and with
# the configure-time prefix staged under DESTDIR.
# Usage: check-service-destinations.sh BUILD_DIR
set -euo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
user=$(sed -n 's/^TAVRIN_SERVICE_USER:STRING=//p' "$build/CMakeCache.txt")
[[ -n $user ]] || fail "no TAVRIN_SERVICE_USER in $build/CMakeCache.txt"

check() { # ROOT DESTDIR LOG: every file under ROOT; the commands name the copies
  local root=$1 destdir=$2 log=$3 path unit activation command clips config folders words i
  [[ -s $log ]] || fail "nothing installed into $root"
  while read -r path; do
    [[ $path == "$root"/* ]] || fail "installed outside $root: $path"
  done < <(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$log")
  unit=$(sed -n 's/^-- Installing: \(.*\/systemd\/system\/.*\.service\)$/\1/p' "$log")
  activation=$(sed -n 's/^-- Installing: \(.*\/system-services\/.*\.service\)$/\1/p' "$log")
  [[ -f $unit && -f $activation ]] || fail "no unit or no activation file in $log"
  # The bus's launch helper runs the service as this user, and as root without it.
  [[ $(sed -n 's/^User=//p' "$activation") == "$user" ]] ||
    fail "the activation file does not name the service's user $user: $(cat "$activation")"
  for command in "$(sed -n 's/^ExecStart=//p' "$unit")" "$(sed -n 's/^Exec=//p' "$activation")"; do
    [[ -x $destdir${command%% *} ]] || fail "the command's program is not installed: $command"
    read -r -a words <<<"$command"
    config='' folders=()
    for i in "${!words[@]}"; do
      [[ ${words[i]} != --config ]] || config=${words[i + 1]}
      [[ ${words[i]} != --clips-dir ]] || folders+=("${words[i + 1]}")
    done
    clips=${folders[0]:-}
    [[ -f $destdir$clips/intro ]] || fail "the command's first clips folder holds no intro: $command"
    [[ -f $destdir$config ]] || fail "the command's configuration file is not installed: $command"
    # As shipped, no settings: every line a comment or empty, as the service
    # reads them (a check that plays with --audio-sink would not see a sink line).
    ! grep -Ev '^[[:space:]]*(#|$)' "$destdir$config" ||
      fail "the shipped configuration file $config holds the settings above"
    for path in "${folders[@]}"; do
      [[ -d $destdir$path ]] || fail "the command's clips folder $path is not installed: $command"
    done
  done
}

# A prefix given only at install time.
cmake --install "$build" --component clip-service --prefix "$work/given" >"$work/given.log"
check "$work/given" "" "$work/given.log"
# The configure-time prefix, staged.
DESTDIR=$work/staged cmake --install "$build" --component clip-service >"$work/staged.log"
check "$work/staged$configured" "$work/staged" "$work/staged.log"
echo "ok: the service's files stay inside the prefix given at install time, and inside DESTDIR"
