#!/bin/sh
# The README's test command: installs what is missing, then builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and warnings as errors twice, and runs every test in each build:
# unoptimised (build-test, Debug) and at the default build type (build-test-opt, RelWithDebInfo,
# -O2), whose code the sanitizers check differently. Fails when any test failed in either.
set -eu
cd "$(dirname "$0")/.."
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
# The benchmarks are built (and so checked to build) once, in the first.
for build in build-test:Debug:ON build-test-opt:RelWithDebInfo:OFF; do
  folder="${build%%:*}"
  rest="${build#*:}"
  ./scripts/setup.sh "$folder" -DCMAKE_BUILD_TYPE="${rest%%:*}" -DZAOS_SANITIZE=ON \
    -DZAOS_WERROR=ON -DZAOS_BUILD_BENCH="${rest#*:}"
  (cd "$folder" && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=1
done
exit "$status"
