// Books opened the way the program opens them: ReaderRouter::openBook with the
// widget host over a screen in a Navigator, the real dialogs answered by
// clicking, and the real reading screens.

#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/readers/image_reader_screen.h"
#include "screens/readers/pdf_reader_screen.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "services/reader_router.h"
#include "support/await_task.h"
#include "support/reader_fixtures.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "utils/storage_helper.h"
#include "widgets/image_source_dialog.h"
#include "widgets/navigator.h"

#include <QDialog>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QPushButton>
#include <QSignalSpy>

namespace {

// Clicks the named button of the named dialog once it shows.
void clickInDialog(const QString &dialogName, const QString &buttonName)
{
    // Has to be called before the step that opens the dialog. The callback runs after this
    // function has returned, so it holds its own copies of the names. If the button isn't found
    // nothing is clicked and the dialog stays open.
    whenShown<QDialog>(
        [dialogName, buttonName](QDialog *dialog) {
            grabTo(*dialog, dialogName + QStringLiteral(".png"));
            if (auto *button = dialog->findChild<QPushButton *>(buttonName))
                button->click();
        },
        dialogName);
}

} // namespace

// Each test arms its dialog clicks, starts openBookFrom() without awaiting it, and polls the
// navigator until the expected screen is on top. The opening task is awaited once that screen has
// been left or popped.
class TestReaderRouterScreens : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void init()
    {
        m_session = std::make_unique<ReaderFixtures::Session>();
        m_container = &m_session->container();
        // Replaces the picker before any book is opened, so appending images gets its files from
        // the test and shows no system dialog.
        m_container->setImagePicker(std::make_unique<FakeImagePicker>());
        m_navigator = std::make_unique<Navigator>();
        m_navigator->resize(480, 720);
        // The screen that books are opened from; tests compare against it to see that the reader
        // has gone.
        m_root = new QWidget;
        m_navigator->replace(m_root);
        m_navigator->show();
    }

    void cleanup()
    {
        // The navigator goes first because its reading screens use the container, which belongs to
        // the session.
        m_navigator.reset();
        m_session.reset();
    }

    void pdfKeptAsPdf()
    {
        Book book = pdfBook(10);
        book.currentPage = 4;
        // Saved a second time so that the record, and not just this copy, carries page 4.
        awaitTask(m_container->repository().saveBook(book));

        clickInDialog(QStringLiteral("pdfOpenChoiceDialog"), QStringLiteral("pdfChoiceKeep"));
        QCoro::Task<void> opening = openBookFrom(m_root, *m_container, book);
        PdfReaderScreen *screen = nullptr;
        // Assigns inside the polled condition: the cast gives null until the PDF screen is on top,
        // and the pointer is ready for use once the check passes.
        QTRY_VERIFY((screen = qobject_cast<PdfReaderScreen *>(m_navigator->currentScreen())));
        QCOMPARE(mode(book), QStringLiteral("pdf"));

        // Opens at the stored page, turns pages, stores the position on leaving.
        QTRY_COMPARE(screen->totalPages(), 10);
        // Page 4 counted from 0.
        QTRY_COMPARE(screen->view()->pageNavigator()->currentPage(), 3);
        QCOMPARE(screen->pageIndicatorText(), QStringLiteral("4 / 10"));
        screen->nextPage();
        QTRY_COMPARE(screen->currentPage(), 5);
        awaitTask(screen->leave());
        // Awaited after leave(), so the opening has fully ended before the navigator and the
        // stored record are checked.
        awaitTask(std::move(opening));
        QCOMPARE(m_navigator->currentScreen(), m_root);
        Book stored = storedBook(book.id);
        QCOMPARE(stored.currentPage, qint64(5));
        // Page 5 of 10.
        QCOMPARE(stored.progress, 0.5);

        // The choice holds: the next opening asks nothing and jumps to the
        // progress it is given (from a note).
        QCoro::Task<void> again = openBookFrom(m_root, *m_container, stored, std::nullopt, 0.85);
        QTRY_VERIFY((screen = qobject_cast<PdfReaderScreen *>(m_navigator->currentScreen())));
        QTRY_COMPARE(screen->currentPage(), 9);
        QTRY_COMPARE(screen->view()->pageNavigator()->currentPage(), 8);
        awaitTask(screen->leave());
        awaitTask(std::move(again));
        QCOMPARE(storedBook(book.id).currentPage, qint64(9));
    }

    void pdfConvertedAndOpenedAsEpub_data()
    {
        QTest::addColumn<QString>("modeButton");
        QTest::addColumn<QString>("storedMode");
        QTest::newRow("text reflow") << QStringLiteral("pdfModeText") << QStringLiteral("epubText");
        QTest::newRow("page images") << QStringLiteral("pdfModeImages")
                                     << QStringLiteral("epubImages");
    }
    void pdfConvertedAndOpenedAsEpub()
    {
        QFETCH(QString, modeButton);
        QFETCH(QString, storedMode);
        Book book = pdfBook(3);

        clickInDialog(QStringLiteral("pdfOpenChoiceDialog"), QStringLiteral("pdfChoiceConvert"));
        // Both clicks are armed before the opening starts, since the second dialog follows the
        // first with no step of the test in between. They are told apart by dialog name.
        clickInDialog(QStringLiteral("pdfEpubModeDialog"), modeButton);
        QCoro::Task<void> opening = openBookFrom(m_root, *m_container, book);
        EpubV3ReaderScreen *screen = nullptr;
        // Given its own time limit because the PDF is converted during this opening.
        QTRY_VERIFY_WITH_TIMEOUT(
            (screen = qobject_cast<EpubV3ReaderScreen *>(m_navigator->currentScreen())), TestWait::kLimitMs);
        QCOMPARE(mode(book), storedMode);
        const QString converted = convertedPath(book);
        QVERIFY(converted.endsWith(QStringLiteral(".epub")));
        // The preference holds a path that getAbsolutePath() resolves, so the raw value isn't
        // checked against the disk.
        QVERIFY(QFile::exists(StorageHelper::getAbsolutePath(converted)));
        QTRY_VERIFY_WITH_TIMEOUT(screen->parsedEpub() != nullptr, TestWait::kLimitMs);
        // The screen reads the converted file although its book still names the PDF;
        // resolvedFilePath() and book().filePath differ on purpose here.
        QCOMPARE(screen->resolvedFilePath(), StorageHelper::getAbsolutePath(converted));
        // The book stays a PDF book.
        QCOMPARE(screen->book().filePath, book.filePath);
        m_navigator->pop();
        awaitTask(std::move(opening));

        // From now on it opens as that EPUB without asking.
        QCoro::Task<void> again = openBookFrom(m_root, *m_container, book);
        QTRY_VERIFY((screen = qobject_cast<EpubV3ReaderScreen *>(m_navigator->currentScreen())));
        // The same path as before shows that the earlier conversion is reused and no second file
        // is recorded.
        QCOMPARE(convertedPath(book), converted);
        QTRY_VERIFY_WITH_TIMEOUT(screen->parsedEpub() != nullptr, TestWait::kLimitMs);
        QCOMPARE(screen->resolvedFilePath(), StorageHelper::getAbsolutePath(converted));
        m_navigator->pop();
        awaitTask(std::move(again));
    }

    void imageBookOpensTurnsAndAppends()
    {
        const QString outside = m_session->env().path(QStringLiteral("outside"));
        QDir().mkpath(outside);
        Book book;
        book.title = QStringLiteral("Sketches");
        book.format = QStringLiteral("Gallery");
        for (int i = 0; i < 4; ++i) {
            // The images are drawn outside the library and copied in, and the book keeps the paths
            // of the copies.
            book.filePaths.append(StorageHelper::copyToSandboxSync(
                ReaderFixtures::drawImage(outside, QStringLiteral("s%1.png").arg(i), i + 1)));
        }
        book.filePath = book.filePaths.first();
        book.progress = 0.5;
        awaitTask(m_container->repository().saveBook(book));
        // The cast holds because init() installed a FakeImagePicker.
        auto *picker = static_cast<FakeImagePicker *>(m_container->imagePicker());
        picker->files = {ReaderFixtures::drawImage(outside, QStringLiteral("new.png"), 9)};

        QCoro::Task<void> opening = openBookFrom(m_root, *m_container, book);
        ImageReaderScreen *screen = nullptr;
        QTRY_VERIFY((screen = qobject_cast<ImageReaderScreen *>(m_navigator->currentScreen())));
        QTRY_COMPARE(screen->pages().size(), 4);
        // Half of 4 images gives index 2, counted from 0, which the title shows as 3/4.
        QCOMPARE(screen->currentIndex(), 2);
        QCOMPARE(screen->titleText(), QStringLiteral("Sketches - 3/4"));
        screen->nextImage();
        QCOMPARE(screen->titleText(), QStringLiteral("Sketches - 4/4"));

        // Appending goes through the container's picker.
        whenShown<ImageSourceDialog>([](ImageSourceDialog *dialog) { dialog->filesButton()->click(); });
        awaitTask(screen->appendImages());
        QCOMPARE(picker->fileCalls, 1);
        // The new image joins at the end, so the reader stays on the fourth image and just the
        // total grows.
        QCOMPARE(screen->titleText(), QStringLiteral("Sketches - 4/5"));
        QCOMPARE(storedBook(book.id).filePaths.size(), 5);

        awaitTask(screen->leave());
        awaitTask(std::move(opening));
        QCOMPARE(m_navigator->currentScreen(), m_root);
        // Image progress is the index from 0 over the count: 3 / 5. PDF progress uses the page
        // number from 1 instead, so the same formula can't serve both.
        QCOMPARE(storedBook(book.id).progress, 0.6);
    }

private:
    Book pdfBook(int pages)
    {
        // The page count is part of the name, so books of different lengths get separate files.
        const QString name = QStringLiteral("manual_%1.pdf").arg(pages);
        ReaderFixtures::writePdf(StorageHelper::getLibraryPath() + QLatin1Char('/') + name, pages);
        Book book;
        book.title = QStringLiteral("Manual");
        book.author = QStringLiteral("Tester");
        book.format = QStringLiteral("PDF");
        book.filePath = name;
        awaitTask(m_container->repository().saveBook(book));
        return book;
    }

    Book storedBook(qint64 id) { return m_session->storedBook(id); }

    // Reads the remembered way of opening this book. The key joins a fixed prefix and a suffix
    // taken from the book, and an unset preference gives an empty string, so a comparison fails
    // plainly instead of reading an empty optional.
    QString mode(const Book &book)
    {
        return m_container->preferences()
            .getString(ReaderRouter::kPdfOpenModePrefix + ReaderRouter::pdfPreferenceSuffix(book))
            .value_or(QString());
    }
    // Same lookup under the prefix for converted files; empty if no conversion was recorded.
    QString convertedPath(const Book &book)
    {
        return m_container->preferences()
            .getString(ReaderRouter::kPdfConvertedEpubPrefix + ReaderRouter::pdfPreferenceSuffix(book))
            .value_or(QString());
    }

    std::unique_ptr<ReaderFixtures::Session> m_session;
    AppContainer *m_container = nullptr;
    // Declared after m_session, so it is also destroyed before it, in the same order as in
    // cleanup().
    std::unique_ptr<Navigator> m_navigator;
    QWidget *m_root = nullptr;
};

QTEST_MAIN(TestReaderRouterScreens)
#include "tst_reader_router_screens.moc"
