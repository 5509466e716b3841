#pragma once

#include <QtGlobal>

// How the reading screen opens a book. Every book, small or big, shows the
// chapter of the reading position as soon as that one chapter is normalised
// and reads the rest in the background: reading a whole small book first
// costs more than a page is allowed to wait once the place is in its middle.
// Only a place given as a progress alone (it needs every chapter's length)
// waits for the whole book.
namespace EpubOpeningPolicy {

// EPUB files of at least this many bytes open chapter first (default 0:
// every book).
qint64 chapterFirstMinBytes();
// Tests set a size to act on a book that is normalised whole first.
void setChapterFirstMinBytes(qint64 bytes);

// Tests hold back the chapters after the opening one, to act on a book
// whose rest is still loading; releasing lets them come.
bool backgroundLoadingHeld();
void setBackgroundLoadingHeld(bool held);

} // namespace EpubOpeningPolicy
