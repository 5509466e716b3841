# Every third-party library comes from Debian packages (scripts/install-deps.sh).
find_package(Qt6 6.4 REQUIRED COMPONENTS
  Core Gui Widgets Sql Network Concurrent Svg SvgWidgets Pdf PdfWidgets
  TextToSpeech DBus Multimedia MultimediaWidgets Test)
find_package(QCoro6 REQUIRED COMPONENTS Core Network)
find_package(Qt6Keychain REQUIRED)
find_package(pugixml REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
# The same SQLite the Qt SQL driver uses: the note store reads large lists
# straight from the connection's handle.
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The font files CJK text falls back to, found as Qt's font database finds
# them. Only the library: its header is in the default include path.
find_library(FONTCONFIG_LIBRARY NAMES fontconfig REQUIRED)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# Names the encoding of a text file that is not UTF-8 (utils/txt_decode.cpp).
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
# SVG pictures and pages are drawn with librsvg by a helper of ours,
# brindova-svg (src/svg_drawer/), in a process of its own
# (screens/readers/v3/svg_drawing.h): the program does not link librsvg. One
# test links it too, to draw the sample books' pages in process, as the
# program once did, and compare.
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0 cairo)

find_library(CMARK_GFM_LIBRARY NAMES cmark-gfm REQUIRED)
find_library(CMARK_GFM_EXTENSIONS_LIBRARY NAMES cmark-gfm-extensions REQUIRED)
find_path(CMARK_GFM_INCLUDE_DIR NAMES cmark-gfm.h REQUIRED)
add_library(brindova_cmark_gfm INTERFACE)
target_include_directories(brindova_cmark_gfm INTERFACE "${CMARK_GFM_INCLUDE_DIR}")
target_link_libraries(brindova_cmark_gfm INTERFACE
  "${CMARK_GFM_EXTENSIONS_LIBRARY}" "${CMARK_GFM_LIBRARY}")
