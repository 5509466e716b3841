#!/usr/bin/env bash
# Installs what is missing, builds the test build and runs every test in it.
#
# The tests run in the memory-safety build (build-asan/, or
# $BRINDOVA_ASAN_BUILD_DIR: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, see scripts/sanitizer-build.sh), so every test
# also checks that nothing reads or writes out of bounds, leaks or hits
# undefined behaviour; each fuzz target runs for a short while as part of the
# same suite. The program's own build (build/, scripts/build.sh) stays
# uninstrumented. Two full builds do not fit a small machine's time, so the
# tests of the normal build run only on request:
#   BRINDOVA_NORMAL_RUN=1     run them too, before the sanitizer run;
#   BRINDOVA_SANITIZER_RUN=0  run only them (a quick local check).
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

if [ "$normal_run" = 1 ]; then
  build="${BRINDOVA_BUILD_DIR:-$root/build}"
  echo "== normal build ($build)"
  BRINDOVA_BUILD_DIR="$build" bash "$root/scripts/build.sh"
  echo "== normal test run"
  BRINDOVA_BUILD_DIR="$build" dbus-run-session -- bash "$root/scripts/ctest-in-session.sh" "$@"
fi

if [ "$sanitizer_run" = 1 ]; then
  asan="${BRINDOVA_ASAN_BUILD_DIR:-$root/build-asan}"
  echo "== sanitizer build ($asan)"
  BRINDOVA_ASAN_BUILD_DIR="$asan" bash "$root/scripts/sanitizer-build.sh"
  # shellcheck source=sanitizers/env.sh
  source "$root/scripts/sanitizers/env.sh"
  echo "== sanitizer test run"
  BRINDOVA_BUILD_DIR="$asan" dbus-run-session -- bash "$root/scripts/ctest-in-session.sh" "$@"
fi
