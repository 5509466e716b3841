#!/usr/bin/env bash
# Configures (once) and builds the fuzz targets into build-fuzz/ (or
# $BRINDOVA_FUZZ_BUILD_DIR): clang 14 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; the engine and the service carry coverage
# hooks. Only the fuzz targets and what they link are compiled (no screen,
# no test).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
args=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  # -O1 keeps the instrumented code quick to build and still fast to run;
  # line tables are enough for symbolised reports.
  args=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
        -DBRINDOVA_SANITIZE=ON -DBRINDOVA_BUILD_FUZZERS=ON
        -DBRINDOVA_BUILD_TESTS=OFF -DBRINDOVA_BUILD_BENCHMARKS=OFF)
fi
BRINDOVA_BUILD_DIR="$build" BRINDOVA_BUILD_TARGETS=fuzzers bash "$root/scripts/build.sh" "${args[@]}" "$@"
