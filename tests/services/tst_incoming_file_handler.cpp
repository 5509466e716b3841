/*
 * Hands file paths, file URLs and a web address to IncomingFileHandler and checks what ends up on
 * the shelf, in the library folder, in the event log and on screen. FakeUi plays the window: a
 * test scripts its answers, handle() runs the coroutine to its end, and the test then reads what
 * FakeUi recorded. Qt Test runs init() and cleanup() around each test and data row, so storage,
 * container and FakeUi start afresh. Backup tests begin with makeBackup(), which empties the store
 * again so that later counts show what the restore added. Two tests start several tasks before
 * waiting for one, to check how simultaneous hand-overs share a handler.
 */
#include "app/app_container.h"
#include "epub_fixture.h"
#include "repositories/assistant_event_logger.h"
#include "services/existing_book_finder.h"
#include "services/image_ocr_service.h"
#include "services/incoming_file_handler.h"
#include "storage/data_repository.h"
#include "support/app_container_fixture.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/reader_fixtures.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/test_wait.h"
#include "utils/app_error.h"
#include "utils/completion.h"
#include "utils/file_fingerprint.h"
#include "utils/storage_helper.h"

#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QtTest/QtTest>

#include <vector>

#include <deque>
#include <memory>

namespace {

// Scripted answers to the prompts, and a record of what was shown.
class FakeUi : public IncomingFileUi
{
public:
    // Read at the moment the handler asks, so a test can switch it after the handler has been
    // built.
    bool mounted = true;
    bool confirmAnswer = true;
    // One entry is used up per password prompt. A nullopt entry means the user cancelled, while an
    // empty QString is a password that was entered empty.
    std::deque<std::optional<QString>> passwords;
    // Three answers in one value: nullopt cancels, true asks for a gallery, false for an EPUB.
    std::optional<bool> imageMode;
    // When set, the restore confirmation waits for it.
    std::shared_ptr<Completion> confirmGate;

    // Prompts and busy changes in the order they came, so a test can compare the whole sequence.
    // Messages, reloads and opened books are kept apart and do not show up here.
    QStringList calls;
    QStringList messages;
    // Goes up with showBusy() and down with hideBusy(). The maximum below keeps the deepest
    // nesting, which stays at 1 when busy periods do not overlap.
    int busyDepth = 0;
    int maxBusyDepth = 0;

    bool isMounted() const override { return mounted; }
    QCoro::Task<bool> confirmRestore(QString path) override
    {
        // Recorded before the gate is awaited, so a test can see that the prompt is open while its
        // answer is still held back.
        calls.append(QStringLiteral("confirm:") + QFileInfo(path).fileName());
        if (confirmGate)
            co_await confirmGate->wait();
        co_return confirmAnswer;
    }
    QCoro::Task<std::optional<QString>> askRestorePassword(QString path, bool wrong) override
    {
        Q_UNUSED(path);
        calls.append(wrong ? QStringLiteral("password:wrong") : QStringLiteral("password:first"));
        // Stays nullopt when the script has run out, so a prompt the test did not expect is
        // answered as cancelled instead of reading from an empty queue.
        std::optional<QString> answer;
        if (!passwords.empty()) {
            answer = passwords.front();
            passwords.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<bool>> askImageImportMode() override
    {
        calls.append(QStringLiteral("imageMode"));
        std::optional<bool> mode = imageMode;
        co_return mode;
    }
    void showBusy() override
    {
        calls.append(QStringLiteral("busy"));
        // The depth is raised first and then compared, so the maximum includes the call being
        // made.
        maxBusyDepth = std::max(maxBusyDepth, ++busyDepth);
    }
    void hideBusy() override
    {
        calls.append(QStringLiteral("idle"));
        --busyDepth;
    }
    void showMessage(const QString &text) override { messages.append(text); }
    QCoro::Task<void> reloadShelf() override
    {
        ++reloads;
        // Makes the body a coroutine that finishes at once, so the handler continues without
        // waiting for a real shelf.
        co_return;
    }
    QCoro::Task<void> openBook(Book book) override
    {
        // Notes how many reloads had happened when this book opened. Entry n here belongs to entry
        // n of opened, which is how a test tells a reload before opening from one after it.
        reloadsAtOpen.append(reloads);
        opened.append(book);
        co_return;
    }

    int reloads = 0;
    QList<int> reloadsAtOpen;
    QList<Book> opened;
};

using TestFiles::writeFile;

// A PDF of one page, as the import expects.
QByteArray pdfBytes()
{
    // The folder lives only as long as this function, so the PDF is returned as bytes. The file
    // object is declared after the folder and is therefore closed before the folder is removed. A
    // file that cannot be opened gives an empty array.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("paper.pdf"));
    ReaderFixtures::writePdf(path, 1);
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A small EPUB with one chapter, as the import expects.
QByteArray smallEpub()
{
    // Used both in the container entry and as the name of the package file, because the container
    // has to point at the path where the package really lies.
    const QString opfPath = QStringLiteral("OEBPS/content.opf");
    return EpubFixture::zipBytes(
        {{QStringLiteral("META-INF/container.xml"), EpubFixture::container(opfPath)},
         {opfPath, EpubFixture::opf(QString(), QString())},
         {QStringLiteral("OEBPS/text/c1.xhtml"),
          EpubFixture::xhtml(QStringLiteral("<p>Once upon a time.</p>"))}});
}

} // namespace

// A slot whose name ends in _data fills the table for the slot of the same name without that
// ending, which then runs once per row. QFETCH looks a column up by the name of its variable, so
// column names and types must match in both.
class TestIncomingFileHandler : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<AppContainer> m_container;
    // Holds the files handed to the handler, apart from the library, so a test can tell the user's
    // original from the copy the program keeps.
    std::unique_ptr<QTemporaryDir> m_outside;
    FakeUi m_ui;
    std::unique_ptr<IncomingFileHandler> m_handler;

    QList<AssistantEvent> events() const
    {
        return m_container->assistantEventLogger().store().loadRecentEvents(50);
    }

    // Builds a path without creating anything, so it also serves for a file that is meant to be
    // missing.
    QString outside(const QString &name) const { return m_outside->filePath(name); }

    // Returns when the whole handling has ended, including the simulated reader session, so the
    // checks that follow see the final state. Tests of simultaneous hand-overs call the handler
    // directly instead.
    void handle(const QString &uri) { awaitTask(m_handler->handleIncomingUri(uri)); }

    // A backup of one stored book, encrypted when a password is given.
    QString makeBackup(std::optional<QString> password)
    {
        Book book;
        book.title = QStringLiteral("Backed up");
        book.author = QStringLiteral("A");
        book.filePath = QStringLiteral("backed.epub");
        book.lastReadAt = Timestamp::now();
        // The content is not a real EPUB. These tests put the book straight into the repository,
        // so it does not pass through the import that refuses unreadable files.
        writeFile(StorageHelper::getAbsolutePath(book.filePath), "epub bytes");
        awaitTask(m_container->repository().saveBook(book));
        const QString archive = awaitTask(m_container->repository().exportData(password));
        // The fixed name matters: tests expect to see it in the prompt record as
        // "confirm:backup.vbk".
        const QString copy = outside(QStringLiteral("backup.vbk"));
        // QFile::copy() does not overwrite, so a copy left by an earlier call would otherwise stay
        // in place of the new archive.
        QFile::remove(copy);
        QFile::copy(archive, copy);
        // Empties the shelf after the export. A later count of 1 therefore comes from the restore,
        // and a count of 0 shows that nothing was restored.
        awaitTask(m_container->repository().clearAllBooks());
        return copy;
    }

    int storedBooks() { return awaitTask(m_container->repository().getAllBooks()).size(); }

private slots:
    void init()
    {
        // The environment comes first because the container is built on it, and the handler comes
        // last because it takes its context from the container.
        m_env = std::make_unique<TestEnvironment>();
        // The backup's copy under HOME stays inside the test folder.
        qputenv("HOME", m_env->path(QStringLiteral("home")).toUtf8());
        m_container = makeTestContainer(*m_env);
        m_outside = std::make_unique<QTemporaryDir>();
        // Clears the script and the record in the same object. The handler is given this very
        // object, so a test can change m_ui after init() and the handler sees the change.
        m_ui = FakeUi{};
        m_handler = std::make_unique<IncomingFileHandler>(m_container->incomingFileContext(), m_ui);
    }

    void cleanup()
    {
        // Text recognition of an image EPUB runs on by itself: let it end
        // before its store goes away.
        QTRY_VERIFY_WITH_TIMEOUT(!ImageOcrService::isJobRunning(), TestWait::kLimitMs);
        // Released in the reverse order of init(): the handler before the container whose context
        // it uses, and the container before the environment beneath it.
        m_handler.reset();
        m_container.reset();
        m_env.reset();
    }

    void localPaths_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("expected");
        QTest::newRow("absolute") << "/tmp/a b/book.epub"
                                  << "/tmp/a b/book.epub";
        // A file URL is decoded as well as stripped of its scheme: "%20" becomes the space in
        // "/tmp/a b/book.epub".
        QTest::newRow("file url") << "file:///tmp/a%20b/book.epub"
                                  << "/tmp/a b/book.epub";
        // A relative path is resolved against the current folder and cleaned, so "sub/../book.pdf"
        // becomes book.pdf directly in that folder, whether or not "sub" exists.
        QTest::newRow("relative") << "sub/../book.pdf" << QDir::current().absoluteFilePath("book.pdf");
        // An empty expectation marks an address that must be refused; localPaths() then expects an
        // AppError instead of a path.
        QTest::newRow("other scheme") << "https://example.org/book.epub" << QString();
    }

    void localPaths()
    {
        QFETCH(QString, uri);
        QFETCH(QString, expected);
        if (expected.isEmpty())
            QVERIFY_THROWS_EXCEPTION(AppError, IncomingFileHandler::toLocalPath(uri));
        else
            QCOMPARE(IncomingFileHandler::toLocalPath(uri), expected);
    }

    void extensions_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("extension");
        QTest::newRow("capitals") << "/x/Backup.VBK"
                                  << "vbk";
        // The extension is whatever follows the last dot of the whole path, in lower case. Here
        // that dot belongs to the folder "x.y", so the result is "y/file".
        QTest::newRow("dot in folder") << "/x.y/file"
                                       << "y/file";
        // Without a dot the whole path comes back, not an empty string, so a caller cannot use
        // emptiness as a test for a missing extension.
        QTest::newRow("no dot") << "/x/file"
                                << "/x/file";
    }

    void extensions()
    {
        QFETCH(QString, path);
        QFETCH(QString, extension);
        QCOMPARE(IncomingFileHandler::extensionOf(path), extension);
    }

    void documentIsImportedAndOpened()
    {
        writeFile(outside(QStringLiteral("Some Book.pdf")), pdfBytes());
        handle(outside(QStringLiteral("Some Book.pdf")));

        const QList<Book> books = awaitTask(m_container->repository().getAllBooks());
        // Checked before first() is called, since first() must not be used on an empty list. A
        // failing QCOMPARE leaves the test function here.
        QCOMPARE(books.size(), 1);
        const Book &book = books.first();
        // The title is the full file name with its extension, not a title read from the document.
        QCOMPARE(book.title, QStringLiteral("Some Book.pdf"));
        QCOMPARE(book.author, QStringLiteral("外部导入"));
        QCOMPARE(book.format, QStringLiteral("pdf"));
        QCOMPARE(book.importSourceType, QStringLiteral("manual"));
        // Its content is known, so opening it again opens this book.
        QCOMPARE(book.sourceFingerprint,
                 std::optional<QString>(
                     FileFingerprint::generateSync(outside(QStringLiteral("Some Book.pdf")))));
        QVERIFY(!book.sourceOriginalPath);
        QVERIFY(QFileInfo::exists(StorageHelper::getAbsolutePath(book.filePath)));
        // The file opened with the program stays where it is.
        QVERIFY(QFileInfo::exists(outside(QStringLiteral("Some Book.pdf"))));

        QCOMPARE(m_ui.opened.size(), 1);
        QCOMPARE(m_ui.opened.first().id, book.id);
        // The shelf reloads before the reader opens and again when it closes.
        QCOMPARE(m_ui.reloadsAtOpen, QList<int>{1});
        // The fake reader closes as soon as it opens, so the reload after closing has already
        // happened when handle() returns.
        QCOMPARE(m_ui.reloads, 2);

        const QList<AssistantEvent> logged = events();
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged.first().eventType, QStringLiteral("book.imported"));
        const QJsonObject &metadata = logged.first().metadata;
        QCOMPARE(metadata.value(QStringLiteral("source")).toString(), QStringLiteral("incoming_uri"));
        QCOMPARE(metadata.value(QStringLiteral("format")).toString(), QStringLiteral("pdf"));
        QCOMPARE(metadata.value(QStringLiteral("title")).toString(), QStringLiteral("Some Book.pdf"));
        QCOMPARE(logged.first().bookId, std::optional<qint64>(book.id));
        QVERIFY(m_ui.messages.isEmpty());
    }

    void epubAndTextAreImported_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("epub") << "trees.EPUB";
        QTest::newRow("txt") << "notes.txt";
    }

    void epubAndTextAreImported()
    {
        QFETCH(QString, name);
        // This comparison is case-sensitive and matches the "trees.EPUB" row, whose capitals also
        // check that the handler recognises an extension in any case. The other row writes its
        // text here and needs no sample book.
        if (name.endsWith(QLatin1String(".EPUB"))) {
            BRINDOVA_REQUIRE_CORPUS();
            QVERIFY(QFile::copy(TestPaths::corpusBook(QStringLiteral("trees.epub")), outside(name)));
        } else {
            writeFile(outside(name), QStringLiteral("Chapter 1\n\nOnce upon a time.\n").toUtf8());
        }
        // Passed as a URL, so the conversion to a local path is part of what is tested.
        handle(QUrl::fromLocalFile(outside(name)).toString());
        QVERIFY2(m_ui.messages.isEmpty(), qPrintable(m_ui.messages.join(QLatin1Char('\n'))));
        const QList<Book> books = awaitTask(m_container->repository().getAllBooks());
        QCOMPARE(books.size(), 1);
        // Title and format part ways for a text file: "notes.txt" keeps its name as the title, but
        // it is stored as an EPUB, with a library file ending in ".epub".
        QCOMPARE(books.first().title, name);
        QCOMPARE(books.first().format, QStringLiteral("epub"));
        QVERIFY(books.first().filePath.endsWith(QLatin1String(".epub"), Qt::CaseInsensitive));
        QCOMPARE(m_ui.opened.size(), 1);
    }

    void failedImportShowsTheError()
    {
        handle(outside(QStringLiteral("missing.epub")));
        QCOMPARE(m_ui.messages.size(), 1);
        QVERIFY2(m_ui.messages.first().startsWith(QStringLiteral("Could not open the file: ")),
                 qPrintable(m_ui.messages.first()));
        QCOMPARE(storedBooks(), 0);
        QVERIFY(m_ui.opened.isEmpty());
        QVERIFY(events().isEmpty());

        // toLocalPath() throws for this address, and the handler turns that into a message with
        // the same beginning. The count is 2 because m_ui still holds the message about the
        // missing file.
        handle(QStringLiteral("https://example.org/x.epub"));
        QCOMPARE(m_ui.messages.size(), 2);
        QVERIFY(m_ui.messages.last().startsWith(QStringLiteral("Could not open the file: ")));
    }

    // A file opened again (here under another name) opens the book that is
    // already on the shelf, at its place, instead of adding a copy.
    void fileOpenedAgainOpensTheBookThere_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("txt") << "story.txt" << QStringLiteral("第一章\n\n从前有座山。\n").toUtf8();
        QTest::newRow("epub") << "small.epub" << smallEpub();
        QTest::newRow("pdf") << "paper.pdf" << pdfBytes();
    }

    void fileOpenedAgainOpensTheBookThere()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        writeFile(outside(name), bytes);
        handle(outside(name));
        QVERIFY2(m_ui.messages.isEmpty(), qPrintable(m_ui.messages.join(u'\n')));
        QList<Book> books = awaitTask(m_container->repository().getAllBooks());
        QCOMPARE(books.size(), 1);
        // Read half-way.
        Book read = books.first();
        // Gives the stored book values that a fresh import would not have, so the checks below can
        // tell the existing record from a new one.
        read.progress = 0.5;
        read.epubCfi = QStringLiteral("epubcfi(/6/2!/4/2:0)");
        awaitTask(m_container->repository().saveBook(read));
        // Taken before the second hand-over and compared after it, to show that no extra copy
        // stays in the library even though the number of books is right.
        const QStringList library = QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files);

        QVERIFY(QFile::copy(outside(name), outside(QStringLiteral("again-") + name)));
        handle(outside(QStringLiteral("again-") + name));
        QVERIFY(m_ui.messages.isEmpty());
        books = awaitTask(m_container->repository().getAllBooks());
        QCOMPARE(books.size(), 1);
        QCOMPARE(QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files), library);
        QCOMPARE(m_ui.opened.size(), 2);
        QCOMPARE(m_ui.opened.last().id, read.id);
        QCOMPARE(m_ui.opened.last().progress, 0.5);
        QCOMPARE(m_ui.opened.last().epubCfi, read.epubCfi);
        // Each hand-over reloads twice, before the reader opens and after it closes, so two
        // hand-overs make 4. Finding a known book does not skip either reload.
        QCOMPARE(m_ui.reloads, 4);
        QCOMPARE(events().size(), 1); // only the first import
    }

    // One file handed over several times at once, and a copy of it under
    // another name: it is imported once, and every hand-over opens the whole
    // book (a reader is chosen by its format, shown with its title), not
    // only the first to finish.
    void fileHandedOverAtOnceOpensTheWholeBookEachTime()
    {
        const QString name = QStringLiteral("together.epub");
        writeFile(outside(name), smallEpub());
        QVERIFY(QFile::copy(outside(name), outside(QStringLiteral("copy of ") + name)));
        // A vector is used because these tasks can be moved but not copied. A QCoro task starts
        // running when it is created, so all four are under way before the first is awaited.
        std::vector<QCoro::Task<void>> handling;
        for (int i = 0; i < 3; ++i)
            handling.push_back(m_handler->handleIncomingUri(outside(name)));
        handling.push_back(m_handler->handleIncomingUri(outside(QStringLiteral("copy of ") + name)));
        for (QCoro::Task<void> &task : handling)
            awaitTask(std::move(task));

        QVERIFY2(m_ui.messages.isEmpty(), qPrintable(m_ui.messages.join(u'\n')));
        const QList<Book> books = awaitTask(m_container->repository().getAllBooks());
        QCOMPARE(books.size(), 1);
        const Book &stored = books.first();
        // Three hand-overs of the file and one of its copy make four openings of a single stored
        // book.
        QCOMPARE(m_ui.opened.size(), 4);
        for (const Book &opened : std::as_const(m_ui.opened)) {
            QCOMPARE(opened.id, stored.id);
            QCOMPARE(opened.format, QStringLiteral("epub"));
            QCOMPARE(opened.title, stored.title);
            QCOMPARE(opened.author, stored.author);
            QCOMPARE(opened.filePath, stored.filePath);
        }
        // The hand-overs that joined an import or found its book log nothing, so one event stands
        // for all four.
        QCOMPARE(events().size(), 1);
    }

    // A book imported before fingerprints were kept is found by its file in
    // the library, a copy of the one opened.
    void bookFromBeforeFingerprintsIsFound()
    {
        writeFile(outside(QStringLiteral("old.epub")), smallEpub());
        Book old;
        old.title = QStringLiteral("old.epub");
        old.format = QStringLiteral("epub");
        // Puts a file with the same content into the library while the record gets no source
        // fingerprint, so the match has to come from the stored file itself.
        old.filePath = awaitTask(StorageHelper::copyToSandbox(outside(QStringLiteral("old.epub"))));
        old.lastReadAt = Timestamp::now();
        old.progress = 0.25;
        awaitTask(m_container->repository().saveBook(old));

        handle(outside(QStringLiteral("old.epub")));
        QCOMPARE(storedBooks(), 1);
        QCOMPARE(m_ui.opened.size(), 1);
        QCOMPARE(m_ui.opened.first().id, old.id);
        QCOMPARE(m_ui.opened.first().progress, 0.25);
        // Opening a book that was found is not an import, so nothing is logged.
        QVERIFY(events().isEmpty());

        // Same size, other bytes: a different book.
        QByteArray other = smallEpub();
        // Flipping one bit changes the byte whatever its value and keeps the length. A search that
        // compared sizes alone would take this file for the old book.
        other[other.size() - 30] = char(other[other.size() - 30] ^ 0x01);
        writeFile(outside(QStringLiteral("other.epub")), other);
        QVERIFY(!ExistingBookFinder::findIn(
            awaitTask(m_container->repository().getAllBooks()),
            FileFingerprint::generateSync(outside(QStringLiteral("other.epub"))), other.size()));
    }

    // A file that is not a readable EPUB is refused with the reason, all of
    // it in the interface language, and leaves nothing behind: no copy, no
    // cover, no record, no event.
    void unreadableEpubLeavesNothing_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QByteArray>("bytes"); // empty: a folder
        // The whole message in Chinese, the start of it in English (which
        // goes on with the archive reader's own words).
        QTest::addColumn<QString>("message");
        // The fixed seed gives the same 2048 bytes on each run, so a failure can be repeated. The
        // upper bound is exclusive, which makes the values 0 to 255.
        QByteArray noise(2048, Qt::Uninitialized);
        QRandomGenerator random(11);
        for (char &c : noise)
            c = char(random.bounded(256));
        const QByteArray whole = smallEpub();
        // Ends at the open bracket on purpose: the reason that follows differs between the rows
        // and is checked only where a row adds it.
        const QString english = QStringLiteral("Could not open the file: Not a readable EPUB book: "
                                               "Broken.epub (");
        const QString damaged
            = QStringLiteral("打开文件失败: 无法阅读的 EPUB 图书：Broken.epub（文件已损坏或不是 EPUB 图书）");
        QTest::newRow("random bytes, English") << "en" << noise << english;
        QTest::newRow("random bytes, Chinese") << "zh" << noise << damaged;
        // A zip archive keeps its directory at its end, so cutting off the last 40 bytes leaves a
        // file that begins like an EPUB but can no longer be read as an archive.
        QTest::newRow("truncated archive, English")
            << "en" << whole.left(whole.size() - 40) << english;
        QTest::newRow("truncated archive, Chinese")
            << "zh" << whole.left(whole.size() - 40) << damaged;
        QTest::newRow("folder, English")
            << "en" << QByteArray() << english + QStringLiteral("it is a folder, not a file)");
        QTest::newRow("folder, Chinese")
            << "zh" << QByteArray()
            << QStringLiteral("打开文件失败: 无法阅读的 EPUB 图书：Broken.epub（这是文件夹，不是文件）");
    }

    void unreadableEpubLeavesNothing()
    {
        QFETCH(QString, language);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        // Set before the file is handed over, because the message is worded during handling. The
        // container is made anew for each row, so the choice does not carry over to the next one.
        m_container->locale().setLocale(language);
        const QString path = outside(QStringLiteral("Broken.epub"));
        // Writing a file below "Broken.epub" turns that name into a folder, which gives the
        // handler a path with a book's extension that is not a file.
        if (bytes.isEmpty())
            writeFile(path + QStringLiteral("/inside.txt"), "a folder named like a book");
        else
            writeFile(path, bytes);
        handle(path);
        QCOMPARE(m_ui.messages.size(), 1);
        // The Chinese message is known in full and must match exactly. The English rows compare
        // only the beginning, since the rest may come from the archive reader.
        if (language == QLatin1String("zh"))
            QCOMPARE(m_ui.messages.first(), message);
        else
            QVERIFY2(m_ui.messages.first().startsWith(message), qPrintable(m_ui.messages.first()));
        QCOMPARE(storedBooks(), 0);
        QVERIFY(m_ui.opened.isEmpty());
        QVERIFY(events().isEmpty());
        QCOMPARE(QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files), QStringList());
        QCOMPARE(QDir(StorageHelper::getCoversPath()).entryList(QDir::Files), QStringList());
    }

    void bookTheReaderCannotShowIsRefused_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // The spine lists two items, a sound and a PDF, and neither counts as a chapter. The book
        // is therefore refused for what it contains, not for a damaged archive.
        const QByteArray sounds = EpubFixture::spineBook(
            EpubFixture::soundItem().arg(QString()) + EpubFixture::pdfItem().arg(QString()),
            {QStringLiteral("s1"), QStringLiteral("s2")});
        QTest::newRow("EPUB without a chapter, English")
            << "en"
            << "Pictures.epub" << sounds
            << "Could not open the file: Not a readable EPUB book: Pictures.epub (it has no "
               "chapter the reader can show)";
        QTest::newRow("EPUB without a chapter, Chinese")
            << "zh"
            << "Pictures.epub" << sounds
            << "打开文件失败: 无法阅读的 EPUB 图书：Pictures.epub（书中没有阅读器能显示的章节）";
        QTest::newRow("not a PDF, English")
            << "en"
            << "fake.pdf" << QByteArray("This is not a PDF.\n")
            << "Could not open the file: Not a readable PDF file: fake.pdf (the file is damaged or "
               "not a PDF)";
        QTest::newRow("not a PDF, Chinese")
            << "zh"
            << "fake.pdf" << QByteArray("This is not a PDF.\n")
            << "打开文件失败: 无法阅读的 PDF 文件：fake.pdf（文件已损坏或不是 PDF）";
        // The reason differs between the languages: the English row expects the specific "Not a
        // zip archive", the Chinese one a general wording that the file is damaged or not a DOCX
        // document.
        QTest::newRow("DOCX that is no archive, English")
            << "en"
            << "Letter.docx" << QByteArray("This is not a document.\n")
            << "Could not open the file: Not a readable DOCX document: Letter.docx (Not a zip "
               "archive)";
        QTest::newRow("DOCX that is no archive, Chinese")
            << "zh"
            << "Letter.docx" << QByteArray("This is not a document.\n")
            << "打开文件失败: 无法阅读的 DOCX 文档：Letter.docx（文件已损坏或不是 DOCX 文档）";
    }

    // Opened with the program, a file the reader could show nothing of is
    // refused with its reason in the interface language and leaves nothing
    // behind.
    void bookTheReaderCannotShowIsRefused()
    {
        QFETCH(QString, language);
        QFETCH(QString, fileName);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        m_container->locale().setLocale(language);
        const QString path = outside(fileName);
        writeFile(path, bytes);
        handle(path);
        // Comparing the whole list checks the exact text and also that it is the single message
        // shown.
        QCOMPARE(m_ui.messages, QStringList {message});
        QCOMPARE(storedBooks(), 0);
        QVERIFY(m_ui.opened.isEmpty());
        QVERIFY(events().isEmpty());
        QCOMPARE(QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files), QStringList());
        QCOMPARE(QDir(StorageHelper::getCoversPath()).entryList(QDir::Files), QStringList());
    }

    void unsupportedFileDoesNothing()
    {
        writeFile(outside(QStringLiteral("archive.zip")), "PK");
        handle(outside(QStringLiteral("archive.zip")));
        QCOMPARE(storedBooks(), 0);
        // An unknown extension is passed over in silence: no prompt, no busy sign, no message and
        // no reload, so a user gets no explanation.
        QVERIFY(m_ui.calls.isEmpty());
        QVERIFY(m_ui.messages.isEmpty());
        QCOMPARE(m_ui.reloads, 0);
    }

    void imageBecomesTheChosenKind_data()
    {
        QTest::addColumn<std::optional<bool>>("mode");
        QTest::newRow("cancelled") << std::optional<bool>();
        QTest::newRow("gallery") << std::optional<bool>(true);
        QTest::newRow("epub") << std::optional<bool>(false);
    }

    void imageBecomesTheChosenKind()
    {
        QFETCH(std::optional<bool>, mode);
        QImage picture(120, 160, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        // The format is named explicitly, so the file is a real JPEG and does not depend on Qt
        // reading the type from the capital extension.
        QVERIFY(picture.save(outside(QStringLiteral("page.JPG")), "JPG"));
        m_ui.imageMode = mode;
        handle(outside(QStringLiteral("page.JPG")));
        // The choice is the only thing recorded for an image, cancelled or not; an image import
        // shows no busy sign.
        QCOMPARE(m_ui.calls, QStringList{QStringLiteral("imageMode")});
        if (!mode) {
            QCOMPARE(storedBooks(), 0);
            QVERIFY(m_ui.opened.isEmpty());
            // The library must still be empty after a cancel, so no copy may be stored before the
            // answer is known.
            QVERIFY(QDir(StorageHelper::getLibraryPath()).isEmpty());
            QVERIFY(events().isEmpty());
            return;
        }
        const QList<Book> books = awaitTask(m_container->repository().getAllBooks());
        QCOMPARE(books.size(), 1);
        const Book &book = books.first();
        QCOMPARE(book.title, QStringLiteral("page.JPG"));
        QCOMPARE(book.author, QStringLiteral("外部导入"));
        QCOMPARE(book.filePaths.size(), 1);
        // The stored name ends in the original one, capitals included, after a prefix and an
        // underscore, so a lookup by the bare name would not find it.
        QVERIFY(book.filePaths.first().endsWith(QStringLiteral("_page.JPG")));
        QVERIFY(QFileInfo::exists(StorageHelper::getAbsolutePath(book.filePaths.first())));
        // The stored picture doubles as the cover, so deleting or renaming it affects both the
        // page and the cover.
        QCOMPARE(book.coverPath, std::optional<QString>(book.filePaths.first()));
        QCOMPARE(book.format, *mode ? QStringLiteral("gallery") : QStringLiteral("epub"));
        // The EPUB kind has a generated book file in addition to the picture listed in filePaths.
        if (!*mode) {
            QVERIFY(book.filePath.endsWith(QLatin1String(".epub")));
            QVERIFY(QFileInfo::exists(StorageHelper::getAbsolutePath(book.filePath)));
            // Its page goes to text recognition.
            QTRY_VERIFY_WITH_TIMEOUT(!ImageOcrService::isJobRunning(), TestWait::kLimitMs);
            QVERIFY(!awaitTask(m_container->imageOcrService().loadBookOcrPages(book.id)).isEmpty());
        }
        const QList<AssistantEvent> logged = events();
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged.first().metadata.value(QStringLiteral("source")).toString(),
                 QStringLiteral("incoming_image"));
        QCOMPARE(logged.first().metadata.value(QStringLiteral("image_import_mode")).toString(),
                 *mode ? QStringLiteral("gallery") : QStringLiteral("epub"));
        QCOMPARE(m_ui.opened.size(), 1);
    }

    void encryptedBackupAsksUntilThePasswordFits()
    {
        const QString backup = makeBackup(QStringLiteral("s3cret"));
        // A wrong password, an empty one and the right one. The empty one must count as an attempt
        // and not as a cancel, or the third would never be asked for.
        m_ui.passwords = {QStringLiteral("wrong"), QString(), QStringLiteral("s3cret")};
        const int books = m_container->booksRefresh().value();
        const int notes = m_container->notesRefresh().value();
        const int home = m_container->assistantHomeRefresh().value();

        handle(backup);
        // Four busy periods for three passwords: the first attempt runs without a password, and
        // its failure is what brings up the first prompt. The busy sign is gone before each
        // prompt, so it does not cover the question.
        QCOMPARE(m_ui.calls, QStringList({
                                 QStringLiteral("confirm:backup.vbk"),
                                 QStringLiteral("busy"), QStringLiteral("idle"),
                                 QStringLiteral("password:first"),
                                 QStringLiteral("busy"), QStringLiteral("idle"),
                                 QStringLiteral("password:wrong"), // "wrong"
                                 QStringLiteral("busy"), QStringLiteral("idle"),
                                 QStringLiteral("password:wrong"), // the empty one
                                 QStringLiteral("busy"), QStringLiteral("idle"),
                             }));
        QCOMPARE(m_ui.messages, QStringList{QStringLiteral("Data restored, page refreshed")});
        QCOMPARE(storedBooks(), 1);
        // The books counter only has to rise, while the notes and home counters must rise by
        // exactly one.
        QVERIFY(m_container->booksRefresh().value() > books);
        QCOMPARE(m_container->notesRefresh().value(), notes + 1);
        QCOMPARE(m_container->assistantHomeRefresh().value(), home + 1);
    }

    void cancellingThePasswordEndsQuietly()
    {
        const QString backup = makeBackup(QStringLiteral("pw"));
        m_ui.passwords = {std::nullopt};
        handle(backup);
        // The prompt is the last thing recorded, so no further restore is attempted after a
        // cancel, and no error is shown for it.
        QCOMPARE(m_ui.calls.last(), QStringLiteral("password:first"));
        QVERIFY(m_ui.messages.isEmpty());
        QCOMPARE(storedBooks(), 0);
    }

    void plainBackupRestoresWithoutPassword()
    {
        const QString backup = makeBackup(std::nullopt);
        const QString capitals = outside(QStringLiteral("BACKUP.VBK"));
        QVERIFY(QFile::rename(backup, capitals));
        handle(QUrl::fromLocalFile(capitals).toString());
        // The prompt shows the file name as it is on disk, and a plain backup goes through in one
        // busy period without a password prompt.
        QCOMPARE(m_ui.calls, QStringList({QStringLiteral("confirm:BACKUP.VBK"),
                                          QStringLiteral("busy"), QStringLiteral("idle")}));
        QCOMPARE(m_ui.messages, QStringList{QStringLiteral("Data restored, page refreshed")});
        QCOMPARE(storedBooks(), 1);
    }

    void declinedOrBrokenRestore()
    {
        writeFile(outside(QStringLiteral("broken.vbk")), "not a zip archive");
        m_ui.confirmAnswer = false;
        handle(outside(QStringLiteral("broken.vbk")));
        // Declining stops before the file is read: the broken archive causes neither a busy sign
        // nor an error here.
        QCOMPARE(m_ui.calls, QStringList{QStringLiteral("confirm:broken.vbk")});
        QVERIFY(m_ui.messages.isEmpty());

        m_ui.confirmAnswer = true;
        // Both halves use the same FakeUi, so the first prompt has to be cleared for the
        // comparison below to start from nothing.
        m_ui.calls.clear();
        handle(outside(QStringLiteral("broken.vbk")));
        // A broken archive is told apart from an encrypted one: it leads to a message instead of a
        // password prompt. The busy sign is also taken down when the restore fails.
        QCOMPARE(m_ui.calls, QStringList({QStringLiteral("confirm:broken.vbk"),
                                          QStringLiteral("busy"), QStringLiteral("idle")}));
        QCOMPARE(m_ui.messages.size(), 1);
        QVERIFY2(m_ui.messages.first().startsWith(QStringLiteral("恢复失败: ")),
                 qPrintable(m_ui.messages.first()));
    }

    void restoresRunOneAfterAnother()
    {
        const QString first = makeBackup(std::nullopt);
        const QString second = outside(QStringLiteral("second.vbk"));
        QVERIFY(QFile::copy(first, second));
        // Holds the first confirmation open, which keeps the first restore unfinished while the
        // second is handed over.
        m_ui.confirmGate = std::make_shared<Completion>();

        QCoro::Task<void> a = m_handler->handleIncomingUri(first);
        QCoro::Task<void> b = m_handler->handleIncomingUri(second);
        // Gives the second task a chance to run, so that its missing prompt shows it is waiting
        // and not merely that it had no turn yet.
        QCoreApplication::processEvents();
        // The second waits while the first is still being asked about.
        QCOMPARE(m_ui.calls, QStringList{QStringLiteral("confirm:backup.vbk")});
        // The count includes the restore in progress as well as the one waiting behind it.
        QCOMPARE(m_handler->pendingRestores(), 2);

        // The gate stays open once completed, so the second confirmation passes it without being
        // released again.
        m_ui.confirmGate->complete();
        awaitTask(std::move(a));
        awaitTask(std::move(b));
        QCOMPARE(m_ui.calls, QStringList({QStringLiteral("confirm:backup.vbk"),
                                          QStringLiteral("busy"), QStringLiteral("idle"),
                                          QStringLiteral("confirm:second.vbk"),
                                          QStringLiteral("busy"), QStringLiteral("idle")}));
        // A depth of 2 would mean that the second restore began its work before the first had
        // finished.
        QCOMPARE(m_ui.maxBusyDepth, 1);
        QCOMPARE(m_handler->pendingRestores(), 0);
        QCOMPARE(m_ui.messages.size(), 2);
        // A restore adds the backup's books under new ids: one each.
        QCOMPARE(storedBooks(), 2);
    }

    void nothingHappensOnceTheWindowIsGone()
    {
        const QString backup = makeBackup(std::nullopt);
        // Set after the backup has been made, so it affects only the two hand-overs that follow.
        m_ui.mounted = false;
        handle(backup);
        writeFile(outside(QStringLiteral("p.png")), "png");
        handle(outside(QStringLiteral("p.png")));
        QVERIFY(m_ui.calls.isEmpty());
        // makeBackup() left the shelf empty, so zero means that the backup was not restored and
        // the picture not imported.
        QCOMPARE(storedBooks(), 0);
    }
};

// Supplies main(), which creates the application object and runs the slots. The moc file is
// included after it because a class with Q_OBJECT declared in a .cpp file needs its generated code
// in the same source.
QTEST_MAIN(TestIncomingFileHandler)
#include "tst_incoming_file_handler.moc"
