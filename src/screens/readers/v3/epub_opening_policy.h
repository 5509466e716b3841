#pragma once

#include <QtGlobal>

// How the reading screen opens a book. A big book shows the chapter of the
// reading position as soon as that one chapter is normalised and reads the
// rest in the background; a smaller one is normalised whole (on all cores)
// before its first page, which then takes no longer and leaves the progress
// known from the start.
namespace EpubOpeningPolicy {

// EPUB files of at least this many bytes open chapter first (default 3 MiB).
qint64 chapterFirstMinBytes();
// Tests open small books chapter first with 0.
void setChapterFirstMinBytes(qint64 bytes);

// Tests hold back the chapters after the opening one, to act on a big book
// whose rest is still loading; releasing lets them come.
bool backgroundLoadingHeld();
void setBackgroundLoadingHeld(bool held);

} // namespace EpubOpeningPolicy
