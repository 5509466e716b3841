#include "screens/notes/notes_screen.h"

#include "app/app_container.h"
#include "library/tag_names.h"
#include "screens/notes/note_card.h"
#include "screens/notes/note_detail_view.h"
#include "screens/notes/note_widgets.h"
#include "screens/notes/notes_list_view.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/background.h"
#include "utils/logger.h"
#include "widgets/bottom_sheet.h"
#include "widgets/snackbar.h"
#include "widgets/tab_header.h"
#include "widgets/tag_chip_row.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmapCache>
#include <QPushButton>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <utility>

namespace {

QString logoKey(int size, qreal ratio)
{
    // The logo only changes with the size, the ratio and the theme.
    const ColorScheme &scheme = ActiveTheme::scheme();
    return QStringLiteral("notesLogo:%1:%2:%3:%4")
        .arg(size)
        .arg(ratio)
        .arg(scheme.primaryContainer.rgba())
        .arg(scheme.onPrimaryContainer.rgba());
}

} // namespace

NotesScreen::NotesScreen(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_debounce(new QTimer(this))
{
    setObjectName(QStringLiteral("notesScreen"));
    buildBar();

    // Tag chips: one line scrolling sideways, or wrapped lines when expanded.
    m_chipRow
        = new TagChipRow(QStringLiteral("notesTagExpand"), {QMargins(16, 4, 16, 4), 6, true}, this);
    connect(m_chipRow, &TagChipRow::expandToggled, this,
            [this] { setTagsExpanded(!m_tagsExpanded); });
    QVBoxLayout *layout = m_bar->stackOnTop(this, m_chipRow);

    // The list (2) beside the detail pane (3) in two panes; the list alone in one.
    auto *panes = new QHBoxLayout;
    panes->setSpacing(0);
    m_body = new QStackedWidget(this);
    m_empty = new QWidget;
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setContentsMargins(16, 16, 16, 16);
    emptyLayout->addStretch(1);
    m_logo = new QLabel(m_empty);
    m_logo->setObjectName(QStringLiteral("notesLogo"));
    emptyLayout->addWidget(m_logo, 0, Qt::AlignHCenter);
    emptyLayout->addSpacing(20);
    m_emptyHeading = new QLabel(m_empty);
    m_emptyHeading->setObjectName(QStringLiteral("notesEmptyHeading"));
    m_emptyHeading->setProperty("role", QStringLiteral("title"));
    m_emptyHeading->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(m_emptyHeading, 0, Qt::AlignHCenter);
    emptyLayout->addSpacing(8);
    m_emptyText = new QLabel(m_empty);
    m_emptyText->setProperty("role", QStringLiteral("secondary"));
    m_emptyText->setAlignment(Qt::AlignCenter);
    m_emptyText->setWordWrap(true);
    emptyLayout->addWidget(m_emptyText);
    emptyLayout->addSpacing(24);
    m_emptyButton = new QPushButton(m_empty);
    m_emptyButton->setObjectName(QStringLiteral("notesAddDirectly"));
    m_emptyButton->setProperty("variant", QStringLiteral("tonal"));
    m_emptyButton->setCursor(Qt::PointingHandCursor);
    connect(m_emptyButton, &QPushButton::clicked, this, [this] { openStandaloneNoteSheet(); });
    emptyLayout->addWidget(m_emptyButton, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(2);
    m_list = new NotesListView;
    m_body->addWidget(m_empty);
    m_body->addWidget(m_list);
    panes->addWidget(m_body, 2);
    m_divider = new QWidget(this);
    m_divider->setFixedWidth(1);
    m_divider->setAutoFillBackground(true);
    panes->addWidget(m_divider);
    m_pane = new QStackedWidget(this);
    m_pane->setObjectName(QStringLiteral("notesDetailPane"));
    m_paneHint = new QLabel;
    m_paneHint->setObjectName(QStringLiteral("notesSelectHint"));
    m_paneHint->setAlignment(Qt::AlignCenter);
    m_paneHint->setProperty("role", QStringLiteral("secondary"));
    m_pane->addWidget(m_paneHint);
    panes->addWidget(m_pane, 3);
    layout->addLayout(panes, 1);

    m_debounce->setSingleShot(true);
    m_debounce->setInterval(kSearchDebounceMs);
    connect(m_debounce, &QTimer::timeout, this, [this] {
        m_searchQuery = m_search->text();
        refreshIcons();
        loadNotes();
    });

    m_hooks.openBook = [&container](QWidget *screen, Book book, std::optional<QString> cfi,
                                    std::optional<double> progress) -> QCoro::Task<void> {
        // Set by the composition place (MainTabScreen) to the reader router;
        // a tab made elsewhere opens nothing.
        Q_UNUSED(screen);
        Q_UNUSED(container);
        Q_UNUSED(cfi);
        Q_UNUSED(progress);
        Logger::log(QStringLiteral("[Notes] No reader is available for: ") + book.title);
        co_return;
    };

    // The two app-wide signals: acted on after the current event, once per value.
    connect(&m_container.notesRefresh(), &RefreshSignal::changed, this, [this](int value) {
        if (m_lastRefreshSignal.takeIfNew(value))
            QTimer::singleShot(0, this, [this] { loadNotes(); });
    });
    connect(&m_container.notesSearchCommand(), &SearchCommandNotifier::changed, this,
            &NotesScreen::applyExternalSearch);
    connect(&m_container.locale(), &LocaleNotifier::changed, this, [this] {
        retranslate();
        refreshAll(true);
    });
    m_lastRefreshSignal.takeIfNew(m_container.notesRefresh().value());

    updateLayout();
    retranslate();
    refreshIcons();
    refreshAll();
    // A command issued before the tab existed is applied on its first build.
    applyExternalSearch(m_container.notesSearchCommand().value());
    loadNotes();
    // The first tab of the process pays once for fonts (the CJK fallback
    // among them) and styles as its first rows are laid out and painted. The
    // read just started leaves the UI thread idle: they are paid for then.
    static bool warmedUp = false;
    if (!std::exchange(warmedUp, true))
        QTimer::singleShot(0, this, &NotesScreen::warmUpFirstRows);
}

void NotesScreen::warmUpFirstRows()
{
    Note sample;
    sample.bookTitle = QStringLiteral("书 Book");
    sample.createdAt = Timestamp::now();
    sample.setBlocks({NoteBlock::makeText(QStringLiteral("摘录 Excerpt")),
                      NoteBlock::makeComment(QStringLiteral("批注 Annotation"))});
    const std::unique_ptr<QWidget> header(buildGroupHeader(0, sample.bookTitle, 1));
    const std::unique_ptr<QWidget> card(buildNoteCard(sample));
    for (QWidget *row : {header.get(), card.get()}) {
        constexpr int width = 400;
        row->ensurePolished();
        row->resize(width,
                    row->hasHeightForWidth() ? row->heightForWidth(width)
                                             : row->sizeHint().height());
        QImage image(row->size(), QImage::Format_ARGB32_Premultiplied);
        row->render(&image);
    }
}

NotesScreen::~NotesScreen() = default;

void NotesScreen::buildBar()
{
    m_bar = new TabHeader(QStringLiteral("notesBar"), QStringLiteral("notesSearch"),
                          {QMargins(16, 8, 8, 8), AppThemeData::appBarTitlePixelSize, 8}, this);
    m_title = m_bar->title();
    m_title->setObjectName(QStringLiteral("notesTitle"));
    m_search = m_bar->search();
    connect(m_search, &QLineEdit::textChanged, this, &NotesScreen::onSearchChanged);

    m_add = m_bar->addIconButton(QStringLiteral("notesAdd"));
    m_add->setIconSize(QSize(24, 24));
    connect(m_add, &QToolButton::clicked, this, [this] { showCreateNoteMenu(); });
    m_group = m_bar->addIconButton(QStringLiteral("notesGroup"));
    m_group->setIconSize(QSize(24, 24));
    connect(m_group, &QToolButton::clicked, this, [this] { setGroupByBook(!m_groupByBook); });
}

void NotesScreen::retranslate()
{
    const AppLocalizations &l10n = m_container.l10n();
    m_title->setText(l10n.pick(u"Notes", u"笔记"));
    m_search->setPlaceholderText(l10n.pick(u"Search notes...", u"搜索笔记..."));
    // Tooltips only with the app bar of the one-pane layout.
    m_add->setToolTip(m_twoPane ? QString() : l10n.pick(u"Save Note", u"存笔记"));
    m_group->setToolTip(m_twoPane ? QString() : l10n.pick(u"Group by Book", u"按书籍分组"));
    m_add->setAccessibleName(l10n.pick(u"Save Note", u"存笔记"));
    m_group->setAccessibleName(l10n.pick(u"Group by Book", u"按书籍分组"));
    if (hasNoNotesAtAll()) {
        m_emptyHeading->setText(l10n.pick(u"No notes yet", u"这里还没有笔记"));
        m_emptyText->setText(l10n.pick(
            u"You can add a note directly,\nor notes saved while reading will appear here "
            u"automatically.",
            u"你可以先直接添加一条笔记，\n在书里划线、摘录或保存的笔记也会自动显示在这里。"));
    } else {
        m_emptyHeading->setText(l10n.pick(u"No matching notes", u"没有匹配的笔记"));
        m_emptyText->setText(
            l10n.pick(u"Try another search or other tags.", u"换个关键词或标签再试试。"));
    }
    m_emptyButton->setText(l10n.pick(u"Add Note Directly", u"直接添加笔记"));
    m_paneHint->setText(l10n.pick(u"Select a note", u"请选择笔记"));
    m_chipRow->refreshExpandButton(m_tagsExpanded, l10n);
}

void NotesScreen::refreshIcons()
{
    const ColorScheme &s = ActiveTheme::scheme();
    m_add->setIcon(MaterialIcons::icon(QStringLiteral("add_circle_outline"), s.onSurface, 24));
    m_group->setIcon(MaterialIcons::icon(m_groupByBook ? QStringLiteral("view_agenda")
                                                       : QStringLiteral("view_list"),
                                         s.onSurface, 24));
    m_chipRow->refreshExpandButton(m_tagsExpanded, m_container.l10n());
    m_emptyButton->setIcon(
        MaterialIcons::icon(QStringLiteral("edit_note"), s.onSecondaryContainer, 20));
    m_bar->restyleSearch();
    // The clear button follows the applied query, not the typed text.
    const QList<QAction *> actions = m_search->actions();
    QAction *clear = actions.size() > 1 ? actions.at(1) : nullptr;
    if (!clear) {
        clear = m_search->addAction(QIcon(), QLineEdit::TrailingPosition);
        clear->setObjectName(QStringLiteral("notesSearchClear"));
        connect(clear, &QAction::triggered, this, [this] {
            m_search->clear(); // textChanged runs onSearchChanged("")
        });
    }
    clear->setIcon(MaterialIcons::icon(QStringLiteral("clear"), s.onSurfaceVariant, 18));
    clear->setVisible(!m_searchQuery.isEmpty());
    QPalette divider = m_divider->palette();
    divider.setColor(QPalette::Window, s.outlineVariant);
    m_divider->setPalette(divider);
    showLogo();
}

QCoro::Task<void> NotesScreen::showLogo()
{
    constexpr int size = 96;
    const qreal ratio = devicePixelRatioF();
    const quint64 serial = ++m_logoRequests;
    QPixmap cached;
    if (QPixmapCache::find(logoKey(size, ratio), &cached)) {
        m_logo->setPixmap(cached);
        co_return;
    }
    QPointer<NotesScreen> self(this);
    // Decoding and scaling the asset took some 30 ms of the UI thread in
    // opening the tab; off it, the work overlaps the read of the notes.
    const int pixels = qRound(size * ratio);
    const QImage asset = co_await runInBackground([pixels] { return scaledLogoAsset(pixels); });
    if (!self || serial != m_logoRequests)
        co_return;
    const QPixmap logo = roundedLogo(size, ratio, asset, QStringLiteral("auto_stories"));
    QPixmapCache::insert(logoKey(size, ratio), logo);
    m_logo->setPixmap(logo);
}

void NotesScreen::updateLayout()
{
    const QWidget *host = window() ? window() : this;
    const bool twoPane = usesTwoPanes(host->size());
    const bool changed = twoPane != m_twoPane;
    m_twoPane = twoPane;
    m_title->setVisible(!twoPane);
    m_divider->setVisible(twoPane);
    m_pane->setVisible(twoPane);
    if (!changed)
        return;
    // A note open as a sheet moves into the pane that now shows beside the
    // list, instead of staying over it as a second copy.
    if (twoPane && m_detailSheet) {
        if (const auto *view = qobject_cast<NoteDetailView *>(m_detailSheet->content()))
            m_selectedNote = view->note();
        m_detailSheet->pop();
    }
    retranslate();
    refreshAll(true);
}

QList<Note> NotesScreen::filteredNotes() const
{
    return NotesFilter::filterByTags(m_notes, m_selectedTagIds);
}

QList<NotesFilter::NoteGroup> NotesScreen::groupedNotes() const
{
    return NotesFilter::groupByBook(filteredNotes());
}

QToolButton *NotesScreen::expandButton() const
{
    return m_chipRow->expandButton();
}

QList<NotesFilter::TagChip> NotesScreen::tagChips() const
{
    return NotesFilter::tagChips(m_notes, m_selectedTagIds);
}

bool NotesScreen::hasNoNotesAtAll() const
{
    // Without a search the loaded list is every stored note.
    return m_notes.isEmpty() && m_searchQuery.isEmpty();
}

QString NotesScreen::emptyHeading() const
{
    return m_emptyHeading->text();
}

QString NotesScreen::shownBody() const
{
    return m_body->currentWidget() == m_empty ? QStringLiteral("empty") : QStringLiteral("list");
}

NoteDetailView *NotesScreen::detailPane() const
{
    return qobject_cast<NoteDetailView *>(m_pane->currentWidget());
}

QCoro::Task<void> NotesScreen::loadNotes()
{
    QPointer<NotesScreen> self(this);
    // Loads are not waited for one another; only the latest started may
    // replace the list, so a slow older one cannot bring back an old result.
    const quint64 serial = ++m_loadsStarted;
    QElapsedTimer clock;
    clock.start();
    // The tab's first list, grouped by book with every group closed, needs
    // no note's body: it is shown from the notes without them, which read
    // several times faster than a large collection's bodies and texts. The
    // full notes follow and bring the cards.
    const auto onlyGroupsShown = [this] {
        return m_notes.isEmpty() && m_groupByBook && m_expandedGroups.isEmpty()
            && m_searchQuery.isEmpty() && !m_selectedNote;
    };
    if (onlyGroupsShown()) {
        QList<Note> heads;
        try {
            heads = co_await m_container.repository().getNoteHeads();
        } catch (const std::exception &) {
            // The full load below meets the same fault and reports it.
        }
        if (!self)
            co_return;
        // Still only groups to show (the tab may have been switched to one
        // list meanwhile).
        if (serial == m_loadsStarted && onlyGroupsShown() && !heads.isEmpty()) {
            m_notes = std::move(heads);
            m_cardsReady = false;
            refreshAll(true);
            emit listShown();
        }
    }
    QList<Note> all;
    try {
        all = co_await m_container.repository().getAllNotes();
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Notes][Error] Load failed: ")
                    + QString::fromUtf8(error.what()));
        // Groups whose cards would never come are not left on screen.
        if (self && serial == m_loadsStarted && !m_cardsReady) {
            m_notes.clear();
            m_cardsReady = true;
            refreshAll();
        }
        co_return;
    }
    if (!self)
        co_return;
    const QString query = m_searchQuery;
    // Lower-casing every text of a large collection stays off the UI thread.
    QCoro::Task<QList<Note>> filtering = runInBackground(
        [all = std::move(all), query] { return NotesFilter::applySearch(all, query); });
    QList<Note> kept = co_await filtering;
    if (!self)
        co_return;
    Logger::log(QStringLiteral("[Notes][Search] Query: '%1', Results: %2, Time: %3ms")
                    .arg(query, QString::number(kept.size()), QString::number(clock.elapsed())));
    if (serial != m_loadsStarted)
        co_return;
    QList<Note> previous = std::exchange(m_notes, std::move(kept));
    m_cardsReady = true;
    // Chosen tags stay chosen when the new list hides their chips: a search
    // typed on and taken back again finds the user's choice as it was.
    if (m_selectedNote) {
        // The pane shows the reloaded record, so tag and comment changes appear.
        const qint64 id = m_selectedNote->id;
        const auto it = std::find_if(m_notes.cbegin(), m_notes.cend(),
                                     [id](const Note &note) { return note.id == id; });
        if (it != m_notes.cend())
            m_selectedNote = *it;
    }
    refreshAll(true);
    // The list just replaced can hold tens of thousands of notes: freeing
    // them is left to a pool thread so typing a search never waits for it.
    QThreadPool::globalInstance()->start(
        [previous = std::move(previous)]() mutable { previous = {}; });
    emit listShown();
    emit notesLoaded();
}

void NotesScreen::onSearchChanged(const QString &text)
{
    Q_UNUSED(text);
    m_debounce->start();
}

void NotesScreen::applyExternalSearch(const SearchCommand &command)
{
    if (!m_lastSearchSerial.takeIfNew(command.serial))
        return;
    const QString query = command.query;
    QTimer::singleShot(0, this, [this, query] {
        const QSignalBlocker block(m_search);
        m_search->setText(query);
        onSearchChanged(query);
    });
}

void NotesScreen::toggleTag(qint64 tagId)
{
    if (m_selectedTagIds.contains(tagId))
        m_selectedTagIds.remove(tagId);
    else
        m_selectedTagIds.insert(tagId);
    refreshAll();
}

void NotesScreen::setGroupByBook(bool grouped)
{
    m_groupByBook = grouped;
    refreshIcons();
    refreshAll();
}

void NotesScreen::setTagsExpanded(bool expanded)
{
    m_tagsExpanded = expanded;
    refreshIcons();
    retranslate();
    buildTagChipRow();
}

void NotesScreen::toggleGroup(qint64 bookId)
{
    if (m_expandedGroups.contains(bookId))
        m_expandedGroups.remove(bookId);
    else
        m_expandedGroups.insert(bookId);
    buildNotesList(true);
}

void NotesScreen::selectNote(const Note &note)
{
    m_selectedNote = note;
    refreshDetailPane();
}

void NotesScreen::refreshAll(bool keepListPosition)
{
    buildTagChipRow();
    buildNotesList(keepListPosition);
    refreshDetailPane();
}

void NotesScreen::buildTagChipRow()
{
    const AppLocalizations &l10n = m_container.l10n();
    const ColorScheme &s = ActiveTheme::scheme();
    const QList<NotesFilter::TagChip> chips = tagChips();
    // A reload or a tag chosen mostly leaves the same chips, at most in
    // another order: those buttons stay and only their places, texts and
    // looks follow. Making and styling every chip again on each search held
    // the UI thread for several milliseconds while typing.
    QHash<qint64, QToolButton *> shown;
    for (QToolButton *button : m_chipRow->chips())
        shown.insert(button->property("tagId").toLongLong(), button);
    QList<QToolButton *> kept;
    if (m_chipRow->chipsWrapped() == m_tagsExpanded && shown.size() == chips.size()) {
        for (const NotesFilter::TagChip &chip : chips) {
            QToolButton *button = shown.value(chip.id);
            if (!button)
                break;
            kept.append(button);
        }
    }
    if (kept.size() != chips.size() || chips.isEmpty()) {
        QList<QToolButton *> made;
        for (const NotesFilter::TagChip &chip : chips) {
            auto *button = new TagFilterChip;
            button->setObjectName(QStringLiteral("notesTagChip"));
            button->setProperty("tagId", chip.id);
            button->setCursor(Qt::PointingHandCursor);
            button->setToolButtonStyle(chip.tag ? Qt::ToolButtonTextOnly
                                                : Qt::ToolButtonTextBesideIcon);
            const qint64 id = chip.id;
            connect(button, &QToolButton::clicked, this, [this, id] { toggleTag(id); });
            made.append(button);
        }
        m_chipRow->setChips(made, m_tagsExpanded);
    } else if (kept != m_chipRow->chips()) {
        // The same chips in a new order: only their places in the row change.
        m_chipRow->reorderChips(kept);
    }
    const QList<QToolButton *> &buttons = m_chipRow->chips();
    int chipHeight = 0;
    for (qsizetype i = 0; i < chips.size(); ++i) {
        const NotesFilter::TagChip &chip = chips.at(i);
        QToolButton *button = buttons.at(i);
        const QString name = chip.tag ? TagNames::tagDisplayName(*chip.tag, l10n)
                                      : l10n.pick(u"No Tag", u"无标签");
        auto *tagChip = static_cast<TagFilterChip *>(button);
        button->setText(name);
        tagChip->setBadge(chip.count);
        button->setProperty("chipName", name);
        button->setProperty("chipCount", chip.count);
        const int rightPadding = 10 + tagChip->badgeRoom();
        if (!chip.tag)
            button->setIcon(
                MaterialIcons::icon(QStringLiteral("label_off"), s.onSurfaceVariant, 16));
        QColor fill = chip.tag ? QColor::fromRgba(QRgb(quint32(chip.tag->colorCode))) : s.primary;
        fill.setAlphaF(0.3f);
        const QString sheet = chip.selected
            ? QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 8px;"
                             " padding: 4px %4px 4px 10px; color: %2; font-weight: 600;"
                             " background: %3; }")
                  .arg(s.primary.name(), s.onSurface.name(), fill.name(QColor::HexArgb))
                  .arg(rightPadding)
            : QStringLiteral("QToolButton { border: 1px solid transparent; border-radius: 8px;"
                             " padding: 4px %3px 4px 10px; color: %1; background: %2; }")
                  .arg(s.onSurfaceVariant.name(), s.surfaceContainerHigh.name())
                  .arg(rightPadding);
        // Setting a style sheet restyles the button even when it is the same.
        if (button->styleSheet() != sheet)
            button->setStyleSheet(sheet);
        chipHeight = qMax(chipHeight, button->sizeHint().height());
    }
    m_chipRow->showChips(chipHeight);
}

QWidget *NotesScreen::buildGroupHeader(qint64 bookId, const QString &title, int count)
{
    const ColorScheme &s = ActiveTheme::scheme();
    auto *header = new QToolButton;
    header->setObjectName(QStringLiteral("notesGroupHeader"));
    header->setCursor(Qt::PointingHandCursor);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header->setStyleSheet(QStringLiteral("QToolButton { text-align: left; padding: 10px 12px;"
                                         " border-radius: 10px; color: %1; font-weight: 600;"
                                         " background: %2; }")
                              .arg(s.onSurface.name(), ActiveTheme::data().cardColor.name()));
    // The header may be given another group later: the one it shows counts.
    connect(header, &QToolButton::clicked, this,
            [this, header] { toggleGroup(header->property("bookId").toLongLong()); });
    updateGroupHeader(header, bookId, title, count);
    return header;
}

bool NotesScreen::updateGroupHeader(QWidget *widget, qint64 bookId, const QString &title, int count)
{
    auto *header = qobject_cast<QToolButton *>(widget);
    if (!header || header->objectName() != QLatin1String("notesGroupHeader"))
        return false;
    const ColorScheme &s = ActiveTheme::scheme();
    const QString sheet = QStringLiteral("QToolButton { text-align: left; padding: 10px 12px;"
                                         " border-radius: 10px; color: %1; font-weight: 600;"
                                         " background: %2; }")
                              .arg(s.onSurface.name(), ActiveTheme::data().cardColor.name());
    // Setting a style sheet restyles the button even when it is the same.
    if (header->styleSheet() != sheet)
        header->setStyleSheet(sheet);
    header->setProperty("bookId", bookId);
    const bool expanded = m_expandedGroups.contains(bookId);
    header->setIcon(MaterialIcons::icon(expanded ? QStringLiteral("expand_less")
                                                 : QStringLiteral("expand_more"),
                                        s.onSurfaceVariant, 20));
    header->setText(QStringLiteral("%1 (%2)").arg(title, QString::number(count)));
    return true;
}

bool NotesScreen::updateNoteCard(QWidget *widget, const Note &note)
{
    auto *card = qobject_cast<NoteCard *>(widget);
    if (!card)
        return false;
    card->setNote(note, m_searchQuery, m_container.l10n());
    return true;
}

void NotesScreen::buildNotesList(bool keepPosition)
{
    const QList<Note> filtered = filteredNotes();
    if (filtered.isEmpty()) {
        // Whether the tab is empty or only the search and tags find nothing.
        retranslate();
        m_body->setCurrentWidget(m_empty);
        m_list->setRows(0, {});
        return;
    }
    m_body->setCurrentWidget(m_list);
    // Until the notes' bodies are in there are no cards to show; they follow
    // within moments.
    if (!m_groupByBook && !m_cardsReady) {
        m_list->setRows(0, {});
        return;
    }
    // The rows in view are given the new notes in place: making and styling
    // cards anew on every search held typing up.
    if (!m_groupByBook) {
        m_list->setRows(
            int(filtered.size()),
            [this, filtered](int row) -> QWidget * { return buildNoteCard(filtered.at(row)); },
            keepPosition,
            [this, filtered](int row, QWidget *widget) {
                return updateNoteCard(widget, filtered.at(row));
            });
        return;
    }
    // Rows: each group's header, then its cards when it is open. Rows point
    // into `filtered`, so grouping copies no note.
    struct Row
    {
        int group;
        qsizetype note; // position in `filtered`; -1 for the header
    };
    const QList<NotesFilter::NoteGroupPositions> groups
        = NotesFilter::groupPositionsByBook(filtered);
    QList<Row> rows;
    rows.reserve(groups.size());
    for (int g = 0; g < groups.size(); ++g) {
        rows.append({g, -1});
        if (m_cardsReady && m_expandedGroups.contains(groups.at(g).bookId)) {
            for (const qsizetype position : groups.at(g).positions)
                rows.append({g, position});
        }
    }
    m_list->setRows(
        int(rows.size()),
        [this, filtered, groups, rows](int index) -> QWidget * {
            const Row row = rows.at(index);
            const NotesFilter::NoteGroupPositions &group = groups.at(row.group);
            if (row.note < 0)
                return buildGroupHeader(group.bookId, group.title, int(group.positions.size()));
            return buildNoteCard(filtered.at(row.note));
        },
        keepPosition,
        [this, filtered, groups, rows](int index, QWidget *widget) {
            const Row row = rows.at(index);
            const NotesFilter::NoteGroupPositions &group = groups.at(row.group);
            if (row.note < 0)
                return updateGroupHeader(widget, group.bookId, group.title,
                                         int(group.positions.size()));
            return updateNoteCard(widget, filtered.at(row.note));
        });
}

void NotesScreen::refreshDetailPane()
{
    if (QWidget *old = m_pane->currentWidget(); old && old != m_paneHint) {
        m_pane->removeWidget(old);
        old->deleteLater();
    }
    if (!m_twoPane || !m_selectedNote) {
        m_pane->setCurrentWidget(m_paneHint);
        return;
    }
    NoteDetailView *view = buildNoteDetailWidget(*m_selectedNote, false);
    m_pane->addWidget(view);
    m_pane->setCurrentWidget(view);
}

void NotesScreen::showSnack(const QString &text)
{
    Snackbar::show(this, text);
}

void NotesScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateLayout();
}

void NotesScreen::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange) {
        refreshIcons();
        refreshAll(true);
    }
    QWidget::changeEvent(event);
}
