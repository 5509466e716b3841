#!/usr/bin/env bash
# Runs inside dbus-run-session (see test.sh): starts a throwaway, unlocked
# gnome-keyring for this session only, then runs ctest.
set -euo pipefail
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
keyring_home="$(mktemp -d)"
pg_dir="$(mktemp -u "${TMPDIR:-/tmp}/brindova-pg.XXXXXX")"
cleanup() {
  bash "$scripts/pg-test-cluster.sh" stop "$pg_dir" || true
  rm -rf "$keyring_home"
}
trap cleanup EXIT
export XDG_DATA_HOME="$keyring_home/data"
export XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The daemon only creates the login keyring for a non-empty password (an empty
# one makes it ask through a prompter, which a headless run does not have).
# The keyring lives in the temporary folder above and dies with the session.
keyring_password="$(head -c 24 /dev/urandom | base64)"
eval "$(printf '%s' "$keyring_password" | gnome-keyring-daemon --unlock --components=secrets)"
unset keyring_password
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
# The keyring tests must not silently skip inside this session.
export BRINDOVA_REQUIRE_KEYRING=1
# The backend tests run on this throw-away PostgreSQL as well as on SQLite.
BRINDOVA_TEST_POSTGRES_URL="$(bash "$scripts/pg-test-cluster.sh" start "$pg_dir")"
export BRINDOVA_TEST_POSTGRES_URL
cd "$BRINDOVA_BUILD_DIR"
status=0
ctest --output-on-failure -j "$BRINDOVA_TEST_JOBS" "$@" || status=$?
# What a clone with nothing beside it sees: the tests that read the shared
# sample books, with the sample folder absent. They skip what needs it.
# BRINDOVA_WITHOUT_SAMPLES_RUN=0 leaves this out (a run of tests that use none).
if [ "${BRINDOVA_WITHOUT_SAMPLES_RUN:-1}" = 1 ]; then
  no_samples="$(mktemp -d)"
  echo "== the tests that use the sample books, without them"
  BRINDOVA_CORPUS_DIR="$no_samples" \
    ctest --output-on-failure -j "$BRINDOVA_TEST_JOBS" -L sample_books "$@" || status=$?
  rmdir "$no_samples"
fi
exit "$status"
