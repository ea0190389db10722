# Shared by the scripts in this folder: where things are and how to get the
# Debian packages a step needs.  Source it; do not run it.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# Packages every build and test of the library needs.
# shellcheck disable=SC2034 # used by the scripts that source this file
base_packages=(
  build-essential cmake ninja-build pkg-config
  libsystemd-dev libglib2.0-dev dbus-daemon
  googletest libgtest-dev libgmock-dev bash-completion
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)
# What the benchmark (bench/) builds with besides: libdbus, callgrind.h and
# libpulse (the sample cache it measures beside the service).
# shellcheck disable=SC2034
bench_build_packages=(libdbus-1-dev valgrind libpulse-dev)
# What scripts/bench runs besides (the README names them): the bus tools it
# compares with (busctl from systemd, gdbus, dbus-send), hyperfine, gnuplot,
# patchelf, GStreamer's tools, aplay, a PulseAudio server with its tools, GNU time
# and strace.
# shellcheck disable=SC2034
bench_packages=("${bench_build_packages[@]}" hyperfine gnuplot-nox libglib2.0-bin dbus-bin systemd
  patchelf python3 gstreamer1.0-tools alsa-utils pulseaudio pulseaudio-utils time strace)

log_step() { printf '\n==> %s\n' "$*"; }

# A part of a check that cannot run on this machine, in a line of its own
# that the test command finds in the step's log (scripts/lib/steps.sh) and
# shows in the step's line, whole: "left out: PART: REASON".  Where the part
# is required, the line says so instead, and the caller fails.
report_left_out_marker='left out: '
report_required_marker='required, but cannot run: '
report_left_out() { # PART REASON
  printf '%s%s: %s\n' "$report_left_out_marker" "$1" "$2"
}
report_required_left_out() { # PART WHY-REQUIRED REASON
  printf '%s%s (%s): %s\n' "$report_required_marker" "$1" "$2" "$3" >&2
}

# Installs whichever of the named Debian packages are missing, as root or
# through sudo.  It asks for no upgrade of an installed package for its own
# sake (--no-upgrade), but apt upgrades any installed library that a new
# package needs at a newer version: on a system older than the archive
# (a fresh image, say) that can be libc6 and a dozen more.  Those are named
# before they are installed.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  log_step "installing ${missing[*]}"
  local sudo=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      echo "${0##*/}: installing ${missing[*]} needs root: run it as root, or install sudo" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  local apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 -q)
  local install=(install -y --no-install-recommends --no-upgrade "${missing[@]}")
  if ! apt-get -s "${install[@]}" >/dev/null 2>&1; then
    "${apt[@]}" update
  fi
  # Simulated first: "Inst NAME [INSTALLED-VERSION] ..." is an upgrade.
  local upgrades
  upgrades=$(apt-get -s "${install[@]}" 2>/dev/null | sed -n 's/^Inst \([^ ]*\) \[.*/\1/p' |
    tr '\n' ' ')
  [[ -z $upgrades ]] || echo "apt also upgrades, as dependencies: $upgrades"
  "${apt[@]}" "${install[@]}"
}

# configure_and_build BUILD_DIR [CMAKE_ARGS...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$repo_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
}

# The recorded ABI of the library for this host's architecture.
abi_baseline_file() { echo "$repo_root/tests/abi/libtavrin.so.0.$(uname -m).abi"; }

abi_baseline_write() { # LIBRARY
  local out
  out=$(abi_baseline_file)
  abidw --headers-dir "$repo_root/include" --drop-private-types --no-show-locs \
    --no-corpus-path --no-comp-dir-path --out-file "$out" "$1"
  echo "wrote $out"
}
