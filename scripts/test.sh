#!/bin/sh
# The README's test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and warnings as errors, and runs every test.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh build-test -DCMAKE_BUILD_TYPE=Debug -DZAOS_SANITIZE=ON -DZAOS_WERROR=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd build-test
exec ctest --output-on-failure -j "$(nproc)" --timeout 600
