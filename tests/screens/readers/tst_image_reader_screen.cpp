/*
 * Exercises ImageReaderScreen end to end: opening at the stored or requested position, paging, the
 * page drawer, saving progress on leaving, and appending pictures. A test stores a book of drawn
 * pictures through galleryBook(), builds the screen with a fake picker, and waits for pagesLoaded
 * before touching it, since pages are loaded asynchronously. Tests that append first arm an
 * automatic answer to the source dialog, then await appendImages(). Results are checked twice
 * where it matters: on the live screen (pages, title, snackbar) and in the book read back from the
 * repository. The session, its container and the outside folder are rebuilt by init() for each
 * test row.
 */
#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/readers/image_page_view.h"
#include "screens/readers/image_reader_screen.h"
#include "screens/readers/reader_page_drawer.h"
#include "support/await_task.h"
#include "support/huge_picture.h"
#include "support/reader_fixtures.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "utils/storage_helper.h"
#include "widgets/image_source_dialog.h"
#include "widgets/snackbar.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include <stdexcept>

#include <qcoro/qcorotimer.h>

namespace {

using ReaderFixtures::drawImage;

// Answers the source dialog as soon as it shows.
void answerSourceDialog(bool camera, bool dismiss = false)
{
    // This has to be armed before appendImages() is awaited, because the dialog opens inside that
    // task and the task cannot finish until the dialog is answered. A dismissal wins over the
    // camera flag, so callers passing dismiss = true can leave camera at any value.
    whenShown<ImageSourceDialog>([camera, dismiss](ImageSourceDialog *dialog) {
        if (dismiss)
            dialog->reject();
        else if (camera)
            dialog->cameraButton()->click();
        else
            dialog->filesButton()->click();
    });
}

} // namespace

// Qt Test runs the private slots by name: a slot ending in _data supplies the rows for the slot
// without that suffix, and init() and cleanup() surround each row. Rows therefore share no books
// or files through m_session.
class TestImageReaderScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void init()
    {
        // The order matters: the container and the outside folder are both taken from the session,
        // so it must exist first. m_container is a plain pointer into the session and is valid
        // only until cleanup() resets it.
        m_session = std::make_unique<ReaderFixtures::Session>();
        m_container = &m_session->container();
        // Source pictures are drawn here, apart from the library folder, so a test can tell a file
        // that was picked from one that was copied in.
        m_outside = m_session->env().path(QStringLiteral("outside"));
        QDir().mkpath(m_outside);
    }

    void cleanup() { m_session.reset(); }

    void opensAtTheProgressPicture_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("progress");
        QTest::addColumn<int>("expectedIndex");
        QTest::addColumn<QString>("expectedTitle");
        // 0.35 of 10 pictures is 3.5 and index 4 is expected, so cutting off the fraction would
        // fail this row. Titles count from 1, which turns index 4 into 5/10.
        QTest::newRow("10 at 0.35") << 10 << 0.35 << 4 << QStringLiteral("Trip - 5/10");
        QTest::newRow("10 at 0") << 10 << 0.0 << 0 << QStringLiteral("Trip - 1/10");
        // Full progress on 10 pictures would give index 10, one past the end, so the expected
        // index is held at 9.
        QTest::newRow("10 at 1") << 10 << 1.0 << 9 << QStringLiteral("Trip - 10/10");
        // A lone picture gets the bare title with no counter.
        QTest::newRow("single picture") << 1 << 0.0 << 0 << QStringLiteral("Trip");
    }
    void opensAtTheProgressPicture()
    {
        QFETCH(int, count);
        QFETCH(double, progress);
        QFETCH(int, expectedIndex);
        QFETCH(QString, expectedTitle);
        Book book = galleryBook(count);
        book.progress = progress;
        FakeImagePicker picker;
        ImageReaderScreen screen(*m_container, book, std::nullopt, &picker);
        screen.resize(480, 720);
        screen.show();
        // Nothing has run the event loop yet, so the list must still be empty. For the same reason
        // the spy created below cannot have missed pagesLoaded.
        QCOMPARE(screen.pages().size(), 0);
        // isVisible() is also false while a parent window is hidden, so this check means something
        // only because the screen was shown first.
        QVERIFY(!screen.findChild<QWidget *>(QStringLiteral("imageReaderTopBar"))->isVisible());
        QSignalSpy loaded(&screen, &ImageReaderScreen::pagesLoaded);
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        QCOMPARE(screen.pages().size(), count);
        QCOMPARE(screen.currentIndex(), expectedIndex);
        QCOMPARE(screen.findChild<QLabel *>(QStringLiteral("imageTitle"))->text(), expectedTitle);
        QVERIFY(screen.pageView()->hasImage());
        QCOMPARE(screen.pageView()->imagePath(), screen.pages().at(expectedIndex));
    }

    void leavingStoresTheProgress_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("expected");
        QTest::newRow("first of 4") << 4 << 0 << 0.0;
        // Progress is stored as index divided by count, so the last of 4 gives 3 / 4 = 0.75 and
        // never reaches 1.0.
        QTest::newRow("last of 4") << 4 << 3 << 0.75;
        QTest::newRow("single") << 1 << 0 << 0.0;
    }
    void leavingStoresTheProgress()
    {
        QFETCH(int, count);
        QFETCH(int, index);
        QFETCH(double, expected);
        Book book = galleryBook(count);
        // The stored starting value differs from the expected value in each row, so a leave() that
        // saved nothing would be noticed, including where 0.0 is expected.
        book.progress = 0.5;
        awaitTask(m_container->repository().saveBook(book));
        FakeImagePicker picker;
        auto screen = std::make_unique<ImageReaderScreen>(*m_container, book, std::nullopt, &picker);
        QSignalSpy loaded(screen.get(), &ImageReaderScreen::pagesLoaded);
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        screen->setCurrentIndex(index);
        // The spy is attached after loading and moving, so the single signal counted below comes
        // from leave().
        QSignalSpy home(&m_container->assistantHomeRefresh(), &AssistantHomeRefreshNotifier::changed);
        awaitTask(screen->leave());
        QCOMPARE(storedBook(book.id).progress, expected);
        QCOMPARE(home.count(), 1);
    }

    void openedAtAJumpLeavesProgressAlone()
    {
        Book book = galleryBook(4);
        book.progress = 0.25;
        awaitTask(m_container->repository().saveBook(book));
        FakeImagePicker picker;
        // The third argument is a position to jump to and takes precedence over the book's own
        // progress: 0.75 of 4 pictures opens index 3, where the stored 0.25 would open index 1.
        auto screen = std::make_unique<ImageReaderScreen>(*m_container, book, 0.75, &picker);
        QSignalSpy loaded(screen.get(), &ImageReaderScreen::pagesLoaded);
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        QCOMPARE(screen->currentIndex(), 3);
        // The screen is destroyed without calling leave(). The short wait afterwards runs the
        // event loop, so a late save started by the destruction would have time to reach the
        // repository and show up in the comparison.
        screen.reset();
        QTest::qWait(100);
        QCOMPARE(storedBook(book.id).progress, 0.25);
    }

    void pagingAndDrawer()
    {
        Book book = galleryBook(3);
        FakeImagePicker picker;
        ImageReaderScreen screen(*m_container, book, std::nullopt, &picker);
        // Wider than tall, so the screen takes its landscape layout, which is asserted below
        // before the rail button is used.
        screen.resize(1100, 700);
        screen.show();
        QSignalSpy loaded(&screen, &ImageReaderScreen::pagesLoaded);
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        QVERIFY(screen.isLandscape());
        auto *previous = screen.findChild<QToolButton *>(QStringLiteral("imagePreviousZone"));
        auto *next = screen.findChild<QToolButton *>(QStringLiteral("imageNextZone"));
        // Going back from the first picture must stay at index 0 and not wrap round to the last.
        QTest::mouseClick(previous, Qt::LeftButton);
        QCOMPARE(screen.currentIndex(), 0);
        QTest::mouseClick(next, Qt::LeftButton);
        QTest::mouseClick(next, Qt::LeftButton);
        // The third click is one more than the gallery allows: with 3 pictures the index goes 0,
        // 1, 2 and then stays at 2.
        QTest::mouseClick(next, Qt::LeftButton);
        QCOMPARE(screen.currentIndex(), 2);
        grabTo(screen, QStringLiteral("image_reader_landscape.png"));

        QTest::mouseClick(screen.findChild<QToolButton *>(QStringLiteral("imageRailPageList")),
                          Qt::LeftButton);
        QListWidget *list = screen.drawer()->list();
        QCOMPARE(list->count(), 3);
        QCOMPARE(list->item(0)->text(), QStringLiteral("Image 1"));
        grabTo(screen, QStringLiteral("image_reader_drawer.png"));
        // Item rectangles are in viewport coordinates, so the click is sent to the viewport and
        // not to the list itself. Choosing a row must both move the reader and close the drawer.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(0)).center());
        QCOMPARE(screen.currentIndex(), 0);
        QVERIFY(!screen.drawer()->isOpen());

        // Scales outside the range are clamped to the nearest limit, not rejected: 9.0 ends at
        // kMaxScale and 0.2 at kMinScale.
        screen.pageView()->setScale(9.0);
        QCOMPARE(screen.pageView()->scale(), ImagePageView::kMaxScale);
        screen.pageView()->setScale(0.2);
        QCOMPARE(screen.pageView()->scale(), ImagePageView::kMinScale);
    }

    void appendingToASingleImageKeepsIt()
    {
        Book book = galleryBook(1);
        book.format = QStringLiteral("jpg");
        // Leaves the picture in filePath alone, as for a book imported as one image. galleryBook()
        // already stored a list, so the book is saved again to clear it in the repository too.
        book.filePaths.clear();
        awaitTask(m_container->repository().saveBook(book));
        FakeImagePicker picker;
        picker.files = {drawImage(m_outside, QStringLiteral("new1.png"), 21),
                        drawImage(m_outside, QStringLiteral("new2.png"), 22)};
        ImageReaderScreen screen(*m_container, book, std::nullopt, &picker);
        screen.resize(480, 720);
        screen.show();
        QSignalSpy loaded(&screen, &ImageReaderScreen::pagesLoaded);
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        QCOMPARE(screen.titleText(), QStringLiteral("Trip"));

        answerSourceDialog(false);
        awaitTask(screen.appendImages());
        QCOMPARE(picker.fileCalls, 1);
        QCOMPARE(screen.pages().size(), 3);
        QCOMPARE(screen.titleText(), QStringLiteral("Trip - 1/3"));
        const Book stored = storedBook(book.id);
        QCOMPARE(stored.filePaths.size(), 3);
        // The original picture was not in the stored list before, so appending has to put filePath
        // in front of the two new names: 1 + 2 = 3 entries. Without that, the first picture would
        // vanish from the book.
        QCOMPARE(stored.filePaths.first(), book.filePath);
        for (const QString &name : stored.filePaths)
            QVERIFY(QFile::exists(StorageHelper::getAbsolutePath(name)));
        // QVERIFY returns from the test on failure, so the snackbar pointer is not dereferenced
        // below when none is showing.
        QVERIFY(Snackbar::current(&screen));
        QCOMPARE(Snackbar::current(&screen)->text(), QStringLiteral("Successfully added 2 image(s)"));
        grabTo(screen, QStringLiteral("image_reader_portrait.png"));
    }

    void appendingToAGalleryCountsAtOnce()
    {
        Book book = galleryBook(5);
        FakeImagePicker picker;
        for (int i = 0; i < 3; ++i)
            picker.files.append(drawImage(m_outside, QStringLiteral("more%1.png").arg(i), 30 + i));
        ImageReaderScreen screen(*m_container, book, std::nullopt, &picker);
        QSignalSpy loaded(&screen, &ImageReaderScreen::pagesLoaded);
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        screen.setCurrentIndex(1);
        answerSourceDialog(false);
        awaitTask(screen.appendImages());
        // Moved to index 1 beforehand, the reader must stay there while the total grows from 5 to
        // 8, hence 2/8.
        QCOMPARE(screen.titleText(), QStringLiteral("Trip - 2/8"));
        QCOMPARE(screen.currentIndex(), 1);
        QCOMPARE(storedBook(book.id).filePaths.size(), 8);
        // New pictures go at the end; the first five names keep their order, so saved positions
        // still refer to the same pictures.
        QCOMPARE(storedBook(book.id).filePaths.mid(0, 5), book.filePaths);
    }

    // A picture too large to show is refused in the interface language,
    // naming the file as the reader chose it; the gallery, its stored book
    // and the library folder stay as they were.
    void tooLargePictureIsRefused_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("message");
        QTest::newRow("English") << "en"
                                 << "Could not add the pictures: The picture scan%1.png is too "
                                    "large to decode (30000 × 30000 pixels)";
        QTest::newRow("Chinese")
            << "zh"
            << "追加图片失败: 图片太大，无法解码：scan%1.png（30000 × 30000 像素）";
    }
    void tooLargePictureIsRefused()
    {
        QFETCH(QString, language);
        QFETCH(QString, message);
        m_container->locale().setLocale(language);
        Book book = galleryBook(2);
        // Taken after galleryBook() has copied its own pictures in, so a difference at the end can
        // come only from the refused append.
        const QStringList libraryBefore
            = QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files, QDir::Name);
        FakeImagePicker picker;
        // The literal %1 in the file name is deliberate: a message built by substituting arguments
        // one after another would replace it with a number, and the expected text would no longer
        // match.
        const QString huge = QDir(m_outside).filePath(QStringLiteral("scan%1.png"));
        {
            QFile file(huge);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(HugePicture::png());
        }
        // A good picture comes before the oversized one, so the test also shows that the whole
        // batch is refused: new1.png must appear neither in the pages nor as a leftover copy in
        // the library.
        picker.files = {drawImage(m_outside, QStringLiteral("new1.png"), 21), huge};
        ImageReaderScreen screen(*m_container, book, std::nullopt, &picker);
        screen.resize(480, 720);
        screen.show();
        QSignalSpy loaded(&screen, &ImageReaderScreen::pagesLoaded);
        QVERIFY(loaded.wait(TestWait::kLimitMs));

        answerSourceDialog(false);
        awaitTask(screen.appendImages());
        QVERIFY(Snackbar::current(&screen));
        QCOMPARE(Snackbar::current(&screen)->text(), message);
        grabTo(screen, QStringLiteral("image_reader_refuses_%1.png").arg(language));
        QCOMPARE(screen.pages().size(), 2);
        QCOMPARE(screen.titleText(), QStringLiteral("Trip - 1/2"));
        QCOMPARE(storedBook(book.id).filePaths, book.filePaths);
        QCOMPARE(QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files, QDir::Name),
                 libraryBefore);
    }

    void cameraChoiceFollowsTheCamera()
    {
        Book book = galleryBook(2);
        FakeImagePicker picker;
        // Lets the source dialog offer its camera button, which answerSourceDialog(true) then
        // clicks.
        picker.camera = true;
        picker.photo = drawImage(m_outside, QStringLiteral("photo.jpg"), 9);
        ImageReaderScreen screen(*m_container, book, std::nullopt, &picker);
        QSignalSpy loaded(&screen, &ImageReaderScreen::pagesLoaded);
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        answerSourceDialog(true);
        awaitTask(screen.appendImages());
        QCOMPARE(picker.cameraCalls, 1);
        QCOMPARE(screen.pages().size(), 3);

        // The dialog is also built directly, with its last argument telling whether a camera is
        // available. Both dialogs are shown before the checks, since a button in a hidden window
        // never counts as visible.
        ImageSourceDialog without(nullptr, m_container->l10n(), QStringLiteral("t"), false);
        without.show();
        QVERIFY(!without.cameraButton()->isVisible());
        QVERIFY(without.filesButton()->isVisible());
        ImageSourceDialog with(nullptr, m_container->l10n(), QStringLiteral("t"), true);
        with.show();
        QVERIFY(with.cameraButton()->isVisible());
        grabTo(with, QStringLiteral("image_source_dialog.png"));
    }

    void cancellingChangesNothing_data()
    {
        QTest::addColumn<bool>("dismissDialog");
        QTest::addColumn<bool>("camera");
        // Here the dialog is rejected before a source is chosen, so the camera column has no
        // effect. In the other two rows a source is chosen and the picker comes back with nothing.
        QTest::newRow("source dialog dismissed") << true << false;
        QTest::newRow("file dialog cancelled") << false << false;
        QTest::newRow("camera cancelled") << false << true;
    }
    void cancellingChangesNothing()
    {
        QFETCH(bool, dismissDialog);
        QFETCH(bool, camera);
        Book book = galleryBook(2);
        FakeImagePicker picker;
        // The picker is given a camera but no files and no photo, which stands for a user
        // cancelling the dialog that follows.
        picker.camera = true;
        ImageReaderScreen screen(*m_container, book, std::nullopt, &picker);
        QSignalSpy loaded(&screen, &ImageReaderScreen::pagesLoaded);
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        answerSourceDialog(camera, dismissDialog);
        awaitTask(screen.appendImages());
        QCOMPARE(screen.pages().size(), 2);
        QCOMPARE(storedBook(book.id).filePaths, book.filePaths);
        // Cancelling is not an error, so no message may appear, neither of success nor of failure.
        QVERIFY(!Snackbar::current(&screen));
    }

    void failedSaveRestoresTheList_data()
    {
        QTest::addColumn<bool>("single");
        QTest::newRow("gallery of 2") << false;
        QTest::newRow("single picture, no list") << true;
    }
    void failedSaveRestoresTheList()
    {
        QFETCH(bool, single);
        Book book = galleryBook(single ? 1 : 2);
        if (single) {
            // The single row starts with an empty list, so undoing the append must bring back an
            // empty list and not one holding filePath.
            book.filePaths.clear();
            awaitTask(m_container->repository().saveBook(book));
        }
        const int shown = single ? 1 : 2;
        FakeImagePicker picker;
        picker.files = {drawImage(m_outside, QStringLiteral("x.png"), 5)};
        auto screen = std::make_unique<ImageReaderScreen>(*m_container, book, std::nullopt, &picker);
        QSignalSpy loaded(screen.get(), &ImageReaderScreen::pagesLoaded);
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        bool failSaves = true;
        // The working saver is kept so the same replacement can let the save on leaving through
        // once failSaves is cleared. The flag is captured by reference, so changing it later takes
        // effect without installing another saver.
        ReaderChrome::BookSaver real = ReaderChrome::repositorySaver(*m_container);
        // Fails the way the repository does: after the write was started.
        screen->setBookSaver([&failSaves, real](Book &b) -> QCoro::Task<void> {
            if (!failSaves) {
                co_await real(b);
                co_return;
            }
            // Suspending first means the exception arrives after the coroutine has been resumed,
            // when the screen may already have changed its list, and not straight from the call.
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            throw std::runtime_error("disk full");
        });
        answerSourceDialog(false);
        awaitTask(screen->appendImages());
        QCOMPARE(screen->pages().size(), shown);
        QCOMPARE(screen->book().filePaths, book.filePaths);
        QCOMPARE(screen->titleText(), single ? QStringLiteral("Trip") : QStringLiteral("Trip - 1/2"));
        // In the interface language.
        QCOMPARE(Snackbar::current(screen.get())->text(),
                 QStringLiteral("Could not add the pictures: disk full"));

        // The position saved on leaving must not carry the failed pictures.
        failSaves = false;
        // Moves to the last picture, so the progress saved below depends on the count: 1 / 2 = 0.5
        // for the gallery and 0 / 1 = 0.0 for the single picture. A leftover failed picture would
        // make the gallery's value 1 / 3.
        screen->setCurrentIndex(shown - 1);
        awaitTask(screen->leave());
        const Book stored = storedBook(book.id);
        QCOMPARE(stored.filePaths, book.filePaths);
        QCOMPARE(stored.progress, single ? 0.0 : 0.5);
    }

private:
    // Draws count pictures outside the library, copies them in and stores a book listing the
    // copies. The count must be at least 1, because the first name also serves as filePath and
    // coverPath. Callers use the returned book's id to read the stored row back, so the save has
    // to finish before the return.
    Book galleryBook(int count)
    {
        QStringList names;
        for (int i = 0; i < count; ++i) {
            // The last argument differs for each picture, and the names differ too, so the
            // drawings in one gallery do not overwrite each other.
            const QString outside = drawImage(m_outside, QStringLiteral("p%1.png").arg(i), i + 1);
            names.append(StorageHelper::copyToSandboxSync(outside));
        }
        Book book;
        book.title = QStringLiteral("Trip");
        book.author = QStringLiteral("Tester");
        book.format = QStringLiteral("gallery");
        book.filePath = names.first();
        book.coverPath = names.first();
        book.filePaths = names;
        book.lastReadAt = Timestamp::now();
        awaitTask(m_container->repository().saveBook(book));
        return book;
    }

    Book storedBook(qint64 id) { return m_session->storedBook(id); }

    // Owns the container that m_container points into; tests keep their screens in local
    // variables, so those are gone before cleanup() destroys the session.
    std::unique_ptr<ReaderFixtures::Session> m_session;
    AppContainer *m_container = nullptr;
    QString m_outside;
};

// Creates the application object before initTestCase() runs. The class with Q_OBJECT is defined in
// a .cpp file, so the generated moc code has to be included after it, as the last line does.
QTEST_MAIN(TestImageReaderScreen)
#include "tst_image_reader_screen.moc"
