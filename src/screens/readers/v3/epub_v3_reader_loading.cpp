// Opening a book in the EPUB reading screen: the reading preferences, the
// package read on a worker, every chapter normalised on a pool around the
// opening one, the highlights, and the place the book opens at.

#include "app/app_container.h"
#include "epub_v3/parser/chapter_resources.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/parser/picture_page.h"
#include "epub_v3/progress/reading_places.h"
#include "epub_v3/progress/reading_progress.h"
#include "l10n/app_localizations.h"
#include "screens/readers/v3/epub_opening_policy.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/image_decoding.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "services/reader_engine_prefs.h"
#include "storage/preference_store.h"
#include "theme/ui/active_theme.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "utils/off_thread.h"
#include "utils/owned_wait.h"
#include "utils/storage_helper.h"
#include "widgets/app_bar.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QStackedWidget>
#include <QThread>
#include <QThreadPool>


#if __has_include("epub_v3/parser/chapter_xhtml_parser.h")
#include "epub_v3/parser/chapter_xhtml_parser.h"
#define BRINDOVA_HAS_CHAPTER_PARSER 1
#endif

#include <algorithm>

namespace {

struct NormalizedResult
{
    std::optional<NormalizedChapter> chapter;
    std::optional<ChapterTextIndex> index;
    int plainTextLength = 0;
    QList<int> pictureOffsets; // of the pictures standing as blocks
    std::optional<QString> error; // the chapter could not be read
    // A picture page that has a fallback: the picture it shows.
    QString pictureWithFallback;
};

// Stateless and thread-safe: runs on the thread pool so long chapters do not
// stall the window.
//
// An open book keeps every chapter, so only one copy of its text stays: the
// blocks' runs. The plain text is only ever measured (progress weights), and
// the text index needs only its paths and extents.
NormalizedResult normalizeChapter(const QString &href, const QByteArray &bytes,
                                  const ChapterResources *resources = nullptr)
{
    NormalizedResult result;
#ifdef BRINDOVA_HAS_CHAPTER_PARSER
    // A chapter that is not well-formed shows what can be read of it, as a
    // browser would, rather than failing the whole book. Its pictures take
    // the sizes its style sheets and their files give them.
    result.chapter = ChapterXhtmlParser::parse(href, bytes, EpubXml::Malformed::Recover, resources);
    result.plainTextLength = int(result.chapter->plainText.size());
    result.chapter->plainText = QString();
    result.pictureOffsets = ReadingPlaces::blockPictureOffsets(result.chapter->blocks);
#else
    Q_UNUSED(href);
    Q_UNUSED(resources);
#endif
    result.index = ChapterTextIndexer::build(bytes, EpubXml::Malformed::Recover).withoutTexts();
    return result;
}

// A picture in the reading order is a page showing it, fitted to the page;
// an SVG page that only frames one picture shows that picture itself. It is
// drawn when it is shown, like any picture: opening the book never waits
// for it. The chapter document it falls back on is read when the picture
// cannot be shown whole (it is not found, does not decode, runs out of its
// bounds, draws nothing or names pictures the book does not hold: see
// pictureNotShown()).
NormalizedResult normalizePicturePage(const ParsedEpub &book, const SpineChapter &chapter)
{
    QString shown = chapter.fullPath;
    if (PicturePage::isSvgType(chapter.mediaType)) {
        // Reading it is bounded by its size and by the work its entities
        // ask for; it is not drawn here.
        const std::optional<QByteArray> bytes = EpubAssetResolver::readBytesSync(book, shown);
        if (bytes) {
            if (const std::optional<QString> framed = PicturePage::framedPicture(*bytes, shown))
                shown = *framed;
        }
    }
    NormalizedResult result = normalizeChapter(chapter.href, PicturePage::document(shown));
    if (!chapter.fallbackFullPath.isEmpty())
        result.pictureWithFallback = shown;
    return result;
}

// The document a picture page falls back on, read in its place (its
// pictures sized by its own style sheets).
NormalizedResult normalizeFallback(const ParsedEpub &book, const SpineChapter &chapter,
                                   const std::shared_ptr<const BookResources> &resources)
{
    NormalizedResult result;
    try {
        const std::optional<QByteArray> fallback
            = EpubAssetResolver::readBytesSync(book, chapter.fallbackFullPath);
        if (!fallback) {
            result.error = QStringLiteral("fallback not found: ") + chapter.fallbackFullPath;
            return result;
        }
        const ChapterResources fallbackResources {resources, chapter.fallbackFullPath};
        result = normalizeChapter(chapter.href, *fallback, &fallbackResources);
    } catch (...) {
        result.error = OffThreadDetail::currentMessage();
    }
    return result;
}

// The words of the page that stands for a chapter the book's file does not
// hold, in the interface language (taken on the UI thread).
struct MissingChapterWords
{
    QString title;
    QString text; // %1: the chapter's path in the file
};

MissingChapterWords missingChapterWords(const AppLocalizations &l10n)
{
    return {l10n.pick(u"This chapter is missing", u"这一章缺失了"),
            l10n.pick(u"The book's file does not hold this chapter (%1), so it cannot be shown "
                      u"here. The rest of the book reads as usual.",
                      u"书的文件里没有这一章（%1），这里无法显示。书的其余部分照常阅读。")};
}

// A chapter named in the reading order whose file is not in the archive
// reads as a short page saying so, in its place: the chapters around it,
// the contents, search and progress go on as with any chapter.
NormalizedResult normalizeMissingChapter(const SpineChapter &chapter,
                                         const MissingChapterWords &words)
{
    Logger::log(QStringLiteral("[EpubV3][Parser][Warning] Chapter missing from the file, shown "
                               "as a notice: chapter=%1, path=%2")
                    .arg(chapter.index)
                    .arg(chapter.fullPath));
    const QString document
        = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>%1</title>"
                         "</head><body><h2>%1</h2><p>%2</p></body></html>")
              .arg(words.title.toHtmlEscaped(),
                   words.text.arg(chapter.fullPath).toHtmlEscaped());
    return normalizeChapter(chapter.href, document.toUtf8());
}

// How long the rest of the book waits for the first page to be laid out and
// drawn.
constexpr int kFirstPageHeadStartMs = 400;

// Chapters are normalised on a pool of their own, one thread short of the
// cores: the layout of the page the reader waits for runs on the global pool
// and never queues behind the rest of the book.
QThreadPool &normalizingPool()
{
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
        // A book still loading in the background when the program ends: its
        // running chapters finish (the closed screen has cancelled the rest)
        // while the parser's tables are still alive, not during the static
        // teardown that frees them.
        qAddPostRoutine([] { pool.waitForDone(); });
        return true;
    }();
    Q_UNUSED(configured);
    return pool;
}

QFuture<NormalizedResult> startNormalizing(std::shared_ptr<const ParsedEpub> book,
                                           std::shared_ptr<const BookResources> resources,
                                           int index, std::shared_ptr<std::atomic_bool> cancelled,
                                           MissingChapterWords missing)
{
    return QtConcurrent::run(&normalizingPool(), [book, resources, index, cancelled, missing] {
        const ImageDecoding::ClosedBooks::Work counted;
        NormalizedResult result;
        if (cancelled->load())
            return result;
        try {
            const SpineChapter &chapter = book->chapters.at(index);
            const QString &href = chapter.href;
            const ChapterResources chapterResources {resources, chapter.fullPath};
            const bool inFile
                = EpubAssetResolver::archiveFor(book->filePath)->findFile(chapter.fullPath)
                      .has_value();
            if (!inFile && !chapter.fallbackFullPath.isEmpty()) {
                // A picture page whose picture is gone reads its document.
                result = normalizeFallback(*book, chapter, resources);
                if (result.error)
                    result = normalizeMissingChapter(chapter, missing);
            } else if (!inFile) {
                result = normalizeMissingChapter(chapter, missing);
            } else if (PicturePage::isPictureType(chapter.mediaType)) {
                result = normalizePicturePage(*book, chapter);
            } else {
                // Only the parsed form and the text index stay: the raw bytes
                // of every chapter would double what a big book holds.
                const std::optional<QByteArray> bytes
                    = EpubAssetResolver::readBytesSync(*book, href);
                if (bytes)
                    result = normalizeChapter(href, *bytes, &chapterResources);
                else
                    result = normalizeMissingChapter(chapter, missing);
            }
        } catch (...) {
            result.error = OffThreadDetail::currentMessage();
        }
        // The screen went while this ran: the archive it may have opened
        // goes too.
        if (cancelled->load())
            EpubAssetResolver::clearBook(book->filePath);
        return result;
    });
}

// The opening chapter, then its neighbours outwards, the next one first.
QList<int> needOrder(int first, int count)
{
    QList<int> order;
    order.reserve(count);
    if (count <= 0)
        return order;
    first = std::clamp(first, 0, count - 1);
    order.append(first);
    for (int distance = 1; order.size() < count; ++distance) {
        if (first + distance < count)
            order.append(first + distance);
        if (first - distance >= 0)
            order.append(first - distance);
    }
    return order;
}

// The chapter of the reading position when it is known without the other
// chapters: the one the location string names, or the first for a progress
// of zero. A progress alone needs every chapter's length first.
std::optional<int> openingChapter(const ParsedEpub &book, const EpubV3ReaderScreen::Arguments &args)
{
    const int count = int(book.chapters.size());
    if (count == 0)
        return std::nullopt;
    const std::optional<QString> location = args.jumpToCfi ? args.jumpToCfi : args.book.epubCfi;
    if (location && !location->isEmpty()) {
        std::optional<int> named;
        try {
            EpubCfiCodec::parse(*location, book, [&named](int chapter) {
                named = chapter;
                return ChapterTextIndex();
            });
        } catch (const std::exception &) {
            // Only the chapter was wanted here; the place is resolved later.
        }
        if (named && *named >= 0 && *named < count)
            return named;
    }
    const double progress = args.jumpToProgress.value_or(args.book.progress);
    if (!(progress > 0))
        return 0;
    return std::nullopt;
}

} // namespace

QCoro::Task<void> EpubV3ReaderScreen::loadPrefs()
{
    QPointer<EpubV3ReaderScreen> self(this);
    OwnedWait::Pause settled(this, std::chrono::milliseconds(0));
    const bool wentOn = co_await settled;
    if (!wentOn || !self)
        co_return;
    const PreferenceStore &preferences = m_container.preferences();
    const bool debugLayout = ReaderEnginePrefs::getDebugLayout(preferences);
    const bool debugSelection = ReaderEnginePrefs::getDebugSelection(preferences);
    const V3ReadingPrefs prefs = V3ReadingPrefs::load(preferences);
    m_isDevMode = preferences.getBool(V3ReadingPrefs::kDevModeKey).value_or(false);
    m_debugLayout = debugLayout;
    m_debugSelection = debugSelection;
    m_readerMode = prefs.readerMode;
    m_pageTurnAnimation = prefs.pageTurnAnimation;
    m_fontSize = prefs.fontSize;
    m_lineHeight = prefs.lineHeight;
    m_loadingPrefs = false;
    m_window->setReaderMode(m_readerMode);
    m_window->setTypeSettings(m_fontSize, m_lineHeight);
    m_viewport->setTurnEffect(m_pageTurnAnimation);
    m_viewport->setPageColor(ActiveTheme::scheme().surface);
    updateBody();
    if (m_body->width() > 0)
        handleBodyResized(m_body->size());
}

void EpubV3ReaderScreen::startParsing()
{
    try {
        const QString stored = m_args.bookFilePathOverride.value_or(m_args.book.filePath);
        m_resolvedFilePath = StorageHelper::getAbsolutePath(stored);
        // The archive the package is read from stays open for the chapters.
        m_parsing.emplace(EpubParser::startParse(QString::number(m_args.book.id),
                                                 m_resolvedFilePath, m_args.book.title,
                                                 &EpubAssetResolver::archiveFor));
    } catch (...) {
        // loadParsedEpub() starts again and reports what went wrong.
        m_parsing.reset();
    }
}

QCoro::Task<void> EpubV3ReaderScreen::loadParsedEpub()
{
    QPointer<EpubV3ReaderScreen> self(this);
    const Book book = m_args.book;
    QElapsedTimer total;
    total.start();
    try {
        if (!m_parsing) {
            // Starting failed before: again here, where the failure is shown.
            const QString stored = m_args.bookFilePathOverride.value_or(book.filePath);
            m_resolvedFilePath = StorageHelper::getAbsolutePath(stored);
            m_parsing.emplace(EpubParser::startParse(QString::number(book.id), m_resolvedFilePath,
                                                     book.title, &EpubAssetResolver::archiveFor));
        }
        const QString resolved = m_resolvedFilePath;
        const QFuture<EpubResult<ParsedEpub>> parsing = *m_parsing;
        m_parsing.reset();
        OwnedWait::Finished<EpubResult<ParsedEpub>> read(this, parsing);
        const bool readDone = co_await read;
        if (!readDone || !self)
            co_return;
        const ParsedEpub parsed = EpubParser::finishParse(parsing);
        if (parsed.isFixedLayout)
            Logger::log(QStringLiteral("[EpubV3][Fallback][Warning] Fixed layout detected; continue in V3 "
                                       "with compatibility warning"));
        const auto shared = std::make_shared<const ParsedEpub>(parsed);
        const int count = int(parsed.chapters.size());
        connect(ImageDecoding::picturesNotShown(), &ImageDecoding::PicturesNotShown::notShown, this,
                [this](const QString &file, const QString &src) { pictureNotShown(file, src); });
        m_parsedEpub = shared;
        m_chapters = QList<std::optional<NormalizedChapter>>(count);
        m_textIndexes = QList<std::optional<ChapterTextIndex>>(count);
        m_chapterVersions = QList<int>(count, 0);
        m_plainTextLengths = QList<int>(count, 0);
        m_pictureOffsets = QList<QList<int>>(count);
        m_styleMaps = QList<std::shared_ptr<const ChapterStyleMap>>(count);
        // The chapter the reader opens in comes first; the page shows as
        // soon as it is ready and the others follow in the background,
        // nearest first.
        std::optional<int> opening = openingChapter(*shared, m_args);
        if (QFileInfo(resolved).size() < EpubOpeningPolicy::chapterFirstMinBytes())
            opening.reset();
        const QList<int> order = needOrder(opening.value_or(0), count);
        QElapsedTimer normalization;
        normalization.start();
        m_loadCancelled = std::make_shared<std::atomic_bool>(false);
        const auto resources = std::make_shared<const BookResources>(shared);
        const MissingChapterWords missingWords = missingChapterWords(m_container.l10n());
        QList<QFuture<NormalizedResult>> jobs(count);
        int accepted = -1;
        const auto startRest = [&] {
            for (const int index : order) {
                if (!jobs[index].isValid() && index != accepted)
                    jobs[index] = startNormalizing(shared, resources, index, m_loadCancelled,
                                                   missingWords);
            }
        };
        if (opening)
            jobs[*opening]
                = startNormalizing(shared, resources, *opening, m_loadCancelled, missingWords);
        else
            startRest();

        QSet<int> pending;
        QList<std::pair<int, std::optional<NormalizedChapter>>> batch;
        const auto accept = [&](int index) {
            const NormalizedResult result = jobs[index].result();
            jobs[index] = QFuture<NormalizedResult>();
            if (result.error)
                throw OffThreadError(*result.error);
            if (result.chapter)
                m_styleMaps[index] = std::make_shared<const ChapterStyleMap>(
                    ChapterStyleMap::build(result.chapter->blocks));
            m_chapters[index] = result.chapter;
            m_textIndexes[index] = result.index;
            m_chapterVersions[index] = ++m_chaptersVersion;
            m_plainTextLengths[index] = result.chapter ? result.plainTextLength : 0;
            if (result.chapter)
                m_pictureOffsets[index] = result.pictureOffsets;
            if (!result.pictureWithFallback.isEmpty())
                m_picturePageFallbacks[result.pictureWithFallback].append(index);
            batch.append({index, result.chapter});
        };
        if (opening) {
            OwnedWait::Finished<NormalizedResult> first(this, jobs[*opening]);
            const bool firstDone = co_await first;
            if (!firstDone || !self)
                co_return;
            accept(*opening);
            accepted = *opening;
            batch.clear();
        }
        // A location that does not resolve falls back on the progress, which
        // needs every chapter's length (unless it is the book's start).
        if (opening && !openingResolves()) {
            Logger::log(QStringLiteral("[EpubV3][Parser] Opening place needs every chapter"));
            opening.reset();
        }
        if (opening) {
            for (int i = 0; i < count; ++i) {
                if (i != *opening)
                    pending.insert(i);
            }
            Logger::log(QStringLiteral("[EpubV3][Parser] Opening chapter ready: chapter=%1, elapsedMs=%2")
                            .arg(*opening)
                            .arg(total.elapsed()));
            showChapters(pending);
            // The rest of the book waits until the first page is laid out
            // and drawn: the cores and the memory bandwidth go to the page
            // the reader is waiting for.
            QElapsedTimer shown;
            shown.start();
            while (self
                   && (m_window->pages().isEmpty() || m_window->isRebuilding()
                       || !m_viewport->arePagesDrawn())
                   && !m_loadError && shown.elapsed() < kFirstPageHeadStartMs) {
                OwnedWait::Pause pause(this, std::chrono::milliseconds(4));
                const bool wentOn = co_await pause;
                if (!wentOn)
                    co_return;
            }
            if (!self)
                co_return;
            while (self && EpubOpeningPolicy::backgroundLoadingHeld()) {
                OwnedWait::Pause pause(this, std::chrono::milliseconds(10));
                const bool wentOn = co_await pause;
                if (!wentOn)
                    co_return;
            }
            if (!self)
                co_return;
        }
        startRest();
        for (const int index : order) {
            if (index == accepted)
                continue;
            if (!jobs[index].isFinished()) {
                if (!batch.isEmpty() && opening) {
                    m_window->provideChapters(batch);
                    batch.clear();
                }
                OwnedWait::Finished<NormalizedResult> job(this, jobs[index]);
                const bool jobDone = co_await job;
                if (!jobDone || !self)
                    co_return;
            }
            accept(index);
        }
        if (opening && !batch.isEmpty())
            m_window->provideChapters(batch);
        Logger::log(QStringLiteral("[EpubV3][Parser] Chapter normalization done: chapters=%1, elapsedMs=%2")
                        .arg(count)
                        .arg(normalization.elapsed()));
        QList<int> lengths;
        int sum = 0;
        std::optional<QString> firstCfi;
        for (int i = 0; i < count; ++i) {
            const int length = m_plainTextLengths.at(i);
            lengths.append(length);
            sum += length;
            const std::optional<ChapterTextIndex> &index = m_textIndexes.at(i);
            if (!firstCfi && index && !index->isEmpty())
                firstCfi = EpubCfiCodec::generate(parsed, *index, ReadingPosition {i, 0});
        }
        m_chapterTextLengths = lengths;
        m_totalTextLength = sum;
        m_firstReadableCfi = firstCfi;
        m_allChaptersReady = true;
        if (!opening)
            showChapters({});
        Logger::log(QStringLiteral("[EpubV3][Parser] Reader data ready: bookId=%1, totalElapsedMs=%2")
                        .arg(book.id)
                        .arg(total.elapsed()));
        updateChrome();
        emit allChaptersLoaded();
        if (m_deferredSave) {
            const ProgressSaveScheduler::Request request = *m_deferredSave;
            m_deferredSave.reset();
            storeProgress(request);
        } else {
            const std::optional<QString> &stored = m_args.book.epubCfi;
            // A stored place that no longer resolves opened at the stored
            // figure instead: that figure is the place, and replacing it with
            // the end of the page shown would move the book on a page at
            // every opening.
            m_storedProgressToSettle = !m_args.jumpToCfi && !m_args.jumpToProgress && stored
                && !stored->isEmpty() && placeOfLocation(*stored);
            settleStoredProgress();
        }
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Parser][Error] ") + errorText(error));
        if (!self)
            co_return;
        if (m_loadCancelled)
            m_loadCancelled->store(true);
        m_loadError = errorText(error);
        m_loading = false;
        // Layouts waiting for chapters that will not come get none.
        QList<std::pair<int, std::optional<NormalizedChapter>>> none;
        for (int i = 0; i < m_chapters.size(); ++i) {
            if (m_window->isChapterPending(i))
                none.append({i, std::nullopt});
        }
        m_window->provideChapters(none);
        updateBody();
        emit allChaptersLoaded();
    }
}

QCoro::Task<void> EpubV3ReaderScreen::pictureNotShown(QString bookFilePath, QString src)
{
    if (!m_parsedEpub || bookFilePath != m_parsedEpub->filePath)
        co_return;
    const QList<int> chapters = m_picturePageFallbacks.take(src);
    if (chapters.isEmpty())
        co_return;
    QPointer<EpubV3ReaderScreen> self(this);
    const std::shared_ptr<const ParsedEpub> book = m_parsedEpub;
    for (const int index : chapters) {
        if (index < 0 || index >= book->chapters.size())
            continue;
        const SpineChapter chapter = book->chapters.at(index);
        Logger::log(QStringLiteral("[EpubV3][Parser] Picture page not shown, read its fallback: "
                                   "chapter=%1, fallback=%2")
                        .arg(index)
                        .arg(chapter.fallbackFullPath));
        const auto resources = std::make_shared<const BookResources>(book);
        QFuture<NormalizedResult> reading
            = QtConcurrent::run(&normalizingPool(), [book, chapter, resources] {
                  return normalizeFallback(*book, chapter, resources);
              });
        OwnedWait::Finished<NormalizedResult> read(this, reading);
        const bool readDone = co_await read;
        if (!readDone || !self)
            co_return;
        const NormalizedResult result = reading.result();
        if (result.error || !result.chapter) {
            Logger::log(QStringLiteral("[EpubV3][Parser][Warning] Fallback not read: ")
                        + result.error.value_or(QString()));
            continue;
        }
        m_chapters[index] = result.chapter;
        m_textIndexes[index] = result.index;
        m_chapterVersions[index] = ++m_chaptersVersion;
        m_plainTextLengths[index] = result.plainTextLength;
        m_pictureOffsets[index] = result.pictureOffsets;
        m_styleMaps[index] = std::make_shared<const ChapterStyleMap>(
            ChapterStyleMap::build(result.chapter->blocks));
        if (m_allChaptersReady && index < m_chapterTextLengths.size()) {
            m_totalTextLength += result.plainTextLength - m_chapterTextLengths.at(index);
            m_chapterTextLengths[index] = result.plainTextLength;
        }
        m_window->replaceChapter(index, result.chapter);
        // The scrolled view keeps the blocks it was given: the picture.
        if (index == m_window->currentChapterIndex())
            refreshScrolledView();
    }
    updateChrome();
}

void EpubV3ReaderScreen::showChapters(const QSet<int> &pending)
{
    m_window->setChapters(m_chapters, pending);
    if (m_parsedEpub && !m_parsedEpub->title.trimmed().isEmpty())
        m_appBar->setTitle(m_parsedEpub->title);
    m_loading = false;
    m_window->setLoading(false);
    updateBody();
    // Image-book text recognition hooks in here.
    m_window->scheduleViewportRebuild();
}

bool EpubV3ReaderScreen::openingResolves() const
{
    const std::optional<QString> location = m_args.jumpToCfi ? m_args.jumpToCfi : m_args.book.epubCfi;
    if (!location || location->isEmpty() || !m_parsedEpub)
        return true;
    if (placeOfLocation(*location))
        return true;
    const double progress = m_args.jumpToProgress.value_or(m_args.book.progress);
    return !(progress > 0);
}

std::optional<ChapterPosition> EpubV3ReaderScreen::placeOfLocation(const QString &location) const
{
    if (!m_parsedEpub)
        return std::nullopt;
    try {
        const ReadingPosition position
            = EpubCfiCodec::parse(location, *m_parsedEpub, [this](int chapter) {
                  if (chapter < 0 || chapter >= m_textIndexes.size() || !m_textIndexes.at(chapter))
                      return ChapterTextIndex();
                  return *m_textIndexes.at(chapter);
              });
        if (position.chapterIndex >= 0 && position.chapterIndex < m_chapters.size())
            return ChapterPosition {position.chapterIndex, std::max(position.charOffset, 0),
                                    position.picture, position.depth, position.rightOfSpread};
    } catch (const std::exception &error) {
        // A chapter without any text (pictures alone) has no text node a
        // location could point into: one naming it means its start.
        const std::optional<int> chapter
            = EpubCfiCodec::chapterOf(location, int(m_parsedEpub->chapters.size()));
        if (chapter && *chapter < m_textIndexes.size() && m_textIndexes.at(*chapter)
            && m_textIndexes.at(*chapter)->isEmpty())
            return ChapterPosition {*chapter, 0, EpubCfiCodec::pictureOf(location),
                                    EpubCfiCodec::depthOf(location),
                                    EpubCfiCodec::rightOfSpreadOf(location)};
        Logger::log(QStringLiteral("[EpubV3][Progress][Warning] Location not resolved: ")
                    + errorText(error));
    }
    return std::nullopt;
}

QCoro::Task<bool> EpubV3ReaderScreen::waitForAllChapters()
{
    QPointer<EpubV3ReaderScreen> self(this);
    while (self && !m_allChaptersReady && !m_loadError) {
        OwnedWait::Emitted loaded(this, this, &EpubV3ReaderScreen::allChaptersLoaded);
        const bool wentOn = co_await loaded;
        if (!wentOn)
            co_return false;
    }
    co_return !self.isNull();
}

QCoro::Task<void> EpubV3ReaderScreen::loadAnnotations()
{
    QPointer<EpubV3ReaderScreen> self(this);
    const qint64 bookId = m_args.book.id;
    try {
        const QList<ReadingAnnotation> list = co_await m_container.repository().getAnnotationsByBook(bookId);
        if (!self)
            co_return;
        setAnnotations(list);
        Logger::log(QStringLiteral("[EpubV3][Annotation] Loaded annotations: bookId=%1, count=%2")
                        .arg(bookId)
                        .arg(list.size()));
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Annotation][Error] Load failed: ") + errorText(error));
    }
}

void EpubV3ReaderScreen::setAnnotations(QList<ReadingAnnotation> annotations)
{
    m_annotations = std::move(annotations);
    // The ranges provider drops its cache here, before the pages ask again.
    emit annotationsChanged();
    m_viewport->refresh();
    refreshScrolledView();
}

ChapterPosition EpubV3ReaderScreen::resolveInitialReadingPosition() const
{
    if (!m_parsedEpub)
        return {};
    const std::optional<QString> location = m_args.jumpToCfi ? m_args.jumpToCfi : m_args.book.epubCfi;
    if (location && !location->isEmpty()) {
        if (const std::optional<ChapterPosition> place = placeOfLocation(*location))
            return *place;
    }
    const double progress = m_args.jumpToProgress.value_or(m_args.book.progress);
    const ReadingProgress::BookWeights weights(m_chapterTextLengths, m_pictureOffsets);
    if (weights.total() <= 0)
        return {};
    // A target on a chapter's end opens that chapter's last page, so a
    // progress stored on a chapter's last page reopens there.
    const ReadingProgress::Position position
        = ReadingProgress::positionForProgress(progress, weights);
    return {position.chapterIndex, position.charOffset, position.picture};
}

