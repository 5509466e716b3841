#!/usr/bin/env bash
# Installs what is missing, builds, and starts Brindova.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
exec "${BRINDOVA_BUILD_DIR:-$root/build}/brindova" "$@"
