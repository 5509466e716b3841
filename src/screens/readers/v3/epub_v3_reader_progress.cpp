// Reading position and progress of the EPUB reading screen: the fraction the
// bars show and the debounced store of the place into the book record.

#include "app/app_container.h"
#include "epub_v3/progress/reading_progress.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "storage/data_repository.h"
#include "utils/logger.h"

namespace {

// Runs to its end on its own; it holds its own copy of the book, so the
// screen may already be gone (a save flushed on close).
QCoro::Task<void> storeBookCopy(DataRepository &repository, Book book)
{
    try {
        co_await repository.saveBook(book);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Progress][Error] Save failed: ")
                    + QString::fromUtf8(error.what()));
    }
}

} // namespace

ReadingProgress::BookWeights EpubV3ReaderScreen::progressWeights() const
{
    if (m_allChaptersReady)
        return ReadingProgress::BookWeights(m_chapterTextLengths, m_pictureOffsets);
    // A chapter still loading counts with the mean weight of those already
    // in: the book-wide figure is then close, and the exact one follows once
    // the rest has come.
    const ReadingProgress::BookWeights known(m_plainTextLengths, m_pictureOffsets);
    qint64 knownSum = 0;
    int knownCount = 0;
    for (int i = 0; i < m_chapters.size(); ++i) {
        if (m_chapters.at(i)) {
            knownSum += known.weight(i);
            ++knownCount;
        }
    }
    const int estimate = knownCount > 0 ? int(knownSum / knownCount) : 0;
    QList<int> lengths;
    lengths.reserve(m_chapters.size());
    for (int i = 0; i < m_chapters.size(); ++i)
        lengths << (m_chapters.at(i) ? m_plainTextLengths.value(i) : estimate);
    return ReadingProgress::BookWeights(lengths, m_pictureOffsets);
}

double EpubV3ReaderScreen::currentProgress() const
{
    const ReadingProgress::BookWeights weights = progressWeights();
    if (m_readerMode == QLatin1String("scrolled"))
        return ReadingProgress::scrolledProgress(m_window->currentChapterIndex(),
                                                 m_window->currentCharOffset(), weights,
                                                 m_window->currentPicture());
    // Chapters already laid out answer from their pages; the rest from
    // whether they hold anything at all (one still loading is taken to, so
    // the end of what is loaded does not read as the book's end).
    const ChapterPageStore *store = m_window->pageStore();
    QList<bool> hasPages;
    hasPages.reserve(m_chapters.size());
    for (int i = 0; i < m_chapters.size(); ++i) {
        const std::optional<NormalizedChapter> &chapter = m_chapters.at(i);
        if (store && store->isChapterCached(i))
            hasPages << !store->pagesForChapter(i).isEmpty();
        else if (!chapter && !m_allChaptersReady && !m_loadError)
            hasPages << true;
        else
            hasPages << (chapter && !chapter->blocks.isEmpty());
    }
    ReadingProgress::PaginatedState state;
    state.pages = &m_window->pages();
    state.currentPageIndex = m_window->currentPageIndex();
    state.currentChapterIndex = m_window->currentChapterIndex();
    state.currentCharOffset = m_window->currentCharOffset();
    state.spread = m_viewport && m_viewport->isSpread();
    state.spreadOffset = m_window->spreadOffset();
    state.lastChapterWithPages = ReadingProgress::lastChapterWithPages(hasPages);
    return ReadingProgress::paginatedProgress(state, weights);
}

void EpubV3ReaderScreen::storeProgress(const ProgressSaveScheduler::Request &request)
{
    // The location needs only the chapter of the place, which is in; the
    // book-wide progress needs every chapter's length. Until the last one is
    // in, the place is stored at once with an estimated progress (the screen
    // may close before the rest comes) and again, exactly, when it has.
    const bool loading = !m_allChaptersReady && !m_loadError;
    if (loading)
        m_deferredSave = request;
    if (!m_parsedEpub || request.chapterIndex < 0 || request.chapterIndex >= m_textIndexes.size()
        || !m_textIndexes.at(request.chapterIndex))
        return;
    const ChapterTextIndex &index = *m_textIndexes.at(request.chapterIndex);
    QString location;
    try {
        // A chapter without any text (pictures alone) is stored as its start.
        location = index.isEmpty()
            ? EpubCfiCodec::generateChapterStart(*m_parsedEpub, request.chapterIndex,
                                                 request.picture, request.depth,
                                                 request.rightOfSpread)
            : EpubCfiCodec::generate(*m_parsedEpub, index,
                                     ReadingPosition {request.chapterIndex, request.charOffset,
                                                      request.picture, request.depth,
                                                      request.rightOfSpread});
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Progress][Warning] Location not generated: ")
                    + QString::fromUtf8(error.what()));
        return;
    }
    if (location.isEmpty())
        return;
    Book &book = m_args.book;
    book.epubCfi = location;
    book.progress = currentProgress();
    book.lastReadAt = Timestamp::now();
    storeBookCopy(m_container.repository(), book);
    Logger::log(progressUpdateLogLine(request, book.progress, location));
}

void EpubV3ReaderScreen::settleStoredProgress()
{
    if (!m_storedProgressToSettle || bodyState() != BodyState::pages || m_window->isRebuilding())
        return;
    // Paged, the figure is the end of the page on screen, the right one of a
    // spread; the chapters around the place come in just after opening. Only
    // the figure shown once they are in is the one the book is left showing.
    if (m_readerMode != QLatin1String("scrolled") && m_window->isPreloading())
        return;
    m_storedProgressToSettle = false;
    // A page already turned stores its own place and exact progress.
    if (m_progressSaver->isPending())
        return;
    const double exact = currentProgress();
    Book &book = m_args.book;
    if (qFuzzyCompare(1.0 + exact, 1.0 + book.progress))
        return;
    Logger::log(QStringLiteral("[EpubV3][Progress] Stored progress settled: %1 -> %2")
                    .arg(book.progress)
                    .arg(exact));
    // Only the figure: the stored place is where the book opened, kept as
    // it was written (the shown page may start before it).
    book.progress = exact;
    storeBookCopy(m_container.repository(), book);
}
