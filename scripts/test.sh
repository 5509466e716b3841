#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#
# Tests run offscreen inside their own session bus with an unlocked
# gnome-keyring, so the secure-store tests talk to a real Secret Service.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

export QT_QPA_PLATFORM=offscreen
export BRINDOVA_BUILD_DIR="$build"
export BRINDOVA_TEST_JOBS="${BRINDOVA_TEST_JOBS:-$(nproc)}"
exec dbus-run-session -- bash "$root/scripts/ctest-in-session.sh" "$@"
