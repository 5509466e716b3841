#!/usr/bin/env bash
# Installs what is missing, builds the test build and runs every test in it.
#
# The tests run in build-asan/ (or $BRINDOVA_ASAN_BUILD_DIR, see
# scripts/sanitizer-build.sh): the program's code as scripts/run.sh compiles
# it (gcc, -O2), with AddressSanitizer and UndefinedBehaviorSanitizer added,
# so every test also checks that the code users run reads and writes nothing
# out of bounds, leaks nothing and hits no undefined behaviour. The fuzz
# targets need clang's libFuzzer: they are built in build-fuzz/
# (scripts/fuzz-build.sh) and each runs for a short while in the same suite.
# The tests that read the shared sample books run a second time with the
# sample folder absent, as in a clone with nothing beside it; they must skip
# cleanly there.
# The tests that measure the service's memory (CTest label "memory") also run
# in build/, compiled exactly as scripts/run.sh compiles it: the sanitizers'
# allocator hides how glibc's keeps freed memory. Only their executables are
# built there, beside the program and the service.
#   BRINDOVA_NORMAL_RUN=1     also build build/ exactly as scripts/run.sh
#                             does, with all its tests, and run them first
#                             (the memory tests among them);
#   BRINDOVA_SANITIZER_RUN=0  run only those (a quick local check).
#
# Tests run offscreen inside their own session bus with an unlocked
# gnome-keyring, so the secure-store tests talk to a real Secret Service.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sanitizer_run="${BRINDOVA_SANITIZER_RUN:-1}"
normal_run="${BRINDOVA_NORMAL_RUN:-0}"
if [ "$sanitizer_run" != 1 ]; then
  normal_run=1
fi
bash "$root/scripts/install-deps.sh"

export QT_QPA_PLATFORM=offscreen
export BRINDOVA_TEST_JOBS="${BRINDOVA_TEST_JOBS:-$(nproc)}"

status=0
build="${BRINDOVA_BUILD_DIR:-$root/build}"
if [ "$normal_run" = 1 ]; then
  echo "== normal build ($build)"
  BRINDOVA_BUILD_DIR="$build" bash "$root/scripts/build.sh"
  echo "== normal test run"
  BRINDOVA_BUILD_DIR="$build" dbus-run-session -- bash "$root/scripts/ctest-in-session.sh" "$@"
else
  echo "== memory tests, normal build ($build)"
  BRINDOVA_BUILD_DIR="$build" BRINDOVA_BUILD_TARGETS=memory_tests bash "$root/scripts/build.sh"
  BRINDOVA_BUILD_DIR="$build" BRINDOVA_WITHOUT_SAMPLES_RUN=0 \
    dbus-run-session -- bash "$root/scripts/ctest-in-session.sh" -L memory "$@" || status=$?
fi

if [ "$sanitizer_run" = 1 ]; then
  asan="${BRINDOVA_ASAN_BUILD_DIR:-$root/build-asan}"
  fuzz="${BRINDOVA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
  echo "== fuzz build ($fuzz)"
  BRINDOVA_FUZZ_BUILD_DIR="$fuzz" bash "$root/scripts/fuzz-build.sh"
  echo "== sanitizer build ($asan)"
  BRINDOVA_ASAN_BUILD_DIR="$asan" BRINDOVA_FUZZ_BUILD_DIR="$fuzz" \
    bash "$root/scripts/sanitizer-build.sh"
  # shellcheck source=sanitizers/env.sh
  source "$root/scripts/sanitizers/env.sh"
  echo "== sanitizer test run"
  BRINDOVA_BUILD_DIR="$asan" dbus-run-session -- bash "$root/scripts/ctest-in-session.sh" "$@" \
    || status=$?
fi
exit "$status"
