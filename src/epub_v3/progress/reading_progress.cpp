/*
 * Measures reading progress by weight, where a character counts one and a picture standing as a
 * block counts kPictureWeight. BookWeights turns a chapter, offset and picture count into a
 * weight; the progress functions divide that by the total, and positionForProgress walks the same
 * weights back to a place. The display index functions hold the one rule for pairing pages in
 * spreads. ProgressSaveScheduler keeps only the latest position and hands it on after a quiet
 * delay or on an explicit flush.
 */
#include "epub_v3/progress/reading_progress.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace ReadingProgress {

// Chapters out of range and negative lengths count as 0, so the sums built on this never shrink.
int BookWeights::textLength(int chapter) const
{
    return chapter >= 0 && chapter < textLengths.size() ? std::max(textLengths.at(chapter), 0) : 0;
}

// Pictures count only for a chapter that also has a text length entry, which keeps both lists in
// step when their sizes differ.
int BookWeights::pictureCount(int chapter) const
{
    return chapter >= 0 && chapter < pictureOffsets.size() && chapter < textLengths.size()
        ? int(pictureOffsets.at(chapter).size())
        : 0;
}

qint64 BookWeights::weight(int chapter) const
{
    return qint64(textLength(chapter)) + qint64(kPictureWeight) * pictureCount(chapter);
}

qint64 BookWeights::before(int chapter) const
{
    qint64 sum = 0;
    // A chapter past the end sums all the chapters, and a negative one gives 0.
    for (int i = 0; i < std::min(chapter, chapterCount()); ++i)
        sum += weight(i);
    return sum;
}

// Both parts are clamped, so the result stays between 0 and the chapter's whole weight even when
// the offset comes from a different layout.
qint64 BookWeights::within(int chapter, int offset, int pictures) const
{
    return std::clamp(offset, 0, textLength(chapter))
        + qint64(kPictureWeight) * std::clamp(pictures, 0, pictureCount(chapter));
}

int BookWeights::picturesUpTo(int chapter, int offset) const
{
    if (pictureCount(chapter) == 0)
        return 0;
    const QList<int> &places = pictureOffsets.at(chapter);
    // The binary search needs the offsets in ascending order. For 50, 50, 80 and offset 50 it
    // gives 2, as pictures at the offset itself count.
    return int(std::upper_bound(places.cbegin(), places.cend(), offset) - places.cbegin());
}

int BookWeights::picturesReached(int chapter, int offset, std::optional<int> picture) const
{
    const int upTo = picturesUpTo(chapter, offset);
    if (!picture || upTo == 0)
        return upTo;
    const QList<int> &places = pictureOffsets.at(chapter);
    const int before
        = int(std::lower_bound(places.cbegin(), places.cend(), offset) - places.cbegin());
    // A named picture counts as reached together with those before it, hence the + 1. For 50, 50,
    // 80 at offset 50, picture 0 gives 1 and picture 1 gives 2; a larger count, such as
    // kAfterPictures, is held to the 2 that stand there.
    return before + std::min(std::max(*picture, 0) + 1, upTo - before);
}

namespace {

// The place in a chapter whose text and pictures before it weigh
// `remainder`: text advances the offset, a picture holds it at its place
// until its whole weight is passed. Of several pictures at one place, those
// passed are counted.
Position placeWithin(const BookWeights &weights, int chapter, qint64 remainder)
{
    const int length = weights.textLength(chapter);
    const QList<int> places = chapter < weights.pictureOffsets.size()
        ? weights.pictureOffsets.at(chapter)
        : QList<int>();
    int text = 0;
    int passedHere = 0; // pictures passed at `text`
    // Reads text and passedHere as they are at the call. The count is attached only at the
    // pictures' own offset, since further on in the text the offset says enough.
    const auto at = [&](int offset) {
        Position position {chapter, offset};
        if (offset == text && passedHere > 0)
            position.picture = passedHere;
        return position;
    };
    for (const int place : places) {
        // Clamping keeps the walk from going backwards or past the text when a picture offset does
        // not fit the length.
        const int next = std::clamp(place, text, length);
        if (remainder <= next - text)
            return at(text + int(remainder));
        remainder -= next - text;
        if (next != text)
            passedHere = 0;
        text = next;
        // With a picture at 50, remainders from 50 up to just below 50 + kPictureWeight all stay
        // at 50. At exactly 50 + kPictureWeight the picture is passed and the place carries count
        // 1.
        if (remainder < kPictureWeight)
            return at(text);
        remainder -= kPictureWeight;
        ++passedHere;
    }
    return at(int(std::clamp<qint64>(text + remainder, 0, length)));
}

} // namespace

Position positionForProgress(double progress, const BookWeights &weights)
{
    // This must come before the clamp, which would let a NaN through.
    if (!std::isfinite(progress))
        progress = 0;
    progress = std::clamp(progress, 0.0, 1.0);
    const qint64 total = weights.total();
    if (total <= 0)
        return {};
    const qint64 target = std::llround(progress * double(total));
    qint64 before = 0;
    const int count = weights.chapterCount();
    for (int i = 0; i < count; ++i) {
        const qint64 weight = weights.weight(i);
        // A target exactly on a border belongs to the end of the earlier chapter. With weights 100
        // and 300, progress 0.25 gives target 100 and the end of chapter 0, while 0.5 gives 200,
        // which is 100 into chapter 1.
        if (before + weight >= target)
            return placeWithin(weights, i, std::clamp<qint64>(target - before, 0, weight));
        before += weight;
    }
    return {count - 1, weights.textLength(count - 1)};
}

// Only the lowest bit of the offset matters. With 0 the pairs are 0–1 and 2–3; with 1 page 0
// stands alone and the pairs are 1–2 and 3–4.
int displayIndexFor(int globalPageIndex, bool spread, int spreadOffset)
{
    return spread ? (std::max(globalPageIndex, 0) + (spreadOffset & 1)) / 2 : globalPageIndex;
}

int displayItemCount(int pageCount, bool spread, int spreadOffset)
{
    if (pageCount <= 0)
        return 0;
    // The + 1 rounds up so that a half-filled last spread counts: 4 pages with offset 1 make 3
    // items, 0, 1–2 and 3.
    return spread ? (pageCount + (spreadOffset & 1) + 1) / 2 : pageCount;
}

int globalIndexForDisplay(int displayIndex, bool spread, int spreadOffset)
{
    // Item 0 with offset 1 would give -1, its empty left half, so the result is raised to page 0.
    // spreadLeftPage keeps the -1 instead, as its callers need to see the empty half.
    return spread ? std::max(displayIndex * 2 - (spreadOffset & 1), 0) : displayIndex;
}

int spreadLeftPage(int globalPageIndex, int spreadOffset)
{
    return displayIndexFor(globalPageIndex, true, spreadOffset) * 2 - (spreadOffset & 1);
}

double paginatedProgress(const PaginatedState &state, const BookWeights &weights)
{
    if (!state.pages || state.pages->isEmpty())
        return 0;
    const QList<LayoutPage> &pages = *state.pages;
    const int last = int(pages.size()) - 1;
    // In a spread the right page decides, whichever of the two holds the
    // place.
    const int b
        = std::clamp(state.spread ? spreadLeftPage(state.currentPageIndex, state.spreadOffset) + 1
                                  : state.currentPageIndex,
                     0, last);
    const LayoutPage &shown = pages.at(b);
    // The window may end early (a chapter not yet loaded); only the book's
    // end counts as all read. Without knowing the book's end the window's end
    // is taken for it.
    const bool atBookEnd = b == last
        && (state.lastChapterWithPages < 0 || shown.chapterIndex >= state.lastChapterWithPages);
    if (atBookEnd)
        return 1;
    // The largest double below 1. It keeps a result of 1 for the book's end, even when the pages
    // after the shown one add no weight.
    const double belowOne = std::nextafter(1.0, 0.0);
    const qint64 total = weights.total();
    if (total <= 0)
        return std::clamp(double(state.currentPageIndex + 1) / double(pages.size()), 0.0, belowOne);
    // The pictures of the shown page's chapter on its pages up to the shown
    // one (the window holds whole chapters).
    int pictures = 0;
    // Pictures are counted from the page items rather than by offset, because several at one
    // offset may be spread over pages not yet reached.
    for (int i = b; i >= 0 && pages.at(i).chapterIndex == shown.chapterIndex; --i) {
        for (const LayoutItem &item : pages.at(i).items)
            pictures += std::holds_alternative<LayoutImageItem>(item) ? 1 : 0;
    }
    const qint64 read = weights.before(shown.chapterIndex)
        + weights.within(shown.chapterIndex, shown.endOffset, pictures);
    return std::clamp(double(read) / double(total), 0.0, belowOne);
}

// With text lengths 100 and 300 and no pictures, offset 100 in chapter 1 gives (100 + 100) / 400 =
// 0.5. Unlike the paginated value, this one may reach 1 by weight alone.
double scrolledProgress(int chapterIndex, int charOffset, const BookWeights &weights,
                        std::optional<int> picture)
{
    const qint64 total = weights.total();
    const int count = weights.chapterCount();
    // A book with neither text nor pictures standing as blocks counts its
    // chapters: the one on screen counts as read, as a page does when
    // paginated.
    if (total <= 0)
        return count == 0 ? 0
                          : std::clamp(double(chapterIndex + 1) / double(count), 0.0, 1.0);
    const qint64 read = weights.before(chapterIndex)
        + weights.within(chapterIndex, charOffset,
                         weights.picturesReached(chapterIndex, charOffset, picture));
    return std::clamp(double(read) / double(total), 0.0, 1.0);
}

// Trailing chapters without pages are passed over, so the book can still end at 1. The -1 for no
// pages is what paginatedProgress takes as an unknown end.
int lastChapterWithPages(const QList<bool> &chapterHasPages)
{
    for (int i = int(chapterHasPages.size()) - 1; i >= 0; --i)
        if (chapterHasPages.at(i))
            return i;
    return -1;
}

} // namespace ReadingProgress

ProgressSaveScheduler::ProgressSaveScheduler(SaveFunction save, QObject *parent)
    : QObject(parent), m_save(std::move(save))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kDelayMs);
    connect(&m_timer, &QTimer::timeout, this, &ProgressSaveScheduler::flush);
}

void ProgressSaveScheduler::schedule(int chapterIndex, int charOffset,
                                     std::optional<int> pageIndexInChapter,
                                     std::optional<int> picture, std::optional<int> depth,
                                     bool rightOfSpread)
{
    m_pending
        = Request {chapterIndex, charOffset, pageIndexInChapter, picture, depth, rightOfSpread};
    // Starting a running timer restarts it, so a steady run of calls puts the save off until
    // kDelayMs pass without one.
    m_timer.start();
}

void ProgressSaveScheduler::flush()
{
    m_timer.stop();
    if (!m_pending)
        return;
    const Request request = *m_pending;
    // The request is cleared before the callback runs, so one scheduled from inside the callback
    // is kept, and a second flush saves nothing twice.
    m_pending.reset();
    if (m_save)
        m_save(request);
}

// Drops the waiting position without saving it; flush is the call that keeps it.
void ProgressSaveScheduler::cancel()
{
    m_timer.stop();
    m_pending.reset();
}

QString progressUpdateLogLine(const ProgressSaveScheduler::Request &request, double progress,
                              const QString &location)
{
    // The page is logged counting from 1, with dashes when the request has none.
    const QString page = request.pageIndexInChapter
        ? QString::number(*request.pageIndexInChapter + 1)
        : QStringLiteral("--");
    // The last two values go in through one arg call, which replaces both in a single pass, so a
    // percent sign and digit inside the location are not taken for a placeholder.
    return QStringLiteral("[EpubV3][Progress] progress_update chapter=%1, page=%2, charOffset=%3, "
                          "approxProgress=%4, cfi=%5")
        .arg(request.chapterIndex)
        .arg(page)
        .arg(request.charOffset)
        .arg(QString::number(progress, 'f', 4), location);
}
