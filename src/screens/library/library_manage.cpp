// The book management sheet of the shelf and its actions.
#include "app/app_container.h"
#include "library/library_shelf_state.h"
#include "library/shelf_rules.h"
#include "screens/library/library_screen.h"
#include "services/book_import_service.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/image_page_probe.h"
#include "utils/logger.h"
#include "utils/reading_progress.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_result.h"
#include "widgets/snackbar.h"
#include "widgets/tag_selection_sheet.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace {

// One row the sheet can show. The id ties everything together: manageEntries chooses it, the
// lookup below finds it, the row button carries it as object name and the dispatch compares
// against it.
struct ManageEntry
{
    const char *id;
    const char16_t *english;
    const char16_t *chinese;
    const char *icon;
};

// The order here has no effect on the sheet; manageEntries sets the order of the rows. An id
// returned there must have an entry here, because the result of the lookup is dereferenced without
// a test for the end of the array.
constexpr ManageEntry kEntries[] = {
    {"appendImages", u"Append Images", u"追加图片", "add_a_photo"},
    {"convertGallery", u"Convert to EPUB", u"转为 EPUB", "auto_stories"},
    {"convertPdf", u"Convert for EPUB Reading", u"转为 EPUB 阅读", "picture_as_pdf"},
    {"changeCover", u"Change Cover", u"更换封面", "image"},
    {"rename", u"Rename", u"重命名", "edit"},
    {"editTags", u"Edit Tags", u"编辑标签", "local_offer"},
    {"details", u"Book Details", u"书籍详情", "info"},
    {"clearProgress", u"Clear Progress", u"清除进度", "restart_alt"},
    {"delete", u"Delete Book", u"删除本书", "delete"},
};

QPushButton *textButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setProperty("variant", QStringLiteral("text"));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// The order of the returned ids is the order of the rows on the sheet. The conditional ones come
// first, followed by six that do not depend on the book. convertGallery and convertPdf test the
// same field for different values, so they cannot appear together.
QStringList LibraryScreen::manageEntries(const Book &book, bool hasConvertedPdfEpub)
{
    QStringList entries;
    if (ShelfRules::isImageCollectionBook(book))
        entries << QStringLiteral("appendImages");
    if (book.format == QLatin1String("gallery"))
        entries << QStringLiteral("convertGallery");
    if (book.format == QLatin1String("pdf") && !hasConvertedPdfEpub)
        entries << QStringLiteral("convertPdf");
    entries << QStringLiteral("changeCover") << QStringLiteral("rename")
            << QStringLiteral("editTags") << QStringLiteral("details")
            << QStringLiteral("clearProgress") << QStringLiteral("delete");
    return entries;
}

// Builds the sheet, waits for the id of the pressed row and then runs the matching action to its
// end. The book is taken by value because the coroutine outlives the call: a reference into the
// model could dangle after the first wait.
QCoro::Task<void> LibraryScreen::showBookManageSheet(Book book)
{
    // Turns null when the screen is destroyed. After a co_await it has to be tested before this or
    // a member is used again.
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    bool converted = false;
    // Asked for pdf books only. With the hook unset, converted stays false and the sheet offers
    // the conversion.
    if (book.format == QLatin1String("pdf") && m_hooks.hasConvertedPdfEpub)
        converted = co_await m_hooks.hasConvertedPdfEpub(book);
    if (!self)
        co_return;
    const AppLocalizations &l10n = container.l10n();
    const ColorScheme &s = ActiveTheme::scheme();

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("bookManageSheet"));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 24, 16, 40);
    layout->setSpacing(0);
    auto *header = new QLabel;
    // Keeps a title that contains markup from being rendered as rich text.
    header->setTextFormat(Qt::PlainText);
    QFont headerFont = header->font();
    headerFont.setPixelSize(18);
    headerFont.setBold(true);
    header->setFont(headerFont);
    // One line, cut to the sheet's width (at most 640, insets of 16).
    const int headerWidth = qMin(window()->width(), 640) - 32;
    // Measured with the same font the label uses, or the cut would fall in the wrong place. A
    // window 500 wide leaves 468 pixels for the text; from 640 upwards it stays at 608.
    header->setText(QFontMetrics(headerFont).elidedText(
        l10n.pick(u"Manage: ", u"管理: ") + book.title, Qt::ElideRight, headerWidth));
    layout->addWidget(header);
    layout->addSpacing(16);
    for (const QString &id : manageEntries(book, converted)) {
        const auto *entry = std::find_if(std::begin(kEntries), std::end(kEntries),
                                         [&id](const ManageEntry &e) {
                                             return id == QLatin1String(e.id);
                                         });
        // The delete row takes the error colour for both its icon and its text.
        const bool danger = id == QLatin1String("delete");
        auto *row = new QToolButton;
        row->setObjectName(id);
        row->setAutoRaise(true);
        row->setCursor(Qt::PointingHandCursor);
        row->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row->setMinimumHeight(48);
        row->setIconSize(QSize(24, 24));
        row->setIcon(MaterialIcons::icon(QString::fromLatin1(entry->icon),
                                         danger ? s.error : s.onSurfaceVariant, 24));
        row->setText(QStringLiteral("   ") + l10n.pick(entry->english, entry->chinese));
        row->setStyleSheet(QStringLiteral("QToolButton { text-align: left; padding: 4px 8px;"
                                          " font-size: 15px; color: %1; }")
                               .arg(danger ? s.error.name() : s.onSurface.name()));
        // Closes the sheet with the row's id as its result, which the co_await below receives. The
        // id is captured by value because the loop variable is gone by the time of the click, and
        // content as context ends the connection with the sheet.
        connect(row, &QToolButton::clicked, content, [content, id] {
            if (BottomSheet *sheet = BottomSheet::of(content))
                sheet->pop(id);
        });
        layout->addWidget(row);
    }
    // As tall as its entries, not capped like a plain sheet: all nine fit.
    BottomSheetOptions options;
    options.scrollControlled = true;
    const QString chosen = (co_await BottomSheet::show(this, content, options)).toString();
    // An empty string means the sheet was closed without a choice. The screen is tested too, since
    // the actions below are called on it.
    if (!self || chosen.isEmpty())
        co_return;
    if (chosen == QLatin1String("appendImages"))
        co_await appendImagesToGallery(book);
    else if (chosen == QLatin1String("convertGallery"))
        co_await convertGalleryToEpub(book);
    else if (chosen == QLatin1String("convertPdf")) {
        if (m_hooks.convertPdfBookToEpub) {
            // This flag is the outcome of the conversion and hides the outer one, which only said
            // whether a converted copy existed. The shelf is read again only after a success and
            // only if the screen is still there.
            const bool converted = co_await m_hooks.convertPdfBookToEpub(this, book);
            if (converted && self)
                co_await self->loadBooks();
        }
    } else if (chosen == QLatin1String("changeCover"))
        co_await changeBookCover(book);
    else if (chosen == QLatin1String("rename"))
        co_await showRenameDialog(book);
    else if (chosen == QLatin1String("editTags"))
        co_await editBookTags(book);
    else if (chosen == QLatin1String("details"))
        co_await showBookDetails(book);
    else if (chosen == QLatin1String("clearProgress"))
        co_await clearProgress(book);
    else if (chosen == QLatin1String("delete"))
        co_await showDeleteConfirmation(book);
}

// Picks an image, checks it, copies it and saves the book with the path of the copy. A cancelled
// choice ends without a message, while a failure in the steps inside the try block is shown in a
// snackbar.
QCoro::Task<void> LibraryScreen::changeBookCover(Book book)
{
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    const QStringList picked = co_await pickOneImage();
    if (!self || picked.isEmpty())
        co_return;
    try {
        // A picture that cannot be shown, or no file at all (a named pipe),
        // is refused before anything is copied.
        ImagePageProbe::checkFile(picked.first());
        // Changes only this coroutine's copy of the book; the shelf gets the new path through
        // loadBooks further down.
        book.coverPath = co_await StorageHelper::copyToSandbox(picked.first());
        co_await container.repository().saveBook(book);
        // The cover is already stored at this point. Only the reload and the message need the
        // screen.
        if (!self)
            co_return;
        co_await self->loadBooks();
        // loadBooks is a wait as well, so the screen may have gone since the last test.
        if (self)
            Snackbar::show(self, container.l10n().pick(u"Cover updated", u"封面更换成功"));
    } catch (const std::exception &error) {
        if (self)
            Snackbar::show(self,
                           container.l10n().pick(u"Could not change the cover: ", u"封面更换失败: ")
                               + importFailureText(error, container.l10n()));
    }
}

// Asks for a title, lets ShelfRules decide whether it counts as a change, and then updates the
// shelf before the store. The shelf is patched in place, so no reload follows as it does after the
// other edits.
QCoro::Task<void> LibraryScreen::showRenameDialog(Book book)
{
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    const AppLocalizations &l10n = container.l10n();
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("renameDialog"));
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);
    auto *field = new QLineEdit(book.title, dialog);
    field->setObjectName(QStringLiteral("renameField"));
    field->setFrame(false);
    field->setStyleSheet(QStringLiteral("QLineEdit { border: none; background: transparent;"
                                        " font-size: 16px; }"));
    // With the old title selected, typing replaces it at once.
    field->selectAll();
    field->setMinimumWidth(320);
    layout->addWidget(field);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto *cancel = textButton(l10n.pick(u"Cancel", u"取消"), dialog);
    auto *confirm = textButton(l10n.pick(u"Confirm", u"确认"), dialog);
    confirm->setObjectName(QStringLiteral("renameConfirm"));
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(field, &QLineEdit::returnPressed, dialog, &QDialog::accept);
    layout->addLayout(buttons);
    field->setFocus();
    // Read the text before the dialog is gone.
    auto typed = std::make_shared<QString>();
    // accepted is emitted while the field still exists. The string is shared between this lambda
    // and the coroutine, so it survives the dialog; after a cancel it stays empty and is not used.
    connect(dialog, &QDialog::accepted, dialog, [typed, field] { *typed = field->text(); });
    const int result = co_await awaitDialogResult(dialog);
    if (!self || result != QDialog::Accepted)
        co_return;
    // No value means there is nothing to rename, and neither the shelf nor the store is touched.
    const std::optional<QString> title = ShelfRules::renamedTitle(book.title, *typed);
    if (!title)
        co_return;
    const QString oldTitle = book.title;
    book.title = *title;
    // Nothing suspends between the test of self above and this line, so m_state is still valid.
    // Moving the call behind the save would need another test.
    m_state->replaceBookInPlace(book);
    try {
        co_await container.repository().saveBook(book);
    } catch (const std::exception &) {
        co_return;
    }
    // The id goes in first and the two titles together in one call. The two-argument form replaces
    // both places in a single pass, so a title that itself contains %3 is not taken for a
    // placeholder.
    Logger::log(QStringLiteral("[Library][Rename] ID: %1, Old: %2, New: %3")
                    .arg(book.id)
                    .arg(oldTitle, book.title));
}

QCoro::Task<void> LibraryScreen::editBookTags(Book book)
{
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    const std::optional<TagList> tags = co_await TagSelectionSheet::show(
        this, m_container, book.tags, container.l10n().pick(u"Book Tags", u"书籍标签"));
    // No value means the sheet was cancelled. An empty list is a choice like any other and goes on
    // to the repository.
    if (!tags)
        co_return;
    try {
        // Needs only the container and the book copy, so the tags are stored even if the screen
        // went away while the sheet was open.
        co_await container.repository().updateBookTags(book, *tags);
    } catch (const std::exception &) {
        co_return;
    }
    if (self)
        co_await self->loadBooks();
}

// Shows a read-only dialog. Nothing is touched after the wait at the end, which is why no QPointer
// to the screen is kept here.
QCoro::Task<void> LibraryScreen::showBookDetails(Book book)
{
    const AppLocalizations &l10n = m_container.l10n();
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("bookDetailsDialog"));
    dialog->setWindowTitle(l10n.pick(u"Book Details", u"书籍详情"));
    dialog->setMinimumWidth(360);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(8);
    auto *heading = new QLabel(dialog->windowTitle(), dialog);
    QFont headingFont = heading->font();
    headingFont.setPixelSize(20);
    heading->setFont(headingFont);
    layout->addWidget(heading);
    // Captures by reference, which holds because it is called only before the coroutine first
    // suspends. Plain text shows titles and paths literally, and the text can be selected for
    // copying.
    auto addLine = [&](const QString &label, const QString &value, bool small) {
        auto *line = new QLabel(label + QStringLiteral(": ") + value, dialog);
        line->setTextFormat(Qt::PlainText);
        line->setWordWrap(true);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (small)
            line->setStyleSheet(QStringLiteral("color: grey; font-size: 12px;"));
        layout->addWidget(line);
    };
    addLine(l10n.pick(u"Title", u"书名"), book.title, false);
    addLine(l10n.pick(u"Format", u"格式"), book.format.toUpper(), false);
    addLine(l10n.pick(u"Path", u"路径"), book.filePath, true);
    addLine(l10n.pick(u"Added", u"添加时间"), ShelfRules::formatDate(book.createdAt), false);
    addLine(l10n.pick(u"Last Read", u"最后阅读"), ShelfRules::formatDate(book.lastReadAt), false);
    addLine(l10n.pick(u"Progress", u"进度"), formatReadingProgressPercent(book.progress, 1), false);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = textButton(l10n.pick(u"Close", u"关闭"), dialog);
    connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    co_await awaitDialogResult(dialog);
}

// Saves the book copy with a progress of zero and then has the shelf read its books again. If the
// save throws, the method ends there: no log line, no reload and no message.
QCoro::Task<void> LibraryScreen::clearProgress(Book book)
{
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    // Kept for the log line, since the field is overwritten next.
    const double previous = book.progress;
    book.progress = 0;
    try {
        co_await container.repository().saveBook(book);
    } catch (const std::exception &) {
        co_return;
    }
    Logger::log(
        QStringLiteral("[Library][ClearProgress] Title: %1, ID: %2, Old: %3")
            .arg(book.title, QString::number(book.id), ShelfRules::progressLogText(previous)));
    // The save and the log entry do not depend on the screen; what follows does.
    if (!self)
        co_return;
    co_await self->loadBooks();
    if (self)
        Snackbar::show(self, container.l10n().pick(u"Progress cleared", u"进度已清除"));
}

// Asks first and deletes only after a yes. A failed delete leaves the shelf as it is, without a
// reload or a log line.
QCoro::Task<void> LibraryScreen::showDeleteConfirmation(Book book)
{
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    const AppLocalizations &l10n = container.l10n();
    ConfirmDialogOptions options;
    options.title = l10n.pick(u"Delete Confirmation", u"删除确认");
    // The title stands in the middle of the sentence, so the whole message is put together per
    // language instead of picking single words.
    options.message = l10n.isChinese()
                          ? QStringLiteral("确定要删除《") + book.title
                                + QStringLiteral("》吗？此操作不可恢复。")
                          : QStringLiteral("Delete \"") + book.title
                                + QStringLiteral("\"? This cannot be undone.");
    options.confirmLabel = l10n.pick(u"Delete", u"删除");
    options.cancelLabel = l10n.pick(u"Cancel", u"取消");
    options.destructive = true;
    const bool confirmed = co_await confirmDialog(this, options);
    // The screen is not tested here, because deleting needs only the container and the id. The
    // test comes before the reload, the one step that uses the screen.
    if (!confirmed)
        co_return;
    try {
        co_await container.repository().deleteBook(book.id);
    } catch (const std::exception &) {
        co_return;
    }
    Logger::log(QStringLiteral("[Library][Delete] Title: %1, ID: %2")
                    .arg(book.title, QString::number(book.id)));
    if (self)
        co_await self->loadBooks();
}
