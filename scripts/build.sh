#!/usr/bin/env bash
# Configures and builds Brindova into build/ (or $BRINDOVA_BUILD_DIR).
# BRINDOVA_BUILD_TARGETS="brindova ..." builds only those targets and what
# they need (the run commands use it, so they compile no test source).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_BUILD_DIR:-$root/build}"
jobs="${BRINDOVA_JOBS:-$(nproc)}"

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_NOHASHDIR=1
# moc (run for every target by AUTOMOC) reads each included header into a
# large buffer and frees it again; by default glibc hands such buffers back to
# the kernel at once, and faulting the pages in again made up most of moc's
# time (about 5 s per test source on a virtual machine, 1 s with these).
# Only the build's own tools see this; the program and the tests do not.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:-glibc.malloc.mmap_threshold=268435456:glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=67108864}"

generator=()
if command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
elif [ $# -gt 0 ]; then
  cmake -S "$root" -B "$build" "$@"
fi
# Let automoc look at every target again: in an existing build folder a newly
# added Q_OBJECT header is otherwise missed until its target's sources change.
find "$build" -path '*_autogen/timestamp' -delete 2>/dev/null || true
targets=()
for target in ${BRINDOVA_BUILD_TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$build" -j "$jobs" "${targets[@]}"
