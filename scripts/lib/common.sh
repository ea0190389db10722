# Shared by the scripts in this folder: where things are and how to get the
# Debian packages a step needs.  Source it; do not run it.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# Packages every build and test of the library needs.
base_packages=(
  build-essential cmake ninja-build pkg-config
  libsystemd-dev libglib2.0-dev dbus-daemon
  googletest libgtest-dev libgmock-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)

log_step() { printf '\n==> %s\n' "$*"; }

# Installs whichever of the named Debian packages are missing, upgrading
# nothing that is already installed.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  log_step "installing ${missing[*]}"
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends --no-upgrade "${missing[@]}"; then
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# configure_and_build BUILD_DIR [CMAKE_ARGS...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$repo_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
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
