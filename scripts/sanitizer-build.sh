#!/usr/bin/env bash
# Configures (once) and builds the memory-safety build folder, build-asan/ (or
# $BRINDOVA_ASAN_BUILD_DIR): every test, the service and the fuzz targets,
# compiled by clang 14 with AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer's coverage hooks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_ASAN_BUILD_DIR:-$root/build-asan}"
args=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  # -O1 keeps the instrumented code quick to build and still fast to run;
  # line tables are enough for symbolised reports.
  args=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
        -DBRINDOVA_SANITIZE=ON -DBRINDOVA_BUILD_FUZZERS=ON
        -DBRINDOVA_BUILD_BENCHMARKS=OFF)
fi
BRINDOVA_BUILD_DIR="$build" bash "$root/scripts/build.sh" "${args[@]}" "$@"
