/*
 * Builds the Library tab through the main screen's own factory, over a container kept in a test
 * environment, and checks the hooks the tab receives. A saved pdf book is asked about three times:
 * with no conversion recorded, with a record whose file exists, and with that file deleted. The
 * answer has to follow the file on disk as well as the preference that names it.
 */
#include "app/app_container.h"
#include "screens/library/library_screen.h"
#include "screens/main_tab_screen.h"
#include "services/reader_router.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "utils/storage_helper.h"

#include <QFile>
#include <QtTest/QtTest>

#include <memory>

// The Library tab as the main screen builds it: its hooks reach the reader
// router.
class TestLibraryTabHooks : public QObject
{
    Q_OBJECT

private slots:
    void pdfConversionGoesThroughTheRouter()
    {
        TestEnvironment env;
        AppContainer container({env.documentsDir(), env.preferencesFile()});
        awaitTask(container.repository().init());
        std::unique_ptr<QWidget> tab(
            MainTabScreen::createTabScreen(AppTabIndexNotifier::kLibrary, container));
        auto *library = qobject_cast<LibraryScreen *>(tab.get());
        QVERIFY(library);
        LibraryHooks &hooks = library->hooks();
        QVERIFY(hooks.openBook);
        QVERIFY(hooks.hasConvertedPdfEpub);
        QVERIFY(hooks.convertPdfBookToEpub);

        Book book;
        book.title = QStringLiteral("paper.pdf");
        book.format = QStringLiteral("pdf");
        book.filePath = QStringLiteral("paper.pdf");
        book.lastReadAt = Timestamp::now();
        awaitTask(container.repository().saveBook(book));
        QVERIFY(!awaitTask(hooks.hasConvertedPdfEpub(book)));

        // A conversion recorded for the book counts while its file exists.
        const QString key = ReaderRouter::kPdfConvertedEpubPrefix
                            + ReaderRouter::pdfPreferenceSuffix(book);
        // The preference holds a bare file name while the file is made under the library path, so
        // the lookup must join the two. An empty file is enough to count.
        container.preferences().setString(key, QStringLiteral("paper_converted.epub"));
        QFile converted(StorageHelper::getLibraryPath() + QStringLiteral("/paper_converted.epub"));
        QVERIFY(converted.open(QIODevice::WriteOnly));
        converted.close();
        QVERIFY(awaitTask(hooks.hasConvertedPdfEpub(book)));
        QVERIFY(converted.remove());
        QVERIFY(!awaitTask(hooks.hasConvertedPdfEpub(book)));
        // Asking after the file is gone also drops the stale preference, so this check has to
        // follow the one above.
        QVERIFY(!container.preferences().getString(key));
    }
};

QTEST_MAIN(TestLibraryTabHooks)
#include "tst_library_tab_hooks.moc"
