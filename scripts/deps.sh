#!/usr/bin/env bash
# Run by itself, installs every Debian package that the build and the tests
# need. Sourced by the other scripts, gives need_packages, which installs
# the Debian packages named in its arguments that are not installed yet.
need_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "$(basename "$0"): apt-get needs root to install ${missing[*]}: run this as root, or first: sudo apt-get install ${missing[*]}" >&2
      exit 1
    fi
    echo "installing: ${missing[*]}"
    # Another install may hold the package manager's lock for a while.
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Names that Debian 12 and 13 both have: the unversioned ones, which pull
# in each release's own version (libclang-rt-dev: clang's sanitizer and
# libFuzzer runtimes, libclang-rt-dev on 12 and -19-dev on 13).
BUILD_PACKAGES=(cmake ninja-build g++ libc6-dev)
PROTOC_PACKAGES=(protobuf-compiler libprotobuf-dev protoc-gen-go protoc-gen-go-grpc)
TEST_PACKAGES=(libgtest-dev make golang-go golang-google-protobuf-dev golang-google-grpc-dev
  clang clang-tidy libclang-rt-dev valgrind groff-base man-db dpkg-dev file lintian pkgconf
  strace util-linux curl)

# Everything the tests need, npm among it for the protoc releases they
# run; another package (nodejs, on some machines) may provide npm and
# conflict with Debian's.
need_test_packages() {
  need_packages "${BUILD_PACKAGES[@]}" "${PROTOC_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  command -v npm >/dev/null || need_packages npm
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  need_test_packages
fi
