#!/usr/bin/env bash
# Builds the benchmarks (off in normal builds) and runs the one named (with or
# without its "_bench" ending), or all of them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DBRINDOVA_BUILD_BENCHMARKS=ON
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
for bench in "$build"/benchmarks/*_bench; do
  [ -x "$bench" ] || continue
  if [ $# -eq 0 ] || [ "$(basename "$bench")" = "$1" ] || [ "$(basename "$bench")" = "$1_bench" ]; then
    echo "== $(basename "$bench")"
    "$bench" "${@:2}"
  fi
done
