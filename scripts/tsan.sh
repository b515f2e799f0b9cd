#!/bin/sh
# ThreadSanitizer run of the threaded suites (the client library and its transports, the server
# transport, zaos os/ and net/, the simulated EtherCAT bus): installs what is missing, builds
# them with -fsanitize=thread in build-tsan and runs every test labelled "threaded". Fails on a
# failing test or on any report.
set -eu
cd "$(dirname "$0")/.."
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
./scripts/setup.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAOS_TSAN=ON -DZAOS_WERROR=ON \
  -DZAOS_BUILD_BENCH=OFF -- --target zaos_tsan_tests
cd build-tsan && ctest -L threaded --output-on-failure -j "$(nproc)" --timeout 600
