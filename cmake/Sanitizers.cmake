# Memory-safety builds, each in a build folder of its own (scripts/test.sh,
# scripts/fuzz.sh):
#
#   -DBRINDOVA_SANITIZE=ON        AddressSanitizer + UndefinedBehaviorSanitizer
#                                 for every target; the first report stops the
#                                 process (see scripts/sanitizers/).
#   -DBRINDOVA_BUILD_FUZZERS=ON   libFuzzer targets in fuzz/ (clang only); the
#                                 engine and the service are compiled with
#                                 coverage hooks too.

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
  add_link_options(${_brindova_sanitizers})
  # lld links the many instrumented test executables far faster than ld.bfd.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_link_options(-fuse-ld=lld)
  endif()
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
