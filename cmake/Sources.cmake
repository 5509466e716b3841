# Source files are picked up by folder, so adding a file needs no CMake edit.
#
# brindova_ui gets everything that may use QtWidgets:
#   src/screens/, src/widgets/, src/epub_v3/render/, src/theme/ui/,
#   and any folder named "ui" below src/.
# brindova_core gets every other file below src/ except src/main.cpp and
#   src/svg_drawer/ (the SVG drawing helper, an executable of its own).
# Tests follow the same split by their folder below tests/.

set(BRINDOVA_UI_PATTERN "/(screens|widgets|render|ui)/")

function(brindova_collect_sources out_core out_ui base)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
    "${base}/*.cpp" "${base}/*.h" "${base}/*.qrc")
  set(_core)
  set(_ui)
  foreach(_f IN LISTS _all)
    file(RELATIVE_PATH _rel "${base}" "${_f}")
    if(_rel STREQUAL "main.cpp" OR _rel MATCHES "^svg_drawer/")
      continue()
    endif()
    if("/${_rel}" MATCHES "${BRINDOVA_UI_PATTERN}")
      list(APPEND _ui "${_f}")
    else()
      list(APPEND _core "${_f}")
    endif()
  endforeach()
  set(${out_core} ${_core} PARENT_SCOPE)
  set(${out_ui} ${_ui} PARENT_SCOPE)
endfunction()

# Batches for BRINDOVA_UNITY_BUILD: files of one batch share one compile, so
# names at file scope (also in anonymous namespaces) must differ between files.
function(brindova_batch_sources target)
  if(BRINDOVA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
    # gcc takes every file of a batch but the first for a header and warns
    # about its anonymous-namespace types inside coroutine frames.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()
