/*
 * Tests the library screen by itself, without the main window around it, from its body and filters
 * to its import and management sheets. Tests that need a screen build a fresh environment,
 * container and screen, in that order, and replace the screen's hooks and the container's picker
 * with recorders before they act. Actions go in through widgets found by object name or through
 * direct calls, and results are read from the shelf state, the repository and the event store.
 * Flows that wait for the user run as a coroutine beside the test, which clicks through the
 * dialogs. The last test only draws pictures of the shelf, and only on request.
 */
#include "app/app_container.h"
#include "library/library_shelf_state.h"
#include "platform/image_picker.h"
#include "repositories/assistant_event_logger.h"
#include "screens/library/book_list_model.h"
#include "screens/library/library_screen.h"
#include "services/assistant_event_store.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "theme/app_theme.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/image_source_dialog.h"

#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest/QtTest>

namespace {

// Both paths lie in the test's own environment, so `env` must be declared before the container and
// outlive it.
AppContainer::Options options(const TestEnvironment &env)
{
    return {env.documentsDir(), env.preferencesFile()};
}

// Builds a book in memory only: "Dune" gets the file path "Dune.epub", but no such file is
// written. Tests save it themselves where they need it stored.
Book newBook(const QString &title, const QString &format = QStringLiteral("epub"))
{
    Book book;
    book.title = title;
    book.author = QStringLiteral("Author");
    book.format = format;
    book.filePath = title + QStringLiteral(".") + format;
    book.lastReadAt = Timestamp::now();
    return book;
}

// Hands out prepared files instead of opening a dialog or a camera.
class FakeImagePicker final : public ImagePicker
{
public:
    QStringList files;
    std::optional<QString> photo;
    // Lets a test check that one import asks the picker just once.
    int pickCalls = 0;

    // Setting `photo` is what gives the fake a camera; the same value is then the picture taken.
    bool hasCamera() const override { return photo.has_value(); }
    QCoro::Task<QStringList> pickImages(QWidget *) override
    {
        ++pickCalls;
        QStringList picked = files; // kept for the next call
        co_return picked;
    }
    QCoro::Task<std::optional<QString>> takePhoto(QWidget *) override
    {
        std::optional<QString> taken = photo;
        co_return taken;
    }
};

// Returns the path of the new picture, or an empty string when saving failed. The suffix in `name`
// picks the format.
QString writeImage(const TestEnvironment &env, const QString &name, QColor color)
{
    QImage image(60, 90, QImage::Format_RGB32);
    image.fill(color);
    const QString path = env.path(name);
    return image.save(path) ? path : QString();
}

// Waits for a visible widget of that type and object name below `root`.
template<typename T>
T *waitForChild(QWidget *root, const QString &name)
{
    // Set by the lambda on the first visible match. Hidden widgets of the same name are passed
    // over, and after the time limit the result is null, so callers check it before use.
    T *found = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            for (T *widget : root->findChildren<T *>(name)) {
                if (widget->isVisible()) {
                    found = widget;
                    return true;
                }
            }
            return false;
        },
        TestWait::kLimitMs);
    return shown ? found : nullptr;
}

// The entries of the sheet now open, by object name.
QStringList sheetEntries(QWidget *root)
{
    QStringList names;
    // Hidden buttons count too, so the list is empty only once the sheet's buttons are gone or
    // have left it. The order is that of the search, and the tests compare it exactly.
    for (QToolButton *button : root->findChildren<QToolButton *>()) {
        // Buttons outside a sheet, such as the screen's own, and buttons without a name are left
        // out.
        if (BottomSheet::of(button) && !button->objectName().isEmpty())
            names << button->objectName();
    }
    return names;
}

} // namespace

class TestLibraryScreen : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests, so that every screen is built with the fonts in place.
    void initTestCase() { AppFonts::install(); }

    // Walks one screen through its bodies: "empty", "noMatch", "grid" and "list". The filters
    // build up from step to step, so the order matters.
    void bodyFollowsBooksAndFilter()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        container.locale().setLocale(QStringLiteral("en"));
        LibraryScreen screen(container);
        screen.resize(400, 700);
        screen.show();
        // The first load finishes some time after show(), so this has to wait; the checks that
        // follow a change of the field don't.
        QTRY_COMPARE(screen.shownBody(), QStringLiteral("empty"));

        // A search text is enough for "noMatch", even with no book on the shelf; "empty" is kept
        // for a shelf without a search.
        screen.searchField()->setText(QStringLiteral("x"));
        QCOMPARE(screen.shownBody(), QStringLiteral("noMatch"));
        screen.searchField()->clear();

        Book book = newBook(QStringLiteral("Dune"));
        awaitTask(container.repository().saveBook(book));
        // The book was saved behind the screen's back, so the shelf has to load again to see it.
        awaitTask(screen.loadBooks());
        QCOMPARE(screen.shownBody(), QStringLiteral("grid"));
        QCOMPARE(screen.model().rowCount(), 1);
        // The new book has no tags, so it stays in view under this filter, which remains on for
        // the rest of the test.
        screen.state().toggleTag(LibraryShelfState::noTagId);
        QCOMPARE(screen.model().rowCount(), 1);
        screen.searchField()->setText(QStringLiteral("zzz"));
        QCOMPARE(screen.shownBody(), QStringLiteral("noMatch"));
        screen.searchField()->clear();
        screen.state().toggleGridView();
        QCOMPARE(screen.shownBody(), QStringLiteral("list"));

        // An external search fills the field too.
        container.librarySearchCommand().issue(QStringLiteral("du"));
        QTRY_COMPARE(screen.searchField()->text(), QStringLiteral("du"));
        QTRY_COMPARE(screen.model().rowCount(), 1);
    }

    void orientation()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        LibraryScreen screen(container);
        screen.resize(600, 600);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QVERIFY(!screen.isLandscape()); // equal sides: portrait
        // One pixel more in width is enough to turn it. The new size may arrive with a later
        // event, hence the wait.
        screen.resize(601, 600);
        QTRY_VERIFY(screen.isLandscape());
    }

    // Rows differ in format, picture paths and the answer to whether the PDF was converted before.
    // `leading` lists the entries expected at the top, down to and including "changeCover".
    void manageEntries_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<bool>("converted");
        QTest::addColumn<QStringList>("leading");
        QTest::newRow("gallery") << "gallery" << QStringList{"a.png"} << false
                                 << QStringList{"appendImages", "convertGallery", "changeCover"};
        // Picture paths in an EPUB mean that its pages came from images: more can be added, but
        // there is no gallery left to convert.
        QTest::newRow("epub from images") << "epub" << QStringList{"a.jpg"} << false
                                          << QStringList{"appendImages", "changeCover"};
        QTest::newRow("plain epub") << "epub" << QStringList{} << false
                                    << QStringList{"changeCover"};
        QTest::newRow("pdf without conversion") << "pdf" << QStringList{} << false
                                                << QStringList{"convertPdf", "changeCover"};
        // The same book as in the row before; the flag alone takes the conversion entry away.
        QTest::newRow("pdf already converted") << "pdf" << QStringList{} << true
                                               << QStringList{"changeCover"};
        // The format is compared with its case, so "PDF" doesn't get the conversion entry.
        QTest::newRow("upper-case PDF") << "PDF" << QStringList{} << false
                                        << QStringList{"changeCover"};
    }

    // Calls the static function with a bare Book, so no screen or repository is needed.
    void manageEntries()
    {
        QFETCH(QString, format);
        QFETCH(QStringList, paths);
        QFETCH(bool, converted);
        QFETCH(QStringList, leading);
        Book book;
        book.format = format;
        book.filePaths = paths;
        const QStringList entries = LibraryScreen::manageEntries(book, converted);
        const QStringList always{"changeCover", "rename", "editTags", "details", "clearProgress",
                                 "delete"};
        // "changeCover" ends `leading` and starts `always`, so it is dropped from the first. For
        // the gallery, mid(0, 2) keeps "appendImages" and "convertGallery", and the six common
        // entries follow: eight in all.
        QCOMPARE(entries, leading.mid(0, leading.size() - 1) + always);
    }

    // Clearing resets the progress figure alone; the reading position, the page and the time of
    // last reading must survive.
    void clearProgressKeepsPlace()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        Book book = newBook(QStringLiteral("Dune"));
        // All three values differ from their cleared state, so a reset that went too far would
        // show below.
        book.progress = 0.35;
        book.epubCfi = QStringLiteral("epubcfi(/6/4[c1]!/4/2:0)");
        book.currentPage = 7;
        awaitTask(container.repository().saveBook(book));
        LibraryScreen screen(container);
        awaitTask(screen.clearProgress(book));
        // Compares with what was stored, not with the object handed in.
        const auto stored = awaitTask(container.repository().getBookById(book.id));
        QVERIFY(stored);
        QCOMPARE(stored->progress, 0.0);
        QCOMPARE(stored->epubCfi, book.epubCfi);
        QCOMPARE(stored->currentPage, 7);
        QCOMPARE(stored->lastReadAt, book.lastReadAt);
        QCOMPARE(screen.state().books().size(), 1);
    }

    void importsFilesWithProgress()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        LibraryScreen screen(container);
        QStringList opened;
        // Notes the title instead of opening a reader. The co_return makes the body a coroutine,
        // as the return type requires.
        screen.hooks().openBook = [&opened](QWidget *, Book book) -> QCoro::Task<void> {
            opened << book.title;
            co_return;
        };
        const QString pdfPath = env.path(QStringLiteral("paper.pdf"));
        {
            // The inner block ends the painter and then the writer, so the PDF is complete on disk
            // before the import reads it.
            QPdfWriter pdf(pdfPath);
            QPainter painter(&pdf);
            painter.drawText(QPointF(100, 100), QStringLiteral("A page"));
        }
        const QString odt = env.path(QStringLiteral("notes.odt"));
        // The temporary object creates an empty file and closes it at the end of the statement.
        // The import refuses it, so of the two paths only the PDF becomes a book.
        QFile(odt).open(QIODevice::WriteOnly);
        QSignalSpy progress(&screen.state(), &LibraryShelfState::importProgressChanged);
        awaitTask(screen.importFiles({pdfPath, odt}));
        QVERIFY(!screen.state().importProgress().importing);
        const QList<Book> books = awaitTask(container.repository().getAllBooks());
        QCOMPARE(books.size(), 1);
        QCOMPARE(books.first().title, QStringLiteral("paper.pdf"));
        QCOMPARE(books.first().format, QStringLiteral("pdf"));
        QVERIFY(opened.isEmpty()); // two files picked: nothing opens
        // A lower bound: further progress signals don't fail the test.
        QVERIFY(progress.count() >= 4);

        // Picked again alone: the book on the shelf opens, no copy is added.
        awaitTask(screen.importFiles({pdfPath}));
        QCOMPARE(opened, QStringList{QStringLiteral("paper.pdf")});
        QCOMPARE(screen.state().books().size(), 1);
        QVERIFY(awaitTask(container.repository().getAllBooks()) == books);
    }

    // The photo import: source dialog, the container's picker, the mode
    // prompt, the book, text recognition for an EPUB and the "book.imported"
    // event; the new book opens at once.
    void photoImport_data()
    {
        QTest::addColumn<int>("photos");
        QTest::addColumn<QString>("modeButton");
        QTest::addColumn<QString>("format"); // empty: no book
        QTest::addColumn<QString>("title");
        // A single photo names the book after its file, while several get the general title. With
        // the mode cancelled, format and title are empty and the test expects nothing to be
        // stored.
        QTest::newRow("one photo as EPUB")
            << 1 << "imageModeEpub" << "epub" << "page1.png";
        QTest::newRow("three photos as a gallery")
            << 3 << "imageModeGallery" << "gallery" << "Image Gallery";
        QTest::newRow("mode cancelled") << 2 << "imageModeCancel" << "" << "";
    }

    void photoImport()
    {
        QFETCH(int, photos);
        QFETCH(QString, modeButton);
        QFETCH(QString, format);
        QFETCH(QString, title);
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setLocale(QStringLiteral("en"));
        auto picker = std::make_unique<FakeImagePicker>();
        // The pictures differ only in name, yet the library is expected to hold one file for each
        // of them.
        for (int i = 1; i <= photos; ++i)
            picker->files << writeImage(env, QStringLiteral("page%1.png").arg(i), Qt::darkCyan);
        // Taken before the move, since the container owns the picker afterwards.
        FakeImagePicker *fake = picker.get();
        container.setImagePicker(std::move(picker));

        LibraryScreen screen(container);
        screen.resize(420, 760);
        screen.show();
        QList<Book> opened;
        screen.hooks().openBook = [&opened](QWidget *, Book book) -> QCoro::Task<void> {
            opened << book;
            co_return;
        };
        // Keeps the book's id together with the `force` flag, as both are checked below.
        QList<QPair<qint64, bool>> ocr;
        screen.hooks().startImageOcr = [&ocr](Book book, bool force) {
            ocr << qMakePair(book.id, force);
        };

        bool done = false;
        // importPhotos() waits for clicks that the test itself has to make, so waiting for it here
        // would never end. The coroutine runs beside the test instead and reports its end through
        // `done`. The lambda is a named variable because its captures must outlive the coroutine.
        auto run = [&]() -> QCoro::Task<void> {
            co_await screen.importPhotos();
            done = true;
        };
        // A QCoro task starts at once and runs to its first suspension; dropping the returned task
        // doesn't stop it.
        run();
        auto *source = waitForChild<ImageSourceDialog>(&screen, "ImageSourceDialog");
        QVERIFY(source);
        QCOMPARE(source->windowTitle(), QStringLiteral("Select Image Source"));
        QVERIFY(!source->cameraButton()->isVisible()); // the fake has no camera
        source->filesButton()->click();
        // The data row names the button, so the same steps cover an EPUB, a gallery and a
        // cancelled import.
        auto *mode = waitForChild<QPushButton>(&screen, modeButton);
        QVERIFY(mode);
        // The pictures are in the library before the question is asked.
        QCOMPARE(QDir(StorageHelper::getLibraryPath())
                     .entryList({QStringLiteral("*.png")}, QDir::Files)
                     .size(),
                 photos);
        mode->click();
        // Books, events and hooks are read only after the whole import has ended, including the
        // opening of the book.
        QTRY_VERIFY(done);
        QCOMPARE(fake->pickCalls, 1);

        const QList<Book> books = awaitTask(container.repository().getAllBooks());
        // The limit is above the one event expected, so a duplicate would show in the count.
        const auto events = container.assistantEventLogger().store().loadRecentEvents(10);
        // A cancelled import leaves no book, no event and nothing opened. It returns here because
        // the checks below take the first element of lists that are empty in this case.
        if (format.isEmpty()) {
            QVERIFY(books.isEmpty());
            QVERIFY(events.isEmpty());
            QVERIFY(opened.isEmpty());
            return;
        }
        QCOMPARE(books.size(), 1);
        const Book &book = books.first();
        QCOMPARE(book.format, format);
        QCOMPARE(book.title, title);
        // The author is this fixed text even though the screen's language is English.
        QCOMPARE(book.author, QStringLiteral("未知"));
        QCOMPARE(book.filePaths.size(), photos);
        QCOMPARE(book.coverPath, book.filePaths.first());
        // An EPUB is a new file made from the pictures, and text recognition is asked for once,
        // without force. A gallery has no file of its own: its path is the first picture, and no
        // recognition starts.
        if (format == QLatin1String("epub")) {
            QVERIFY(book.filePath.endsWith(QLatin1String(".epub")));
            QCOMPARE(ocr, (QList<QPair<qint64, bool>>{{book.id, false}}));
        } else {
            QCOMPARE(book.filePath, book.filePaths.first());
            QVERIFY(ocr.isEmpty());
        }
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().eventType, QStringLiteral("book.imported"));
        QCOMPARE(events.first().bookId, std::optional<qint64>(book.id));
        // The mode has the same word as the format in both rows, so one column fills two fields.
        const QJsonObject expected{{"title", title},
                                   {"format", format},
                                   {"source", "image_picker"},
                                   {"image_import_mode", format}};
        QCOMPARE(events.first().metadata, expected);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().id, book.id);
    }

    // The camera is offered only when the picker has one; a photo taken
    // becomes a one-page book named after its file.
    void photoFromCamera()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        auto picker = std::make_unique<FakeImagePicker>();
        // `files` stays empty, so the book can only come from the camera path.
        picker->photo = writeImage(env, QStringLiteral("camera_1.jpg"), Qt::darkRed);
        container.setImagePicker(std::move(picker));
        LibraryScreen screen(container);
        screen.show();
        // Does nothing, so the import runs to its end without a reader.
        screen.hooks().openBook = [](QWidget *, Book) -> QCoro::Task<void> { co_return; };
        bool done = false;
        auto run = [&]() -> QCoro::Task<void> {
            co_await screen.importPhotos();
            done = true;
        };
        run();
        auto *source = waitForChild<ImageSourceDialog>(&screen, "ImageSourceDialog");
        QVERIFY(source);
        QVERIFY(source->cameraButton()->isVisible());
        source->cameraButton()->click();
        auto *gallery = waitForChild<QPushButton>(&screen, "imageModeGallery");
        QVERIFY(gallery);
        gallery->click();
        QTRY_VERIFY(done);
        const QList<Book> books = awaitTask(container.repository().getAllBooks());
        QCOMPARE(books.size(), 1);
        // With one picture even a gallery takes the file's name, not the general title.
        QCOMPARE(books.first().title, QStringLiteral("camera_1.jpg"));
        QCOMPARE(books.first().format, QStringLiteral("gallery"));
    }

    // The watched-folder entry shows only once another area has put in its
    // page, and then calls it; the catalog entry is not offered.
    void importSheetEntries()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        container.locale().setLocale(QStringLiteral("en"));
        LibraryScreen screen(container);
        screen.resize(420, 760);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));

        screen.showImportBottomSheet();
        QVERIFY(waitForChild<QToolButton>(&screen, "importFiles"));
        QCOMPARE(sheetEntries(&screen), (QStringList{"importFiles", "importPhotos"}));
        auto *photos = waitForChild<QToolButton>(&screen, "importPhotos");
        QCOMPARE(photos->accessibleName(), QStringLiteral("Take Photo / Select"));
        // The first sheet has to be gone before the second opens, or the entries of both would end
        // up in one list.
        BottomSheet::of(photos)->pop();
        QTRY_VERIFY(sheetEntries(&screen).isEmpty());

        int opened = 0;
        // Setting the hook is all that makes the third entry appear; the counter shows that a
        // click reaches it.
        screen.hooks().openWatchedFolders = [&opened](QWidget *) { ++opened; };
        screen.showImportBottomSheet();
        auto *watched = waitForChild<QToolButton>(&screen, "importWatchedFolders");
        QVERIFY(watched);
        QCOMPARE(sheetEntries(&screen),
                 (QStringList{"importFiles", "importPhotos", "importWatchedFolders"}));
        watched->click();
        QTRY_COMPARE(opened, 1);
    }

    // The PDF conversion entry asks the router first and reloads the shelf
    // after a conversion that reports success.
    void manageSheetPdfConversion()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        Book book = newBook(QStringLiteral("paper"), QStringLiteral("pdf"));
        awaitTask(container.repository().saveBook(book));
        LibraryScreen screen(container);
        screen.resize(420, 760);
        screen.show();
        bool converted = false;
        QList<qint64> asked;
        // Records who was asked about, and answers with the flag's value at the time of the call.
        screen.hooks().hasConvertedPdfEpub = [&](Book b) -> QCoro::Task<bool> {
            asked << b.id;
            co_return converted;
        };
        int conversions = 0;
        screen.hooks().convertPdfBookToEpub = [&](QWidget *, Book) -> QCoro::Task<bool> {
            ++conversions;
            converted = true;
            co_return true;
        };
        QTRY_COMPARE(screen.state().books().size(), 1); // the first load is in
        // Set up after the first load, whose signal would otherwise be counted as a reload.
        QSignalSpy loaded(&screen.state(), &LibraryShelfState::booksChanged);
        screen.showBookManageSheet(book);
        auto *entry = waitForChild<QToolButton>(&screen, "convertPdf");
        QVERIFY(entry);
        // The question has been asked, once and for this book, by the time the entry is visible.
        QCOMPARE(asked, QList<qint64>{book.id});
        // The count before the click: the conversion must add exactly one reload to it.
        const int loadsBefore = loaded.count();
        entry->click();
        QTRY_COMPARE(conversions, 1);
        QTRY_COMPARE(loaded.count(), loadsBefore + 1);
        QTRY_VERIFY(sheetEntries(&screen).isEmpty());

        screen.showBookManageSheet(book);
        // Waits for an entry that this sheet is sure to have. Without it, the missing conversion
        // entry would also be "missing" from a sheet that hasn't opened yet.
        QVERIFY(waitForChild<QToolButton>(&screen, "changeCover"));
        QVERIFY(!sheetEntries(&screen).contains(QStringLiteral("convertPdf")));
    }

    // Screenshots of the shelf for a look by eye; written only when
    // BRINDOVA_SCREENSHOT_DIR names a folder.
    void screenshots()
    {
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR not set");
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        awaitTask(container.repository().initBuiltInTags());
        const TagList tags = awaitTask(container.repository().getAllTags());
        // One real cover image, the rest placeholders.
        QImage cover(300, 450, QImage::Format_RGB32);
        cover.fill(QColor(0x33, 0x55, 0x88));
        // Saved in the library folder, where the first book refers to it by its bare name.
        QVERIFY(cover.save(StorageHelper::getLibraryPath() + QStringLiteral("/cover.png")));
        const QStringList titles{"Dune.epub", "三体.txt", "A Brief History of Time.pdf",
                                 "论语", "Photos", "The Pragmatic Programmer.docx",
                                 "红楼梦.epub", "notes version 1.2"};
        // Runs parallel to `titles`: eight entries each, matched by index. A title added above
        // needs a format here.
        const QStringList formats{"epub", "epub", "pdf", "epub", "gallery", "epub", "epub", "txt"};
        for (int i = 0; i < titles.size(); ++i) {
            Book book = newBook(titles[i], formats[i]);
            // Repeats 0, 0.3 and 0.6, so the pictures show books not begun and books partly read.
            book.progress = (i % 3) * 0.3;
            // Each book was last read 20 hours before the one ahead of it; the last, with index 7,
            // lies 140 hours back.
            book.lastReadAt = Timestamp::now().addSecs(-3600LL * 20 * i);
            if (i == 0)
                book.coverPath = QStringLiteral("cover.png");
            awaitTask(container.repository().saveBook(book));
            // Books 0, 2, 4 and 6 get one tag each, picked by index modulo the number of tags.
            // That needs at least one tag, which is why the built-in ones are set up first. The
            // book is saved beforehand, so the tag goes to a stored record.
            if (i % 2 == 0)
                awaitTask(container.repository().updateBookTags(book, {tags[i % tags.size()]}));
        }
        for (const QString &language : {QStringLiteral("en"), QStringLiteral("zh")}) {
            container.locale().setLocale(language);
            for (AppThemeStyle style : {AppThemeStyle::cleanMinimal, AppThemeStyle::darkElegant}) {
                // Applied before the screen is built, so that its widgets start out in this theme.
                ActiveTheme::apply(style == AppThemeStyle::darkElegant
                                       ? AppTheme::darkThemeFor(style)
                                       : AppTheme::lightThemeFor(style));
                LibraryScreen screen(container);
                screen.resize(420, 760);
                screen.show();
                awaitTask(screen.loadBooks());
                for (bool grid : {true, false}) {
                    // Switches only if the view isn't the wanted one already, whichever view the
                    // screen starts in.
                    if (screen.state().isGridView() != grid)
                        screen.state().toggleGridView();
                    QTest::qWait(300); // covers load on the pool
                    // The first round gives "shelf_grid_en_light.png", for example.
                    const QString name = QStringLiteral("%1/shelf_%2_%3_%4.png")
                                             .arg(dir, grid ? "grid" : "list", language,
                                                  style == AppThemeStyle::darkElegant ? "dark"
                                                                                      : "light");
                    QVERIFY(screen.grab().save(name));
                }
                // The import sheet and a gallery's management sheet.
                const QString suffix = QStringLiteral("%1_%2.png").arg(
                    language, style == AppThemeStyle::darkElegant ? "dark" : "light");
                // An empty hook is enough to have the watched-folder entry in the picture.
                screen.hooks().openWatchedFolders = [](QWidget *) {};
                screen.showImportBottomSheet();
                QToolButton *entry = waitForChild<QToolButton>(&screen, "importFiles");
                QVERIFY(entry);
                // The entry counts as visible while the sheet is still sliding in; the pause lets
                // it arrive before the grab.
                QTest::qWait(400);
                QVERIFY(screen.grab().save(dir + QStringLiteral("/import_sheet_") + suffix));
                BottomSheet::of(entry)->pop();
                QTRY_VERIFY(sheetEntries(&screen).isEmpty());
                for (const Book &book : screen.state().books()) {
                    // Just one of the books above is a gallery, so the loop opens a single sheet.
                    if (book.format == QLatin1String("gallery"))
                        screen.showBookManageSheet(book);
                }
                entry = waitForChild<QToolButton>(&screen, "appendImages");
                QVERIFY(entry);
                QTest::qWait(400);
                QVERIFY(screen.grab().save(dir + QStringLiteral("/manage_sheet_") + suffix));
                BottomSheet::of(entry)->pop();
                // The sheet must be gone before the round ends and its screen is destroyed.
                QTRY_VERIFY(sheetEntries(&screen).isEmpty());
            }
        }
    }
};

// Supplies main() and runs the slots in the order of their declaration, with the `_data` functions
// feeding the tests of the same name.
QTEST_MAIN(TestLibraryScreen)
#include "tst_library_screen.moc"
