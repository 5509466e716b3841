// The note-level half of the notes tab: cards, the detail and its actions,
// and the create menu.
#include "screens/notes/notes_screen.h"

#include "app/app_container.h"
#include "library/tag_names.h"
#include "screens/notes/note_card.h"
#include "screens/notes/note_detail_view.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/logger.h"
#include "utils/text_utils.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_result.h"
#include "widgets/snackbar.h"
#include "widgets/tag_selection_sheet.h"
#include "widgets/text_fields.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The comment dialog: a multi-line field and Cancel / Save.
class CommentDialog : public QDialog
{
public:
    // The dialog is parented to the top-level window, not to the widget passed in, so it is modal
    // over the whole window; a null parent leaves it without one. Cancel and Save only reject or
    // accept: storing the text is left to showEditCommentDialog.
    CommentDialog(QWidget *parent, const AppLocalizations &l10n, const QString &comment)
        : QDialog(parent ? parent->window() : nullptr)
        , m_field(new PlainTextField(this))
    {
        setObjectName(QStringLiteral("noteCommentDialog"));
        setWindowTitle(l10n.pick(u"Edit Note", u"编辑笔记"));
        setModal(true);
        setMinimumWidth(400);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 24, 24, 20);
        layout->setSpacing(16);
        auto *title = new QLabel(l10n.pick(u"Edit Note", u"编辑笔记"), this);
        QFont font = title->font();
        font.setPixelSize(20);
        font.setBold(true);
        title->setFont(font);
        layout->addWidget(title);
        m_field->setObjectName(QStringLiteral("noteCommentField"));
        m_field->setPlaceholderText(l10n.pick(u"Write your thoughts...", u"写下你的理解和感悟..."));
        m_field->setPlainText(comment);
        // Up to five lines high.
        const int line = m_field->fontMetrics().lineSpacing();
        // A fixed height, so longer text scrolls inside the field. With a line spacing of 18 the
        // field is 18 * 5 + 24 = 114 pixels high.
        m_field->setFixedHeight(line * 5 + 24);
        layout->addWidget(m_field);
        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto *cancel = new QPushButton(l10n.pick(u"Cancel", u"取消"), this);
        cancel->setObjectName(QStringLiteral("noteCommentCancel"));
        cancel->setProperty("variant", QStringLiteral("text"));
        auto *save = new QPushButton(l10n.pick(u"Save", u"保存"), this);
        save->setObjectName(QStringLiteral("noteCommentSave"));
        save->setProperty("variant", QStringLiteral("text"));
        buttons->addWidget(cancel);
        buttons->addWidget(save);
        layout->addLayout(buttons);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(save, &QPushButton::clicked, this, &QDialog::accept);
        m_field->setFocus();
    }
    // Returns the raw text, spaces and line breaks included; the caller trims it.
    QString text() const { return m_field->toPlainText(); }

private:
    QPlainTextEdit *m_field;
};

// Without an argument the height fraction stays unset. The note detail passes 0.8.
BottomSheetOptions sheetOptions(std::optional<double> heightFraction = std::nullopt)
{
    BottomSheetOptions options;
    options.scrollControlled = true;
    options.heightFraction = heightFraction;
    return options;
}

} // namespace

// The search query is handed over as it is at this moment, so a card built earlier keeps the query
// it was built with unless it is told otherwise. The card has no parent yet; whoever calls this
// has to place it.
NoteCard *NotesScreen::buildNoteCard(const Note &note)
{
    auto *card = new NoteCard(note, m_searchQuery, m_container.l10n());
    // The card may be given other notes later: the one it shows when clicked
    // counts, in the panes as they are then.
    connect(card, &NoteCard::clicked, this, [this, card] {
        // A copy, so the note stays valid even if opening it changes or removes the card.
        const Note shown = card->note();
        if (!m_twoPane)
            showNoteDetails(shown);
        else
            selectNote(shown);
    });
    return card;
}

// One view serves both the bottom sheet and the detail pane. The handlers ask the view for its
// note when a button is pressed, not when the view is built, so they act on the note shown then.
NoteDetailView *NotesScreen::buildNoteDetailWidget(const Note &note, bool isBottomSheet)
{
    auto *view = new NoteDetailView(note, m_container.l10n(), isBottomSheet);
    // The sheet around the view, found once it is shown in one.
    auto sheetOf = [view]() {
        // A guarded pointer, because the actions below wait for dialogs and storage, and the sheet
        // may be closed and destroyed meanwhile. They test it before popping.
        return QPointer<BottomSheet>(BottomSheet::of(view));
    };
    connect(view, &NoteDetailView::editCommentRequested, this,
            [this, view, sheetOf] { showEditCommentDialog(view->note(), sheetOf()); });
    connect(view, &NoteDetailView::editTagsRequested, this,
            [this, view, sheetOf] { editNoteTags(view->note(), sheetOf()); });
    connect(view, &NoteDetailView::backToBookRequested, this,
            [this, view, sheetOf] { backToBook(view->note(), sheetOf()); });
    // Sharing is given no sheet, so it cannot close the detail the way the other actions do.
    connect(view, &NoteDetailView::shareRequested, this,
            [this, view] { shareNotePoster(view->note()); });
    connect(view, &NoteDetailView::deleteRequested, this,
            [this, view, sheetOf] { confirmDeleteNote(view->note(), sheetOf()); });
    return view;
}

BottomSheet *NotesScreen::showNoteDetails(const Note &note)
{
    // Not waited for, and nothing reloads when it closes.
    m_detailSheet = BottomSheet::open(this, buildNoteDetailWidget(note, true), sheetOptions(0.8));
    return m_detailSheet;
}

// The note and the sheet pointer are taken by value: the coroutine outlives the signal that
// started it, and a reference would dangle after the first await. The sheet stays open behind the
// dialog and closes only once the comment is saved, so Cancel leaves the detail as it was.
QCoro::Task<void> NotesScreen::showEditCommentDialog(Note note, QPointer<BottomSheet> sheet)
{
    // Guards against the screen being destroyed during an await. It has to be tested after each
    // one before any member is touched; the other coroutines here follow the same rule.
    QPointer<NotesScreen> self(this);
    const AppLocalizations &l10n = m_container.l10n();
    auto *dialog = new CommentDialog(this, l10n, note.comment().value_or(QString()));
    // Read at the press of Save: the dialog is gone once the await returns.
    QString text;
    connect(dialog, &QDialog::accepted, dialog, [dialog, &text] { text = dialog->text(); });
    const int result = co_await awaitDialogResult(dialog);
    if (result != QDialog::Accepted || !self)
        co_return;
    const QString trimmed = TextUtils::trimmed(text);
    // A comment of nothing but blanks is stored as no comment at all: "  " becomes nullopt, while
    // " good " becomes "good".
    note.setComment(trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed));
    co_await m_container.repository().saveNote(note);
    if (!self)
        co_return;
    // The selection holds its own copy of the note, so it is replaced here before the change is
    // announced; otherwise it would keep the old comment. A different selected note is left alone.
    if (m_selectedNote && m_selectedNote->id == note.id)
        m_selectedNote = note;
    m_container.notifyNotesChanged();
    if (sheet)
        sheet->pop();
    showSnack(l10n.pick(u"Note saved", u"笔记已保存"));
}

// Unlike the comment dialog, this closes the detail sheet first, so the tag sheet does not open on
// top of it. Dismissing the tag sheet therefore does not bring the detail back.
QCoro::Task<void> NotesScreen::editNoteTags(Note note, QPointer<BottomSheet> sheet)
{
    QPointer<NotesScreen> self(this);
    if (sheet)
        sheet->pop();
    const std::optional<TagList> chosen = co_await TagSelectionSheet::show(
        this, m_container, note.tags, m_container.l10n().pick(u"Note Tags", u"笔记标签"));
    // Only a missing value means the sheet was dismissed. An empty list is a choice too and goes
    // on to updateNoteTags.
    if (!self || !chosen)
        co_return;
    co_await m_container.repository().updateNoteTags(note, *chosen);
    if (!self)
        co_return;
    m_container.notifyNotesChanged();
}

// Closes the detail, looks the book up and opens it at the note's place. The two cases without a
// book to open, a note that never had one and a book no longer stored, end in a message of their
// own.
QCoro::Task<void> NotesScreen::backToBook(Note note, QPointer<BottomSheet> sheet)
{
    QPointer<NotesScreen> self(this);
    if (sheet)
        sheet->pop();
    // A note taken outside any book (a free note) has none to go back to.
    if (note.bookId < 1) {
        showSnack(m_container.l10n().pick(u"This note was not taken from a book",
                                          u"这条笔记不是从书中摘录的，没有原书"));
        co_return;
    }
    const std::optional<Book> book = co_await m_container.repository().getBookById(note.bookId);
    if (!self)
        co_return;
    // The note still carries the id of its book, but the lookup may find nothing under it.
    if (!book) {
        showSnack(m_container.l10n().pick(u"Original book was deleted", u"原书已被删除"));
        co_return;
    }
    // An empty position is passed on as none, so the opener needs to handle only one form of "no
    // position". The stored progress is handed over either way.
    std::optional<QString> cfi = note.sourceCfi;
    if (cfi && cfi->isEmpty())
        cfi.reset();
    // The last step: nothing of this screen is used after the await, so the guard is not tested
    // again.
    co_await m_hooks.openBook(this, *book, cfi, note.sourceProgress);
}

// The sheet stays open while the question is asked and closes only after Confirm, so declining
// returns the user to the note. The note is removed from storage before the selection and the
// lists are brought up to date.
QCoro::Task<void> NotesScreen::confirmDeleteNote(Note note, QPointer<BottomSheet> sheet)
{
    QPointer<NotesScreen> self(this);
    const AppLocalizations &l10n = m_container.l10n();
    ConfirmDialogOptions options;
    options.title = l10n.pick(u"Delete Note", u"删除笔记");
    options.message
        = l10n.pick(u"Are you sure to permanently delete this note? This cannot be undone.",
                    u"确定要永久删除这条笔记吗？删除后无法恢复。");
    options.confirmLabel = l10n.pick(u"Confirm", u"确认");
    options.cancelLabel = l10n.pick(u"Cancel", u"取消");
    options.destructive = true;
    const bool confirmed = co_await confirmDialog(this, options);
    if (!confirmed || !self)
        co_return;
    if (sheet)
        sheet->pop();
    co_await m_container.repository().deleteNote(note.id);
    if (!self)
        co_return;
    // The detail pane must not go on showing a deleted note. Clearing the selection comes before
    // the refresh, which would otherwise still find the old note selected.
    if (m_selectedNote && m_selectedNote->id == note.id) {
        m_selectedNote.reset();
        refreshDetailPane();
    }
    m_container.notifyNotesChanged();
    showSnack(l10n.pick(u"Note deleted", u"笔记已删除"));
}

// Shows the menu in a bottom sheet, waits for the code of the pressed entry and starts the
// matching capture flow. The waiting goes on through that flow, so the task ends only when the
// capture sheet is done.
QCoro::Task<void> NotesScreen::showCreateNoteMenu()
{
    QPointer<NotesScreen> self(this);
    const AppLocalizations &l10n = m_container.l10n();
    const ColorScheme &s = ActiveTheme::scheme();
    auto *menu = new QWidget;
    menu->setObjectName(QStringLiteral("notesCreateMenu"));
    auto *layout = new QVBoxLayout(menu);
    layout->setContentsMargins(8, 0, 8, 16);
    layout->setSpacing(0);
    // The code ties an entry to its branch at the end of this method and also forms the button's
    // object name, as in "notesCreate_camera". A new entry needs a branch there, or choosing it
    // does nothing.
    const struct
    {
        const char *code;
        const char16_t *english;
        const char16_t *chinese;
        const char *icon;
    } entries[] = {
        {"text", u"Add Note Directly", u"直接添加笔记", "edit_note"},
        {"camera", u"New Photo Note", u"拍照新建笔记", "photo_camera"},
        {"gallery", u"New Gallery Note", u"从相册新建笔记", "photo_library"},
    };
    for (const auto &entry : entries) {
        auto *button = new QPushButton(l10n.pick(entry.english, entry.chinese), menu);
        button->setObjectName(QStringLiteral("notesCreate_") + QLatin1String(entry.code));
        button->setProperty("variant", QStringLiteral("text"));
        button->setIcon(MaterialIcons::icon(QLatin1String(entry.icon), s.onSurfaceVariant, 22));
        button->setIconSize(QSize(22, 22));
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0 16px;"
                                             " min-height: 52px; color: %1; font-weight: 400; }")
                                  .arg(s.onSurface.name()));
        // Copied into the handler, which runs long after the loop variable is gone.
        const QString code = QLatin1String(entry.code);
        connect(button, &QPushButton::clicked, menu, [menu, code] {
            // Looked up at the click, because the menu is put into its sheet only further down.
            // The code given to pop is what the await below receives.
            if (BottomSheet *sheet = BottomSheet::of(menu))
                sheet->pop(code);
        });
        layout->addWidget(button);
    }
    const QVariant choice = co_await BottomSheet::show(this, menu);
    // An invalid value means that the sheet was closed without a choice.
    if (!self || !choice.isValid())
        co_return;
    const QString code = choice.toString();
    if (code == QLatin1String("text"))
        co_await openStandaloneNoteSheet();
    else if (code == QLatin1String("camera"))
        co_await openCameraNoteSheet();
    else if (code == QLatin1String("gallery"))
        co_await openGalleryNoteSheet();
}

// Not a coroutine itself: it hands on the task of openCaptureSheet, so a caller that awaits it
// also waits for the sheet and the reload. The camera and gallery variants work the same way and
// differ only in the arguments.
QCoro::Task<void> NotesScreen::openStandaloneNoteSheet()
{
    return openCaptureSheet({});
}

QCoro::Task<void> NotesScreen::openCameraNoteSheet()
{
    NoteCaptureSheetArgs args;
    args.autoPickImage = true;
    return openCaptureSheet(args);
}

QCoro::Task<void> NotesScreen::openGalleryNoteSheet()
{
    NoteCaptureSheetArgs args;
    args.imageSource = NoteImageSource::gallery;
    return openCaptureSheet(args);
}

// The arguments are taken by value, so they live in the coroutine and can be moved into the sheet.
// The list is reloaded only when the sheet reports a saved note and the screen still exists.
QCoro::Task<void> NotesScreen::openCaptureSheet(NoteCaptureSheetArgs args)
{
    QPointer<NotesScreen> self(this);
    const bool saved = co_await NoteCaptureSheet::show(this, m_container, std::move(args));
    if (self && saved)
        co_await loadNotes();
}
