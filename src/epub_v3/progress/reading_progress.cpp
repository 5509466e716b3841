#include "epub_v3/progress/reading_progress.h"

#include <algorithm>
#include <cmath>

namespace ReadingProgress {

Position positionForProgress(double progress, const QList<int> &lengths)
{
    if (!std::isfinite(progress))
        progress = 0;
    progress = std::clamp(progress, 0.0, 1.0);
    qint64 total = 0;
    for (int length : lengths)
        total += std::max(length, 0);
    if (total <= 0)
        return {};
    const qint64 target = std::llround(progress * double(total));
    qint64 before = 0;
    for (int i = 0; i < lengths.size(); ++i) {
        const int length = std::max(lengths.at(i), 0);
        if (before + length >= target)
            return {i, int(std::clamp<qint64>(target - before, 0, length))};
        before += length;
    }
    return {int(lengths.size()) - 1, std::max(lengths.constLast(), 0)};
}

int displayIndexFor(int globalPageIndex, bool spread)
{
    return spread ? std::max(globalPageIndex, 0) / 2 : globalPageIndex;
}

int displayItemCount(int pageCount, bool spread)
{
    if (pageCount <= 0)
        return 0;
    return spread ? (pageCount + 1) / 2 : pageCount;
}

int globalIndexForDisplay(int displayIndex, bool spread)
{
    return spread ? displayIndex * 2 : displayIndex;
}

static qint64 textBefore(int chapterIndex, const QList<int> &lengths)
{
    qint64 sum = 0;
    for (int i = 0; i < std::min<qsizetype>(chapterIndex, lengths.size()); ++i)
        sum += std::max(lengths.at(i), 0);
    return sum;
}

static qint64 totalText(const QList<int> &lengths)
{
    return textBefore(int(lengths.size()), lengths);
}

double paginatedProgress(const PaginatedState &state, const QList<int> &lengths)
{
    if (!state.pages || state.pages->isEmpty())
        return 0;
    const QList<LayoutPage> &pages = *state.pages;
    const int last = int(pages.size()) - 1;
    // In a spread the right page decides, whichever of the two holds the
    // place.
    const int b = std::clamp(
        state.spread ? std::max(state.currentPageIndex, 0) / 2 * 2 + 1 : state.currentPageIndex, 0,
        last);
    const LayoutPage &shown = pages.at(b);
    // The window may end early (a chapter not yet loaded); only the book's
    // end counts as all read. Without knowing the book's end the window's end
    // is taken for it.
    const bool atBookEnd = b == last
        && (state.lastChapterWithPages < 0 || shown.chapterIndex >= state.lastChapterWithPages);
    if (atBookEnd)
        return 1;
    const double belowOne = std::nextafter(1.0, 0.0);
    const qint64 total = totalText(lengths);
    if (total <= 0)
        return std::clamp(double(state.currentPageIndex + 1) / double(pages.size()), 0.0, belowOne);
    int end = shown.endOffset;
    if (end <= 0) {
        const int current = state.currentPageIndex;
        end = current >= 0 && current <= last ? pages.at(current).endOffset
                                              : state.currentCharOffset;
    }
    const double progress =
        double(textBefore(shown.chapterIndex, lengths) + end) / double(total);
    return std::clamp(progress, 0.0, belowOne);
}

double scrolledProgress(int chapterIndex, int charOffset, const QList<int> &lengths)
{
    const qint64 total = totalText(lengths);
    // A book without text (pictures alone) counts its chapters: the one on
    // screen counts as read, as a page does when paginated.
    if (total <= 0)
        return lengths.isEmpty()
            ? 0
            : std::clamp(double(chapterIndex + 1) / double(lengths.size()), 0.0, 1.0);
    return std::clamp(double(textBefore(chapterIndex, lengths) + charOffset) / double(total), 0.0,
                      1.0);
}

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
                                     std::optional<int> pageIndexInChapter)
{
    m_pending = Request {chapterIndex, charOffset, pageIndexInChapter};
    m_timer.start();
}

void ProgressSaveScheduler::flush()
{
    m_timer.stop();
    if (!m_pending)
        return;
    const Request request = *m_pending;
    m_pending.reset();
    if (m_save)
        m_save(request);
}

void ProgressSaveScheduler::cancel()
{
    m_timer.stop();
    m_pending.reset();
}

QString progressUpdateLogLine(const ProgressSaveScheduler::Request &request, double progress,
                              const QString &location)
{
    const QString page = request.pageIndexInChapter
        ? QString::number(*request.pageIndexInChapter + 1)
        : QStringLiteral("--");
    return QStringLiteral("[EpubV3][Progress] progress_update chapter=%1, page=%2, charOffset=%3, "
                          "approxProgress=%4, cfi=%5")
        .arg(request.chapterIndex)
        .arg(page)
        .arg(request.charOffset)
        .arg(QString::number(progress, 'f', 4), location);
}
