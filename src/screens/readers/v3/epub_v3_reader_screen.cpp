#include "screens/readers/v3/epub_v3_reader_screen.h"

#include "epub_v3/layout/reader_layout_policy.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/progress/reading_progress.h"
#include "providers/app_container.h"
#include "epub_v3/selection/selection_host.h"
#include "providers/preference_store.h"
#include "screens/readers/reader_keyboard.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_opening_policy.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "services/reader_engine_prefs.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/logger.h"
#include "utils/off_thread.h"
#include "utils/storage_helper.h"
#include "widgets/app_bar.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#if __has_include("epub_v3/parser/chapter_xhtml_parser.h")
#include "epub_v3/parser/chapter_xhtml_parser.h"
#define BRINDOVA_HAS_CHAPTER_PARSER 1
#endif

#include <algorithm>
#include <cmath>

namespace {

struct NormalizedResult
{
    std::optional<NormalizedChapter> chapter;
    std::optional<ChapterTextIndex> index;
    int plainTextLength = 0;
    std::optional<QString> error; // the chapter could not be read
};

// Stateless and thread-safe: runs on the thread pool so long chapters do not
// stall the window.
//
// An open book keeps every chapter, so only one copy of its text stays: the
// blocks' runs. The plain text is only ever measured (progress weights), and
// the text index needs only its paths and extents.
NormalizedResult normalizeChapter(const QString &href, const QByteArray &bytes)
{
    NormalizedResult result;
#ifdef BRINDOVA_HAS_CHAPTER_PARSER
    result.chapter = ChapterXhtmlParser::parse(href, bytes);
    result.plainTextLength = int(result.chapter->plainText.size());
    result.chapter->plainText = QString();
#else
    Q_UNUSED(href);
#endif
    result.index = ChapterTextIndexer::build(bytes).withoutTexts();
    return result;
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
        return true;
    }();
    Q_UNUSED(configured);
    return pool;
}

QFuture<NormalizedResult> startNormalizing(std::shared_ptr<const ParsedEpub> book, int index,
                                           std::shared_ptr<std::atomic_bool> cancelled)
{
    return QtConcurrent::run(&normalizingPool(), [book, index, cancelled] {
        NormalizedResult result;
        if (cancelled->load())
            return result;
        try {
            const QString &href = book->chapters.at(index).href;
            // Only the parsed form and the text index stay: the raw bytes of
            // every chapter would double what a big book holds.
            const std::optional<QByteArray> bytes = EpubAssetResolver::readBytesSync(*book, href);
            if (bytes)
                result = normalizeChapter(href, *bytes);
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

QString errorText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

EpubV3ReaderScreen::EpubV3ReaderScreen(AppContainer &container, Arguments arguments, QWidget *parent)
    : QWidget(parent),
      m_container(container),
      m_args(std::move(arguments)),
      m_window(std::make_unique<EpubPageWindow>())
{
    setObjectName(QStringLiteral("epubV3ReaderScreen"));
    // A big book's package takes longer to read than the widgets take to
    // build: the worker starts on it first.
    startParsing();
    const AppLocalizations &l10n = container.l10n();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_appBar = new AppBar(m_args.book.title, this);
    m_appBar->setBackButtonVisible(true);
    connect(m_appBar, &AppBar::backRequested, this, &EpubV3ReaderScreen::close);
    m_topActions = new EpubReaderTopActions(m_appBar, l10n);
    connect(m_topActions, &EpubReaderTopActions::searchRequested, this, &EpubV3ReaderScreen::searchRequested);
    connect(m_topActions, &EpubReaderTopActions::tocRequested, this, &EpubV3ReaderScreen::tocRequested);
    connect(m_topActions, &EpubReaderTopActions::readAloudRequested, this,
            &EpubV3ReaderScreen::readAloudRequested);
    connect(m_topActions, &EpubReaderTopActions::settingsRequested, this,
            &EpubV3ReaderScreen::settingsRequested);
    connect(m_topActions, &EpubReaderTopActions::debugRequested, this, &EpubV3ReaderScreen::debugRequested);
    layout->addWidget(m_appBar);

    m_body = new QStackedWidget(this);
    m_body->setObjectName(QStringLiteral("readerBody"));
    m_body->installEventFilter(this);
    layout->addWidget(m_body, 1);
    m_keyboard = new ReaderKeyboard(this, [this]() -> QWidget * {
        QWidget *view = m_body->currentWidget();
        const bool reading
            = bodyState() == BodyState::pages && (view == m_viewport || view == m_scrolled);
        return reading ? view : nullptr;
    });

    m_spinnerPage = new QWidget(m_body);
    auto *spinnerLayout = new QVBoxLayout(m_spinnerPage);
    spinnerLayout->addWidget(new BusyIndicator(m_spinnerPage), 0, Qt::AlignCenter);
    m_body->addWidget(m_spinnerPage);

    m_messageLabel = new QLabel(m_body);
    m_messageLabel->setObjectName(QStringLiteral("readerBodyMessage"));
    m_messageLabel->setAlignment(Qt::AlignCenter);
    m_messageLabel->setWordWrap(true);
    m_body->addWidget(m_messageLabel);

    m_errorPage = new QWidget(m_body);
    auto *errorLayout = new QVBoxLayout(m_errorPage);
    errorLayout->addStretch();
    auto *errorIcon = new QLabel(m_errorPage);
    errorIcon->setPixmap(MaterialIcons::pixmap(QStringLiteral("error_outline"),
                                               ActiveTheme::scheme().error, 48, devicePixelRatioF()));
    errorIcon->setAlignment(Qt::AlignCenter);
    errorLayout->addWidget(errorIcon);
    m_errorLabel = new QLabel(m_errorPage);
    m_errorLabel->setObjectName(QStringLiteral("readerBodyError"));
    m_errorLabel->setAlignment(Qt::AlignCenter);
    m_errorLabel->setWordWrap(true);
    errorLayout->addWidget(m_errorLabel);
    errorLayout->addStretch();
    m_body->addWidget(m_errorPage);

    m_viewport = new V3PagedViewport(l10n, m_body);
    m_viewport->setInputsProvider(
        [this](int index, V3PageSide side) { return pageInputs(index, side); });
    m_body->addWidget(m_viewport);
    m_statusLine = new ReaderStatusLine(this);
    layout->addWidget(m_statusLine);
    m_selectionHost = new SelectionHostController(this);
    connect(m_selectionHost, &SelectionHostController::changed, this,
            [this] { m_viewport->setSwipeEnabled(!m_selectionHost->hasSelection()); });

    connect(m_viewport, &V3PagedViewport::displayIndexChanged, this,
            &EpubV3ReaderScreen::handleDisplayIndexChanged);
    connect(m_viewport, &V3PagedViewport::pageActivated, this, [this](int globalIndex) {
        if (globalIndex >= 0 && globalIndex < m_window->pages().size()
            && globalIndex != m_window->currentPageIndex()) {
            const LayoutPage &page = m_window->pages().at(globalIndex);
            m_window->setCurrentPosition(globalIndex, page.chapterIndex, page.startOffset);
        }
    });
    connect(m_viewport, &V3PagedViewport::linkTapped, this, &EpubV3ReaderScreen::linkTapped);
    connect(m_viewport, &V3PagedViewport::annotationTapped, this,
            &EpubV3ReaderScreen::annotationTapped);
    connect(m_window.get(), &EpubPageWindow::windowChanged, this, &EpubV3ReaderScreen::updateBody);
    connect(m_window.get(), &EpubPageWindow::rebuildingChanged, this, &EpubV3ReaderScreen::updateBody);
    connect(m_window.get(), &EpubPageWindow::viewportSyncRequested, this,
            &EpubV3ReaderScreen::syncViewport);
    m_window->setInitialPositionResolver([this] { return resolveInitialReadingPosition(); });
    m_progressSaver = new ProgressSaveScheduler(
        [this](const ProgressSaveScheduler::Request &request) { storeProgress(request); }, this);
    m_window->setLoading(true);
    connectPaging();
    setupScrolledMode();
    m_tools = new EpubReaderTools(*this, container);

    updateBody();
    loadPrefs();
    loadParsedEpub();
    loadAnnotations();
    const bool hasJumpCfi = m_args.jumpToCfi && !m_args.jumpToCfi->isEmpty();
    Logger::log(QStringLiteral("[EpubV3][Router] Opened V3 shell: bookId=%1, title=%2, hasJumpCfi=%3, "
                               "jumpProgress=%4")
                    .arg(m_args.book.id)
                    .arg(m_args.book.title, hasJumpCfi ? QStringLiteral("true") : QStringLiteral("false"),
                         m_args.jumpToProgress ? QString::number(*m_args.jumpToProgress)
                                               : QStringLiteral("null")));
}

EpubV3ReaderScreen::~EpubV3ReaderScreen()
{
    // The last page turn is kept even when the screen closes within the
    // save delay.
    m_progressSaver->flush();
    if (m_loadCancelled)
        m_loadCancelled->store(true);
    // Pending preloads die with the window; the archive cache of this file goes.
    m_window.reset();
    if (!m_resolvedFilePath.isEmpty())
        EpubAssetResolver::clearBook(m_resolvedFilePath);
}

void EpubV3ReaderScreen::setAnnotationRangesProvider(PageRangesProvider provider)
{
    m_annotationRanges = std::move(provider);
    m_viewport->refresh();
    refreshScrolledView();
}

void EpubV3ReaderScreen::setChapterAnnotationRangesProvider(ChapterRangesProvider provider)
{
    m_chapterAnnotationRanges = std::move(provider);
    refreshScrolledView();
}

void EpubV3ReaderScreen::setSearchHighlightProvider(ChapterRangeProvider provider)
{
    m_searchHighlight = std::move(provider);
    m_viewport->refresh();
    refreshScrolledView();
}

void EpubV3ReaderScreen::setSpeechHighlightProvider(ChapterRangeProvider provider)
{
    m_speechHighlight = std::move(provider);
    m_viewport->refresh();
    refreshScrolledView();
}

QCoro::Task<void> EpubV3ReaderScreen::loadPrefs()
{
    QPointer<EpubV3ReaderScreen> self(this);
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self)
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
        m_parsing.emplace(EpubParser::parse(QString::number(m_args.book.id), m_resolvedFilePath,
                                            m_args.book.title, &EpubAssetResolver::archiveFor));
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
            m_parsing.emplace(EpubParser::parse(QString::number(book.id), m_resolvedFilePath,
                                                book.title, &EpubAssetResolver::archiveFor));
        }
        const QString resolved = m_resolvedFilePath;
        QCoro::Task<ParsedEpub> parsing = std::move(*m_parsing);
        m_parsing.reset();
        const ParsedEpub parsed = co_await std::move(parsing);
        if (!self)
            co_return;
        if (parsed.isFixedLayout)
            Logger::log(QStringLiteral("[EpubV3][Fallback][Warning] Fixed layout detected; continue in V3 "
                                       "with compatibility warning"));
        const auto shared = std::make_shared<const ParsedEpub>(parsed);
        const int count = int(parsed.chapters.size());
        m_parsedEpub = shared;
        m_chapters = QList<std::optional<NormalizedChapter>>(count);
        m_textIndexes = QList<std::optional<ChapterTextIndex>>(count);
        m_plainTextLengths = QList<int>(count, 0);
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
        QList<QFuture<NormalizedResult>> jobs(count);
        int accepted = -1;
        const auto startRest = [&] {
            for (const int index : order) {
                if (!jobs[index].isValid() && index != accepted)
                    jobs[index] = startNormalizing(shared, index, m_loadCancelled);
            }
        };
        if (opening)
            jobs[*opening] = startNormalizing(shared, *opening, m_loadCancelled);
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
            m_plainTextLengths[index] = result.chapter ? result.plainTextLength : 0;
            batch.append({index, result.chapter});
        };
        if (opening) {
            QFuture<NormalizedResult> first = jobs[*opening];
            co_await qCoro(first).waitForFinished();
            if (!self)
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
                   && !m_loadError && shown.elapsed() < kFirstPageHeadStartMs)
                co_await QCoro::sleepFor(std::chrono::milliseconds(4));
            if (!self)
                co_return;
            while (self && EpubOpeningPolicy::backgroundLoadingHeld())
                co_await QCoro::sleepFor(std::chrono::milliseconds(10));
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
                QFuture<NormalizedResult> job = jobs[index];
                co_await qCoro(job).waitForFinished();
                if (!self)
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
    try {
        EpubCfiCodec::parse(*location, *m_parsedEpub, [this](int chapter) {
            if (chapter < 0 || chapter >= m_textIndexes.size() || !m_textIndexes.at(chapter))
                return ChapterTextIndex();
            return *m_textIndexes.at(chapter);
        });
        return true;
    } catch (const std::exception &) {
        const double progress = m_args.jumpToProgress.value_or(m_args.book.progress);
        return !(progress > 0);
    }
}

QCoro::Task<void> EpubV3ReaderScreen::waitForAllChapters()
{
    QPointer<EpubV3ReaderScreen> self(this);
    while (self && !m_allChaptersReady && !m_loadError)
        co_await qCoro(this, &EpubV3ReaderScreen::allChaptersLoaded);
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
        try {
            const ReadingPosition position = EpubCfiCodec::parse(
                *location, *m_parsedEpub, [this](int chapter) {
                    if (chapter < 0 || chapter >= m_textIndexes.size() || !m_textIndexes.at(chapter))
                        return ChapterTextIndex();
                    return *m_textIndexes.at(chapter);
                });
            if (position.chapterIndex >= 0 && position.chapterIndex < m_chapters.size())
                return {position.chapterIndex, std::max(position.charOffset, 0)};
        } catch (const std::exception &error) {
            Logger::log(QStringLiteral("[EpubV3][Progress][Warning] Location not resolved: ")
                        + errorText(error));
        }
    }
    const double progress = m_args.jumpToProgress.value_or(m_args.book.progress);
    if (m_totalTextLength <= 0)
        return {};
    // A target on a chapter's end opens that chapter's last page, so a
    // progress stored on a chapter's last page reopens there.
    const ReadingProgress::Position position
        = ReadingProgress::positionForProgress(progress, m_chapterTextLengths);
    return {position.chapterIndex, position.charOffset};
}

V3PageViewInputs EpubV3ReaderScreen::pageInputs(int globalPageIndex, V3PageSide side) const
{
    V3PageViewInputs inputs;
    if (globalPageIndex < 0 || globalPageIndex >= m_window->pages().size())
        return inputs;
    const LayoutPage &page = m_window->pages().at(globalPageIndex);
    const ColorScheme &scheme = ActiveTheme::scheme();
    inputs.page = page;
    inputs.debugLayout = m_debugLayout;
    inputs.parsedEpub = m_parsedEpub;
    if (page.chapterIndex >= 0 && page.chapterIndex < m_styleMaps.size())
        inputs.styles = m_styleMaps.at(page.chapterIndex);
    if (page.chapterIndex >= 0 && page.chapterIndex < m_chapters.size() && m_chapters.at(page.chapterIndex))
        inputs.linkRanges = m_chapters.at(page.chapterIndex)->linkRanges;
    inputs.backgroundColor = scheme.surface;
    inputs.textColor = scheme.onSurface;
    inputs.fontSize = m_fontSize;
    inputs.lineHeight = m_lineHeight;
    if (const auto size = m_window->viewportSize())
        inputs.pageWidth = size->width();
    inputs.side = side;
    if (m_annotationRanges)
        inputs.annotationRanges = m_annotationRanges(globalPageIndex);
    if (m_searchHighlight)
        inputs.searchHighlightRange = m_searchHighlight(page.chapterIndex);
    if (m_speechHighlight)
        inputs.ttsHighlightRange = m_speechHighlight(page.chapterIndex);
    return inputs;
}

EpubV3ReaderScreen::BodyState EpubV3ReaderScreen::bodyState() const
{
    if (m_loadingPrefs)
        return BodyState::loadingPrefs;
    if (m_loading)
        return BodyState::parsing;
    if (m_loadError)
        return BodyState::error;
    if (!m_window->pages().isEmpty())
        return BodyState::pages;
    if (m_window->isRebuilding())
        return BodyState::generating;
    return BodyState::empty;
}

QString EpubV3ReaderScreen::bodyText() const
{
    const AppLocalizations &l10n = m_container.l10n();
    switch (bodyState()) {
    case BodyState::parsing:
        return l10n.pick(u"Parsing EPUB...", u"正在解析并分页 EPUB...");
    case BodyState::error:
        return m_loadError.value_or(QString());
    case BodyState::generating:
        return l10n.pick(u"Generating pages...", u"正在生成阅读页面...");
    case BodyState::empty:
        return QStringLiteral("V3 还没有生成可阅读页面。");
    case BodyState::loadingPrefs:
    case BodyState::pages:
        break;
    }
    return {};
}

void EpubV3ReaderScreen::updateBody()
{
    const BodyState state = bodyState();
    switch (state) {
    case BodyState::loadingPrefs:
        m_body->setCurrentWidget(m_spinnerPage);
        break;
    case BodyState::error:
        m_errorLabel->setText(bodyText());
        m_body->setCurrentWidget(m_errorPage);
        break;
    case BodyState::pages: {
        if (m_readerMode == QLatin1String("scrolled")) {
            showScrolledBody();
            break;
        }
        const bool spread = isPaginatedSpread();
        m_viewport->setSpread(spread);
        m_viewport->setPageCount(int(m_window->pages().size()));
        const bool appearing = m_body->currentWidget() != m_viewport;
        m_body->setCurrentWidget(m_viewport);
        const int current = m_window->currentPageIndex();
        m_viewport->jumpToDisplayIndex(spread ? current / 2 : current);
        // Keys turn pages from the first page on (the book opened, or the
        // mode changed); later updates leave the focus where the user put it.
        if (appearing)
            focusReadingView();
        break;
    }
    case BodyState::parsing:
    case BodyState::generating:
    case BodyState::empty:
        m_messageLabel->setText(bodyText());
        m_body->setCurrentWidget(m_messageLabel);
        break;
    }
    updateChrome();
    emit bodyStateChanged();
}

void EpubV3ReaderScreen::syncViewport()
{
    QPointer<EpubV3ReaderScreen> self(this);
    QTimer::singleShot(0, this, [this] {
        if (m_window->pages().isEmpty())
            return;
        const int current = m_window->currentPageIndex();
        m_viewport->jumpToDisplayIndex(m_viewport->isSpread() ? current / 2 : current);
    });
}

void EpubV3ReaderScreen::handleDisplayIndexChanged(int displayIndex)
{
    handlePageChanged(m_viewport->isSpread() ? displayIndex * 2 : displayIndex);
}

void EpubV3ReaderScreen::handleBodyResized(const QSizeF &size)
{
    if (m_loadingPrefs || size.isEmpty())
        return;
    const int pageCount = m_window->currentChapterPageCount();
    QSizeF pageSize = ReaderLayoutPolicy::computePageViewport(pageCount, m_readerMode, size);
    if (m_readerMode != QLatin1String("scrolled")) {
        // Two page cards with their margins take more room than the policy's
        // gutter; text laid out wider than its card would be cut off.
        const bool spread = ReaderLayoutPolicy::shouldUseSpread(pageCount, m_readerMode, size);
        const double drawable = V3PagedViewport::pageContentWidth(size.width(), spread);
        if (drawable > 0 && drawable < pageSize.width())
            pageSize.setWidth(std::floor(drawable));
    }
    m_window->handleViewportChanged(pageSize);
    m_bodySize = size;
}

bool EpubV3ReaderScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_body && event->type() == QEvent::Resize)
        handleBodyResized(m_body->size());
    return QWidget::eventFilter(watched, event);
}

void EpubV3ReaderScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        m_viewport->setPageColor(ActiveTheme::scheme().surface);
        updateChrome();
    }
    if (event->type() == QEvent::PaletteChange && bodyState() == BodyState::pages) {
        for (V3PageView *view : m_viewport->pageViews())
            view->setColorScheme(ActiveTheme::scheme());
        m_viewport->refresh();
    }
    if (event->type() == QEvent::PaletteChange)
        refreshScrolledView();
}

void EpubV3ReaderScreen::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    if (handlePagingKey(event))
        return;
    QWidget::keyPressEvent(event);
}

void EpubV3ReaderScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Back at the front (a screen above was closed): the route stack moves
    // the focus to the first button it finds once we are shown, so take it
    // after that.
    QTimer::singleShot(0, this, &EpubV3ReaderScreen::focusReadingView);
}

void EpubV3ReaderScreen::focusReadingView()
{
    m_keyboard->take();
}

void EpubV3ReaderScreen::close()
{
    if (Navigator *navigator = Navigator::of(this))
        navigator->popScreen(this);
}
