# One strict configuration that every target links.
add_library(brindova_strict INTERFACE)
target_compile_options(brindova_strict INTERFACE
  -Wall -Wextra -Wnon-virtual-dtor -Wold-style-cast)
target_compile_definitions(brindova_strict INTERFACE
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_CAST_FROM_BYTEARRAY)
