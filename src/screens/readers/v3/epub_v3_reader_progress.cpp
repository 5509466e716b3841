// Reading position and progress of the EPUB reading screen: the fraction the
// bars show and the debounced store of the place into the book record.

#include "epub_v3/progress/reading_progress.h"
#include "providers/app_container.h"
#include "repositories/data_repository.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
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

double EpubV3ReaderScreen::currentProgress() const
{
    if (m_readerMode == QLatin1String("scrolled"))
        return ReadingProgress::scrolledProgress(m_window->currentChapterIndex(),
                                                 m_window->currentCharOffset(),
                                                 m_chapterTextLengths);
    // Chapters already laid out answer from their pages; the rest from
    // whether they hold anything at all.
    const ChapterPageStore *store = m_window->pageStore();
    QList<bool> hasPages;
    hasPages.reserve(m_chapters.size());
    for (int i = 0; i < m_chapters.size(); ++i) {
        const std::optional<NormalizedChapter> &chapter = m_chapters.at(i);
        if (store && store->isChapterCached(i))
            hasPages << !store->pagesForChapter(i).isEmpty();
        else
            hasPages << (chapter && !chapter->blocks.isEmpty());
    }
    ReadingProgress::PaginatedState state;
    state.pages = &m_window->pages();
    state.currentPageIndex = m_window->currentPageIndex();
    state.currentChapterIndex = m_window->currentChapterIndex();
    state.currentCharOffset = m_window->currentCharOffset();
    state.spread = m_viewport && m_viewport->isSpread();
    state.lastChapterWithPages = ReadingProgress::lastChapterWithPages(hasPages);
    return ReadingProgress::paginatedProgress(state, m_chapterTextLengths);
}

void EpubV3ReaderScreen::storeProgress(const ProgressSaveScheduler::Request &request)
{
    // The progress needs every chapter's length: the place is stored once
    // the last chapter is in.
    if (!m_allChaptersReady) {
        if (!m_loadError)
            m_deferredSave = request;
        return;
    }
    if (!m_parsedEpub || request.chapterIndex < 0 || request.chapterIndex >= m_textIndexes.size()
        || !m_textIndexes.at(request.chapterIndex))
        return;
    QString location;
    try {
        location = EpubCfiCodec::generate(*m_parsedEpub, *m_textIndexes.at(request.chapterIndex),
                                          ReadingPosition {request.chapterIndex, request.charOffset});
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
