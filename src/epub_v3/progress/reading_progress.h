#pragma once

#include "epub_v3/layout/layout_page.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

// Where the reader is in a book and how far through it, measured in the
// chapters' plain-text lengths. Pure functions, so the reading screen and its
// tests share one set of rules.
namespace ReadingProgress {

struct Position
{
    int chapterIndex = 0;
    int charOffset = 0;
    friend bool operator==(const Position &, const Position &) = default;
};

// The opening place for a progress fraction (clamped to 0..1): the first
// chapter whose running end reaches the target, so an empty chapter at the
// boundary is skipped.
Position positionForProgress(double progress, const QList<int> &chapterTextLengths);

// Index mapping of the paginated viewport: a display item shows one page, or
// pages 2d and 2d + 1 of the loaded window while spreads are shown.
int displayIndexFor(int globalPageIndex, bool spread);
int displayItemCount(int pageCount, bool spread);
int globalIndexForDisplay(int displayIndex, bool spread);

struct PaginatedState
{
    const QList<LayoutPage> *pages = nullptr;
    int currentPageIndex = 0;
    int currentChapterIndex = 0;
    int currentCharOffset = 0;
    bool spread = false;
    // The highest spine index that has at least one page; -1 when unknown.
    int lastChapterWithPages = -1;
};

// The fraction shown in the status line and stored with the book. The text
// up to the end of the page on screen counts (the right page of a spread).
// Only the last page of the book's last chapter with pages reads 1: the end
// of the loaded window is not the end of the book.
double paginatedProgress(const PaginatedState &state, const QList<int> &chapterTextLengths);
// The text before the place counts; in a book without any text, the chapters
// up to and including the place's.
double scrolledProgress(int chapterIndex, int charOffset, const QList<int> &chapterTextLengths);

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
    };
    using SaveFunction = std::function<void(const Request &)>;

    explicit ProgressSaveScheduler(SaveFunction save, QObject *parent = nullptr);

    void schedule(int chapterIndex, int charOffset,
                  std::optional<int> pageIndexInChapter = std::nullopt);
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
