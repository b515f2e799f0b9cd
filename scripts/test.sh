#!/bin/sh
# The README's test command: installs what is missing, then builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and warnings as errors twice, and runs every test in each build:
# unoptimised (build-test, Debug) and at the default build type (build-test-opt, RelWithDebInfo,
# -O2), whose code the sanitizers check differently; then runs the threaded suites under
# ThreadSanitizer (scripts/tsan.sh). Fails when any test failed in any of them.
set -eu
cd "$(dirname "$0")/.."
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0

# build_and_test FOLDER BUILD_TYPE BENCHMARKS(ON|OFF) RULES(ON|OFF): configures and builds FOLDER,
# then runs every test in it; a failing test marks the command failed without stopping the other
# build.
build_and_test() {
  ./scripts/setup.sh "$1" -DCMAKE_BUILD_TYPE="$2" -DZAOS_SANITIZE=ON -DZAOS_WERROR=ON \
    -DZAOS_BUILD_BENCH="$3" -DZAOS_TEST_RULES="$4"
  (cd "$1" && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=1
}

# The benchmarks are built (and so checked to build) once, in the first; the generator rules'
# projects, which do not depend on the build type, are tested there too.
build_and_test build-test Debug ON ON
build_and_test build-test-opt RelWithDebInfo OFF OFF
# The threaded suites once more, under ThreadSanitizer.
./scripts/tsan.sh || status=1
exit "$status"
