#!/usr/bin/env bash
# Installs what is missing, builds, and starts Brindova.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
# Only the program and what it links: no test or benchmark is compiled.
BRINDOVA_BUILD_TARGETS=brindova bash "$root/scripts/build.sh"
# Text recognition spins up one OpenMP thread per core and busy-waits; one
# thread is as fast per page and leaves the rest of the machine alone.
export OMP_THREAD_LIMIT="${OMP_THREAD_LIMIT:-1}"
exec "${BRINDOVA_BUILD_DIR:-$root/build}/brindova" "$@"
