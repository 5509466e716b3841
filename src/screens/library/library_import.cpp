// The shelf's import sheet, the file and photo imports and the image-book
// operations of the management sheet.
#include "app/app_container.h"
#include "library/library_shelf_state.h"
#include "library/shelf_rules.h"
#include "platform/image_picker.h"
#include "repositories/assistant_event_logger.h"
#include "screens/library/library_screen.h"
#include "services/book_import_service.h"
#include "services/existing_book_finder.h"
#include "services/image_book_builder.h"
#include "services/image_ocr_service.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/cover_palette.h"
#include "utils/error_text.h"
#include "utils/image_page_probe.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/dialog_result.h"
#include "widgets/image_source_dialog.h"
#include "widgets/snackbar.h"

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A sheet entry whose size comes from its icon and texts.
class SheetEntry : public QToolButton
{
public:
    // The button has no text or icon of its own, so QToolButton's hint would ignore the labels in
    // the layout. The height is at least 72: a layout asking for 60 gets 72, one asking for 90
    // keeps 90.
    QSize sizeHint() const override
    {
        return layout() ? layout()->sizeHint().expandedTo(QSize(0, 72)) : QToolButton::sizeHint();
    }
    // The minimum equals the hint, so a layout does not squeeze the texts of an entry.
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// Builds one clickable row of the sheet and takes ownership of the subtitle by making it a child.
// The id becomes the object name, which the sheet later returns as the user's choice.
QWidget *importEntry(const QString &id, const QString &icon, const QString &title,
                     QWidget *subtitle)
{
    const ColorScheme &s = ActiveTheme::scheme();
    auto *row = new SheetEntry;
    row->setObjectName(id);
    row->setAutoRaise(true);
    row->setCursor(Qt::PointingHandCursor);
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(16);
    auto *iconLabel = new QLabel(row);
    iconLabel->setPixmap(MaterialIcons::pixmap(icon, s.primary, 36, row->devicePixelRatioF()));
    // The labels cover most of the button, so they let mouse events through; a click on the icon
    // or a text then reaches the button.
    iconLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(iconLabel);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *titleLabel = new QLabel(title, row);
    QFont font = titleLabel->font();
    font.setPixelSize(16);
    font.setBold(true);
    titleLabel->setFont(font);
    titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(titleLabel);
    subtitle->setParent(row);
    subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);
    // The title is drawn by a child label, so the button needs its name set for screen readers.
    row->setAccessibleName(title);
    return row;
}

// The label is made without a parent; the caller has to put it into a layout or give it one.
QLabel *greyText(const QString &text)
{
    auto *label = new QLabel(text);
    label->setProperty("role", QStringLiteral("secondary"));
    label->setWordWrap(true);
    return label;
}

QWidget *formatMarks()
{
    const ColorScheme &s = ActiveTheme::scheme();
    auto *marks = new QWidget;
    auto *layout = new QHBoxLayout(marks);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    for (const char *format : {"txt", "epub", "pdf", "docx"}) {
        auto *icon = new QLabel(marks);
        icon->setPixmap(MaterialIcons::pixmap(CoverPalette::formatIconName(QLatin1String(format)),
                                              s.onSurfaceVariant, 14, marks->devicePixelRatioF()));
        layout->addWidget(icon);
        auto *text = greyText(QString::fromLatin1(format));
        // greyText() turns wrapping on, which a short format name beside its icon does not need.
        text->setWordWrap(false);
        layout->addWidget(text);
    }
    // Takes up the spare width, so the marks stay together at the left.
    layout->addStretch(1);
    return marks;
}

QWidget *photoMarks(const QString &text)
{
    const ColorScheme &s = ActiveTheme::scheme();
    auto *marks = new QWidget;
    auto *layout = new QHBoxLayout(marks);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *icon = new QLabel(marks);
    icon->setPixmap(MaterialIcons::pixmap(QStringLiteral("image"), s.onSurfaceVariant, 14,
                                          marks->devicePixelRatioF()));
    layout->addWidget(icon);
    auto *formats = greyText(QStringLiteral("jpg/png"));
    formats->setWordWrap(false);
    layout->addWidget(formats);
    layout->addSpacing(6);
    // The stretch gives the remaining width to this text, which may wrap, while the format names
    // before it stay on one line.
    layout->addWidget(greyText(text), 1);
    return marks;
}

// The plain file dialog, for a program without an image picker.
QCoro::Task<QStringList> pickImageFiles(QWidget *parent, const AppLocalizations &l10n,
                                        bool multiple)
{
    auto *dialog = new QFileDialog(parent);
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    // Both spellings of each ending are listed, because name filters can be case-sensitive
    // depending on the platform.
    dialog->setNameFilter(l10n.pick(u"Images", u"图片")
                          + QStringLiteral(" (*.png *.jpg *.jpeg *.PNG *.JPG *.JPEG)"));
    co_return co_await awaitSelectedFiles(dialog);
}

// A gallery's pictures (a gallery from before the list was kept has just its
// one file), compiled into an EPUB.
QCoro::Task<Book> compileGalleryAsEpub(Book book)
{
    // Works on its own copy of the book. Saving the returned book is left to the caller, so a
    // failure in here leaves the caller's record as it was.
    QStringList images = book.filePaths.isEmpty() ? QStringList{book.filePath} : book.filePaths;
    co_return co_await ImageBookBuilder::compileBookAsEpub(std::move(book), std::move(images));
}

// Removes the library's copies of pictures that no book came to use (an
// import refused, failed or cancelled part way).
void removeUnusedCopies(const QStringList &stored)
{
    // The names are those returned by copyToSandbox() and are resolved to full paths here.
    // QFile::remove returns false for a file that is already gone, which is then passed over
    // without a log line.
    for (const QString &name : stored) {
        if (QFile::remove(StorageHelper::getAbsolutePath(name)))
            Logger::log(QStringLiteral("[Library][Import] Removed unused copy: ") + name);
    }
}

// Takes the book as it was saved, after a conversion if there was one, so the format belongs to
// the final book, while imageMode holds the user's answer, "gallery" or "epub".
QJsonObject importedEventMetadata(const Book &book, const QString &imageMode)
{
    QJsonObject metadata;
    metadata.insert(QStringLiteral("title"), book.title);
    metadata.insert(QStringLiteral("format"), book.format);
    metadata.insert(QStringLiteral("source"), QStringLiteral("image_picker"));
    metadata.insert(QStringLiteral("image_import_mode"), imageMode);
    return metadata;
}

// Text recognition also starts when the shelf went away during the import.
void startOcr(const QPointer<LibraryScreen> &screen, AppContainer &container, const Book &book,
              bool force)
{
    // With the screen still there the call goes through its method, which lets the startImageOcr
    // hook take over; otherwise the container's service is called directly.
    if (screen)
        screen->startImageOcrBestEffort(book, force);
    else
        container.imageOcrService().recognizeBookBestEffort(book, force);
}

} // namespace

// Builds the sheet, waits for the id of the clicked entry and then starts the matching import or
// page. The ids given to importEntry() here have to match the strings compared after the wait.
QCoro::Task<void> LibraryScreen::showImportBottomSheet()
{
    const AppLocalizations &l10n = m_container.l10n();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("importSheet"));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 32);
    layout->setSpacing(4);
    auto *heading = new QLabel(l10n.pick(u"Add to Shelf", u"放进书架"));
    QFont font = heading->font();
    font.setPixelSize(20);
    font.setBold(true);
    heading->setFont(font);
    layout->addWidget(heading);
    layout->addSpacing(12);

    auto addEntry = [&](QWidget *entry) {
        auto *button = static_cast<QToolButton *>(entry);
        const QString id = button->objectName();
        // The sheet is looked up at click time because the content is put into it only later, by
        // BottomSheet::show. With content as the context object, the connection ends when the
        // content is deleted.
        connect(button, &QToolButton::clicked, content, [content, id] {
            if (BottomSheet *sheet = BottomSheet::of(content))
                sheet->pop(id);
        });
        layout->addWidget(button);
    };
    addEntry(importEntry(QStringLiteral("importFiles"), QStringLiteral("folder_open"),
                         l10n.pick(u"Select from Computer", u"从电脑里选"), formatMarks()));
    addEntry(importEntry(QStringLiteral("importPhotos"), QStringLiteral("photo_camera"),
                         l10n.pick(u"Take Photo / Select", u"拍照 / 选照片"),
                         photoMarks(l10n.pick(u"Combine multiple photos into a gallery",
                                              u"支持多张照片合成画册"))));
    // The catalog and the watched-folder page come from elsewhere; without
    // them their entries are left out rather than shown dead.
    if (m_hooks.openCatalog) {
        addEntry(importEntry(
            QStringLiteral("importCatalog"), QStringLiteral("cloud_download"),
            l10n.pick(u"Download EPUBs from Library", u"从资源库下载 EPUB"),
            greyText(l10n.pick(u"Browse the Tessary catalog and add books to your local shelf",
                               u"浏览 Tessary 书库，下载后加入本地书架"))));
    }
    if (m_hooks.openWatchedFolders) {
        addEntry(importEntry(QStringLiteral("importWatchedFolders"),
                             QStringLiteral("folder_special"),
                             l10n.pick(u"Auto-scan Directory", u"扫描目录自动导入"),
                             greyText(l10n.pick(u"Configure a folder to auto-discover txt / epub / pdf",
                                                u"配置目录并自动发现 txt / epub / pdf"))));
    }

    // The screen can be deleted while the sheet is open; the guarded pointer tells after the wait
    // whether members may still be used.
    QPointer<LibraryScreen> self(this);
    const QString chosen = (co_await BottomSheet::show(this, content)).toString();
    // A result that holds no string becomes an empty one, so a sheet closed without a choice ends
    // here.
    if (!self || chosen.isEmpty())
        co_return;
    if (chosen == QLatin1String("importFiles")) {
        QStringList files;
        // Without a pickFiles hook the list stays empty and nothing is imported.
        if (m_hooks.pickFiles)
            files = co_await m_hooks.pickFiles(this);
        // Picking was another wait, so the screen is checked again. The import is not awaited:
        // this task ends while importFiles() goes on by itself.
        if (self && !files.isEmpty())
            self->importFiles(files);
    } else if (chosen == QLatin1String("importPhotos")) {
        importPhotos();
    } else if (chosen == QLatin1String("importCatalog") && m_hooks.openCatalog) {
        m_hooks.openCatalog(this);
    } else if (chosen == QLatin1String("importWatchedFolders") && m_hooks.openWatchedFolders) {
        m_hooks.openWatchedFolders(this);
    }
}

// Checks the pictures, then goes through the files in picked order: books are built and saved one
// by one, while pictures are only copied and gathered. After the loop the gathered pictures become
// one book in the mode the user chooses. The list is taken by value because it must last across
// the waits. When the screen closes, the file in progress is finished first, and the remaining
// files are left out.
QCoro::Task<void> LibraryScreen::importFiles(QStringList files)
{
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    const AppLocalizations &l10n = container.l10n();
    if (files.isEmpty())
        co_return;
    // When the planned count is 0, the number of files is used so that the bar still has a total:
    // three files with a count of 0 give a total of 3.
    int total = ShelfRules::countPlannedBookAdditions(files);
    if (total == 0)
        total = int(files.size());
    m_state->beginImportProgress(total, l10n);
    int completed = 0;
    // The book last imported, found on the shelf or made from the pictures. It is opened at the
    // end if a single file was picked.
    std::optional<Book> lastBuilt;
    // What the reader should know of the books imported (a text read with
    // damaged bytes), said once all are in.
    auto notes = std::make_shared<QStringList>();
    // The pictures copied so far; removed again unless a book keeps them.
    QStringList images;
    // Set right after the picture book is saved. From then on its files belong to that book, and a
    // later failure, such as in the reload, must not delete them.
    bool imagesKept = false;
    // The shelf's state goes with the screen, which may close while a file
    // is copied or looked up; the import itself goes on.
    QPointer<LibraryShelfState> state(m_state);
    try {
        // A picture that cannot be shown is refused before anything is
        // copied or imported, wherever it stands among the picked files.
        for (const QString &path : std::as_const(files)) {
            // The check has no result to look at: a refusal arrives as an exception and goes to
            // the catch below, before any file has been copied.
            if (ShelfRules::isImageExtension(ShelfRules::pickedExtension(path)))
                ImagePageProbe::checkFile(path);
        }
        for (const QString &path : std::as_const(files)) {
            const QString ext = ShelfRules::pickedExtension(path);
            const QString name = QFileInfo(path).fileName();
            Logger::log(QStringLiteral("[Library][Import] Picked: %1, Extension: %2, Size: %3")
                            .arg(name, ext, QString::number(QFileInfo(path).size())));
            if (ShelfRules::isImageExtension(ext)) {
                // No count is passed here, since the pictures together make one book. With two
                // books and five pictures, completed goes to 1 and 2 for the books and to 3 once
                // the gallery is saved.
                m_state->updateImportProgress(
                    l10n.pick(u"Copying images to library\u2026", u"正在复制图片到书库\u2026"), name);
                const QString stored = co_await StorageHelper::copyToSandbox(path);
                Logger::log(QStringLiteral("[Library][Import] Copy to sandbox: ") + stored);
                images << stored;
            } else if (ShelfRules::isBookExtension(ext)) {
                m_state->updateImportProgress(l10n.pick(u"Importing\u2026", u"正在导入\u2026"),
                                              name, completed);
                // A file already on the shelf adds nothing; picked alone, it
                // opens the book that is there, at its place.
                QCoro::Task<ExistingBookFinder::Lookup> looking
                    = ExistingBookFinder::find(container.repository(), path);
                // The lookup gives both the book already on the shelf, if there is one, and a
                // fingerprint of the file that is reused below for the new book.
                const ExistingBookFinder::Lookup lookup = co_await looking;
                if (lookup.book) {
                    Logger::log(
                        QStringLiteral("[Library][Import] Already on the shelf: %1, bookId=%2")
                            .arg(name, QString::number(lookup.book->id)));
                    ++completed;
                    if (self)
                        m_state->updateImportProgress(
                            l10n.pick(u"Already on your shelf", u"书架上已有这本书"), name,
                            completed);
                    // Remembered like a new book, so that picking this one file opens the existing
                    // book.
                    lastBuilt = lookup.book;
                    // The continue below skips the check at the end of the loop body, so a closed
                    // screen has to be handled here as well.
                    if (!self) {
                        removeUnusedCopies(images);
                        co_return;
                    }
                    continue;
                }
                BookImportOptions options;
                options.author = QStringLiteral("未知");
                options.l10n = &l10n;
                // An empty fingerprint leaves the option unset instead of storing an empty value
                // with the book.
                if (!lookup.fingerprint.isEmpty())
                    options.sourceFingerprint = lookup.fingerprint;
                // The callback may run after the screen is gone, so it holds the guarded state
                // pointer and not the screen. It copies completed, so the count shown while a file
                // is being built is the number finished before it.
                options.onProgress = [state, name, completed](const QString &status) {
                    if (state)
                        state->updateImportProgress(status, name, completed);
                };
                options.onNote = [notes](const QString &note) {
                    notes->append(note);
                };
                // The screen is not checked between building and saving: a book whose import has
                // begun is still stored when the screen closes meanwhile.
                Book book = co_await BookImportService::buildImportedBook(ext, path, name,
                                                                          options);
                co_await container.repository().saveBook(book);
                ++completed;
                if (self)
                    m_state->updateImportProgress(l10n.pick(u"Import complete", u"导入完成"),
                                                  name, completed);
                lastBuilt = book;
            } else if (self) {
                Snackbar::show(this, l10n.pick(u"This file type is not supported: ",
                                               u"这个文件还不支持哦: ")
                                         + name);
            }
            // Without the screen the question about the picture mode cannot be asked, so the
            // pictures copied so far are removed. Books saved by then stay in the library.
            if (!self) {
                removeUnusedCopies(images);
                co_return;
            }
        }
        if (!images.isEmpty()) {
            // A picture picked alone gives the book its file name, ending included; otherwise the
            // gallery gets a general title, even if just one of several picked files was a
            // picture.
            const QString title = files.size() == 1 ? QFileInfo(files.first()).fileName()
                                                    : l10n.pick(u"Image Gallery", u"图片合集");
            m_state->updateImportProgress(
                l10n.pick(u"Organizing image gallery\u2026", u"正在整理图片合集\u2026"), title,
                completed);
            // Asked once for the whole group, after the books among the picked files have been
            // saved.
            const std::optional<QString> mode = co_await promptImageImportMode();
            // Cancelling the question drops the pictures but does not end the import: books from
            // the same pick may have been added, so the reload below still has to run.
            if (!self || !mode)
                removeUnusedCopies(images);
            if (!self)
                co_return;
            if (mode) {
                Book book = ImageBookBuilder::buildImageCollectionBook(images, title,
                                                                       QStringLiteral("未知"));
                if (*mode == QLatin1String("epub"))
                    book = co_await compileGalleryAsEpub(book);
                // If the conversion or this save throws, imagesKept is still false and the catch
                // removes the copies. Text recognition starts only after the save has succeeded.
                co_await container.repository().saveBook(book);
                imagesKept = true;
                if (*mode == QLatin1String("epub"))
                    startOcr(self, container, book, false);
                ++completed;
                if (self)
                    m_state->updateImportProgress(l10n.pick(u"Import complete", u"导入完成"),
                                                  title, completed);
                lastBuilt = book;
            }
        }
        if (!self)
            co_return;
        // One reload after the loop brings in the books saved along the way, before a note is
        // shown or a book opened.
        co_await loadBooks();
        if (!self)
            co_return;
        if (!notes->isEmpty())
            Snackbar::show(this, notes->join(u'\n'), std::nullopt, 8000);
        // Counts the picked files, not the books that came of them. lastBuilt is empty when the
        // one file was not supported or its picture mode was cancelled.
        if (files.size() == 1 && lastBuilt)
            co_await openBook(*lastBuilt);
    } catch (const std::exception &error) {
        // Only the copied pictures are undone. Books saved before the failing file remain, while
        // the files after it are not imported.
        if (!imagesKept)
            removeUnusedCopies(images);
        if (self)
            Snackbar::show(this, l10n.pick(u"Import failed: ", u"选书失败了: ")
                                     + importFailureText(error, l10n));
    }
    // The co_returns after beginImportProgress() are taken only when the screen is gone. With the
    // screen present, success, a cancelled picture mode and a caught failure all come through
    // here, so the progress layer is taken down.
    if (self)
        m_state->endImportProgress();
}

// Asks the hook if there is one; otherwise the user chooses between the camera and stored
// pictures. An empty list means that nothing was picked, and the callers here then stop without a
// message.
QCoro::Task<QStringList> LibraryScreen::pickPhotos()
{
    if (m_hooks.pickImages)
        co_return co_await m_hooks.pickImages(this, true);
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    const AppLocalizations &l10n = container.l10n();
    ImagePicker *picker = container.imagePicker();
    // The camera is offered only if there is a picker that reports one. The camera branch below
    // relies on this when it uses picker without a null check.
    const auto source = co_await ImageSourceDialog::ask(
        this, l10n, l10n.pick(u"Select Image Source", u"选择图片来源"),
        picker && picker->hasCamera());
    if (!self || !source)
        co_return QStringList{};
    if (*source == ImageSourceDialog::Source::camera) {
        // (No braced lists in these coroutines: GCC 12 mis-builds them.)
        QStringList taken;
        // A cancelled photo leaves the list empty, the same answer as closing the source question.
        if (const std::optional<QString> photo = co_await picker->takePhoto(this))
            taken.append(*photo);
        co_return taken;
    }
    // Stored pictures come from the picker if the program has one, else from the plain file
    // dialog.
    if (picker)
        co_return co_await picker->pickImages(this);
    co_return co_await pickImageFiles(this, l10n, true);
}

QCoro::Task<QStringList> LibraryScreen::pickOneImage()
{
    if (m_hooks.pickImages)
        co_return co_await m_hooks.pickImages(this, false);
    if (ImagePicker *picker = m_container.imagePicker()) {
        QStringList picked = co_await picker->pickImages(this);
        // The picker may return several pictures; the first one is kept. Of three picked, the last
        // two are dropped, and an empty list stays empty.
        while (picked.size() > 1)
            picked.removeLast();
        co_return picked;
    }
    co_return co_await pickImageFiles(this, m_container.l10n(), false);
}

// The hook replaces the service entirely when it is set. Callers that may outlive the screen go
// through startOcr() instead.
void LibraryScreen::startImageOcrBestEffort(const Book &book, bool force)
{
    if (m_hooks.startImageOcr)
        m_hooks.startImageOcr(book, force);
    else
        m_container.imageOcrService().recognizeBookBestEffort(book, force);
}

// Turns the picked photos into one book: pick, check, copy, ask for the mode, build, save, then
// reload the shelf and open the book. Unlike importFiles() it shows no progress layer, and since
// there is just one book, a cancelled mode ends the whole import.
QCoro::Task<void> LibraryScreen::importPhotos()
{
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    const AppLocalizations &l10n = container.l10n();
    const QStringList picked = co_await pickPhotos();
    if (!self || picked.isEmpty())
        co_return;
    // The library's copies, in picked order, which is also the order in which they are handed to
    // the new book.
    QStringList stored;
    // Tells the catch whether the copies already belong to a stored book.
    bool saved = false;
    try {
        // A picture that cannot be shown is refused before anything is
        // copied, whichever way the pictures are to be read.
        for (const QString &path : std::as_const(picked))
            ImagePageProbe::checkFile(path);
        for (const QString &path : std::as_const(picked)) {
            const QString copy = co_await StorageHelper::copyToSandbox(path);
            stored << copy;
        }
        const std::optional<QString> mode = co_await promptImageImportMode();
        // Copying comes before the question, so both a cancelled question and a closed screen
        // leave copies that must be removed here.
        if (!self || !mode) {
            removeUnusedCopies(stored);
            co_return;
        }
        const QString title = picked.size() == 1 ? QFileInfo(picked.first()).fileName()
                                                 : l10n.pick(u"Image Gallery", u"图片合集");
        Book book = ImageBookBuilder::buildImageCollectionBook(stored, title, QStringLiteral("未知"));
        if (*mode == QLatin1String("epub"))
            book = co_await compileGalleryAsEpub(book);
        co_await container.repository().saveBook(book);
        // Set directly after the save: an exception from the steps below must not remove pictures
        // that the stored book refers to.
        saved = true;
        if (*mode == QLatin1String("epub"))
            startOcr(self, container, book, false);
        // Logged before the screen is checked, so the event is recorded even if the shelf was
        // closed during the import. An id below 1 is passed as no id.
        co_await container.assistantEventLogger().log(
            QStringLiteral("book.imported"), importedEventMetadata(book, *mode),
            book.id >= 1 ? std::optional<qint64>(book.id) : std::nullopt);
        if (!self)
            co_return;
        co_await loadBooks();
        // The reload was another wait, so the screen is checked once more before the book is
        // opened on it.
        if (self)
            co_await openBook(book);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Library][ImageImport] Failed: ") + errorText(error));
        if (!saved)
            removeUnusedCopies(stored);
        if (self)
            Snackbar::show(this,
                           l10n.pick(u"Import failed: ", u"选书失败了: ")
                               + importFailureText(error, l10n));
    }
}

// Returns "gallery", "epub" or no value. importFiles() and importPhotos() compare against these
// exact strings, as does askImageImportMode() of the incoming-file prompts, so a change of wording
// has to be made in each of them.
QCoro::Task<std::optional<QString>> LibraryScreen::promptImageImportMode()
{
    const AppLocalizations &l10n = m_container.l10n();
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("imageModeDialog"));
    dialog->setWindowTitle(l10n.pick(u"Select Image Mode", u"选择图片阅读方式"));
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);
    auto *heading = new QLabel(dialog->windowTitle(), dialog);
    QFont font = heading->font();
    font.setPixelSize(20);
    heading->setFont(font);
    layout->addWidget(heading);
    layout->addWidget(new QLabel(l10n.pick(u"How would you like to import these images?",
                                           u"这组图片要以哪种方式导入？"),
                                 dialog));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(l10n.pick(u"Cancel", u"取消"), dialog);
    cancel->setObjectName(QStringLiteral("imageModeCancel"));
    cancel->setProperty("variant", QStringLiteral("text"));
    auto *gallery = new QPushButton(l10n.pick(u"Image Gallery", u"图片画册"), dialog);
    gallery->setObjectName(QStringLiteral("imageModeGallery"));
    gallery->setProperty("variant", QStringLiteral("tonal"));
    auto *epub = new QPushButton(l10n.pick(u"Convert to EPUB", u"转为 EPUB"), dialog);
    epub->setObjectName(QStringLiteral("imageModeEpub"));
    epub->setProperty("variant", QStringLiteral("filled"));
    // Pressing Enter chooses the conversion to EPUB.
    epub->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(gallery);
    buttons->addWidget(epub);
    layout->addLayout(buttons);
    // The numbers passed to done() are the dialog's results read after the wait. 0 equals
    // QDialog::Rejected, so Escape counts as Cancel.
    connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->done(0); });
    connect(gallery, &QPushButton::clicked, dialog, [dialog] { dialog->done(1); });
    connect(epub, &QPushButton::clicked, dialog, [dialog] { dialog->done(2); });

    // A dialog destroyed unanswered comes back rejected (0): no mode.
    const int result = co_await awaitDialogResult(dialog);
    if (result == 1)
        co_return QStringLiteral("gallery");
    if (result == 2)
        co_return QStringLiteral("epub");
    co_return std::nullopt;
}

// Rebuilds an existing gallery as an EPUB and saves it from the same Book object. The conversion
// and the save run to their end even if the screen closes; after that only the reload and the
// messages are left out.
QCoro::Task<void> LibraryScreen::convertGalleryToEpub(Book book)
{
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    const AppLocalizations &l10n = container.l10n();
    Snackbar::show(this, l10n.pick(u"Generating EPUB\u2026", u"正在生成 EPUB\u2026"), std::nullopt,
                   10000);
    try {
        book = co_await compileGalleryAsEpub(book);
        co_await container.repository().saveBook(book);
        // Recognition depends on the format the builder returned, and is forced here, unlike after
        // an import, where force is false.
        if (book.format == QLatin1String("epub"))
            startOcr(self, container, book, true);
        if (!self)
            co_return;
        co_await loadBooks();
        if (!self)
            co_return;
        // Takes down the notice about the running conversion, which may still be showing, so the
        // result does not have to wait behind it.
        Snackbar::hideCurrent(this);
        Snackbar::show(this, l10n.pick(u"Converted to EPUB", u"已转为 EPUB 格式"));
    } catch (const std::exception &error) {
        if (self) {
            Snackbar::hideCurrent(this);
            Snackbar::show(this,
                           l10n.pick(u"Convert to EPUB", u"转为 EPUB") + QStringLiteral(": ")
                               + importFailureText(error, l10n));
        }
    }
}

// Adds pictures after those the book already has. A gallery just gets the longer list, while a
// book of another format is compiled again from the whole list. The book is not opened afterwards.
QCoro::Task<void> LibraryScreen::appendImagesToGallery(Book book)
{
    QPointer<LibraryScreen> self(this);
    // Outlives the screen, which may go away while this runs.
    AppContainer &container = m_container;
    const AppLocalizations &l10n = container.l10n();
    const QStringList picked = co_await pickPhotos();
    if (!self || picked.isEmpty())
        co_return;
    // Holds only the new copies, whereas images below also holds the book's earlier pictures. The
    // clean-up on failure must use this list, or it would delete pages the stored book still
    // needs.
    QStringList stored;
    bool saved = false;
    try {
        QStringList images = book.filePaths.isEmpty() ? QStringList{book.filePath}
                                                      : book.filePaths;
        // All new pictures are checked before the first one is copied, so a refused picture leaves
        // nothing to remove.
        for (const QString &path : std::as_const(picked))
            ImagePageProbe::checkFile(path);
        for (const QString &path : std::as_const(picked)) {
            const QString copy = co_await StorageHelper::copyToSandbox(path);
            stored << copy;
            images << copy;
        }
        if (book.format == QLatin1String("gallery")) {
            // New pictures go to the end, so with a and b in the gallery and c added, a remains
            // the first file and becomes the cover.
            book.filePath = images.first();
            book.coverPath = images.first();
            book.filePaths = images;
        } else {
            book.filePaths = images;
            book = co_await compileGalleryAsEpub(book);
        }
        // The record changes only here. If an earlier step throws, the stored book keeps its old
        // list and the new copies are removed.
        co_await container.repository().saveBook(book);
        saved = true;
        if (self)
            co_await self->loadBooks();
    } catch (const std::exception &error) {
        if (!saved)
            removeUnusedCopies(stored);
        if (self)
            Snackbar::show(this,
                           l10n.pick(u"Could not add the pictures: ", u"追加图片失败: ")
                               + importFailureText(error, l10n));
    }
}
