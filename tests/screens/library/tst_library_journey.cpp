// The shelf in the whole window, as a new user meets it: import one EPUB
// (it opens at once), then files of every kind, then photos as an EPUB; look
// for, order and filter the books; manage them one by one.
#include "app/app_container.h"
#include "library/library_shelf_state.h"
#include "platform/image_picker.h"
#include "screens/brindova_app.h"
#include "screens/library/book_list_model.h"
#include "screens/library/library_screen.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "widgets/bottom_sheet.h"
#include "widgets/image_source_dialog.h"
#include "widgets/navigator.h"

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QtTest>

namespace {

// Picks without a dialog: the test puts paths in `files` before a click that leads to the picker.
// It reports no camera, and takePhoto() ends with no value.
class FakeImagePicker final : public ImagePicker
{
public:
    QStringList files;
    bool hasCamera() const override { return false; }
    // The list is read when the picker is called, so one fake serves the whole journey with new
    // paths put in between steps.
    QCoro::Task<QStringList> pickImages(QWidget *) override { co_return files; }
    QCoro::Task<std::optional<QString>> takePhoto(QWidget *) override { co_return std::nullopt; }
};

// A visible widget of that type and name below `root`, once there is one
// (null after `ms`: a short limit asks whether it shows up at all).
template<typename T>
T *waitFor(QWidget *root, const QString &name, int ms = TestWait::kLimitMs)
{
    // The lambda hands its hit out through this pointer. findChildren() also returns hidden
    // widgets, so visibility decides, and the first visible match wins. qWaitFor() keeps events
    // running between checks, which lets imports and animations go on.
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
        ms);
    return shown ? found : nullptr;
}

// A sheet still sliding away keeps its entries visible for a moment: wait
// for it to go before opening the next one.
bool waitForNoSheet(QWidget *root)
{
    // Looks for the sheet objects themselves, hidden ones too, so a sheet that is merely out of
    // sight still holds the wait.
    return QTest::qWaitFor([root] { return root->findChildren<BottomSheet *>().isEmpty(); },
                           TestWait::kLimitMs);
}

// Saved only when BRINDOVA_SCREENSHOT_DIR names a folder.
void snap(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    // Gives animations and late painting time to settle. The grab below takes the whole window,
    // even when `widget` is a child of it.
    QTest::qWait(300);
    widget->window()->grab().save(dir + QStringLiteral("/journey_") + name + QStringLiteral(".png"));
}

// Gives the path back so that a call can stand inside a file list, or an empty string when the
// image could not be saved. The suffix of `path` picks the image format.
QString writeImage(const QString &path, QColor color)
{
    QImage image(300, 450, QImage::Format_RGB32);
    image.fill(color);
    return image.save(path) ? path : QString();
}

QString writePdf(const QString &path)
{
    // The painter is declared after the writer and so is destroyed first: it ends its drawing
    // while the writer still exists, and the PDF is complete when the function returns.
    QPdfWriter writer(path);
    QPainter painter(&writer);
    for (int page = 0; page < 2; ++page) {
        // The writer starts with a page already open, so a new one is asked for only before the
        // second: two pages in all.
        if (page)
            writer.newPage();
        // The rectangle is in the writer's device units. At its default 1200 dpi, 8000 by 9000
        // units are about 6.7 by 7.5 inches.
        painter.drawText(QRect(0, 0, 8000, 9000), Qt::TextWordWrap,
                         QStringLiteral("Page %1 of a short paper on reading. ").arg(page + 1)
                             .repeated(12));
    }
    return path;
}

// Each book its own content (a file met again is the same book).
QString writeEpub(const QString &path)
{
    // "Harbour.epub" gives "Harbour", which goes into both the title and the heading; files with
    // different names therefore differ in content.
    const QString name = QFileInfo(path).completeBaseName();
    // The item id `c1` has to match the itemref, and its href is relative to the package file:
    // `c1.xhtml` beside OEBPS/content.opf is the entry OEBPS/c1.xhtml added below.
    const QString opf = EpubFixture::opf(
        QStringLiteral("<dc:title>%1</dc:title>").arg(name),
        QStringLiteral("<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"),
        QStringLiteral("<itemref idref=\"c1\"/>"));
    EpubFixture epub = EpubFixture::package(QStringLiteral("OEBPS/content.opf"), opf);
    epub.add(QStringLiteral("OEBPS/c1.xhtml"),
             EpubFixture::xhtml(QStringLiteral("<h1>%1</h1><p>").arg(name)
                                + QStringLiteral("Boats came in at dusk. ").repeated(40)
                                + QStringLiteral("</p>")));
    return epub.write(path) ? path : QString();
}

QString writeDocx(const QString &path)
{
    // A DOCX is a ZIP package like an EPUB, so the same fixture writes it from two parts: the
    // content types, which declare the main document, and the document itself.
    EpubFixture docx;
    docx.add(QStringLiteral("[Content_Types].xml"),
             QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://"
                            "schemas.openxmlformats.org/package/2006/content-types\"><Override "
                            "PartName=\"/word/document.xml\" ContentType=\"application/"
                            "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"
                            "\"/></Types>"));
    docx.add(QStringLiteral("word/document.xml"),
             QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\""
                            "http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                            "<w:body><w:p><w:r><w:t>Field notes, first page.</w:t></w:r></w:p>"
                            "<w:p><w:r><w:t>第二段。</w:t></w:r></w:p></w:body></w:document>"));
    return docx.write(path) ? path : QString();
}

} // namespace

// One test runs the whole journey in one window with one repository. Later steps rely on the
// books, titles and filters that earlier ones leave behind, so they can't be reordered or run
// alone.
class TestLibraryJourney : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    // The number of books traces the journey: 1 after the first EPUB, 6 after the mixed import, 7
    // after the photos, and 6 again after the deletion.
    void newUserJourney()
    {
        // Declared first and so destroyed last, after the container and the window that use its
        // folders.
        TestEnvironment env;
        AppContainer container({env.documentsDir(), env.preferencesFile()});
        awaitTask(container.repository().init());
        awaitTask(container.repository().initBuiltInTags());
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setLocale(QStringLiteral("en"));
        auto ownedPicker = std::make_unique<FakeImagePicker>();
        // The container takes over ownership on the next line; this pointer stays for changing the
        // fake's files later.
        FakeImagePicker *picker = ownedPicker.get();
        container.setImagePicker(std::move(ownedPicker));
        container.appTabIndex().setIndex(AppTabIndexNotifier::kLibrary);
        BrindovaApp app(container, false);
        app.resize(480, 860);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        auto *shelf = app.findChild<LibraryScreen *>();
        QVERIFY(shelf);
        QList<qint64> recognised;
        // Records the book's id instead of starting text recognition, so the test can count the
        // requests.
        shelf->hooks().startImageOcr = [&recognised](Book book, bool) { recognised << book.id; };
        QTRY_COMPARE(shelf->shownBody(), QStringLiteral("empty"));
        // Depth 1 is the main window's own page; an opened book makes it 2.
        Navigator *navigator = app.navigator();

        // One EPUB from the empty shelf's button: it opens at once, and the
        // progress stays until the reader closes.
        QStringList files{writeEpub(env.path(QStringLiteral("Harbour.epub")))};
        // `files` is captured by reference, so assigning a new list later changes what the next
        // import picks. The hook holds the closure, which keeps that capture usable while the
        // coroutine runs.
        shelf->hooks().pickFiles = [&files](QWidget *) -> QCoro::Task<QStringList> {
            co_return files;
        };
        shelf->findChild<QAbstractButton *>(QStringLiteral("importLocalFile"))->click();
        auto *entry = waitFor<QToolButton>(&app, QStringLiteral("importFiles"));
        QVERIFY(entry);
        snap(&app, QStringLiteral("import_sheet"));
        entry->click();
        QTRY_VERIFY_WITH_TIMEOUT(navigator->depth() == 2, TestWait::kLimitMs);
        QVERIFY(shelf->state().importProgress().importing);
        QCOMPARE(shelf->state().importProgress().completed, 1);
        // Closing the reader lets the import finish; until then it counts as running although its
        // one file is completed.
        navigator->pop();
        QTRY_VERIFY(!shelf->state().importProgress().importing);

        // Every kind of file at once; the two pictures become one gallery,
        // the unknown file is refused, nothing opens.
        QFile(env.path(QStringLiteral("notes.odt"))).open(QIODevice::WriteOnly);
        QFile text(env.path(QStringLiteral("Short Story.txt")));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write(QStringLiteral("第一章\n\n很短的故事。\n\nChapter 2\n\nThe end.\n").toUtf8());
        // Closing writes the buffered text out before the import reads the file.
        text.close();
        // Seven paths: four documents, two pictures and one file of an unknown kind. "Tides.EPUB"
        // also covers a suffix in capitals.
        files = {text.fileName(), writeEpub(env.path(QStringLiteral("Tides.EPUB"))),
                 writePdf(env.path(QStringLiteral("Paper.pdf"))),
                 writeDocx(env.path(QStringLiteral("Field Notes.docx"))),
                 writeImage(env.path(QStringLiteral("photo1.png")), Qt::darkCyan),
                 writeImage(env.path(QStringLiteral("photo2.jpg")), Qt::darkRed),
                 env.path(QStringLiteral("notes.odt"))};
        QVERIFY(waitForNoSheet(&app));
        shelf->findChild<QToolButton *>(QStringLiteral("libraryAdd"))->click();
        entry = waitFor<QToolButton>(&app, QStringLiteral("importFiles"));
        QVERIFY(entry);
        entry->click();
        // The longer limit covers the four documents, which are imported before the question about
        // the pictures comes up.
        auto *gallery = waitFor<QPushButton>(&app, QStringLiteral("imageModeGallery"), 30000);
        QVERIFY(gallery);
        // The total is 5: text, EPUB, PDF and DOCX make four, the two pictures count as one, and
        // the ODT is left out. Four are completed while the question waits for its answer.
        QCOMPARE(shelf->state().importProgress().total, 5);
        QCOMPARE(shelf->state().importProgress().completed, 4);
        gallery->click();
        QTRY_VERIFY_WITH_TIMEOUT(!shelf->state().importProgress().importing, TestWait::kLimitMs);
        // Still depth 1, as no reader was opened. The one book from before plus the five new ones
        // make six.
        QCOMPARE(navigator->depth(), 1);
        QCOMPARE(shelf->state().books().size(), 6);

        // Photos as an EPUB: text recognition starts, the book opens.
        picker->files = {writeImage(env.path(QStringLiteral("scan1.png")), Qt::darkGreen),
                         writeImage(env.path(QStringLiteral("scan2.png")), Qt::darkBlue)};
        QVERIFY(waitForNoSheet(&app));
        shelf->findChild<QToolButton *>(QStringLiteral("libraryAdd"))->click();
        entry = waitFor<QToolButton>(&app, QStringLiteral("importPhotos"));
        QVERIFY(entry);
        entry->click();
        auto *source = waitFor<ImageSourceDialog>(&app, QStringLiteral("ImageSourceDialog"));
        QVERIFY(source);
        // The files button leads to the fake's pickImages(), which returns the two scans.
        source->filesButton()->click();
        auto *asEpub = waitFor<QPushButton>(&app, QStringLiteral("imageModeEpub"));
        QVERIFY(asEpub);
        asEpub->click();
        QTRY_VERIFY_WITH_TIMEOUT(navigator->depth() == 2, TestWait::kLimitMs);
        QCOMPARE(recognised.size(), 1);
        navigator->pop();
        QTRY_COMPARE(shelf->state().books().size(), 7);

        // First book of that format, with an empty title matching any. Without a match it returns
        // a default Book, so the comparison that follows fails on its fields.
        auto book = [&](const QString &format, const QString &title = QString()) {
            for (const Book &b : shelf->state().books())
                if (b.format == format && (title.isEmpty() || b.title == title))
                    return b;
            return Book{};
        };
        QCOMPARE(book(QStringLiteral("gallery")).title, QStringLiteral("Image Gallery"));
        QCOMPARE(book(QStringLiteral("pdf")).title, QStringLiteral("Paper.pdf"));
        // The DOCX is kept as an EPUB but keeps its file name, suffix included, as title.
        QCOMPARE(book(QStringLiteral("epub"), QStringLiteral("Field Notes.docx")).format,
                 QStringLiteral("epub"));
        snap(&app, QStringLiteral("grid"));
        shelf->state().toggleGridView();
        snap(&app, QStringLiteral("list"));
        shelf->state().toggleGridView();

        // Search, then order by title in code-unit order.
        shelf->searchField()->setText(QStringLiteral("tides"));
        // Checked without waiting: the filter follows the field at once. The lower-case text finds
        // "Tides.EPUB", so case doesn't matter.
        QCOMPARE(shelf->model().rowCount(), 1);
        shelf->searchField()->clear();
        shelf->state().setSortBy(LibraryShelfState::sortTitle);
        QCOMPARE(shelf->model().bookAt(0)->title, QStringLiteral("Field Notes.docx"));

        // Each management action through the sheet.
        auto manage = [&](const Book &target, const QString &entryName) -> QToolButton * {
            waitForNoSheet(&app);
            shelf->showBookManageSheet(target);
            return waitFor<QToolButton>(&app, entryName);
        };
        // The id is kept because the title changes below and would no longer find the book.
        const qint64 harbourId = book(QStringLiteral("epub"), QStringLiteral("Harbour.epub")).id;
        // Reads the stored book afresh at each call, so a repeated check sees changes saved in the
        // meantime. It dereferences the result, so it may be called only while the book exists.
        auto current = [&](qint64 id) {
            return *awaitTask(container.repository().getBookById(id));
        };

        QToolButton *action = manage(current(harbourId), QStringLiteral("editTags"));
        QVERIFY(action);
        snap(&app, QStringLiteral("manage_sheet"));
        action->click();
        QVERIFY(waitFor<QPushButton>(&app, QStringLiteral("tagSheetApply")));
        QAbstractButton *chip = waitFor<QAbstractButton>(&app, QStringLiteral("tagChip"));
        QVERIFY(chip);
        chip->click();
        snap(&app, QStringLiteral("tag_sheet"));
        waitFor<QPushButton>(&app, QStringLiteral("tagSheetApply"))->click();
        QTRY_COMPARE(current(harbourId).tags.size(), 1);
        QTRY_COMPARE(shelf->state().tagChips().size(), 2);
        // The test doesn't choose a tag by name: it ticks the first visible chip and takes the id
        // from the stored book.
        shelf->state().toggleTag(current(harbourId).tags.first().id);
        QTRY_COMPARE(shelf->model().rowCount(), 1);
        shelf->state().toggleTag(current(harbourId).tags.first().id);
        // One of the seven books has a tag now, so the filter for books without tags leaves six.
        // It is switched off again to give the later steps the full shelf.
        shelf->state().toggleTag(LibraryShelfState::noTagId);
        QCOMPARE(shelf->model().rowCount(), 6);
        shelf->state().toggleTag(LibraryShelfState::noTagId);

        manage(current(harbourId), QStringLiteral("rename"))->click();
        auto *field = waitFor<QLineEdit>(&app, QStringLiteral("renameField"));
        QVERIFY(field);
        // A title that reads as markup shows as written from here on.
        const QString markup = QStringLiteral("<b>Harbour</b> <font color=\"#ffffff\">Lights</font>");
        // The two spaces on either side must be gone from the stored title, which is compared with
        // the bare text.
        field->setText(QStringLiteral("  ") + markup + QStringLiteral("  "));
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE(current(harbourId).title, markup);
        // (The manage sheet cuts its heading to its width.)
        const auto showsAsWritten = [](const QWidget *root) {
            bool shown = false;
            for (const QLabel *label : root->findChildren<QLabel *>())
                shown = shown || label->text().contains(QStringLiteral("<b>Harbour</b>"));
            return shown && labelsDrawingMarkup(root).isEmpty();
        };

        picker->files = {writeImage(env.path(QStringLiteral("cover.png")), Qt::darkYellow)};
        manage(current(harbourId), QStringLiteral("changeCover"))->click();
        // Only the end is compared, as the stored name has a part of its own before "_cover.png".
        QTRY_VERIFY(current(harbourId).coverPath.value_or(QString()).endsWith("_cover.png"));

        // Stored straight through the repository, so that the 0.0 checked afterwards can only come
        // from the sheet's action.
        Book reading = current(harbourId);
        reading.progress = 0.4;
        awaitTask(container.repository().saveBook(reading));
        manage(current(harbourId), QStringLiteral("clearProgress"))->click();
        QTRY_COMPARE(current(harbourId).progress, 0.0);

        // Fetched before the conversion, after which a search for the format "gallery" would miss
        // this book.
        const qint64 galleryId = book(QStringLiteral("gallery")).id;
        manage(current(galleryId), QStringLiteral("convertGallery"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(current(galleryId).format == QLatin1String("epub"), TestWait::kLimitMs);
        QCOMPARE(current(galleryId).filePaths.size(), 2);

        const qint64 pdfId = book(QStringLiteral("pdf")).id;
        manage(current(pdfId), QStringLiteral("convertPdf"))->click();
        auto *mode = waitFor<QPushButton>(&app, QStringLiteral("pdfModeText"));
        QVERIFY(mode);
        mode->click();
        // Converted once: the entry is gone, the book is still a PDF.
        QVERIFY(QTest::qWaitFor(
            [&] { return !manageAllowsPdfConversion(app, shelf, current(pdfId)); },
            TestWait::kLimitMs));
        QCOMPARE(current(pdfId).format, QStringLiteral("pdf"));

        manage(current(harbourId), QStringLiteral("details"))->click();
        auto *details = waitFor<QDialog>(&app, QStringLiteral("bookDetailsDialog"));
        QVERIFY(details);
        QVERIFY(showsAsWritten(details));
        details->reject();

        QToolButton *remove = manage(current(harbourId), QStringLiteral("delete"));
        // The heading is checked before the click, while the sheet is still there.
        QVERIFY(showsAsWritten(BottomSheet::of(remove)));
        remove->click();
        auto *confirm = waitFor<QDialog>(&app, QStringLiteral("ConfirmDialog"));
        QVERIFY(confirm);
        QVERIFY(showsAsWritten(confirm));
        confirm->accept();
        QTRY_COMPARE(shelf->state().books().size(), 6);
        // Gone from the repository as well, not just from the shelf's list.
        QVERIFY(!awaitTask(container.repository().getBookById(harbourId)));
    }

private:
    // Opens the manage sheet of `pdf`, tells whether it offers the PDF
    // conversion, and closes it again.
    static bool manageAllowsPdfConversion(BrindovaApp &app, LibraryScreen *shelf, const Book &pdf)
    {
        waitForNoSheet(&app);
        shelf->showBookManageSheet(pdf);
        // This entry belongs to the sheet of every kind of book, so once it is visible the sheet
        // is up. If it doesn't appear, the answer is true, which keeps the caller waiting instead
        // of taking a missing sheet for a missing entry.
        QToolButton *cover = waitFor<QToolButton>(&app, QStringLiteral("changeCover"));
        if (!cover)
            return true;
        // A short limit is enough with the sheet already up; the full one would run out in every
        // check that finds the entry gone.
        const bool offered = waitFor<QToolButton>(&app, QStringLiteral("convertPdf"), 100);
        BottomSheet::of(cover)->pop();
        return offered;
    }
};

// Provides main() with the application object and runs the private slots. The moc output is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestLibraryJourney)
#include "tst_library_journey.moc"
