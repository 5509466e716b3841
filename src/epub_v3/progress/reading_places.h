#pragma once

#include "epub_v3/layout/layout_page.h"

#include <QList>

#include <optional>

// Where a reading place stands among a chapter's laid-out pages and among the
// blocks of its scrolled view, and the place that opens each of them again.
//
// A place is a chapter offset. Pictures standing as blocks take no character
// of the layout text, so pictures one after another (a strip of pictures, a
// figure after a list item) all stand at one offset, and so do the pages and
// blocks that begin with them. A place may therefore also say how many of the
// pictures at its offset come before it: the place is then the next of them,
// or, when all of them come before it, what follows them. A place without
// that count means what a place has always meant: the first page that holds
// its offset (the picture there, when a page begins with one), and in the
// scrolled view the block holding the offset.
namespace ReadingPlaces {

// A count of pictures past any that stand at one offset: the place is what
// follows every picture there. A target that names text (a search hit, a
// sentence read aloud) passes it, since its character comes after the
// pictures that share its offset. Only for finding pages and blocks: the
// place reached is stored as that page's or block's own.
inline constexpr int kAfterPictures = 1 << 20;

struct Place
{
    int offset = 0;
    // Of the pictures standing as blocks at `offset`, how many come before
    // the place; none for a place given by its offset alone.
    std::optional<int> picture = std::nullopt;

    friend bool operator==(const Place &, const Place &) = default;
};

// The offsets of a chapter's pictures that stand as blocks (not those small
// enough to stand in a line of text), in reading order: the pictures the
// page layout places as image items, and the scrolled view as blocks of
// their own. What the progress weighs a chapter's pictures by.
QList<int> blockPictureOffsets(const BlockList &blocks);

// --- pages ---
// A page without text (a picture) holds the offset it starts at; otherwise
// page ends are exclusive.
bool pageHoldsOffset(const LayoutPage &page, int offset);
// The index in `pages` of the page of chapter `chapter` that a place opens:
// the page showing the picture it names (or the page after the last of
// them), else the first page holding the offset, else the first starting
// after it, else the chapter's last. -1 when `pages` holds none of the
// chapter.
int pageIndexForPlace(const QList<LayoutPage> &pages, int chapter, int offset,
                      std::optional<int> picture = std::nullopt);
// Only the picture: the page showing picture `picture` at `offset` of chapter
// `chapter` (or the page after the last of them); -1 when none stands there.
int pageIndexForPicture(const QList<LayoutPage> &pages, int chapter, int offset, int picture);
// The place that opens page `index` of `pages` again: its start, with the
// pictures before it counted only where the start alone opens another page.
Place placeOfPage(const QList<LayoutPage> &pages, int index);

// --- scrolled blocks ---
struct Stretch
{
    int start = 0;
    int end = 0; // exclusive
    bool picture = false; // a picture standing as a block (start == end)
};
// The block a place opens: the picture it names (or the block after the last
// of them), else the block holding the offset, else the first starting at or
// after it, else the last. -1 without blocks.
int stretchIndexForPlace(const QList<Stretch> &stretches, int offset,
                         std::optional<int> picture = std::nullopt);
// The place for block `index`, at `offset` inside it (its start for a
// picture): the pictures at that offset before it are counted when there
// are any.
Place placeOfStretch(const QList<Stretch> &stretches, int index, int offset);

} // namespace ReadingPlaces
