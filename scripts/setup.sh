#!/bin/sh
# Shared set-up of the README's commands: installs the Debian 12 packages the build needs
# (only those missing; apt-get update once), then configures and builds into the given folder.
#   scripts/setup.sh <build-dir> [cmake options...] [-- build options...]
set -eu
cd "$(dirname "$0")/.."

PACKAGES="build-essential cmake ninja-build pkg-config binutils \
  protobuf-compiler libprotobuf-dev libprotoc-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev zlib1g-dev libusb-1.0-0-dev \
  libsdl2-dev liblua5.4-dev"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing:$missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

build="$1"; shift
# Options up to "--" configure; those after it (a --target, say) go to the build.
configure=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  configure="$configure $1"; shift
done
[ $# -gt 0 ] && shift
# shellcheck disable=SC2086 # cmake options are words without spaces
cmake -S . -B "$build" -G Ninja $configure
cmake --build "$build" -j "$(nproc)" "$@"
