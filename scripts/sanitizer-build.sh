#!/usr/bin/env bash
# Configures (once) and builds the test build, build-asan/ (or
# $BRINDOVA_ASAN_BUILD_DIR): the program's code compiled exactly as
# scripts/run.sh compiles it (gcc, RelWithDebInfo: -O2 -g1 -DNDEBUG), with
# AddressSanitizer and UndefinedBehaviorSanitizer added, every test and the
# service linked against it. The program's libraries are linked as shared
# libraries here (the same code, linked once instead of into every test);
# the tests' own sources compile without optimisation (tests/CMakeLists.txt).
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
        -DBRINDOVA_SANITIZE=ON -DBRINDOVA_SHARED_LIBS=ON -DBRINDOVA_BUILD_BENCHMARKS=OFF
        "-DBRINDOVA_FUZZ_BUILD_DIR=$fuzz")
fi
BRINDOVA_BUILD_DIR="$build" bash "$root/scripts/build.sh" "${args[@]}" "$@"
