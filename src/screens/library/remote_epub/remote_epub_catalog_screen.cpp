/*
 * Lets the user search, sort, filter and page through a remote EPUB catalog and download its books
 * to the shelf. A change of search, sort or filters goes through setQuery, which marks running
 * page loads as out of date, and then loadBooks(true), which fetches the first page. Scrolling
 * near the end fetches further pages into the same list. m_page holds what has been received,
 * m_query what is asked for, and m_downloadingIds which books are being fetched, so that tiles
 * rebuilt by a reload still show their state. The network work runs in coroutines that check a
 * QPointer after waiting, because the screen may be closed meanwhile.
 */
#include "screens/library/remote_epub/remote_epub_catalog_screen.h"

#include "app/app_container.h"
#include "repositories/assistant_event_logger.h"
#include "screens/library/remote_epub/remote_epub_book_detail_screen.h"
#include "screens/library/remote_epub/remote_epub_filter_sheet.h"
#include "screens/library/remote_epub/remote_epub_widgets.h"
#include "screens/readers/reader_router_host.h"
#include "services/book_import_service.h"
#include "services/remote_epub_catalog_client.h"
#include "services/remote_epub_import_service.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "widgets/app_bar.h"
#include "widgets/flow_layout.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QAction>
#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kCatalogMaxWidth = 860;

// Re-polishing a widget is not free: only when its sheet really changes.
void setSheet(QWidget *widget, const QString &sheet)
{
    if (widget->styleSheet() != sheet)
        widget->setStyleSheet(sheet);
}

QLabel *centredText(QWidget *parent, const QString &name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

} // namespace

// Builds the whole widget tree without texts or colours, then lets retranslate fill them in, and
// starts the first loads last. The order matters: retranslate and loadBooks use the widgets
// without null checks, so each of them has to exist by then. m_client keeps the base address that
// the preferences held at this moment.
RemoteEpubCatalogScreen::RemoteEpubCatalogScreen(AppContainer &container, QWidget *parent)
    : PushedPage(QString(), parent)
    , m_container(container)
    , m_client(std::make_shared<RemoteEpubCatalogClient>(
          container.network(), RemoteEpubCatalogClient::baseUrlFrom(container.preferences())))
    , m_debounce(new QTimer(this))
{
    setObjectName(QStringLiteral("RemoteEpubCatalogScreen"));
    QVBoxLayout *layout = pageLayout();
    // On the desktop a refresh action stands in for pulling the list down.
    m_refreshAction = appBar()->addAction(QStringLiteral("refresh"), QString());
    m_refreshAction->setObjectName(QStringLiteral("catalogRefresh"));
    connect(m_refreshAction, &QToolButton::clicked, this, [this] { loadBooks(true); });
    m_filterAction = appBar()->addAction(QStringLiteral("tune"), QString());
    m_filterAction->setObjectName(QStringLiteral("catalogFilters"));
    connect(m_filterAction, &QToolButton::clicked, this, [this] { openFilterSheet(); });

    m_scroll = new QScrollArea(this);
    // The page follows the width of the viewport, so with the horizontal bar switched off the
    // content wraps instead of being cut at the side.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(m_scroll, 1);
    auto *page = new QWidget(m_scroll);
    page->setObjectName(QStringLiteral("RemoteEpubCatalogPage"));
    m_scroll->setWidget(page);
    auto *pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    auto *column = new QWidget(page);
    column->setMaximumWidth(kCatalogMaxWidth);
    // As wide as the window up to a reading width, centred beyond it.
    pageLayout->addStretch(1);
    // The weight of 100 against 1 on each side gives the column nearly all the width until its
    // maximum stops it. In a 1200 px page the column gets 860 and the stretches share the other
    // 340, 170 on each side.
    pageLayout->addWidget(column, 100, Qt::AlignTop);
    pageLayout->addStretch(1);
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 16);
    columnLayout->setSpacing(0);

    // Search panel.
    auto *panel = new QWidget(column);
    auto *panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(16, 12, 16, 8);
    panelLayout->setSpacing(0);
    m_search = new QLineEdit(panel);
    m_search->setObjectName(QStringLiteral("catalogSearch"));
    m_search->setMinimumHeight(44);
    QAction *clear = m_search->addAction(QIcon(), QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("catalogSearchClear"));
    // Hidden at first because the field starts empty; the textChanged connection below shows it as
    // soon as there is text.
    clear->setVisible(false);
    connect(clear, &QAction::triggered, this, [this] {
        m_search->clear();
        submitSearch(QString());
    });
    connect(m_search, &QLineEdit::textChanged, clear,
            [clear](const QString &text) { clear->setVisible(!text.isEmpty()); });
    // textEdited is raised by the user's typing but not by setText, so the text that submitSearch
    // writes back into the field does not start a new round of suggestions.
    connect(m_search, &QLineEdit::textEdited, this, &RemoteEpubCatalogScreen::onSearchChanged);
    connect(m_search, &QLineEdit::returnPressed, this, [this] { submitSearch(); });
    panelLayout->addWidget(m_search);
    m_suggestBox = new QFrame(panel);
    m_suggestBox->setObjectName(QStringLiteral("catalogSuggestions"));
    m_suggestLayout = new QVBoxLayout(m_suggestBox);
    m_suggestLayout->setContentsMargins(0, 4, 0, 4);
    m_suggestLayout->setSpacing(0);
    m_suggestBox->hide();
    panelLayout->addSpacing(8);
    panelLayout->addWidget(m_suggestBox);
    panelLayout->addSpacing(2);
    auto *segments = new QWidget(panel);
    segments->setObjectName(QStringLiteral("catalogSort"));
    auto *segmentLayout = new QHBoxLayout(segments);
    segmentLayout->setContentsMargins(0, 0, 0, 0);
    segmentLayout->setSpacing(0);
    m_sortGroup = new QButtonGroup(this);
    m_sortGroup->setExclusive(true);
    // The order here is tied to sortLabels in retranslate, which pairs labels with buttons by
    // index. The value is also kept as a property, so that retranslate can tell which button
    // matches m_query.sort.
    for (const char *sort : {"default", "title", "audience"}) {
        auto *button = new QPushButton(segments);
        button->setObjectName(QStringLiteral("sort_") + QLatin1String(sort));
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("sortValue", QLatin1String(sort));
        segmentLayout->addWidget(button, 1);
        m_sortGroup->addButton(button);
        m_sortButtons.append(button);
        const QString value = QLatin1String(sort);
        connect(button, &QPushButton::clicked, this, [this, value] {
            // A click on the sort already in use needs no request; redrawing from m_query is
            // enough to keep the checked look right.
            if (value != m_query.sort)
                changeSort(value);
            else
                retranslate();
        });
    }
    panelLayout->addWidget(segments);
    columnLayout->addWidget(panel);

    // Active filters.
    m_activeFilters = new QWidget(column);
    m_activeFilters->setObjectName(QStringLiteral("catalogActiveFilters"));
    m_activeFlow = new FlowLayout(m_activeFilters, 8, 8);
    m_activeFlow->setContentsMargins(16, 4, 16, 4);
    m_activeFilters->hide();
    columnLayout->addWidget(m_activeFilters);

    // Content.
    // One of the four views at a time, the others hidden: a hidden view
    // takes no room, so an empty search's message after a long list is
    // where the list began (a stack would keep the list's height and centre
    // the message far below the window).
    m_content = new QWidget(column);
    auto *contentLayout = new QVBoxLayout(m_content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    m_loadingView = new QWidget(m_content);
    auto *loadingLayout = new QVBoxLayout(m_loadingView);
    loadingLayout->setContentsMargins(0, 80, 0, 80);
    loadingLayout->addWidget(new BusyIndicator(m_loadingView), 0, Qt::AlignCenter);
    contentLayout->addWidget(m_loadingView);

    m_errorView = new QWidget(m_content);
    m_errorView->setObjectName(QStringLiteral("catalogError"));
    auto *errorLayout = new QVBoxLayout(m_errorView);
    errorLayout->setContentsMargins(24, 64, 24, 64);
    errorLayout->setSpacing(12);
    auto *cloud = new QLabel(m_errorView);
    cloud->setObjectName(QStringLiteral("catalogErrorIcon"));
    errorLayout->addWidget(cloud, 0, Qt::AlignHCenter);
    m_errorText = centredText(m_errorView, QStringLiteral("catalogErrorText"));
    errorLayout->addWidget(m_errorText);
    m_retry = new QPushButton(m_errorView);
    m_retry->setObjectName(QStringLiteral("catalogRetry"));
    m_retry->setCursor(Qt::PointingHandCursor);
    connect(m_retry, &QPushButton::clicked, this, [this] { loadBooks(true); });
    errorLayout->addWidget(m_retry, 0, Qt::AlignHCenter);
    contentLayout->addWidget(m_errorView);

    // The space around the message is the layout's: a style sheet may
    // replace a label's own margins.
    m_emptyView = new QWidget(m_content);
    auto *emptyLayout = new QVBoxLayout(m_emptyView);
    emptyLayout->setContentsMargins(24, 80, 24, 80);
    m_emptyText = centredText(m_emptyView, QStringLiteral("catalogEmpty"));
    emptyLayout->addWidget(m_emptyText);
    contentLayout->addWidget(m_emptyView);

    m_listView = new QWidget(m_content);
    auto *listLayout = new QVBoxLayout(m_listView);
    listLayout->setContentsMargins(0, 4, 0, 0);
    listLayout->setSpacing(0);
    m_totalLabel = new QLabel(m_listView);
    m_totalLabel->setObjectName(QStringLiteral("catalogTotal"));
    m_totalLabel->setProperty("role", QStringLiteral("secondary"));
    m_totalLabel->setContentsMargins(16, 4, 16, 8);
    listLayout->addWidget(m_totalLabel);
    auto *tiles = new QWidget(m_listView);
    m_tileLayout = new QVBoxLayout(tiles);
    m_tileLayout->setContentsMargins(16, 0, 16, 0);
    m_tileLayout->setSpacing(8);
    listLayout->addWidget(tiles);
    m_footerRing = new BusyIndicator(m_listView);
    listLayout->addSpacing(12);
    listLayout->addWidget(m_footerRing, 0, Qt::AlignHCenter);
    m_footer = centredText(m_listView, QStringLiteral("catalogFooter"));
    m_footer->setProperty("role", QStringLiteral("secondary"));
    m_footer->setContentsMargins(16, 4, 16, 12);
    listLayout->addWidget(m_footer);
    contentLayout->addWidget(m_listView);
    // Needs all four views to exist, because showContent sets the visibility of each one.
    showContent(m_loadingView);
    columnLayout->addWidget(m_content);
    columnLayout->addStretch(1);

    // Single shot, and started again on every edit, so the timeout comes only after a pause in
    // typing. Typing three letters quickly leads to one request, for the text as it stood after
    // the third.
    m_debounce->setSingleShot(true);
    m_debounce->setInterval(kSuggestDelayMs);
    connect(m_debounce, &QTimer::timeout, this,
            [this] { fetchSuggestions(m_debounce->property("pendingText").toString()); });
    QScrollBar *bar = m_scroll->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, &RemoteEpubCatalogScreen::handleScroll);
    // The range changes when tiles are added or the window is resized, even if the scroll position
    // stays put. Without this connection a window made taller could show the end of the list and
    // never ask for the next page.
    connect(bar, &QScrollBar::rangeChanged, this, &RemoteEpubCatalogScreen::handleScroll);

    connect(&m_container.locale(), &LocaleNotifier::changed, this,
            &RemoteEpubCatalogScreen::retranslate);
    retranslate();
    // Both coroutines run up to their first wait and then return here, so the constructor does not
    // block. They are independent: the list can appear before the facets arrive or without them.
    loadFacets();
    loadBooks(true);
}

RemoteEpubCatalogScreen::~RemoteEpubCatalogScreen() = default;

// Chooses between the two wordings through the container's current localisation, so a text fetched
// again after a language change comes out in the new language.
QString RemoteEpubCatalogScreen::pick(QStringView english, QStringView chinese) const
{
    return m_container.l10n().pick(english, chinese);
}

// Shared by the error view and the snackbar in loadBooks, so that both report a failed load in the
// same words.
QString RemoteEpubCatalogScreen::loadFailedText() const
{
    return pick(u"Failed to load the catalog. Please try again later.",
                u"资源库加载失败，请稍后重试");
}

void RemoteEpubCatalogScreen::changeEvent(QEvent *event)
{
    // Restyling children raises palette changes of its own: not again meanwhile.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange)
        && !m_retranslating) {
        // The flag covers the whole restyling. Palette events that arrive here meanwhile skip this
        // branch and only reach the base handler, which stops the recursion.
        m_retranslating = true;
        retranslate();
        m_retranslating = false;
    }
    QWidget::changeEvent(event);
}

// Puts every text, icon and colour that depends on language, theme, query or the loaded page in
// place. It can be called repeatedly: values are set anew, and setSheet leaves unchanged style
// sheets alone. It runs after construction, on language and palette changes, after setQuery and at
// the end of a page load, so new translatable text belongs here and not in the constructor.
void RemoteEpubCatalogScreen::retranslate()
{
    const ColorScheme &s = ActiveTheme::scheme();
    appBar()->setTitle(pick(u"Download EPUBs from Library", u"从资源库下载 EPUB"));
    m_filterAction->setToolTip(pick(u"Filters", u"筛选"));
    m_refreshAction->setToolTip(pick(u"Refresh", u"刷新"));
    m_search->setPlaceholderText(pick(u"Search title, author, or tag", u"搜索书名、作者、标签"));
    setSheet(m_search,
             QStringLiteral("QLineEdit#catalogSearch { border: none; border-radius: 22px;"
                            " padding: 0 12px; background: %1; color: %2; }")
                 .arg(s.surfaceContainerHigh.name(), s.onSurface.name()));
    const QList<QAction *> actions = m_search->actions();
    for (QAction *action : actions) {
        if (action->objectName() == QLatin1String("catalogSearchClear")) {
            action->setIcon(MaterialIcons::icon(QStringLiteral("close"), s.onSurfaceVariant, 18));
            action->setToolTip(pick(u"Close", u"关闭"));
        }
    }
    // The list was read before anything is added. On the first call it holds just the clear
    // action, so the leading search icon is created; later calls find two actions and add no
    // second icon. Another action on this field would upset the count.
    if (actions.size() < 2) {
        QAction *icon
            = new QAction(MaterialIcons::icon(QStringLiteral("search"), s.onSurfaceVariant, 20),
                          QString(), m_search);
        m_search->addAction(icon, QLineEdit::LeadingPosition);
    }
    setSheet(
        m_suggestBox,
        QStringLiteral(
            "QFrame#catalogSuggestions { background: %1; border-radius: 8px; }"
            " QToolButton { border-radius: 0; text-align: left; padding: 6px 12px; color: %2; }"
            " QToolButton:hover { background: %3; }")
            .arg(s.surfaceContainerHighest.name(), s.onSurface.name(),
                 ActiveTheme::withAlpha(s.onSurface, 0.08).name(QColor::HexArgb)));
    const QStringList sortLabels
        = {pick(u"Recommended", u"推荐"), pick(u"Title", u"书名"), pick(u"Audience", u"阶段")};
    for (qsizetype i = 0; i < m_sortButtons.size(); ++i) {
        QPushButton *button = m_sortButtons.at(i);
        // The checked state is derived from m_query and not from the last click, so the buttons
        // also follow a query set elsewhere, such as one from the filter sheet.
        const bool on = button->property("sortValue").toString() == m_query.sort;
        button->setText(sortLabels.at(i));
        // setChecked does not raise clicked, so updating the buttons here cannot start another
        // changeSort.
        button->setChecked(on);
        // Only the outer ends of the row are rounded. With three buttons, index 0 gets the left
        // corners, index 2 the right ones, and index 1 stays square.
        const QString radius = i == 0
            ? QStringLiteral("border-top-left-radius: 20px; border-bottom-left-radius: 20px;")
            : i == m_sortButtons.size() - 1
            ? QStringLiteral("border-top-right-radius: 20px; border-bottom-right-radius: 20px;")
            : QString();
        setSheet(button,
                 QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 0; %2"
                                " background: %3; color: %4; padding: 0 12px; min-height: 38px; }")
                     .arg(s.outline.name(), radius,
                          on ? s.secondaryContainer.name() : QStringLiteral("transparent"),
                          on ? s.onSecondaryContainer.name() : s.onSurface.name()));
        button->setIcon(
            on ? MaterialIcons::icon(QStringLiteral("check"), s.onSecondaryContainer, 18)
               : QIcon());
    }
    // Looked up by name because the icon label is not kept in a member; the name has to stay the
    // same as the one set in the constructor.
    if (auto *cloud = m_errorView->findChild<QLabel *>(QStringLiteral("catalogErrorIcon")))
        cloud->setPixmap(MaterialIcons::pixmap(QStringLiteral("cloud_off"), s.onSurfaceVariant, 42,
                                               devicePixelRatioF()));
    m_errorText->setText(loadFailedText());
    m_retry->setText(pick(u"Retry", u"重试"));
    m_retry->setIcon(MaterialIcons::icon(QStringLiteral("refresh"), s.onPrimary, 18));
    m_emptyText->setText(pick(u"No matching books found", u"没有找到匹配的书籍"));
    rebuildActiveFilters();
    // The total is the number the catalog reports, not the number of tiles so far. Before the
    // first page arrives there is none, and the label is left as it is.
    if (m_page)
        m_totalLabel->setText(m_container.l10n().isChinese()
                                  ? QStringLiteral("共 %1 本").arg(m_page->total)
                                  : QStringLiteral("%1 books").arg(m_page->total));
    refreshFooter();
}

// Names the view chosen by showContent. It reads the remembered pointer instead of asking the
// widgets, since a child of a window that is not on screen reports itself as not visible whichever
// view was chosen.
QString RemoteEpubCatalogScreen::shownContent() const
{
    const QWidget *current = m_shownContent;
    if (current == m_loadingView)
        return QStringLiteral("loading");
    if (current == m_errorView)
        return QStringLiteral("error");
    if (current == m_emptyView)
        return QStringLiteral("empty");
    return QStringLiteral("list");
}

// Collects the tiles from the layout on each call, in list order, so there is no second list to
// keep in step when tiles are added or deleted. Items that hold no tile are skipped.
QList<RemoteEpubBookTile *> RemoteEpubCatalogScreen::tiles() const
{
    QList<RemoteEpubBookTile *> list;
    for (int i = 0; i < m_tileLayout->count(); ++i) {
        if (auto *tile = qobject_cast<RemoteEpubBookTile *>(m_tileLayout->itemAt(i)->widget()))
            list.append(tile);
    }
    return list;
}

// Replaces the query and updates the controls, but fetches nothing; callers follow it with
// loadBooks(true). Query changes by the user have to come through here, because a direct write to
// m_query would let a reply to the old query pass as current.
void RemoteEpubCatalogScreen::setQuery(const RemoteEpubCatalogQuery &query)
{
    m_query = query;
    // Marks a load in progress as stale. If it started at generation 4 and this makes it 5,
    // loadBooks sees the difference when the reply comes, drops the reply and loads again.
    ++m_queryGeneration;
    rebuildActiveFilters();
    retranslate();
}

// Fetches the values offered by the filter sheet, once per screen. A failure is only logged:
// m_facets stays unset, and openFilterSheet falls back on the facets that came with a page.
QCoro::Task<void> RemoteEpubCatalogScreen::loadFacets()
{
    QPointer<RemoteEpubCatalogScreen> self(this);
    // A copy of its own keeps the client alive through the wait, even if the screen and its
    // m_client are destroyed in the meantime.
    std::shared_ptr<RemoteEpubCatalogClient> client = m_client;
    try {
        auto request = client->getFacets();
        RemoteEpubCatalogFacets facets = co_await request;
        if (self)
            self->m_facets = std::move(facets);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[RemoteEpub][Facets][Error] ") + errorText(error));
    }
}

// Loads page 1 when refreshing, or else the page named in m_query, and merges the reply into
// m_page. A call made during another load returns at once. This loses no query change, because the
// running load compares generations at its end and starts a refresh itself.
QCoro::Task<void> RemoteEpubCatalogScreen::loadBooks(bool refresh)
{
    // One page load at a time; a query changed meanwhile reloads when it ends.
    if (m_loading || m_loadingMore)
        co_return;
    QPointer<RemoteEpubCatalogScreen> self(this);
    std::shared_ptr<RemoteEpubCatalogClient> client = m_client;
    const quint64 generation = m_queryGeneration;
    // On a refresh only this local copy goes back to page 1. m_query takes it over once a current
    // reply has arrived.
    const RemoteEpubCatalogQuery query = refresh ? m_query.copyWith({.page = 1}) : m_query;
    m_error.reset();
    (refresh ? m_loading : m_loadingMore) = true;
    // Shows the loading state before the wait: the large indicator if there is no page yet, or the
    // footer's ring when more is being added. A refresh with a list on screen leaves that list in
    // place.
    rebuildContent();

    std::optional<RemoteEpubCatalogPage> reply;
    QString failure;
    try {
        auto request = client->listBooks(query);
        reply = co_await request;
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    // From here on members are used, so a screen closed during the wait has to end the coroutine
    // first.
    if (!self)
        co_return;
    const bool stale = generation != m_queryGeneration;
    // Says what to do with the tiles: -1 leaves them alone, 0 replaces them all, and a larger
    // number is the index of the first new item. With 20 books held and 20 more arriving it is 20,
    // so tiles are made for items 20 to 39 and the earlier ones stay.
    qsizetype appendFrom = -1;
    if (reply && !stale) {
        m_query = query;
        if (refresh || !m_page) {
            m_page = std::move(*reply);
            appendFrom = 0;
        } else {
            // Has to be read before the append, or it would point past the new items and no tiles
            // would be made for them.
            appendFrom = m_page->items.size();
            m_page->items.append(reply->items);
            m_page->page = reply->page;
            m_page->pageSize = reply->pageSize;
            m_page->total = reply->total;
            m_page->totalPages = reply->totalPages;
            m_page->filters = reply->filters;
            m_page->sort = reply->sort;
            // A further page may come without facets. Those already held are then kept, since
            // openFilterSheet may need them.
            if (reply->facets)
                m_page->facets = reply->facets;
        }
    } else if (!reply) {
        // An error for a query that is no longer wanted is logged but not shown, as the reload
        // below will bring its own result.
        if (!stale)
            m_error = failure;
        Logger::log(QStringLiteral("[RemoteEpub][List][Error] ") + failure);
        // A list on screen stays; a reload the user asked for says that it
        // failed instead of leaving the old list looking fresh.
        if (refresh && !stale && m_page) {
            Snackbar::hideCurrent(this);
            Snackbar::show(this, loadFailedText());
        }
    }
    // Cleared before the view is rebuilt and before the stale reload. With a flag still set, the
    // footer would keep its ring and loadBooks(true) would return at its first check.
    m_loading = false;
    m_loadingMore = false;
    if (appendFrom == 0) {
        // takeAt hands over the layout item but does not delete the widget in it, so both have to
        // be deleted here.
        while (QLayoutItem *item = m_tileLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
    }
    if (appendFrom >= 0)
        appendTiles(appendFrom);
    rebuildContent();
    retranslate();
    // Raised for every load that ends with the screen still open, failed and stale ones included.
    // After a stale load the signal therefore comes again when the reload finishes.
    emit pageLoadEnded();
    if (stale) {
        loadBooks(true);
        co_return;
    }
    // A short page leaves nothing to scroll: look again once laid out.
    QTimer::singleShot(0, this, &RemoteEpubCatalogScreen::handleScroll);
}

// Creates tiles for the items of m_page from the given index to the end. m_page must be set. The
// tiles are made without a parent; adding them to the layout gives them to the widget that carries
// it.
void RemoteEpubCatalogScreen::appendTiles(qsizetype from)
{
    const QString tip = pick(u"Download", u"下载");
    for (qsizetype i = from; i < m_page->items.size(); ++i) {
        const RemoteEpubBookCard &card = m_page->items.at(i);
        // The state comes from m_downloadingIds, so a book still being fetched looks busy on its
        // new tile after a refresh.
        auto *tile = new RemoteEpubBookTile(card, m_downloadingIds.contains(card.id), tip);
        connect(tile, &RemoteEpubBookTile::openRequested, this,
                [this, tile] { openDetail(tile->card()); });
        connect(tile, &RemoteEpubBookTile::downloadRequested, this,
                [this, tile] { downloadBook(tile->card()); });
        m_tileLayout->addWidget(tile);
    }
}

// Chooses the view from what is held. Loading and error views appear only while there is no page;
// once one has arrived, a later failure or refresh does not cover the list. A page without items
// shows the empty message.
void RemoteEpubCatalogScreen::rebuildContent()
{
    const bool hasPage = m_page.has_value();
    if (m_loading && !hasPage)
        showContent(m_loadingView);
    else if (m_error && !hasPage)
        showContent(m_errorView);
    else if (!hasPage || m_page->items.isEmpty())
        showContent(m_emptyView);
    else
        showContent(m_listView);
    refreshFooter();
}

void RemoteEpubCatalogScreen::showContent(QWidget *view)
{
    m_shownContent = view;
    for (QWidget *each : {m_loadingView, m_errorView, m_emptyView, m_listView})
        each->setVisible(each == view);
}

void RemoteEpubCatalogScreen::refreshFooter()
{
    m_footerRing->setVisible(m_loadingMore);
    QString text;
    // The end is reached when the last page received is at least the total, for example page 3 of
    // 3. The comparison also holds when the catalog reports 0 pages. While pages remain the text
    // is empty.
    if (!m_loadingMore && m_page && m_page->page >= m_page->totalPages)
        text = pick(u"No more books", u"已经到底了");
    m_footer->setText(text);
    m_footer->setVisible(!m_loadingMore);
}

// Asks for the next page when the view is close enough to the bottom. It is called on scrolling,
// on range changes and after each current load, so it first rules out a missing page, a running
// load and the last page.
void RemoteEpubCatalogScreen::handleScroll()
{
    if (!m_page || m_loading || m_loadingMore || m_page->page >= m_page->totalPages)
        return;
    const QScrollBar *bar = m_scroll->verticalScrollBar();
    // The difference is the distance left to scroll. If the content fits in the window, maximum
    // and value are both 0, which counts as being at the end, so short pages keep filling the
    // window.
    if (bar->maximum() - bar->value() >= kLoadMoreDistance)
        return;
    // Counted from the last page received and not from m_query. If page 2 fails, m_page still says
    // 1, and the next attempt asks for page 2 again instead of skipping to 3.
    m_query = m_query.copyWith({.page = int(m_page->page + 1)});
    loadBooks();
}

void RemoteEpubCatalogScreen::onSearchChanged(const QString &text)
{
    // The text travels as a property of the timer, so the timeout uses the latest edit; each edit
    // overwrites the one before.
    m_debounce->setProperty("pendingText", text);
    m_debounce->start();
}

// Looks up suggestions for the trimmed text. Blank input clears the list without a request. A
// failed request is only logged and leaves the current suggestions as they are, since the search
// itself works without them. The text is taken by value because it has to outlast the caller.
QCoro::Task<void> RemoteEpubCatalogScreen::fetchSuggestions(QString text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        m_suggestions.clear();
        rebuildSuggestions();
        co_return;
    }
    QPointer<RemoteEpubCatalogScreen> self(this);
    std::shared_ptr<RemoteEpubCatalogClient> client = m_client;
    try {
        auto request = client->suggest(trimmed);
        QList<RemoteEpubSuggestion> suggestions = co_await request;
        if (!self)
            co_return;
        m_suggestions = std::move(suggestions);
        rebuildSuggestions();
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[RemoteEpub][Suggest][Error] ") + errorText(error));
    }
}

// Makes one button per entry of m_suggestions and shows the box only if there are some, so an
// empty list takes no room under the field. The signal is raised in both cases.
void RemoteEpubCatalogScreen::rebuildSuggestions()
{
    while (QLayoutItem *item = m_suggestLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const ColorScheme &s = ActiveTheme::scheme();
    for (const RemoteEpubSuggestion &suggestion : std::as_const(m_suggestions)) {
        auto *entry = new QToolButton(m_suggestBox);
        entry->setObjectName(QStringLiteral("catalogSuggestion"));
        entry->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        entry->setCursor(Qt::PointingHandCursor);
        entry->setIcon(
            MaterialIcons::icon(QStringLiteral("manage_search"), s.onSurfaceVariant, 18));
        // A subtitle goes on a second line of the button. It is only displayed: a click searches
        // for the title alone.
        entry->setText(suggestion.subtitle.isEmpty()
                           ? suggestion.title
                           : suggestion.title + QLatin1Char('\n') + suggestion.subtitle);
        const QString title = suggestion.title;
        connect(entry, &QToolButton::clicked, this, [this, title] { submitSearch(title); });
        m_suggestLayout->addWidget(entry);
    }
    m_suggestBox->setVisible(!m_suggestions.isEmpty());
    emit suggestionsChanged();
}

// Runs a search for the given text, or for the content of the field when none is given, as with
// the return key. The trimmed text is written back so that the field shows exactly what is
// searched for.
void RemoteEpubCatalogScreen::submitSearch(std::optional<QString> text)
{
    const QString trimmed = text.value_or(m_search->text()).trimmed();
    m_search->setText(trimmed);
    // A suggestion timer still running would bring the list back over the results.
    m_debounce->stop();
    m_suggestions.clear();
    rebuildSuggestions();
    // Blank text has to remove the search term through clearQ; otherwise the term of the previous
    // search would have to be overwritten with an empty one. Sort and filters carry over in both
    // cases, and the page goes back to 1.
    setQuery(trimmed.isEmpty() ? m_query.copyWith({.page = 1, .clearQ = true})
                               : m_query.copyWith({.q = trimmed, .page = 1}));
    loadBooks(true);
}

// Returns to page 1, because the pages already loaded were cut from the old order and cannot be
// continued in the new one.
void RemoteEpubCatalogScreen::changeSort(const QString &sort)
{
    setQuery(m_query.copyWith({.sort = sort, .page = 1}));
    loadBooks(true);
}

// Starts from a fresh query and carries over only the search term and the sort, so a filter field
// added to the query later is cleared without a change here.
void RemoteEpubCatalogScreen::clearFilters()
{
    RemoteEpubCatalogQuery fresh;
    fresh.q = m_query.q;
    fresh.sort = m_query.sort;
    setQuery(fresh);
    loadBooks(true);
}

// Rebuilds the row of filter chips from m_query, followed by the button that clears them; without
// filters the whole row is hidden. Since retranslate calls this too, the chips take up a new theme
// or language.
void RemoteEpubCatalogScreen::rebuildActiveFilters()
{
    m_activeFlow->clear();
    if (!m_query.hasFilters()) {
        m_activeFilters->hide();
        return;
    }
    const ColorScheme &s = ActiveTheme::scheme();
    for (const std::optional<QString> *value :
         {&m_query.category, &m_query.language, &m_query.audienceStage, &m_query.readingLevel,
          &m_query.gradeBand, &m_query.tag}) {
        // Unset and blank values get no chip, as either would show up as an empty frame.
        if (!*value || (*value)->trimmed().isEmpty())
            continue;
        auto *chip = new QLabel(**value, m_activeFilters);
        chip->setObjectName(QStringLiteral("activeFilterChip"));
        // Filter values are data, so markup characters in them are shown as they stand and not
        // read as rich text.
        chip->setTextFormat(Qt::PlainText);
        chip->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; border-radius: 8px;"
                                           " padding: 5px 12px; color: %2; }")
                                .arg(s.outlineVariant.name(), s.onSurfaceVariant.name()));
        m_activeFlow->addWidget(chip);
    }
    auto *clear = new QToolButton(m_activeFilters);
    clear->setObjectName(QStringLiteral("clearFiltersChip"));
    clear->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    clear->setCursor(Qt::PointingHandCursor);
    clear->setIcon(MaterialIcons::icon(QStringLiteral("clear"), s.primary, 16));
    clear->setText(pick(u"Clear filters", u"清除筛选"));
    clear->setStyleSheet(
        QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 8px;"
                       " padding: 4px 10px; color: %2; background: %3; }")
            .arg(s.outlineVariant.name(), s.primary.name(), s.surfaceContainerLow.name()));
    connect(clear, &QToolButton::clicked, this, &RemoteEpubCatalogScreen::clearFilters);
    m_activeFlow->addWidget(clear);
    m_activeFilters->show();
}

// Asks for new filters and reloads with the answer. No answer means that nothing was chosen, and
// query and list stay untouched.
QCoro::Task<void> RemoteEpubCatalogScreen::openFilterSheet()
{
    QPointer<RemoteEpubCatalogScreen> self(this);
    std::optional<RemoteEpubCatalogFacets> facets = m_facets;
    // The facets request may still be running or have failed. The loaded page may have brought
    // some; if not, the sheet is opened with none.
    if (!facets && m_page)
        facets = m_page->facets;
    std::optional<RemoteEpubCatalogQuery> chosen;
    // A function set in askFilters takes the place of the built-in sheet and gets the same query
    // and facets.
    if (askFilters) {
        auto asking = askFilters(this, m_query, facets);
        chosen = co_await asking;
    } else {
        auto asking = RemoteEpubFilterSheet::ask(this, m_query, facets, m_container.l10n());
        chosen = co_await asking;
    }
    if (!self || !chosen)
        co_return;
    // The answer replaces the whole query, not just the filters. The page is set to 1 because the
    // old position means nothing in a differently filtered list.
    setQuery(chosen->copyWith({.page = 1}));
    loadBooks(true);
}

// Opens the book's own page above the catalog, and does nothing if this widget is not inside a
// navigator. The detail page shares m_client and is told once, on opening, whether the book is
// being downloaded.
void RemoteEpubCatalogScreen::openDetail(const RemoteEpubBookCard &card)
{
    Navigator *navigator = Navigator::of(this);
    if (!navigator)
        return;
    QPointer<RemoteEpubCatalogScreen> self(this);
    auto *detail = new RemoteEpubBookDetailScreen(
        card, m_client,
        [self, card] {
            // The callback belongs to the detail page and holds only a guarded pointer to this
            // screen, so a click after the catalog is gone does nothing.
            if (self)
                self->downloadBook(card);
        },
        m_downloadingIds.contains(card.id), m_container.l10n());
    navigator->push(detail);
}

// Brings the tiles in line with m_downloadingIds. It has to be called after each change to that
// set, because the tiles do not watch it.
void RemoteEpubCatalogScreen::updateTileStates()
{
    for (RemoteEpubBookTile *tile : tiles())
        tile->setDownloading(m_downloadingIds.contains(tile->card().id));
}

// Downloads a book, imports it, reports the result and opens the book. The card is taken by value:
// a refresh can delete the tile it came from while the download runs. Each wait is followed by a
// new check of self before the screen is used.
QCoro::Task<void> RemoteEpubCatalogScreen::downloadBook(RemoteEpubBookCard card)
{
    // A second request for the same book is ignored while the first is running. Different books
    // can be downloaded side by side, each with its own entry in the set.
    if (m_downloadingIds.contains(card.id))
        co_return;
    QPointer<RemoteEpubCatalogScreen> self(this);
    // Outlives the screen, which may close while the download runs.
    AppContainer &container = m_container;
    const QString id = card.id;
    m_downloadingIds.insert(id);
    updateTileStates();
    Snackbar::show(this,
                   container.l10n().isChinese()
                       ? QStringLiteral("正在下载《%1》…").arg(card.title)
                       : QStringLiteral("Downloading \"%1\"…").arg(card.title));

    // This client is built from the preferences as they are now, whereas m_client keeps the
    // address from when the screen was created. It is declared before the service that uses it, so
    // it is destroyed after it.
    auto client = std::make_shared<RemoteEpubCatalogClient>(
        container.network(), RemoteEpubCatalogClient::baseUrlFrom(container.preferences()));
    RemoteEpubImportService service(container.repository(), *client);
    std::optional<RemoteEpubImportResult> result;
    QString failure;
    // A book the reader cannot read: trying again would not help, the
    // reason is what the user needs.
    std::optional<QString> refusal;
    try {
        // The card's file name is optional; without one the title is used.
        auto importing = service.downloadAndImport(card, card.filename.value_or(card.title));
        result = co_await importing;
    } catch (const UnreadableBookError &refused) {
        // Two texts are kept apart: failure goes to the log, while refusal, in the user's
        // language, replaces the general advice to try again.
        failure = refused.message();
        refusal = refused.messageIn(container.l10n());
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (!result) {
        Logger::log(QStringLiteral("[RemoteEpub][Import][Error] ") + failure);
        if (self) {
            Snackbar::hideCurrent(self);
            Snackbar::show(self,
                           refusal
                               ? *refusal
                               : self->pick(u"Download or import failed. Please try again later.",
                                            u"下载或导入失败，请稍后重试"));
            // Taking the id out makes the tile available again, so the user can retry; left in,
            // the check at the top would turn away every further attempt for this book.
            self->m_downloadingIds.remove(id);
            self->updateTileStates();
            emit self->downloadEnded(id);
        }
        co_return;
    }
    if (!self)
        co_return;
    container.notifyBooksChanged();
    const Book book = result->book;
    QJsonObject metadata {
        {QStringLiteral("title"), book.title},
        {QStringLiteral("format"), book.format},
        {QStringLiteral("source"), QStringLiteral("remote_epub_catalog")},
        {QStringLiteral("remote_id"), id},
        {QStringLiteral("duplicate"), result->duplicate},
    };
    // Recording the import is secondary: an error is logged, and the user still gets the message
    // and the opened book.
    try {
        // Only ids from 1 up are passed on as a book id; with 0 or less the event is recorded
        // without one.
        auto logging = container.assistantEventLogger().log(
            QStringLiteral("book.imported"), metadata,
            book.id >= 1 ? std::optional<qint64>(book.id) : std::nullopt);
        co_await logging;
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[RemoteEpub][Import][Error] ") + errorText(error));
    }
    // Recording the event was another wait, so the screen may have been closed since the last
    // check.
    if (self) {
        Snackbar::hideCurrent(self);
        Snackbar::show(self,
                       result->duplicate ? self->pick(u"This book is already on your shelf",
                                                      u"这本书已经在书架中")
                                         : self->pick(u"Downloaded to shelf", u"已下载到书架"));
        // A function set in openBook takes over the opening; otherwise openBookFrom does it. Both
        // are awaited, so the book still counts as downloading until the opening call has
        // finished.
        if (self->openBook) {
            auto opening = self->openBook(self, book);
            co_await opening;
        } else {
            auto opening = openBookFrom(self, container, book);
            co_await opening;
        }
    }
    // The set belongs to the screen, so there is nothing to tidy up if it is gone. On success
    // downloadEnded therefore comes after the opening, not right after the import.
    if (self) {
        self->m_downloadingIds.remove(id);
        self->updateTileStates();
        emit self->downloadEnded(id);
    }
}
