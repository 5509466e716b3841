/*
 * Carries a text selection from drag to action across the paged views and the scrolled chapter
 * view. A view's start signal clears the other views, its text reports record the text, the view
 * and the origin, and its finish signal brings up the toolbar. A toolbar press copies, or emits a
 * signal with the recorded text and origin, which resolveCurrentSelectionContext can turn into a
 * chapter range with its CFI. The text must be recorded before showToolbar runs, because without
 * it the toolbar is hidden instead. The host's selection flag is separate state and drives the two
 * shortcut actions.
 */
#include "screens/readers/v3/epub_selection_controller.h"

#include "app/app_container.h"
#include "epub_v3/selection/selection_host.h"
#include "screens/readers/v3/epub_selection_toolbar.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "utils/logger.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>

#include <type_traits>

using namespace EpubSelection;

// The screen is the QObject parent, so the controller is deleted with it, as are the two actions.
// The selection host, page window and both viewports are used at once here, so the screen must
// have built them before it creates this controller.
EpubSelectionController::EpubSelectionController(EpubV3ReaderScreen &screen,
                                                 AppContainer &container)
    : QObject(&screen)
    , m_screen(screen)
    , m_container(container)
    , m_copyAction(new QAction(&screen))
    , m_clearAction(new QAction(&screen))
{
    setObjectName(QStringLiteral("epubSelectionController"));
    bindSurfaces();
    connect(&screen.selectionHost(), &SelectionHostController::changed, this, [this] {
        if (!m_screen.selectionHost().hasSelection())
            hideToolbar();
        updateActions();
    });
    // A page turn, a rebuild or a mode switch moves the text away from the
    // toolbar.
    connect(&screen.pageWindow(), &EpubPageWindow::windowChanged, this, [this] {
        // The toolbar is placed anew from the view's present selection bounds. A mode switch
        // leaves the view hidden, and a deleted view turns m_surface null, so neither gets a
        // toolbar.
        if (m_toolbar && m_toolbar->isVisible() && m_surface) {
            if (auto *view = qobject_cast<QWidget *>(m_surface.data()); view && view->isVisible())
                showToolbar(view);
            else
                hideToolbar();
        }
    });

    m_copyAction->setObjectName(QStringLiteral("readerCopySelectionAction"));
    m_copyAction->setShortcut(QKeySequence::Copy);
    // This context limits the shortcut to focus on the screen or one of its children, so Copy in
    // another window is not taken over.
    m_copyAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(m_copyAction, &QAction::triggered, this, &EpubSelectionController::copySelection);
    screen.addAction(m_copyAction);
    m_clearAction->setObjectName(QStringLiteral("readerClearSelectionAction"));
    m_clearAction->setShortcut(QKeySequence(Qt::Key_Escape));
    m_clearAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(m_clearAction, &QAction::triggered, this,
            [this] { m_screen.selectionHost().clearSelectionIfActive(); });
    screen.addAction(m_clearAction);
    updateActions();
}

void EpubSelectionController::bindSurfaces()
{
    SelectionHostController *host = &m_screen.selectionHost();
    // A generic lambda serves both view classes. The signals are named through the view's own
    // type, so any type passed here must declare selectionStarted, selectionFinished and
    // setSelectionArea itself or inherit them.
    const auto bind = [this, host](auto *view) {
        auto *area = new BoundSelectionArea(
            view, host,
            [this, view](const std::optional<QString> &text) { selectionChanged(view, text); },
            view);
        view->setSelectionArea(area);
        connect(view, &std::remove_pointer_t<decltype(view)>::selectionStarted, this,
                [this, view] { selectionStarted(view); });
        connect(view, &std::remove_pointer_t<decltype(view)>::selectionFinished, this,
                [this, view] { showToolbar(view); });
    };
    // Runs once, from the constructor: a page view added to the viewport later, or nested deeper
    // than a direct child, gets no selection area. selectionStarted searches the same way, so the
    // two must stay alike.
    for (V3PageView *view :
         m_screen.viewport()->findChildren<V3PageView *>(Qt::FindDirectChildrenOnly))
        bind(view);
    bind(m_screen.scrolledViewport()->chapterView());
}

void EpubSelectionController::selectionStarted(QObject *surface)
{
    // One selection on screen: the other page of a spread lets go of its own.
    for (V3PageView *view :
         m_screen.viewport()->findChildren<V3PageView *>(Qt::FindDirectChildrenOnly)) {
        if (view != surface)
            view->clearSelection();
    }
    if (m_screen.scrolledViewport()->chapterView() != surface)
        m_screen.scrolledViewport()->chapterView()->clearSelection();
    hideToolbar();
}

void EpubSelectionController::selectionChanged(QObject *surface, const std::optional<QString> &text)
{
    // An empty report counts only from the view that holds the selection, or when none does. If
    // the left page holds the text and the right page reports empty, the text stays. m_origin is
    // kept even on a reset, and remains the fallback for resolving.
    if (!text || text->isEmpty()) {
        if (m_surface == surface || !m_surface) {
            m_selectedText.reset();
            m_surface = nullptr;
            hideToolbar();
        }
        return;
    }
    m_selectedText = text;
    m_surface = surface;
    // Starting from a blank Origin keeps fields of the two modes from mixing. The resolver takes a
    // set pageStartOffset to mean paginated, so a leftover value would switch off the lookup by
    // chapter offsets.
    Origin origin;
    if (auto *page = qobject_cast<V3PageView *>(surface)) {
        origin.chapterIndex = page->inputs().page.chapterIndex;
        origin.pageStartOffset = page->inputs().page.startOffset;
        origin.pagePoints = page->textSelection().knownPoints();
        origin.layoutText = page->textSelection().selectedLayoutText().trimmed();
    } else if (auto *chapter = qobject_cast<ScrolledChapterView *>(surface)) {
        origin.chapterIndex = chapter->inputs().chapterIndex;
        const auto offsets = chapter->textSelection().chapterOffsets();
        origin.chapterStart = offsets.first;
        origin.chapterEnd = offsets.second;
        origin.layoutText = chapter->textSelection().selectedLayoutText().trimmed();
    }
    m_origin = origin;
    updateActions();
}

// Takes the selection's bounds in the view's coordinates and maps them to the screen's, since the
// toolbar is a child of the screen. For any other kind of view the bounds stay empty and the
// toolbar is hidden.
void EpubSelectionController::showToolbar(QWidget *surface)
{
    QRectF bounds;
    if (auto *page = qobject_cast<V3PageView *>(surface))
        bounds = page->textSelection().boundingRect();
    else if (auto *chapter = qobject_cast<ScrolledChapterView *>(surface))
        bounds = chapter->textSelection().boundingRect();
    if (bounds.isEmpty() || !m_selectedText) {
        hideToolbar();
        return;
    }
    const QRect inScreen(surface->mapTo(&m_screen, bounds.topLeft().toPoint()),
                         bounds.size().toSize());
    // Anchors to the visible part: a selection from y -200 to 100 is treated as 0 to 100, so the
    // toolbar sits by text the reader can see. If nothing is visible the full rectangle is passed
    // on, and showFor clamps the position.
    toolbar()->showFor(inScreen.intersected(m_screen.rect()).isEmpty()
                           ? inScreen
                           : inScreen.intersected(m_screen.rect()));
}

// Const for callers though it builds the widget on first call, hence the mutable member and the
// const_cast for the connection. The labels are taken from l10n at that moment and are not
// refreshed here afterwards.
EpubSelectionToolbar *EpubSelectionController::toolbar() const
{
    if (!m_toolbar) {
        m_toolbar = new EpubSelectionToolbar(m_container.l10n(), &m_screen);
        auto *self = const_cast<EpubSelectionController *>(this);
        connect(m_toolbar, &EpubSelectionToolbar::triggered, self,
                [self](EpubSelectionToolbar::Item item) { self->toolbarTriggered(int(item)); });
    }
    return m_toolbar;
}

// Tests the pointer instead of calling toolbar(), which would build the widget just to hide it.
void EpubSelectionController::hideToolbar()
{
    if (m_toolbar)
        m_toolbar->hide();
}

// Asks the holding view for its text rather than using m_selectedText. With no view, or one
// already deleted, both casts give null and the result is empty.
QString EpubSelectionController::surfaceText() const
{
    if (auto *page = qobject_cast<V3PageView *>(m_surface.data()))
        return page->textSelection().selectedText();
    if (auto *chapter = qobject_cast<ScrolledChapterView *>(m_surface.data()))
        return chapter->textSelection().selectedText();
    return {};
}

// The text must be read first, since clearing may lead to selectionChanged and drop m_surface. An
// empty text leaves the clipboard as it was, but the selection is still cleared.
void EpubSelectionController::copySelection()
{
    const QString text = surfaceText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
    hideToolbar();
    m_screen.selectionHost().clearSelectionIfActive();
    m_screen.selectionHost().setHasSelection(false);
}

// The item arrives as an int because the header only forward-declares the toolbar class, so its
// nested enum cannot be named there.
void EpubSelectionController::toolbarTriggered(int item)
{
    if (item == int(EpubSelectionToolbar::Item::copy)) {
        copySelection();
        return;
    }
    // The text and place as they are at the press; the selection goes.
    const std::optional<QString> text = m_selectedText;
    // Copies, not references: if the clearing below reports an empty text, selectionChanged resets
    // m_selectedText before the signals are emitted.
    const Origin origin = m_origin;
    hideToolbar();
    m_screen.selectionHost().clearSelectionIfActive();
    m_screen.selectionHost().setHasSelection(false);
    if (!text || text->isEmpty())
        return;
    switch (EpubSelectionToolbar::Item(item)) {
    case EpubSelectionToolbar::Item::highlight:
        emit highlightRequested(*text, origin);
        break;
    case EpubSelectionToolbar::Item::note:
        emit noteRequested(*text, origin);
        break;
    case EpubSelectionToolbar::Item::ask:
        emit askRequested(*text, origin);
        break;
    // Handled by the early return above; listed so that the switch covers the item.
    case EpubSelectionToolbar::Item::copy:
        break;
    }
}

// A disabled action does not take its shortcut, so without a selection Escape and Copy are left
// for other handlers.
void EpubSelectionController::updateActions()
{
    const bool has = m_screen.selectionHost().hasSelection();
    m_copyAction->setEnabled(has);
    m_clearAction->setEnabled(has);
}

QList<int> EpubSelectionController::selectionCandidatePageIndexes() const
{
    const EpubPageWindow &window = m_screen.pageWindow();
    QList<int> chapters;
    chapters.reserve(window.pages().size());
    for (const LayoutPage &page : window.pages())
        chapters.append(page.chapterIndex);
    const bool scrolled = m_screen.readerMode() == QLatin1String("scrolled");
    // In scrolled mode the reading page is looked up from the character offset. In paged mode it
    // is the current page, and candidatePageIndexes does not use it.
    const int readingPage = scrolled ? window.findGlobalPageIndexForCharOffset(
                                window.currentChapterIndex(), window.currentCharOffset())
                                     : window.currentPageIndex();
    return candidatePageIndexes(chapters, window.currentPageIndex(), scrolled,
                                m_screen.isPaginatedSpread(), readingPage);
}

// Tries three steps in turn: the whole loaded chapter by known offsets, then the candidate pages
// one by one, then the CFI for the range found. A miss at the end of the search or a failed CFI
// gives none, so callers need no exception handling for std::exception.
std::optional<Context>
EpubSelectionController::resolveCurrentSelectionContext(const QString &text,
                                                        const std::optional<Origin> &origin) const
{
    const EpubPageWindow &window = m_screen.pageWindow();
    const QList<LayoutPage> &pages = window.pages();
    const int current = window.currentPageIndex();
    if (pages.isEmpty() || current >= pages.size())
        return std::nullopt;
    // Without an explicit origin the last recorded one is used, which may belong to a selection
    // already cleared.
    const Origin where = origin.value_or(m_origin);
    // The layout text holds no text of the pictures that the shown one does.
    const QString &layoutText = where.layoutText ? *where.layoutText : text;
    const QList<int> candidates = selectionCandidatePageIndexes();
    std::optional<SelectionRange> found = findInLoadedChapter(pages, layoutText, where);
    // A chapter-wide hit can span several pages, so it is credited to the current page and the
    // nearby-page message stays silent.
    int matched = found ? current : -1;
    // The scrolled view knows where its selection lies in the chapter: a
    // page that holds neither end would only match the same words elsewhere.
    const bool placed = !where.pageStartOffset && (where.chapterStart || where.chapterEnd);
    // Stops at the first hit, so the candidate order decides which page wins when the same words
    // occur on several.
    for (qsizetype i = 0; !found && i < candidates.size(); ++i) {
        const LayoutPage &page = pages.at(candidates.at(i));
        // The view's own positions first: they tell equal phrases apart.
        const KnownSelectionPoints known = knownPointsOn(page, where);
        if (placed && !known.start && !known.end)
            continue;
        found = LayoutRangeMap::fromPage(page).findSelection(layoutText, known);
        if (found)
            matched = candidates.at(i);
    }
    if (!found) {
        QStringList shown;
        for (int index : candidates)
            shown.append(QString::number(index + 1));
        Logger::log(
            QStringLiteral("[EpubV3][Selection][Warning] Failed to resolve selection range on "
                           "current page: page=%1, chars=%2, visibleCandidates=%3")
                .arg(current + 1)
                .arg(text.size())
                .arg(shown.join(QLatin1Char(','))));
        return std::nullopt;
    }
    if (matched != current)
        Logger::log(
            QStringLiteral("[EpubV3][Selection] Resolved selection on nearby page: current=%1, "
                           "matched=%2")
                .arg(current + 1)
                .arg(matched + 1));
    const std::shared_ptr<const ParsedEpub> book = m_screen.parsedEpub();
    const auto &indexes = m_screen.textIndexes();
    // textIndexes is indexed by chapter and an entry can be null, so the range, the entry and the
    // book are all checked before being dereferenced.
    if (!book || found->chapterIndex < 0 || found->chapterIndex >= indexes.size()
        || !indexes.at(found->chapterIndex))
        return std::nullopt;
    try {
        const ReadingSelectionCfiRange cfi = EpubCfiCodec::generateRange(
            *book, *indexes.at(found->chapterIndex),
            ReadingSelectionRange {found->chapterIndex, found->start, found->end});
        return Context {*found, cfi};
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Selection][Warning] Location not generated: ")
                    + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}
