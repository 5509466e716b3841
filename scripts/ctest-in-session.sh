#!/usr/bin/env bash
# Runs inside dbus-run-session (see test.sh): unlocks a throwaway keyring,
# then runs ctest.
set -euo pipefail
keyring_home="$(mktemp -d)"
trap 'rm -rf "$keyring_home"' EXIT
export XDG_DATA_HOME="$keyring_home/data"
export XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# An empty password unlocks (and creates) the login keyring.
eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
cd "$BRINDOVA_BUILD_DIR"
ctest --output-on-failure -j "$BRINDOVA_TEST_JOBS" "$@"
