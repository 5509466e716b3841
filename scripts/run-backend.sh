#!/usr/bin/env bash
# Installs what is missing, builds, and starts the backend service on
# 127.0.0.1:8787 with its data in backend-data/brindova-backend.sqlite3.
# Options go to the service (see --help), e.g. --config FILE with database = postgresql://...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
# Only the service and what it links: no test or benchmark is compiled.
BRINDOVA_BUILD_DIR="$build" BRINDOVA_BUILD_TARGETS=brindova-backend bash "$root/scripts/build.sh"
mkdir -p "$root/backend-data"
# The default database, unless the options or the config file name one (the
# command line wins over the file).
database=(--database "sqlite:$root/backend-data/brindova-backend.sqlite3")
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  config=""
  case "${args[i]}" in
    --database | --database=*) database=() ;;
    --config) config="${args[i + 1]:-}" ;;
    --config=*) config="${args[i]#--config=}" ;;
  esac
  if [ -n "$config" ] && grep -Eq '^[[:space:]]*database[[:space:]]*=' "$config" 2>/dev/null; then
    database=()
  fi
done
exec "$build/brindova-backend" "${database[@]}" "$@"
