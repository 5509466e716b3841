// What the body of the EPUB reading screen shows (spinner, message, error,
// pages) and the inputs each page view is drawn from, with the ranges the
// highlight, search and read-aloud features paint over them.

#include "app/app_container.h"
#include "epub_v3/layout/reader_layout_policy.h"
#include "epub_v3/progress/reading_progress.h"
#include "l10n/app_localizations.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "theme/ui/active_theme.h"

#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>

#include <cmath>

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
        // A book stored before books without a chapter were refused, or one
        // whose chapters hold nothing to lay out.
        return l10n.pick(u"This book has no pages to show.", u"这本书没有可以显示的页面。");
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
        m_viewport->setSpreadOffset(m_window->spreadOffset());
        m_viewport->setPageCount(int(m_window->pages().size()));
        const bool appearing = m_body->currentWidget() != m_viewport;
        m_body->setCurrentWidget(m_viewport);
        m_viewport->jumpToDisplayIndex(currentDisplayIndex());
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
    settleStoredProgress();
    emit bodyStateChanged();
}

void EpubV3ReaderScreen::syncViewport()
{
    QPointer<EpubV3ReaderScreen> self(this);
    QTimer::singleShot(0, this, [this] {
        if (m_window->pages().isEmpty())
            return;
        m_viewport->setSpreadOffset(m_window->spreadOffset());
        m_viewport->jumpToDisplayIndex(ReadingProgress::displayIndexFor(
            m_window->currentPageIndex(), m_viewport->isSpread(), m_window->spreadOffset()));
    });
}

void EpubV3ReaderScreen::handleDisplayIndexChanged(int displayIndex)
{
    handlePageChanged(ReadingProgress::globalIndexForDisplay(displayIndex, m_viewport->isSpread(),
                                                             m_window->spreadOffset()));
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
    // The size first: a layout the new page size starts shows its pages as
    // this size pairs them (one page or a spread).
    m_bodySize = size;
    m_window->handleViewportChanged(pageSize);
    // A page size that lays out as before starts no layout: the pages on
    // screen still follow the window between one page and a spread.
    if (bodyState() == BodyState::pages && m_readerMode != QLatin1String("scrolled")
        && m_viewport->isSpread() != isPaginatedSpread())
        updateBody();
}

