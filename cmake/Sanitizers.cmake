# Memory-safety builds, each in a build folder of its own (scripts/test.sh,
# scripts/fuzz.sh):
#
#   -DBRINDOVA_SANITIZE=ON        AddressSanitizer + UndefinedBehaviorSanitizer
#                                 for every target; the first report stops the
#                                 process (see scripts/sanitizers/). The tests
#                                 run in such a build made by the program's own
#                                 compiler and optimisation (scripts/sanitizer-build.sh).
#   -DBRINDOVA_BUILD_FUZZERS=ON   libFuzzer targets in fuzz/ (clang only); the
#                                 engine and the service are compiled with
#                                 coverage hooks too (scripts/fuzz-build.sh).

option(BRINDOVA_SANITIZE "Build everything with ASan and UBSan" OFF)
option(BRINDOVA_BUILD_FUZZERS "Build the libFuzzer targets (clang)" OFF)

if(BRINDOVA_BUILD_FUZZERS AND NOT BRINDOVA_SANITIZE)
  message(FATAL_ERROR "BRINDOVA_BUILD_FUZZERS needs BRINDOVA_SANITIZE=ON")
endif()
if(BRINDOVA_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BRINDOVA_BUILD_FUZZERS needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14)")
endif()

if(BRINDOVA_SANITIZE)
  set(_brindova_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the function check's prologue data for the split
    # parts of a coroutine ("Cannot represent a difference across sections").
    list(APPEND _brindova_sanitizers -fno-sanitize=function)
  endif()
  add_compile_options(${_brindova_sanitizers})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation hides from gcc's flow analysis what the plain build
    # shows it, and it warns of uninitialised reads that the plain build of
    # the same code does not have.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(${_brindova_sanitizers})
endif()

# Coverage hooks for the fuzzers, in the code they call (the engine, the
# service and the fuzz targets themselves); the screens and the tests go
# without, which keeps their build and run quicker. Only the fuzz targets
# link libFuzzer.
function(brindova_fuzz_coverage target)
  if(BRINDOVA_BUILD_FUZZERS)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# Runs one fuzz target of the fuzz build in FUZZ_BUILD_DIR for a short while
# as a CTest test (fuzz_<name>).
function(brindova_add_fuzz_test fuzz_name fuzz_build_dir)
  set(BRINDOVA_FUZZ_SECONDS 20 CACHE STRING "How long CTest runs each fuzz target")
  add_test(NAME fuzz_${fuzz_name}
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fuzz.sh" --run-only "${fuzz_name}"
            ${BRINDOVA_FUZZ_SECONDS})
  set_tests_properties(fuzz_${fuzz_name} PROPERTIES
    # Beside the other tests a slow moment is no hang; the long runs of
    # scripts/fuzz.sh keep the 2 s limit.
    ENVIRONMENT "BRINDOVA_BUILD_DIR=${fuzz_build_dir};QT_QPA_PLATFORM=offscreen;BRINDOVA_FUZZ_TIMEOUT=10"
    TIMEOUT 300 LABELS fuzz)
endfunction()

# A target compiled and linked without the sanitizers of this build. The SVG
# drawing helper runs under a bound on its address space, which
# AddressSanitizer cannot start under: it reserves terabytes of shadow
# memory up front. Its own code only hands bytes to librsvg and back; the
# library is not instrumented in any build, and the program that reads the
# helper's answer is.
function(brindova_without_sanitizers target)
  if(BRINDOVA_SANITIZE)
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(options ${target} ${property})
      if(options)
        list(REMOVE_ITEM options ${_brindova_sanitizers})
        set_target_properties(${target} PROPERTIES ${property} "${options}")
      endif()
    endforeach()
  endif()
endfunction()
