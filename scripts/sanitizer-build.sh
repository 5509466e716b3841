#!/usr/bin/env bash
# Configures (once) and builds the test build, build-asan/ (or
# $BRINDOVA_ASAN_BUILD_DIR): the program's code compiled exactly as
# scripts/run.sh compiles it (gcc, RelWithDebInfo's -O2 -DNDEBUG), with
# AddressSanitizer and UndefinedBehaviorSanitizer added, and every test and
# the service linked against it. The tests' own sources compile without
# optimisation (tests/CMakeLists.txt). Debug information is reduced to line
# tables, which is enough for reports and changes no generated code.
# The fuzz targets need clang and live in a build of their own
# (scripts/fuzz-build.sh, build-fuzz/); the test build runs them from there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_ASAN_BUILD_DIR:-$root/build-asan}"
fuzz="${BRINDOVA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
args=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  args=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
        -DBRINDOVA_SANITIZE=ON -DBRINDOVA_BUILD_BENCHMARKS=OFF
        "-DBRINDOVA_FUZZ_BUILD_DIR=$fuzz")
fi
BRINDOVA_BUILD_DIR="$build" bash "$root/scripts/build.sh" "${args[@]}" "$@"
