#!/usr/bin/env bash
# Installs what is missing, builds, and starts the backend service on
# 127.0.0.1:8787 with its data in backend-data/brindova-backend.sqlite3.
# Options go to the service (see --help), e.g. --database postgresql://...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j "${BRINDOVA_JOBS:-$(nproc)}" --target brindova-backend
mkdir -p "$root/backend-data"
exec "$build/brindova-backend" --database "sqlite:$root/backend-data/brindova-backend.sqlite3" "$@"
