#pragma once

#include "epub_v3/layout/layout_page.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

// Where the reader is in a book and how far through it, measured in the
// chapters' plain-text lengths and their pictures. Pure functions, so the
// reading screen and its tests share one set of rules.
namespace ReadingProgress {

struct Position
{
    int chapterIndex = 0;
    int charOffset = 0;
    // Of several pictures at the offset, how many come before the place
    // (ReadingPlaces); none when none does.
    std::optional<int> picture = std::nullopt;
    friend bool operator==(const Position &, const Position &) = default;
};

// A picture standing as a block of its own weighs as much as this many
// characters of text: about a page's worth, so that reading on through
// pages of pictures moves the progress as pages of text do, and a book of
// pictures alone counts its pages.
inline constexpr int kPictureWeight = 1000;

// What a book's chapters weigh: each one's plain-text length, and the
// places of its pictures that stand as blocks (offsets in its layout text,
// ascending). A chapter without an entry in `pictureOffsets` has none.
struct BookWeights
{
    QList<int> textLengths;
    QList<QList<int>> pictureOffsets;

    // A book without pictures is given by its lengths alone.
    BookWeights() = default;
    BookWeights(QList<int> lengths, QList<QList<int>> pictures = {})
        : textLengths(std::move(lengths))
        , pictureOffsets(std::move(pictures))
    {
    }
    BookWeights(std::initializer_list<int> lengths)
        : textLengths(lengths)
    {
    }

    int chapterCount() const { return int(textLengths.size()); }
    int textLength(int chapter) const;
    int pictureCount(int chapter) const;
    // Text and pictures of one chapter.
    qint64 weight(int chapter) const;
    // Of the chapters before `chapter`.
    qint64 before(int chapter) const;
    qint64 total() const { return before(chapterCount()); }
    // Of a chapter's text up to `offset` and `pictures` of its pictures,
    // each bounded by what the chapter holds.
    qint64 within(int chapter, int offset, int pictures) const;
    // The pictures of a chapter placed at or before `offset`.
    int picturesUpTo(int chapter, int offset) const;
    // Those a place has reached: the pictures before its offset and, of
    // those at it, the ones before the place and the one it shows; all of
    // those at it for a place that does not count them.
    int picturesReached(int chapter, int offset, std::optional<int> picture) const;
};

// The opening place for a progress fraction (clamped to 0..1): the first
// chapter whose running end reaches the target, so an empty chapter at the
// boundary is skipped. Inside the chapter a target that falls on a picture
// opens at the picture.
Position positionForProgress(double progress, const BookWeights &weights);

// Index mapping of the paginated viewport: a display item shows one page, or
// pages 2d and 2d + 1 of the loaded window while spreads are shown. With a
// spread offset of 1 the pairs are pages 2d - 1 and 2d: the window's first
// page stands alone on the right of the first spread (the window keeps its
// pairs as chapters come in before them, EpubPageWindow::spreadOffset()).
// The page of a display item is its left page (its only page, the right
// one, for such a first spread).
int displayIndexFor(int globalPageIndex, bool spread, int spreadOffset = 0);
int displayItemCount(int pageCount, bool spread, int spreadOffset = 0);
int globalIndexForDisplay(int displayIndex, bool spread, int spreadOffset = 0);
// The left page of the spread showing a page (-1: the first spread's empty
// left half).
int spreadLeftPage(int globalPageIndex, int spreadOffset);

struct PaginatedState
{
    const QList<LayoutPage> *pages = nullptr;
    int currentPageIndex = 0;
    int currentChapterIndex = 0;
    int currentCharOffset = 0;
    bool spread = false;
    int spreadOffset = 0; // how the window pairs its pages (displayIndexFor)
    // The highest spine index that has at least one page; -1 when unknown.
    int lastChapterWithPages = -1;
};

// The fraction shown in the status line and stored with the book. The text
// and the pictures up to the end of the page on screen count (the right
// page of a spread), so turning on never lowers it. Only the last page of
// the book's last chapter with pages reads 1: the end of the loaded window
// is not the end of the book. A book with neither text nor pictures counts
// the window's pages.
double paginatedProgress(const PaginatedState &state, const BookWeights &weights);
// The text before the place counts, and the pictures up to it (one at the
// place is on screen); in a book with neither, the chapters up to and
// including the place's.
double scrolledProgress(int chapterIndex, int charOffset, const BookWeights &weights,
                        std::optional<int> picture = std::nullopt);

// The last spine index whose chapter lays out to pages, from the per-chapter
// "has pages" answers; -1 when none has.
int lastChapterWithPages(const QList<bool> &chapterHasPages);

} // namespace ReadingProgress

// Debounces progress saves: only the last position of a burst of changes is
// stored, 400 ms after the place stops changing. flush() stores a pending
// position at once (the screen closes), cancel() drops it.
class ProgressSaveScheduler : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDelayMs = 400;

    struct Request
    {
        int chapterIndex = 0;
        int charOffset = 0;
        std::optional<int> pageIndexInChapter;
        // The pictures at the offset before the place, when it counts them.
        std::optional<int> picture = std::nullopt;
        // How far down a tall picture the place lies (ReadingPosition::depth).
        std::optional<int> depth = std::nullopt;
        // Its page stands on the right of a spread.
        bool rightOfSpread = false;
    };
    using SaveFunction = std::function<void(const Request &)>;

    explicit ProgressSaveScheduler(SaveFunction save, QObject *parent = nullptr);

    void schedule(int chapterIndex, int charOffset,
                  std::optional<int> pageIndexInChapter = std::nullopt,
                  std::optional<int> picture = std::nullopt,
                  std::optional<int> depth = std::nullopt, bool rightOfSpread = false);
    bool isPending() const { return m_pending.has_value(); }
    std::optional<Request> pending() const { return m_pending; }
    void flush();
    void cancel();

private:
    SaveFunction m_save;
    QTimer m_timer;
    std::optional<Request> m_pending;
};

// The log line of a stored position.
QString progressUpdateLogLine(const ProgressSaveScheduler::Request &request, double progress,
                              const QString &location);
