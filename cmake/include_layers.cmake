# The include layers of src/, bottom (1) to top. A file may include headers of
# its own layer and of the layers below it, never of a layer above it; the
# check (cmake/CheckIncludeLayers.cmake, the CTest "include_layers") fails on
# every include that points upward. Entries are folders (a file belongs to the
# longest entry its path starts with) or single files at the root of src/.
# A new folder below src/ needs an entry here.
set(BRINDOVA_INCLUDE_LAYERS
  # 1: utilities, plain records, interface texts; the SVG drawing helper,
  # which includes nothing of the program (the program reads its answer)
  utils=1 models=1 l10n=1 pch_core.h=1 svg_drawer=1
  # 2: host adapters and the theme's colours
  platform=2 theme=2
  # 3: the book engine
  epub_v3=3
  # 4: stored data: preferences, the data repository and its stores, backups
  storage=4
  # 5: services, one job each
  services=5
  # 6: backend clients, state holders, and the shelf's and the notes' logic
  repositories=6 providers=6 library=6 notes=6
  # 7: the composition root: the container and the start-up
  app=7
  # 8: widgets, with the UI halves of the areas below
  widgets=8 platform/ui=8 theme/ui=8 epub_v3/render=8 pch_ui.h=8
  # 9: screens
  screens=9
  # 10: the program's entry point
  main.cpp=10)
