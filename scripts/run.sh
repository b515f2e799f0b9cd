#!/bin/sh
# The README's main job: installs what is missing, builds (release), runs the demo.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release -DZAOS_BUILD_TESTS=OFF
exec ./build/examples/zaos_demo "$@"
