// A named pipe given to the program as a file, by each way a file comes in:
// it is refused at once in words naming it, in the interface language, and
// nothing opens it (which would wait until something writes to it, holding
// the window or the thread that reads it).
#include "app/app_container.h"
#include "repositories/assistant_event_logger.h"
#include "screens/library/library_screen.h"
#include "screens/settings/settings_screen.h"
#include "services/auto_import_scan_service.h"
#include "storage/data_repository.h"
#include "support/await_task.h"
#include "support/named_pipe.h"
#include "support/picture_note_pick.h"
#include "support/reader_fixtures.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "widgets/note_capture_sheet.h"
#include "widgets/snackbar.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <memory>

namespace {

// Runs one test body over a table of ways for a file to come in, with a named pipe standing where
// the file should be. A row's `way` picks the branch, which drives a screen, a helper or the
// folder scan until its task ends and puts what was shown or returned into `said`. The branches
// also check that nothing was taken in. All of them then meet at the same two checks: the exact
// words of the refusal, and that the pipe was not opened.
const QString kEnglish = QStringLiteral(
    "Cannot read %1: it is not a regular file (a named pipe, a device or a socket)");
// The same sentence in the other interface language. `%1` takes the bare file name, not the full
// path, so both texts must keep exactly that one marker.
const QString kChinese
    = QStringLiteral("无法读取 %1：这不是普通文件（而是命名管道、设备或套接字）");

} // namespace

// A new way in needs both a row in the table and a branch in the body. A row whose `way` matches
// no branch leaves `said` empty and fails at the comparison of words.
class TestNamedPipeRefused : public QObject
{
    Q_OBJECT

private slots:
    // QtTest pairs this with the test by the `_data` ending, so the two must be renamed together.
    // The test body then runs once for each row.
    void refusedAtOnceInWords_data()
    {
        // Column names and types must agree with the QFETCH lines of the test, which look them up
        // by name while it runs.
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("prefix"); // before the refusal in the message
        const QString importFailed = QStringLiteral("Import failed: ");
        QTest::newRow("photo import") << "photos"
                                      << "fifo.png"
                                      << "en" << importFailed;
        QTest::newRow("photo import, Chinese") << "photos"
                                               << "fifo.png"
                                               << "zh" << QStringLiteral("选书失败了: ");
        // These three rows hand over a list of paths directly. They differ only in the ending, so
        // that a picture, a book and a text are each shown to be refused, whichever reader the
        // ending would lead to.
        QTest::newRow("files picked, a picture") << "files"
                                                 << "fifo.png"
                                                 << "en" << importFailed;
        QTest::newRow("files picked, a book") << "files"
                                              << "fifo.epub"
                                              << "en" << importFailed;
        QTest::newRow("files picked, a text") << "files"
                                              << "fifo.txt"
                                              << "en" << importFailed;
        QTest::newRow("a book's cover") << "cover"
                                        << "fifo.png"
                                        << "en" << QStringLiteral("Could not change the cover: ");
        QTest::newRow("a picture note") << "note"
                                        << "fifo.png"
                                        << "en" << QStringLiteral("Could not add the picture: ");
        QTest::newRow("a picture note, Chinese") << "note"
                                                 << "fifo.png"
                                                 << "zh" << QStringLiteral("无法添加图片: ");
        QTest::newRow("a backup to restore") << "restore"
                                             << "fifo.vbk"
                                             << "en" << QString();
        QTest::newRow("a backup to restore, Chinese") << "restore"
                                                      << "fifo.vbk"
                                                      << "zh" << QString();
        // Here the pipe is not handed over by anyone: the scan comes upon it in the folder. The
        // Chinese row uses another ending, so both a text and a book are met this way.
        QTest::newRow("a watched folder") << "scan"
                                          << "fifo.txt"
                                          << "en" << QString();
        QTest::newRow("a watched folder, Chinese") << "scan"
                                                   << "fifo.epub"
                                                   << "zh" << QString();
    }

    // Each way waits for its refusal: a way that opened the pipe would
    // wait for ever, but for the pipe's watcher letting it go.
    void refusedAtOnceInWords()
    {
        QFETCH(QString, way);
        QFETCH(QString, file);
        QFETCH(QString, language);
        QFETCH(QString, prefix);
        // A fresh session for each row, so the counts of books further down start from nothing.
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        // Set before a screen is built or a way is run, so that the words come out in the row's
        // language.
        container.locale().setLocale(language);
        const QString folder = session.env().path(QStringLiteral("given"));
        // A folder of its own, holding nothing but the pipe, so the scan has one file to report
        // and no other.
        QVERIFY(QDir().mkpath(folder));
        const QString path = QDir(folder).filePath(file);
        NamedPipe pipe(path);
        // Without this check a pipe that could not be made would look like a missing file, and the
        // row would fail over the wrong words.
        QVERIFY(pipe.made());
        // `arg` applies to the chosen sentence alone, before the prefix is joined on. The first
        // row expects "Import failed: Cannot read fifo.png: it is not a regular file (a named
        // pipe, a device or a socket)".
        const QString refusal
            = prefix + (language == QLatin1String("zh") ? kChinese : kEnglish).arg(file);

        // Declared outside the branches because the screens are gone by the time it is compared.
        QString said;
        if (way == QLatin1String("photos") || way == QLatin1String("files")
            || way == QLatin1String("cover")) {
            LibraryScreen screen(container);
            screen.resize(420, 760);
            screen.show();
            // Answers in place of a file dialog, which would wait for a user. The lambda is a
            // coroutine and reads `path` from the closure held by the hook, so if a wait is ever
            // added inside it, the hook must stay in place until it resumes.
            screen.hooks().pickImages = [path](QWidget *, bool) -> QCoro::Task<QStringList> {
                QStringList picked;
                picked << path;
                co_return picked;
            };
            if (way == QLatin1String("photos")) {
                awaitTask(screen.importPhotos());
            } else if (way == QLatin1String("files")) {
                QStringList picked;
                picked << path;
                awaitTask(screen.importFiles(picked));
            } else {
                // The cover can only be changed on a book, so one is saved first. The picture's
                // path is not passed to `changeBookCover`; it comes in through the hook above.
                Book book;
                book.title = QStringLiteral("Walden");
                book.format = QStringLiteral("epub");
                book.filePath = QStringLiteral("walden.epub");
                awaitTask(container.repository().saveBook(book));
                awaitTask(screen.changeBookCover(book));
                // A refused picture must leave the book without a cover, not with a path to the
                // pipe.
                QVERIFY(!awaitTask(container.repository().getBookById(book.id))->coverPath);
            }
            said = snackbarText(&screen);
            grabTo(screen, QStringLiteral("named-pipe-%1-%2.png").arg(way, language));
            // The cover row keeps the one book it saved itself, while a refused import must leave
            // none behind, not even a half-made entry.
            QVERIFY(awaitTask(container.repository().getAllBooks()).size()
                    == (way == QLatin1String("cover") ? 1 : 0));
        } else if (way == QLatin1String("note")) {
            const PictureNotePick pick = pickForPictureNote(container, path);
            // Checked first, since a pick still under way would also have no image and would pass
            // the next line for the wrong reason.
            QVERIFY(pick.settled);
            QVERIFY(!pick.hasImage);
            said = pick.message;
        } else if (way == QLatin1String("restore")) {
            auto *screen = new SettingsScreen(container);
            // Owns the screen, so it is deleted at the end of the branch and also when a failed
            // check returns early from the test.
            const std::unique_ptr<SettingsScreen> owner(screen);
            screen->resize(800, 900);
            screen->show();
            screen->hooks().pickBackupFile
                = [path](QWidget *) -> QCoro::Task<std::optional<QString>> {
                co_return path;
            };
            // Must be listening before the import starts, or the signal could be missed. A count
            // of exactly 1 means a refused restore still ends its flow, and does so once.
            QSignalSpy finished(screen, &SettingsScreen::flowFinished);
            awaitTask(screen->handleImport());
            QCOMPARE(finished.count(), 1);
            said = snackbarText(screen);
        } else if (way == QLatin1String("scan")) {
            ScanWatchFolder watched;
            watched.displayName = QStringLiteral("given");
            watched.platformUri = folder;
            const ScanResult result = awaitTask(AutoImportScanService::scanFolder(
                watched, container.repository(), container.assistantEventLogger(), container.l10n(),
                {}, {}));
            // The refused file is named among the failures, not passed over in silence, and it is
            // the only one.
            QCOMPARE(result.failedFiles, QStringList {file});
            QCOMPARE(result.newImported, 0);
            // `value(0)` gives an empty string when no reason was recorded, so that case fails at
            // the comparison below and does not read past the end.
            said = result.failureReasons.value(0);
        }
        QCOMPARE(said, refusal);
        // Checked last, once the way has run to its end, because right words alone would not show
        // that the pipe was left unopened.
        QVERIFY2(!pipe.wasOpened(), "the named pipe was opened to be read");
    }
};

QTEST_MAIN(TestNamedPipeRefused)
#include "tst_named_pipe_refused.moc"
