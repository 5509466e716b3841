/*
 * Shows the stored books as a grid or a list below a header bar and a row of tag chips, and opens
 * or manages the book that is pressed. The shelf state holds the books, search, sort order and
 * layout: controls change the state, and its signals call the refresh methods, which carry the new
 * values into the model and the widgets. Both views share one model, and refreshBody picks which
 * page of the stack is on top. Mouse events of the views pass through eventFilter first, which
 * tells a click from a long press. Opening a book is a coroutine that checks whether the screen
 * still exists before it goes on.
 */
#include "screens/library/library_screen.h"

#include "app/app_container.h"
#include "library/library_shelf_state.h"
#include "library/tag_names.h"
#include "screens/library/book_cover_cache.h"
#include "screens/library/book_delegates.h"
#include "screens/library/book_list_model.h"
#include "screens/library/import_progress_overlay.h"
#include "storage/data_repository.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "widgets/dialog_result.h"
#include "widgets/snackbar.h"
#include "widgets/tab_header.h"
#include "widgets/tag_chip_row.h"

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>


namespace {

// Pixels between neighbouring cells and also at the edges of the shelf.
constexpr int kGap = 16;
constexpr double kCellRatio = 0.65; // width / height of a grid cell
constexpr int kLongPressMs = 500;

// The shelf's views set their own margins around the cells.
class ShelfView : public QListView
{
public:
    using QListView::setViewportMargins;
};

} // namespace

// Builds the widgets first, then connects the signals, then fills in texts and icons, and starts
// the load last. Both delegates take a reference to the cover cache through m_covers, so that
// member has to be declared ahead of them in the class: C++ initialises members in the order of
// declaration.
LibraryScreen::LibraryScreen(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_state(new LibraryShelfState(container.repository(), &container.librarySearchCommand(),
                                    &container.booksRefresh(), this))
    , m_covers(new BookCoverCache(this))
    , m_model(new BookListModel(this))
    , m_gridDelegate(new BookGridDelegate(*m_covers, this))
    , m_listDelegate(new BookListDelegate(container, *m_covers, this))
    , m_longPress(new QTimer(this))
{
    setObjectName(QStringLiteral("libraryScreen"));
    // Has to run before the chip row is stacked and before retranslate, as it creates the bar,
    // title, search field and buttons they use.
    buildBar();

    // Tag chips: one scrolling line, or wrapped lines when expanded.
    m_chipRow = new TagChipRow(QStringLiteral("tagRowExpand"), {QMargins(16, 8, 16, 8), 4, false},
                               this);
    connect(m_chipRow, &TagChipRow::expandToggled, m_state,
            &LibraryShelfState::toggleTagRowExpanded);
    QVBoxLayout *layout = m_bar->stackOnTop(this, m_chipRow);

    m_body = new QStackedWidget(this);
    m_empty = new QWidget;
    auto *emptyLayout = new QVBoxLayout(m_empty);
    // One part of the spare height goes above the block and two parts below, so it sits a little
    // over the middle. Of 300 spare pixels, 100 are above and 200 below.
    emptyLayout->addStretch(1);
    auto *logo = new QLabel(m_empty);
    logo->setObjectName(QStringLiteral("libraryLogo"));
    emptyLayout->addWidget(logo, 0, Qt::AlignHCenter);
    emptyLayout->addSpacing(16);
    m_emptyText = new QLabel(m_empty);
    m_emptyText->setProperty("role", QStringLiteral("secondary"));
    m_emptyText->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(m_emptyText, 0, Qt::AlignHCenter);
    emptyLayout->addSpacing(32);
    m_emptyButton = new QPushButton(m_empty);
    m_emptyButton->setObjectName(QStringLiteral("importLocalFile"));
    m_emptyButton->setProperty("variant", QStringLiteral("tonal"));
    m_emptyButton->setIconSize(QSize(20, 20));
    m_emptyButton->setCursor(Qt::PointingHandCursor);
    connect(m_emptyButton, &QPushButton::clicked, this, [this] { showImportBottomSheet(); });
    emptyLayout->addWidget(m_emptyButton, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(2);
    m_noMatch = new QLabel;
    m_noMatch->setProperty("role", QStringLiteral("secondary"));
    m_noMatch->setAlignment(Qt::AlignCenter);
    m_grid = makeView(true);
    m_list = makeView(false);
    // The first page added becomes the current one, so the empty page is in front until
    // refreshBody chooses. Pages are switched by pointer, not by index, and the stack takes
    // ownership of them.
    m_body->addWidget(m_empty);
    m_body->addWidget(m_noMatch);
    m_body->addWidget(m_grid);
    m_body->addWidget(m_list);
    layout->addWidget(m_body, 1);

    m_overlay = new ImportProgressOverlay(container, *m_state, this);

    // The desktop's file dialog; other areas may put their own in through
    // hooks(). Opened without a nested event loop, so the shelf can go away
    // while it is open.
    m_hooks.pickFiles = [](QWidget *screen) -> QCoro::Task<QStringList> {
        // The dialog is a child of the screen and goes away with it. The lambda captures nothing
        // on purpose of lifetime: a coroutine frame keeps its parameters, not the closure's
        // captures.
        auto *dialog = new QFileDialog(screen);
        dialog->setFileMode(QFileDialog::ExistingFiles);
        co_return co_await awaitSelectedFiles(dialog);
    };

    m_longPress->setSingleShot(true);
    m_longPress->setInterval(kLongPressMs);
    connect(m_longPress, &QTimer::timeout, this, [this] {
        if (m_pressed.isValid()) {
            // Set before the sheet is opened, so that eventFilter swallows the release that ends
            // this press.
            m_longPressFired = true;
            longPressAt(m_pressed);
        }
    });

    connect(m_covers, &BookCoverCache::coverReady, m_model, &BookListModel::coverChanged);
    // New books change the rows as well as the counts on the chips.
    connect(m_state, &LibraryShelfState::booksChanged, this, [this] {
        refreshList();
        refreshChips();
    });
    connect(m_state, &LibraryShelfState::filterChanged, this, [this] {
        refreshList();
        refreshChips();
        // The sort label and the check mark in the sort menu are set in retranslate, so a changed
        // sort order needs it too.
        retranslate();
    });
    // The set of books is the same here, only its presentation differs, so the model is not filled
    // again.
    connect(m_state, &LibraryShelfState::presentationChanged, this, [this] {
        refreshBody();
        refreshChips();
        refreshIcons();
    });
    connect(m_state, &LibraryShelfState::searchTextApplied, this, [this](const QString &query) {
        // Without the block, setText would emit textChanged and send the query back into the state
        // it just came from.
        const QSignalBlocker block(m_search);
        m_search->setText(query);
    });
    connect(&m_container.locale(), &LocaleNotifier::changed, this, [this] {
        retranslate();
        refreshChips();
        m_list->doItemsLayout();
        m_grid->viewport()->update();
    });

    retranslate();
    refreshIcons();
    refreshChips();
    refreshBody();
    const qreal ratio = devicePixelRatioF();
    // The asset is requested in device pixels: at a ratio of 1.5, a logo of 96 asks for 144.
    logo->setPixmap(roundedLogo(96, ratio, scaledLogoAsset(qRound(96 * ratio)),
                                QStringLiteral("menu_book")));
    // The task is not awaited. The books reach the widgets through the state's signals, so the
    // constructor can return before they are loaded.
    loadBooks();
}

LibraryScreen::~LibraryScreen() = default;

// Creates the controls and connects them to the state. Texts and most icons are left to
// retranslate and refreshIcons, which run again whenever language, colours or layout change.
void LibraryScreen::buildBar()
{
    m_bar = new TabHeader(QStringLiteral("libraryBar"), QStringLiteral("librarySearch"),
                          {QMargins(16, 8, 16, 8), 24, 16}, this);
    m_title = m_bar->title();
    m_search = m_bar->search();
    m_search->setClearButtonEnabled(true);
    connect(m_search, &QLineEdit::textChanged, m_state, &LibraryShelfState::setSearchQuery);

    m_add = m_bar->addIconButton(QStringLiteral("libraryAdd"));
    m_add->setIconSize(QSize(28, 28));
    connect(m_add, &QToolButton::clicked, this, [this] { showImportBottomSheet(); });

    m_sort = m_bar->addIconButton(QStringLiteral("librarySort"));
    // A click opens the menu directly, as the button has no action of its own.
    m_sort->setPopupMode(QToolButton::InstantPopup);
    m_sort->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Left empty here; retranslate fills it. setMenu does not take ownership, so the button is
    // passed as parent.
    m_sort->setMenu(new QMenu(m_sort));
    // retranslate puts an arrow into the label, so the built-in indicator is hidden.
    m_sort->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    m_bar->addSpacing(8);

    m_layoutToggle = m_bar->addIconButton(QStringLiteral("libraryLayoutToggle"));
    m_layoutToggle->setIconSize(QSize(20, 20));
    connect(m_layoutToggle, &QToolButton::clicked, m_state, &LibraryShelfState::toggleGridView);
}

// Builds one of the two views on the shared model. The view has no parent until the stack takes
// it, and the delegate stays owned by the screen because setItemDelegate does not take it over.
QListView *LibraryScreen::makeView(bool grid)
{
    auto *view = new ShelfView;
    view->setObjectName(grid ? QStringLiteral("libraryGrid") : QStringLiteral("libraryList"));
    view->setModel(m_model);
    view->setFrameShape(QFrame::NoFrame);
    view->setMouseTracking(true);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->verticalScrollBar()->setSingleStep(24);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lays out thousands of rows in slices, so the first screen shows at once.
    view->setLayoutMode(QListView::Batched);
    // Rows per slice: 1000 books are laid out in five passes.
    view->setBatchSize(200);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    if (grid) {
        view->setViewMode(QListView::IconMode);
        // In icon mode the items could be dragged around by default; this keeps them in place.
        view->setMovement(QListView::Static);
        view->setResizeMode(QListView::Adjust);
        view->setWrapping(true);
        // Lets the view measure a single item for all of them, which holds because updateGridCells
        // gives the delegate one common cell size.
        view->setUniformItemSizes(true);
        view->setSpacing(0);
        view->setItemDelegate(m_gridDelegate);
    } else {
        view->setViewMode(QListView::ListMode);
        view->setResizeMode(QListView::Adjust);
        view->setSpacing(0);
        view->setViewportMargins(kGap, kGap, kGap, 0);
        view->setItemDelegate(m_listDelegate);
    }
    view->setAutoFillBackground(false);
    view->viewport()->setAutoFillBackground(false);
    // An item view gets its mouse events on the viewport, so the filter sits there and finds the
    // view as the viewport's parent.
    view->viewport()->installEventFilter(this);
    connect(view, &QListView::clicked, this, &LibraryScreen::openBookAt);
    connect(view, &QListView::activated, this, [this](const QModelIndex &index) {
        // A double click emits activated while the button is still down, and clicked already opens
        // the book for the first press. The Enter key arrives with no button down and passes.
        if (QApplication::mouseButtons() == Qt::NoButton)
            openBookAt(index);
    });
    // A right click leads to the same sheet as a long press. For a scroll area the position is
    // given in viewport coordinates, which is what indexAt expects.
    connect(view, &QListView::customContextMenuRequested, this, [this, view](const QPoint &pos) {
        const QModelIndex index = view->indexAt(pos);
        if (index.isValid())
            longPressAt(index);
    });
    return view;
}

// Reads the page that is in front instead of the state, so the answer matches what is on screen.
QString LibraryScreen::shownBody() const
{
    const QWidget *current = m_body->currentWidget();
    if (current == m_empty)
        return QStringLiteral("empty");
    if (current == m_noMatch)
        return QStringLiteral("noMatch");
    return current == m_grid ? QStringLiteral("grid") : QStringLiteral("list");
}

// Passes on the state's own task instead of being a coroutine, so no frame of this screen is kept
// while the load runs.
QCoro::Task<void> LibraryScreen::loadBooks()
{
    return m_state->loadBooks();
}

// Sets the texts, including those that depend on the state, such as the sort label and the name of
// the layout button. It may be called as often as needed, since it replaces what was there.
void LibraryScreen::retranslate()
{
    const AppLocalizations &l10n = m_container.l10n();
    m_title->setText(l10n.pick(u"Library", u"书架"));
    m_search->setPlaceholderText(l10n.pick(u"Search library...", u"搜索书架..."));
    m_add->setToolTip(l10n.pick(u"Add to Shelf", u"放进书架"));
    m_add->setAccessibleName(m_add->toolTip());
    m_sort->setText(m_state->sortLabel(l10n) + QStringLiteral("  \u25BE"));
    m_sort->setAccessibleName(l10n.pick(u"Sort", u"排序"));
    QMenu *menu = m_sort->menu();
    // Removes the old actions together with their connections, or the entries would pile up with
    // every call.
    menu->clear();
    for (const QString &key : LibraryShelfState::sortKeys()) {
        QAction *action = menu->addAction(LibraryShelfState::sortLabelFor(key, l10n));
        action->setData(key);
        action->setCheckable(true);
        action->setChecked(key == m_state->sortBy());
        // The key is copied into the lambda, as the loop's reference ends long before the action
        // is triggered.
        connect(action, &QAction::triggered, m_state, [this, key] { m_state->setSortBy(key); });
    }
    // Names the view a press leads to, not the current one: in the grid it reads "List view". The
    // icon in refreshIcons follows the same rule.
    m_layoutToggle->setAccessibleName(m_state->isGridView() ? l10n.pick(u"List view", u"列表视图")
                                                            : l10n.pick(u"Grid view", u"网格视图"));
    m_layoutToggle->setToolTip(m_layoutToggle->accessibleName());
    m_emptyText->setText(l10n.pick(u"Your bookshelf is empty.\nStart by importing your first book.",
                                   u"你的学习书架还空着呢，\n开始导入第一份资料吧。"));
    m_emptyButton->setText(l10n.pick(u"Import Local File", u"导入本地文件"));
    m_noMatch->setText(l10n.pick(u"No matching books found", u"没有找到相关书籍"));
}

// The icons are drawn in fixed colours and have to be made again when the scheme or the layout
// changes. The call of retranslate at the end keeps the layout button's name in step with its
// icon.
void LibraryScreen::refreshIcons()
{
    const ColorScheme &s = ActiveTheme::scheme();
    m_add->setIcon(MaterialIcons::icon(QStringLiteral("add_circle_outline"), s.onSurface, 28));
    m_layoutToggle->setIcon(MaterialIcons::icon(
        m_state->isGridView() ? QStringLiteral("view_list") : QStringLiteral("grid_view"),
        s.onSurfaceVariant, 20));
    m_emptyButton->setIcon(MaterialIcons::icon(QStringLiteral("folder_open"), s.onSecondaryContainer,
                                               20));
    m_bar->restyleSearch();
    retranslate();
}

void LibraryScreen::refreshList()
{
    // The model has to be filled first, because refreshBody decides by its row count.
    m_model->setBooks(m_state->filteredBooks());
    refreshBody();
}

void LibraryScreen::refreshBody()
{
    const bool hasVisible = m_model->rowCount() > 0;
    QWidget *target;
    // The empty page with its import button is only for a shelf without books and without a
    // search. Twelve books hidden by a tag give the no-match page, and so does an empty shelf with
    // text in the search field.
    if (!hasVisible && m_state->searchQuery().isEmpty() && m_state->books().isEmpty())
        target = m_empty;
    else if (!hasVisible)
        target = m_noMatch;
    else
        target = m_state->isGridView() ? m_grid : m_list;
    m_body->setCurrentWidget(target);
    updateGridCells();
}

// Makes the chips anew from the state and hands them to the row, which is why they are created
// without a parent. A chip without a tag stands for the books that have none.
void LibraryScreen::refreshChips()
{
    const AppLocalizations &l10n = m_container.l10n();
    const ColorScheme &s = ActiveTheme::scheme();
    const auto chips = m_state->tagChips();
    auto makeChip = [&](const LibraryShelfState::TagChip &chip) {
        auto *button = new QToolButton;
        button->setObjectName(QStringLiteral("shelfTagChip"));
        button->setProperty("tagId", chip.id);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolButtonStyle(chip.tag ? Qt::ToolButtonTextOnly
                                            : Qt::ToolButtonTextBesideIcon);
        const QString name = chip.tag ? TagNames::tagDisplayName(*chip.tag, l10n)
                                      : l10n.pick(u"No Tag", u"无标签");
        // A count of 3 gives the name, two spaces and 3; a count of zero shows the name alone.
        button->setText(chip.count > 0
                            ? QStringLiteral("%1  %2").arg(name, QString::number(chip.count))
                            : name);
        if (!chip.tag)
            button->setIcon(MaterialIcons::icon(QStringLiteral("label_off"),
                                                chip.selected ? s.primary : s.onSurfaceVariant,
                                                16));
        button->setStyleSheet(
            chip.selected
                ? QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 8px;"
                                 " padding: 4px 10px; color: %1; font-weight: 600;"
                                 " background: %2; }")
                      .arg(s.primary.name(), ActiveTheme::withAlpha(s.primary, 0.15)
                                                 .name(QColor::HexArgb))
                : QStringLiteral("QToolButton { border: none; border-radius: 8px;"
                                 " padding: 4px 10px; color: %1; background: %2; }")
                      .arg(s.onSurfaceVariant.name(), s.surfaceContainerHigh.name()));
        const qint64 id = chip.id;
        connect(button, &QToolButton::clicked, m_state, [this, id] { m_state->toggleTag(id); });
        return button;
    };
    const bool expanded = m_state->tagRowExpanded();
    int chipHeight = 0;
    QList<QToolButton *> buttons;
    for (const auto &chip : chips) {
        QToolButton *button = makeChip(chip);
        // The tallest chip sets the height of the row. Without chips it stays 0.
        chipHeight = qMax(chipHeight, button->sizeHint().height());
        buttons.append(button);
    }
    m_chipRow->setChips(buttons, expanded);
    m_chipRow->showChips(chipHeight);
    m_chipRow->refreshExpandButton(expanded, l10n);
}

// Goes by the window's size, not the screen's own. A window of 1200 by 800 hides the title and
// gets five columns; a square one counts as portrait.
void LibraryScreen::updateOrientation()
{
    const QSize size = window() ? window()->size() : this->size();
    const bool landscape = size.width() > size.height();
    // The title's visibility is compared as well, so the method does not stop early while the
    // title is out of step with an unchanged orientation.
    if (landscape == m_landscape && m_title->isVisible() == !landscape)
        return;
    m_landscape = landscape;
    m_title->setVisible(!landscape);
    updateGridCells();
}

void LibraryScreen::updateGridCells()
{
    const int columns = m_landscape ? 5 : 3;
    // The view lays out its cells within its full width less the scroll
    // bar's room (kept whether the bar shows or not) and wraps a cell that
    // reaches the last pixel, so one pixel more is held back.
    const int width = m_grid->width() - 2 * m_grid->frameWidth() - kGap
                      - m_grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                                     m_grid->verticalScrollBar())
                      - 1;
    // No room yet, as may happen before the first layout; the last cell size stays.
    if (width <= 0)
        return;
    // Each grid cell carries half a gap on either side and the viewport's
    // margins add the other half at the edges, so every column takes one gap.
    const int cellWidth = qMax(40, (width - kGap * columns) / columns);
    // In portrait with a width of 700, (700 - 48) / 3 gives cells 217 wide and 334 high. With the
    // gap the grid step is 233 by 350, and three steps take 699 pixels.
    const int cellHeight = qRound(cellWidth / kCellRatio);
    m_gridDelegate->setCellSize(QSize(cellWidth, cellHeight));
    const QSize grid(cellWidth + kGap, cellHeight + kGap);
    // Setting the grid size or the margins can resize the viewport, which leads back here through
    // eventFilter. The comparison ends that circle, since the width is taken from the view and not
    // from the viewport.
    if (m_grid->gridSize() != grid) {
        m_grid->setGridSize(grid);
        static_cast<ShelfView *>(m_grid)->setViewportMargins(kGap / 2, kGap / 2, kGap / 2, 0);
    }
}

void LibraryScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Comes first because the number of columns depends on the orientation. The second call covers
    // a resize that leaves the orientation unchanged.
    updateOrientation();
    updateGridCells();
}

void LibraryScreen::changeEvent(QEvent *event)
{
    // Icons and chip style sheets have their colours written into them and do not follow a new
    // palette on their own.
    if (event->type() == QEvent::PaletteChange) {
        refreshIcons();
        refreshChips();
    }
    QWidget::changeEvent(event);
}

// A left press on a book starts the timer, and leaving the cell or releasing the button stops it.
// Returning true keeps an event from the view; other events go on as usual.
bool LibraryScreen::eventFilter(QObject *watched, QEvent *event)
{
    auto *view = qobject_cast<QListView *>(watched->parent());
    if (view && (view == m_grid || view == m_list)) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto *mouse = static_cast<QMouseEvent *>(event);
            // Cleared on each press, so a flag left over from an earlier one cannot swallow the
            // next release.
            m_longPressFired = false;
            if (mouse->button() == Qt::LeftButton) {
                m_pressed = view->indexAt(mouse->position().toPoint());
                if (m_pressed.isValid())
                    m_longPress->start();
            }
            break;
        }
        case QEvent::MouseMove:
            // Small movements within the pressed cell do not end the long press; only reaching
            // another cell or empty space does.
            if (m_longPress->isActive()
                && view->indexAt(static_cast<QMouseEvent *>(event)->position().toPoint())
                       != m_pressed)
                m_longPress->stop();
            break;
        case QEvent::MouseButtonRelease:
            m_longPress->stop();
            if (m_longPressFired) {
                // The press already opened the management sheet.
                m_longPressFired = false;
                // The view does not see this release and so emits no clicked, which would open the
                // book behind the sheet.
                return true;
            }
            break;
        case QEvent::Resize:
            // Put off until the current event is done, so the grid is not changed in the middle of
            // the view's own resize. With this as context, the call is dropped if the screen goes
            // away first.
            if (view == m_grid)
                QTimer::singleShot(0, this, &LibraryScreen::updateGridCells);
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LibraryScreen::openBookAt(const QModelIndex &index)
{
    // openBook takes the book by value, so its copy stays good when a reload replaces the model's
    // books while the reader is open.
    if (const Book *book = m_model->bookAt(index.row()))
        openBook(*book);
}

// Reached from the long-press timer and from the context menu; a row without a book is ignored.
void LibraryScreen::longPressAt(const QModelIndex &index)
{
    if (const Book *book = m_model->bookAt(index.row()))
        showBookManageSheet(*book);
}

// Reads the book again from the store, passes it to the reader hook and reloads the shelf once the
// hook's task has finished.
QCoro::Task<void> LibraryScreen::openBook(Book book)
{
    QPointer<LibraryScreen> self(this);
    if (!m_hooks.openBook) {
        Logger::log(QStringLiteral("[Library] No reader is available for: ") + book.title);
        co_return;
    }
    // The shelf's copy may be older than the stored place: a reader opened
    // elsewhere (the catalog's, one from a note) saves without the shelf
    // reading its books again. The book opens at the place stored now.
    if (book.isStored()) {
        // Stays empty when the read throws or finds no such book; then the book opens from the
        // shelf's copy.
        std::optional<Book> stored;
        try {
            QCoro::Task<std::optional<Book>> loading
                = m_container.repository().getBookById(book.id);
            stored = co_await loading;
        } catch (const std::exception &error) {
            Logger::log(QStringLiteral("[Library][Error] Book not read again: ")
                        + errorText(error));
        }
        // The hook below is a member of the screen, so the screen must still exist.
        if (!self)
            co_return;
        if (stored)
            book = *stored;
    }
    co_await m_hooks.openBook(this, book);
    if (self)
        co_await self->loadBooks();
}

void LibraryScreen::showSnack(const QString &text)
{
    Snackbar::show(this, text);
}
