#pragma once

#include "models/book.h"
#include "models/note.h"
#include "notes/notes_filter.h"
#include "providers/app_state.h"
#include "widgets/note_capture_sheet.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppContainer;
class BottomSheet;
class NoteCard;
class NoteDetailView;
class NotesListView;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class TabHeader;
class TagChipRow;

// What the notes tab asks of other areas.
struct NotesHooks
{
    // Opens the book at the note's place; completes when the reader closes.
    // Unset: the reader router over the tab.
    std::function<QCoro::Task<void>(QWidget *screen, Book book, std::optional<QString> cfi,
                                    std::optional<double> progress)>
        openBook;
};

// The Notes tab: every stored note, newest first, narrowed by the search
// field (or the assistant's search command) and the tag chips, grouped by
// book. One pane (a detail sheet) while the window is at least as tall as
// wide, else the list and the detail side by side (2 : 3).
class NotesScreen : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kSearchDebounceMs = 300;

    explicit NotesScreen(AppContainer &container, QWidget *parent = nullptr);
    ~NotesScreen() override;

    NotesHooks &hooks() { return m_hooks; }

    // State, as the tab derives it.
    const QList<Note> &notes() const { return m_notes; }
    QList<Note> filteredNotes() const;
    QList<NotesFilter::NoteGroup> groupedNotes() const;
    QList<NotesFilter::TagChip> tagChips() const;
    const QSet<qint64> &selectedTagIds() const { return m_selectedTagIds; }
    std::optional<Note> selectedNote() const { return m_selectedNote; }
    bool groupByBook() const { return m_groupByBook; }
    bool tagsExpanded() const { return m_tagsExpanded; }
    QString searchQuery() const { return m_searchQuery; }
    bool isTwoPane() const { return m_twoPane; }
    static bool usesTwoPanes(const QSize &window) { return window.width() > window.height(); }

    QLineEdit *searchField() const { return m_search; }
    QToolButton *addButton() const { return m_add; }
    QToolButton *groupButton() const { return m_group; }
    QToolButton *expandButton() const;
    NotesListView *listView() const { return m_list; }
    // "empty" or "list".
    QString shownBody() const;
    // The empty state's heading: "No notes yet", or "No matching notes" when
    // only the search or the chosen tags leave nothing.
    QString emptyHeading() const;
    NoteDetailView *detailPane() const;
    QLabel *titleLabel() const { return m_title; }

    // Interaction, as the widgets trigger it.
    QCoro::Task<void> loadNotes();
    void onSearchChanged(const QString &text);
    void toggleTag(qint64 tagId);
    void setGroupByBook(bool grouped);
    void setTagsExpanded(bool expanded);
    void toggleGroup(qint64 bookId);
    bool isGroupExpanded(qint64 bookId) const { return m_expandedGroups.contains(bookId); }
    void selectNote(const Note &note);

    // Cards and detail.
    NoteCard *buildNoteCard(const Note &note);
    NoteDetailView *buildNoteDetailWidget(const Note &note, bool isBottomSheet);
    BottomSheet *showNoteDetails(const Note &note);
    QCoro::Task<void> showEditCommentDialog(Note note, QPointer<BottomSheet> sheet);
    QCoro::Task<void> editNoteTags(Note note, QPointer<BottomSheet> sheet);
    QCoro::Task<void> backToBook(Note note, QPointer<BottomSheet> sheet);
    QCoro::Task<void> confirmDeleteNote(Note note, QPointer<BottomSheet> sheet);
    QCoro::Task<void> shareNotePoster(Note note);

    // Creating notes.
    QCoro::Task<void> showCreateNoteMenu();
    QCoro::Task<void> openStandaloneNoteSheet();
    QCoro::Task<void> openCameraNoteSheet();
    QCoro::Task<void> openGalleryNoteSheet();

    // False while the list shows the notes without their bodies, before
    // the first full load has come in: book groups only, no cards yet.
    bool cardsReady() const { return m_cardsReady; }

signals:
    // A load has replaced the list (tests wait for it).
    void notesLoaded();
    // The list on screen was made from a load, also from the first one's
    // notes without bodies.
    void listShown();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> openCaptureSheet(NoteCaptureSheetArgs args);
    void applyExternalSearch(const SearchCommand &command);
    bool hasNoNotesAtAll() const;
    void buildBar();
    void retranslate();
    void refreshIcons();
    QCoro::Task<void> showLogo();
    void warmUpFirstRows();
    void updateLayout();
    void refreshAll(bool keepListPosition = false);
    void buildTagChipRow();
    void buildNotesList(bool keepPosition);
    void refreshDetailPane();
    void showSnack(const QString &text);
    QWidget *buildGroupHeader(qint64 bookId, const QString &title, int count);
    // Give a row of the list another group or note; false when `widget` is
    // of the other kind.
    bool updateGroupHeader(QWidget *widget, qint64 bookId, const QString &title, int count);
    bool updateNoteCard(QWidget *widget, const Note &note);

    AppContainer &m_container;
    NotesHooks m_hooks;

    QList<Note> m_notes;
    QSet<qint64> m_selectedTagIds;
    std::optional<Note> m_selectedNote;
    bool m_groupByBook = true;
    QString m_searchQuery;
    QTimer *m_debounce;
    bool m_tagsExpanded = false;
    SeenValue m_lastRefreshSignal {0};
    SeenValue m_lastSearchSerial {0};
    QSet<qint64> m_expandedGroups;
    quint64 m_loadsStarted = 0;
    bool m_cardsReady = true;
    quint64 m_logoRequests = 0;
    bool m_twoPane = false;
    // The note's detail opened as a sheet in one pane.
    QPointer<BottomSheet> m_detailSheet;

    TabHeader *m_bar = nullptr;
    QLabel *m_title = nullptr;
    QLineEdit *m_search = nullptr;
    QToolButton *m_add = nullptr;
    QToolButton *m_group = nullptr;
    TagChipRow *m_chipRow = nullptr;
    QStackedWidget *m_body = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_emptyHeading = nullptr;
    QLabel *m_emptyText = nullptr;
    QPushButton *m_emptyButton = nullptr;
    QLabel *m_logo = nullptr;
    NotesListView *m_list = nullptr;
    QWidget *m_divider = nullptr;
    QStackedWidget *m_pane = nullptr;
    QLabel *m_paneHint = nullptr;
};
