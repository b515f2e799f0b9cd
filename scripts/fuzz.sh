#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer + UBSan) in ./build-fuzz and
# runs each one on a copy of its seed corpus.
#   scripts/fuzz.sh [seconds per target (default 60)] [target names...]
set -eu
cd "$(dirname "$0")/.."
command -v clang++ >/dev/null || { echo "clang++ not found: install clang to fuzz"; exit 1; }
seconds="${1:-60}"
[ $# -gt 0 ] && shift
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAOS_FUZZ=ON -DZAOS_BUILD_TESTS=OFF -DZAOS_BUILD_BENCH=OFF
cmake --build build-fuzz --target fuzz_targets -j 4
targets="$*"
[ -n "$targets" ] || targets=$(ls fuzz/corpus)
for t in $targets; do
  work="build-fuzz/fuzz/work/$t"
  mkdir -p "$work"
  echo "== $t: $seconds s"
  "./build-fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 "$work" "fuzz/corpus/$t"
done
