#pragma once

#include <QString>

// Small books as an attacker makes them, to open as any other
// (epub_open_bench --make-book hostile-KIND out.epub [chapters]):
//  - sheets: chapters each linking a style sheet of their own as large as one
//    may be, one selector naming a class two million times (30 chapters);
//  - classes: pictures naming tens of thousands of classes (one of 64,000 and
//    eight of 32,000, with and without a sheet);
//  - chains: chapters of pictures under containers as deep as a chapter may
//    nest them, all linking one sheet of long descendant chains (200 chapters);
//  - compounds: chapters of pictures naming 31 classes, all linking one sheet
//    of rules of 32 classes each (4 chapters);
//  - rotation: chapters linking in turn three sheets as large as one may be,
//    each holding about as much as a chapter may once read (600 chapters);
//  - inline-pictures: one chapter of one paragraph holding pictures the book
//    lacks among its words, each standing in a line (200,000 pictures; the
//    count given is the number of pictures);
//  - unlisted: chapters each naming 20,000 pictures the manifest does not
//    list, in a book whose manifest lists 20,000 others (2 chapters).
// `chapterCount` 0 takes the kind's own count. Returns the exit code.
int makeHostileBook(const QString &kind, const QString &out, int chapterCount);
