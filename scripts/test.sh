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
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
status=0

# build_and_test FOLDER BUILD_TYPE BENCHMARKS(ON|OFF) RULES(ON|OFF): configures and builds FOLDER,
# then runs every test in it; a failing test marks the command failed without stopping the other
# build.
build_and_test() {
  ./scripts/setup.sh "$1" -DCMAKE_BUILD_TYPE="$2" -DZAOS_SANITIZE=ON -DZAOS_WERROR=ON \
    -DZAOS_BUILD_BENCH="$3" -DZAOS_TEST_RULES="$4"
  rm -f "$1/Testing/Temporary/LastTestsFailed.log"
  (cd "$1" && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=1
}

# report FOLDER: names the tests that failed in FOLDER's last run, at the end of the output where a
# log cut to its tail still shows them, and runs them once more, alone, to tell a fault that
# repeats from one that came of the load.
report() {
  [ -s "$1/Testing/Temporary/LastTestsFailed.log" ] || return 0
  failed=$(sed 's/^/  /' "$1/Testing/Temporary/LastTestsFailed.log")
  echo "Once more, alone, what failed in $1:"
  (cd "$1" && ctest --rerun-failed --output-on-failure --timeout 600 | tail -n 60) || true
  echo "Failed in $1 (number:name):"
  echo "$failed"
}

# The benchmarks are built (and so checked to build) once, in the first; the generator rules'
# projects, which do not depend on the build type, are tested there too.
build_and_test build-test Debug ON ON
build_and_test build-test-opt RelWithDebInfo OFF OFF
# The threaded suites once more, under ThreadSanitizer.
rm -f build-tsan/Testing/Temporary/LastTestsFailed.log
./scripts/tsan.sh || status=1
for folder in build-test build-test-opt build-tsan; do report "$folder"; done
exit "$status"
