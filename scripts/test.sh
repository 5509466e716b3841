#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then builds the
# memory-safety build (build-asan/: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test again there, plus each fuzz
# target for a short while (see scripts/fuzz.sh), when BRINDOVA_SANITIZER_RUN=1.
#
# Tests run offscreen inside their own session bus with an unlocked
# gnome-keyring, so the secure-store tests talk to a real Secret Service.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

export QT_QPA_PLATFORM=offscreen
export BRINDOVA_TEST_JOBS="${BRINDOVA_TEST_JOBS:-$(nproc)}"
BRINDOVA_BUILD_DIR="$build" dbus-run-session -- bash "$root/scripts/ctest-in-session.sh" "$@"

if [ "${BRINDOVA_SANITIZER_RUN:-0}" != 1 ]; then
  exit 0
fi
asan="${BRINDOVA_ASAN_BUILD_DIR:-$root/build-asan}"
echo "== sanitizer build ($asan)"
BRINDOVA_ASAN_BUILD_DIR="$asan" bash "$root/scripts/sanitizer-build.sh"
# shellcheck source=sanitizers/env.sh
source "$root/scripts/sanitizers/env.sh"
echo "== sanitizer test run"
BRINDOVA_BUILD_DIR="$asan" dbus-run-session -- bash "$root/scripts/ctest-in-session.sh" "$@"
