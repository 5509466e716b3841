/*
 * Checks who gets the keyboard and who closes when a reader, its bottom sheets and other screens
 * lie on top of each other. Each test builds a Fixture, whose navigator is the window the screens
 * are pushed onto, opens a reader and waits until it is ready. Keys are then sent with press() to
 * whatever widget has the focus, not to a chosen one, so a focus left in the wrong place makes the
 * test fail. Closing is observed through guarded pointers that turn null.
 */
#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/library/library_screen.h"
#include "screens/readers/image_reader_screen.h"
#include "screens/readers/pdf_reader_screen.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_reading_settings_sheet.h"
#include "screens/readers/v3/epub_search_sheet.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "services/reader_router.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/epub_reader_session.h"
#include "support/in_memory_secure_key_store.h"
#include "support/reader_fixtures.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPdfView>
#include <QSignalSpy>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace {

// The reader session with its window active, as the app's is.
struct Fixture : EpubReaderSession
{
    // Qt gives the keyboard focus to a widget of the active window; without this, focusWidget()
    // could stay null and press() would have no proper target.
    Fixture() { navigator.activateWindow(); }
};

// Both conditions are needed: a change of mode rebuilds the pages, and the rebuild has to be over
// before positions and keys mean anything. False when the limit runs out.
bool readable(EpubV3ReaderScreen *screen)
{
    return QTest::qWaitFor(
        [screen] {
            return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                && !screen->pageWindow().isRebuilding();
        },
        TestWait::kLimitMs);
}

// The keyboard is somewhere inside `screen`.
bool hasKeys(const QWidget *screen)
{
    return QTest::qWaitFor(
        [screen] {
            const QWidget *focused = QApplication::focusWidget();
            // isAncestorOf() is false for the widget itself, so a focus resting on `screen` does
            // not count here. Callers that accept that case test for it separately.
            return focused && screen->isAncestorOf(focused);
        },
        TestWait::kLimitMs);
}

// A widget of that name in any window (a dialog of its own).
template <class T>
T *findInTopLevels(const QString &name)
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        // Only visible matches count, so a dialog that has been hidden but not yet deleted is
        // treated as gone.
        if (auto *found = top->findChild<T *>(name); found && found->isVisible())
            return found;
    }
    return nullptr;
}

// Presses a key where the keyboard is, as a user would.
void press(int key, Qt::KeyboardModifiers modifiers = {})
{
    // Looked up at each press, because the key before it may have moved the focus. The active
    // window is the fallback when no widget has it.
    QWidget *target = QApplication::focusWidget();
    if (!target)
        target = QApplication::activeWindow();
    QTest::keyClick(target, Qt::Key(key), modifiers);
}

} // namespace

// Fixtures are local to the tests, so each test and each data row has its own window, container
// and focus.
class TestReaderSheetsAndFocus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        BRINDOVA_REQUIRE_CORPUS();
    }

    // Switching the reading mode gives the page the keys, yet Escape closes
    // the sheet and the reader stays; with two sheets open the top one goes
    // first. Closing the reader takes its sheets with it.
    void sheetsBelongToTheirReader()
    {
        Fixture f;
        auto *screen = f.openScreen<EpubV3ReaderScreen>(f.storedBook(QStringLiteral("trees.epub")));
        QVERIFY(screen);
        QVERIFY(readable(screen));
        // Guarded, because the sheet deletes itself on closing; the tests below read a null
        // pointer as "closed", which a merely hidden sheet would not satisfy.
        QPointer<BottomSheet> settings = screen->tools()->showReaderSettingsSheet();
        auto *content = qobject_cast<EpubReadingSettingsSheet *>(settings->content());
        QVERIFY(content);
        QTest::mouseClick(content->modeChip(QStringLiteral("scrolled")), Qt::LeftButton);
        QCOMPARE(screen->readerMode(), QStringLiteral("scrolled"));
        QVERIFY(readable(screen));
        QTest::qWait(50);
        QTest::mouseClick(content->modeChip(QStringLiteral("paginated")), Qt::LeftButton);
        // Waiting for the rebuilt pages matters here: the page takes the keys as it comes back,
        // and that is the state in which Escape has to reach the sheet.
        QVERIFY(readable(screen));
        QTest::qWait(50);
        QVERIFY(settings && settings->isVisible());
        press(Qt::Key_Escape);
        QTRY_VERIFY(settings.isNull());
        // Escape must be used up by the sheet; if it went on to the reader as well, the navigator
        // would have gone back to the screen below.
        QCOMPARE(f.navigator.currentScreen(), screen);
        QVERIFY(screen->isVisible());

        // Two sheets: Escape closes the top one, then the one below.
        settings = screen->tools()->showReaderSettingsSheet();
        QPointer<BottomSheet> debug = screen->tools()->showDebugSheet();
        QVERIFY(settings && debug);
        screen->viewport()->setFocus(Qt::OtherFocusReason); // the page asks for the keys
        press(Qt::Key_Escape);
        QTRY_VERIFY(debug.isNull());
        QVERIFY(settings && settings->isVisible());
        QCOMPARE(f.navigator.currentScreen(), screen);

        // Leaving the reader with its sheets open: they go with it.
        debug = screen->tools()->showDebugSheet();
        // At this point both the settings sheet from before and a fresh debug sheet are open, so
        // popping the reader has two sheets to take along.
        QPointer<EpubV3ReaderScreen> reader = screen;
        f.navigator.pop();
        QTRY_VERIFY(reader.isNull());
        QVERIFY(settings.isNull());
        QVERIFY(debug.isNull());
        QVERIFY(f.navigator.findChildren<BottomSheet *>().isEmpty());
        QCOMPARE(f.navigator.currentScreen(), f.root);
    }

    // Opened from the shelf's import sheet, the reader has the keys at once:
    // no click is needed before the page keys and the reader's shortcuts work.
    void keysAfterOpeningFromTheImportSheet_data()
    {
        QTest::addColumn<bool>("pdf");
        QTest::newRow("epub") << false;
        QTest::newRow("pdf") << true;
    }
    void keysAfterOpeningFromTheImportSheet()
    {
        QFETCH(bool, pdf);
        Fixture f;
        auto *shelf = new LibraryScreen(f.container);
        f.navigator.replace(shelf);
        // Opens the book through openBookFrom() on the fixture's container, so the import ends in
        // a real reader on the fixture's navigator.
        shelf->hooks().openBook = [&f](QWidget *screen, Book book) {
            return openBookFrom(screen, f.container, std::move(book));
        };
        QString file;
        if (pdf) {
            file = f.env.path(QStringLiteral("Paper.pdf"));
            ReaderFixtures::writePdf(file, 5);
        } else {
            file = f.env.path(QStringLiteral("Trees.epub"));
            // Imports a copy in the test's own folder, so the shared corpus book is not the file
            // being handled.
            QVERIFY(QFile::copy(TestPaths::corpusBook(QStringLiteral("trees.epub")), file));
        }
        // Answers in place of the file dialog, which a test could not operate. The path is
        // captured by value, so the hook does not depend on the local variable.
        shelf->hooks().pickFiles = [file](QWidget *) -> QCoro::Task<QStringList> {
            co_return QStringList {file};
        };
        QTRY_VERIFY(shelf->findChild<QToolButton *>(QStringLiteral("libraryAdd")));
        auto *add = shelf->findChild<QToolButton *>(QStringLiteral("libraryAdd"));
        add->setFocus(); // where a user's click leaves it
        QTest::mouseClick(add, Qt::LeftButton);
        QToolButton *entry = nullptr;
        QTRY_VERIFY((entry = f.navigator.findChild<QToolButton *>(QStringLiteral("importFiles"))));
        QTest::qWait(300); // slid in
        QTest::mouseClick(entry, Qt::LeftButton);

        if (pdf) {
            QAbstractButton *keep = nullptr;
            // The question about PDFs comes up in a window of its own, outside the navigator, so
            // it is searched for among all top-level widgets, and with the long limit because the
            // import runs first.
            QTRY_VERIFY_WITH_TIMEOUT(
                (keep = findInTopLevels<QAbstractButton>(QStringLiteral("pdfChoiceKeep"))), TestWait::kLimitMs);
            QTest::mouseClick(keep, Qt::LeftButton);
            // The dialog gone, the desktop makes the window active again.
            QTRY_VERIFY(!findInTopLevels<QAbstractButton>(QStringLiteral("pdfChoiceKeep")));
            f.navigator.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
            PdfReaderScreen *reader = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT(
                (reader = qobject_cast<PdfReaderScreen *>(f.navigator.currentScreen())), TestWait::kLimitMs);
            QTRY_COMPARE(reader->totalPages(), 5);
            QVERIFY(hasKeys(reader->view()));
            // The keys lead through pages 2, 3, 4, 3 and 2, all inside the five pages, so neither
            // end of the document gets in the way. Waiting for each page keeps the next key from
            // overtaking the last.
            press(Qt::Key_Right);
            QTRY_COMPARE(reader->currentPage(), 2);
            press(Qt::Key_PageDown);
            QTRY_COMPARE(reader->currentPage(), 3);
            press(Qt::Key_Space);
            QTRY_COMPARE(reader->currentPage(), 4);
            press(Qt::Key_Left);
            QTRY_COMPARE(reader->currentPage(), 3);
            press(Qt::Key_PageUp);
            QTRY_COMPARE(reader->currentPage(), 2);
        } else {
            EpubV3ReaderScreen *reader = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT(
                (reader = qobject_cast<EpubV3ReaderScreen *>(f.navigator.currentScreen())), TestWait::kLimitMs);
            QVERIFY(readable(reader));
            QVERIFY(hasKeys(reader));
            const int page = reader->pageWindow().currentPageIndex();
            press(Qt::Key_Right);
            // Compared with the page before the key instead of a fixed number, as the page count
            // of an EPUB depends on the layout.
            QTRY_VERIFY(reader->pageWindow().currentPageIndex() > page);
            press(Qt::Key_F, Qt::ControlModifier);
            QTRY_VERIFY(f.navigator.findChild<EpubSearchSheet *>());
        }
    }

    // A reader takes the keys back when the screen above it closes.
    void keysWhenBackAtTheFront_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("epub") << QStringLiteral("epub");
        QTest::newRow("pdf") << QStringLiteral("pdf");
        QTest::newRow("image") << QStringLiteral("image");
    }
    void keysWhenBackAtTheFront()
    {
        QFETCH(QString, kind);
        Fixture f;
        QWidget *reader = nullptr;
        // Hides how each reader counts its position. The checks below only compare values with
        // each other, so it does not matter whether the count begins at 0 or 1.
        std::function<int()> position;
        if (kind == QLatin1String("epub")) {
            auto *epub = f.openScreen<EpubV3ReaderScreen>(f.storedBook(QStringLiteral("trees.epub")));
            QVERIFY(epub && readable(epub));
            reader = epub;
            position = [epub] { return epub->pageWindow().currentPageIndex(); };
        } else if (kind == QLatin1String("pdf")) {
            const Book book = ReaderFixtures::storedPdf(f.container, QStringLiteral("paper.pdf"), 4);
            // Kept as a PDF (no question on opening).
            f.container.preferences().setString(ReaderRouter::kPdfOpenModePrefix
                                                    + ReaderRouter::pdfPreferenceSuffix(book),
                                                QStringLiteral("pdf"));
            auto *pdfReader = f.openScreen<PdfReaderScreen>(book);
            QVERIFY(pdfReader);
            QTRY_COMPARE(pdfReader->totalPages(), 4);
            reader = pdfReader;
            position = [pdfReader] { return pdfReader->currentPage(); };
        } else {
            // Three pictures are the least that will do: the two forward keys at the end lead from
            // index 0 to 1 and then to 2.
            const Book book = ReaderFixtures::storedGallery(
                f.container, f.env,
                {QStringLiteral("p1.png"), QStringLiteral("p2.png"), QStringLiteral("p3.png")});
            auto *imageReader = f.openScreen<ImageReaderScreen>(book);
            QVERIFY(imageReader);
            QSignalSpy loaded(imageReader, &ImageReaderScreen::pagesLoaded);
            QVERIFY(loaded.count() > 0 || loaded.wait(TestWait::kLimitMs));
            reader = imageReader;
            position = [imageReader] { return imageReader->currentIndex(); };
        }
        // Accepts the focus on the reader itself too, which hasKeys() alone leaves out.
        QVERIFY(hasKeys(reader) || QApplication::focusWidget() == reader);

        // A page above with a text field takes the keys; closing it gives
        // them back.
        auto *above = new QWidget;
        auto *field = new QLineEdit(above);
        f.navigator.push(above);
        field->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), field);
        f.navigator.pop();
        // The field may already be deleted after the pop, so it serves as an address to compare
        // with and is not dereferenced.
        QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget() != field);
        // Read after the return, so a move made while the other screen was open would not count.
        // From position 0, Right has to give more than 0 and Page Down more than 1.
        const int before = position();
        QTest::qWait(50);
        press(Qt::Key_Right);
        QTRY_VERIFY(position() > before);
        press(Qt::Key_PageDown);
        QTRY_VERIFY(position() > before + 1);
    }
};

// The stock main function is enough here, as nothing has to be set up before the application is
// constructed.
QTEST_MAIN(TestReaderSheetsAndFocus)
#include "tst_reader_sheets_and_focus.moc"
