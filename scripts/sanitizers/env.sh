# Sourced by scripts/test.sh and scripts/fuzz.sh: how the sanitizer build's
# executables report. The first report ends the process with an error.
sanitizers="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# intercept_strstr=0: libspeechd reads its voice list with a strstr per line
# over the whole reply, and the checking interceptor measures the rest of the
# reply each time, so listing the voices takes longer than the speech
# engine's time limit.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:intercept_strstr=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$sanitizers/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# Instrumented code runs several times slower; Qt Test's limit per test
# function (5 minutes) is raised to match the build's CTest time-out.
export QTEST_FUNCTION_TIMEOUT="${QTEST_FUNCTION_TIMEOUT:-1500000}"
unset sanitizers
