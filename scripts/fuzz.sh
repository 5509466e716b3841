#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (fuzz/*_fuzzer.cpp).
#
#   scripts/fuzz.sh                 every target for 20 s each
#   scripts/fuzz.sh TARGET [SECS]   one target ("zip", "epub_package", ...)
#   scripts/fuzz.sh all SECS        every target for SECS each
#
# The build lives in build-fuzz/ (scripts/fuzz-build.sh). New inputs the
# fuzzer finds go to build-fuzz/fuzz-corpus/TARGET (kept between runs, never
# in the repository); a crash, hang (over 2 s) or leak is written to
# build-fuzz/fuzz-artifacts/ and fails the run (BRINDOVA_FUZZ_TIMEOUT sets the
# hang limit in seconds; it is wall-clock time, so raise it on a busy
# machine). Extra libFuzzer options may be
# given in BRINDOVA_FUZZ_ARGS (e.g. "-runs=1000000"). --run-only skips the
# build (CTest uses it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_BUILD_DIR:-${BRINDOVA_FUZZ_BUILD_DIR:-$root/build-fuzz}}"

run_only=0
if [ "${1:-}" = "--run-only" ]; then
  run_only=1
  shift
fi
target="${1:-all}"
seconds="${2:-20}"

targets=()
if [ "$target" = "all" ]; then
  for source in "$root"/fuzz/*_fuzzer.cpp; do
    name="$(basename "$source" _fuzzer.cpp)"
    targets+=("$name")
  done
else
  if [ ! -f "$root/fuzz/${target}_fuzzer.cpp" ]; then
    echo "No fuzz target '$target' (see fuzz/*_fuzzer.cpp)" >&2
    exit 2
  fi
  targets=("$target")
fi

if [ "$run_only" = 0 ]; then
  bash "$root/scripts/install-deps.sh"
  BRINDOVA_FUZZ_BUILD_DIR="$build" bash "$root/scripts/fuzz-build.sh" >/dev/null
fi

# shellcheck source=sanitizers/env.sh
source "$root/scripts/sanitizers/env.sh"
export QT_QPA_PLATFORM=offscreen

status=0
for name in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts"
  mkdir -p "$corpus" "$artifacts"
  args=(-max_total_time="$seconds" -timeout="${BRINDOVA_FUZZ_TIMEOUT:-2}" -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/$name-")
  if [ -f "$root/fuzz/dict/$name.dict" ]; then
    args+=(-dict="$root/fuzz/dict/$name.dict")
  fi
  # The service writes a log line per request to standard error; libFuzzer
  # keeps its own reports.
  if [ "$name" = "backend_request" ]; then
    args+=(-close_fd_mask=2)
  fi
  # shellcheck disable=SC2206
  extra=(${BRINDOVA_FUZZ_ARGS:-})
  echo "== fuzz $name for ${seconds}s"
  if ! "$build/fuzz/${name}_fuzzer" "${args[@]}" "${extra[@]}" "$corpus" "$root/fuzz/corpus/$name"; then
    echo "== fuzz $name FAILED (inputs in $artifacts/$name-*)" >&2
    status=1
  fi
done
exit "$status"
