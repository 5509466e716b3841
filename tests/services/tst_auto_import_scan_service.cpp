/*
 * Runs the automatic folder scan against a temporary library and checks its result, progress
 * events, scan records and log entries. Before each test, init builds a fresh repository, watched
 * folder and event log, clears the service's static state and installs a fake importer; tests that
 * need real imports replace it with an empty one. A typical test writes files, registers their
 * folder with addFolder and calls scan, which waits for the coroutine and then delivers the queued
 * events. An EventRecorder therefore has to exist before the scan it is to observe.
 */
#include "l10n/app_localizations.h"
#include "repositories/assistant_event_logger.h"
#include "services/auto_import_scan_service.h"
#include "storage/preference_store.h"
#include "storage/sqlite_repository.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/app_error.h"
#include "utils/completion.h"
#include "utils/file_fingerprint.h"
#include "utils/storage_helper.h"

#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QtTest/QtTest>

#include <memory>

namespace {

using TestFiles::writeFile;

// What the scan asked the import for.
struct ImportRequest
{
    // Lower case and without the dot, whatever the file name looks like: B.PDF arrives as "pdf".
    QString extension;
    QString path;
    QString title;
    BookImportOptions options;
};

// Stands in for the import service where a test must hold or fail an
// import: records what it was asked, fails for the file names in `failing`,
// and can hold every import until released.
struct FakeImporter
{
    // Matched against the bare file name, case included, so a listed name fails in whichever
    // folder it lies.
    QStringList failing;
    QList<ImportRequest> requests;
    // While this is null, imports run straight through. A test that wants to hold them sets it
    // before starting the scan.
    std::shared_ptr<Completion> gate;

    // The returned function points back at this object, which must stay alive and at the same
    // address for as long as the service may call it.
    AutoImportScanService::BookImporter function()
    {
        // The arguments are taken by value so that the coroutine keeps its own copies while it
        // waits at the gate. The captured pointer lives in the closure instead, so the closure
        // must outlast a held import.
        return [this](QString extension, QString path, QString title,
                      BookImportOptions options) -> QCoro::Task<Book> {
            // Recorded before the wait and before a failure, so a test can see that an import was
            // reached while it is still held, and failed attempts count as requests too.
            requests.append(ImportRequest{extension, path, title, options});
            if (gate)
                co_await gate->wait();
            if (failing.contains(QFileInfo(path).fileName()))
                throw AppError(QStringLiteral("broken file"));
            Book book;
            book.title = title;
            book.author = options.author;
            // Everything but a PDF is reported as epub, text files included, which matches what
            // the real import gives for story.txt in realImportFailsThenSucceeds.
            book.format = extension == QLatin1String("pdf") ? QStringLiteral("pdf")
                                                            : QStringLiteral("epub");
            book.filePath = QFileInfo(path).fileName();
            book.lastReadAt = Timestamp::now();
            book.importSourceType = options.importSourceType;
            // The fingerprint and the source path must travel with the book. Tests look up scan
            // records by the first, and a later scan recognises the file by the second. The book
            // is returned unsaved; that it then appears in the repository is the work of the scan.
            book.sourceFingerprint = options.sourceFingerprint;
            book.sourceOriginalPath = options.sourceOriginalPath;
            book.importedAt = book.lastReadAt;
            co_return book;
        };
    }
};

// Collects what the service's shared event source emits between its construction and its
// destruction. Two recorders alive together both receive the events of a scan.
struct EventRecorder
{
    QList<ScanProgress> events;
    // Stays 0 when there was no enabled folder to scan, and is 1 after one ordinary scan.
    int finished = 0;
    QList<QMetaObject::Connection> connections;

    EventRecorder()
    {
        ScanEvents *source = AutoImportScanService::events();
        connections.append(QObject::connect(source, &ScanEvents::progressed,
                                            [this](const ScanProgress &p) { events.append(p); }));
        connections.append(
            QObject::connect(source, &ScanEvents::finished, [this] { ++finished; }));
    }
    ~EventRecorder()
    {
        // The connected lambdas hold a pointer to this recorder and have no receiver object that
        // would end the connection. The event source outlives the test, so without this a later
        // scan would write into a destroyed recorder.
        for (const auto &c : connections)
            QObject::disconnect(c);
    }
    QStringList messages() const
    {
        QStringList out;
        for (const ScanProgress &p : events)
            out.append(p.message);
        return out;
    }
};

const AppLocalizations &english()
{
    return lookupAppLocalizations(u"en");
}

// Puts an event on one comparable line, such as "0.250 已导入 B.PDF|lib|-". Progress is rounded to
// three decimals, and "-" stands for a name that is absent, which keeps it apart from an empty
// one.
QString progressLine(const ScanProgress &p)
{
    return QString::number(p.progress, 'f', 3) + QLatin1Char(' ') + p.message + QLatin1Char('|')
        + p.folderName.value_or(QStringLiteral("-")) + QLatin1Char('|')
        + p.fileName.value_or(QStringLiteral("-"));
}

} // namespace

class TestAutoImportScanService : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<SqliteRepository> m_repo;
    std::unique_ptr<QTemporaryDir> m_watched;
    std::unique_ptr<PreferenceStore> m_preferences;
    std::unique_ptr<InMemorySecureKeyStore> m_keys;
    // Built from the preferences and the key store, so it is declared after them and released
    // before them in cleanup.
    std::unique_ptr<AssistantEventLogger> m_eventLog;
    // A plain member, so its address stays the same from init to cleanup, as the installed
    // function requires.
    FakeImporter m_importer;

    // The limit of 50 leaves ample room: the tests that read the log expect four entries at most.
    QList<AssistantEvent> loggedEvents() const
    {
        // Oldest first.
        return m_eventLog->store().loadRecentEvents(50);
    }

    // Only registers the folder and does not create it, which missingFolderIsReportedAndStamped
    // relies on. The struct is returned after the save so that its id can be compared with the
    // stored one.
    ScanWatchFolder addFolder(const QString &path, const QString &name, bool enabled = true)
    {
        ScanWatchFolder folder;
        folder.displayName = name;
        folder.platformUri = path;
        folder.isEnabled = enabled;
        awaitTask(m_repo->saveScanFolder(folder));
        return folder;
    }

    // Runs one scan to its end and returns its result. The count passed back comes from the
    // callback the service makes per imported book, so it checks that callback independently of
    // newImported in the result.
    ScanResult scan(int *booksImported = nullptr, const QString &language = QStringLiteral("en"))
    {
        int count = 0;
        // The callback refers to a local variable, which works because awaitTask does not return
        // before the scan has ended.
        ScanResult result = awaitTask(AutoImportScanService::scanAll(
            *m_repo, *m_eventLog, lookupAppLocalizations(QStringView(language)),
            [&count] { ++count; }));
        // Progress is delivered through the event loop. Without this turn of it, a recorder could
        // still lack the last events when the caller looks.
        QCoreApplication::processEvents(); // the queued events
        if (booksImported)
            *booksImported = count;
        return result;
    }

    QString watched(const QString &relative) const { return m_watched->filePath(relative); }

private slots:
    void init()
    {
        m_env = std::make_unique<TestEnvironment>();
        m_repo = std::make_unique<SqliteRepository>(m_env->documentsDir());
        // The repository has to be initialised before a test saves folders or books in it.
        awaitTask(m_repo->init());
        m_watched = std::make_unique<QTemporaryDir>();
        // Assigning a new value clears the failing names, the requests and the gate of the
        // previous test, but keeps the object where it is.
        m_importer = FakeImporter{};
        m_preferences = std::make_unique<PreferenceStore>(m_env->preferencesFile());
        m_keys = std::make_unique<InMemorySecureKeyStore>();
        m_eventLog = std::make_unique<AssistantEventLogger>(*m_preferences, *m_keys);
        // The scan state is static and would otherwise leak from one test into the next. For
        // example, noEnabledFolderDoesNothing expects that no last result exists.
        AutoImportScanService::resetForTests();
        AutoImportScanService::setBookImporter(m_importer.function());
    }

    void cleanup()
    {
        // Takes away the function that points at m_importer. The objects below then go in the
        // reverse of their dependencies: the log before its stores, the repository before the
        // environment whose documents folder it uses.
        AutoImportScanService::setBookImporter({});
        m_eventLog.reset();
        m_keys.reset();
        m_preferences.reset();
        m_repo.reset();
        m_env.reset();
        m_watched.reset();
    }

    void noEnabledFolderDoesNothing()
    {
        // The folder does not exist on disk either. If the scan ignored the disabled flag, it
        // would report an unreachable folder and the empty result below would not match.
        addFolder(watched(QStringLiteral("a")), QStringLiteral("a"), false);
        EventRecorder recorder;
        QCOMPARE(scan(), ScanResult{});
        QVERIFY(recorder.events.isEmpty());
        QCOMPARE(recorder.finished, 0);
        // A scan that had nothing to do leaves no last result, unlike the scan of an empty folder
        // in the next test, which stores an empty one.
        QVERIFY(!AutoImportScanService::lastResult());
        QVERIFY(!AutoImportScanService::isScanning());
    }

    void emptyFolderReportsInOrder()
    {
        QDir().mkpath(watched(QStringLiteral("books/sub")));
        // Nothing here is collected: a DOCX, a name that is only an extension,
        // an unsupported file and a link to a supported one.
        writeFile(watched(QStringLiteral("books/report.docx")), "docx");
        writeFile(watched(QStringLiteral("books/.epub")), "hidden");
        writeFile(watched(QStringLiteral("books/sub/notes.md")), "md");
        writeFile(watched(QStringLiteral("outside.txt")), "text");
        QVERIFY(QFile::link(watched(QStringLiteral("outside.txt")),
                            watched(QStringLiteral("books/link.txt"))));
        // This link leads from sub back up to the folder that holds books. Following it would
        // reach outside.txt and then books again, without end.
        QVERIFY(QFile::link(watched(QString()), watched(QStringLiteral("books/sub/loop"))));
        const ScanWatchFolder folder = addFolder(watched(QStringLiteral("books")),
                                                 QStringLiteral("books"));

        EventRecorder recorder;
        QCOMPARE(scan(nullptr, QStringLiteral("zh")), ScanResult {});
        QStringList lines;
        for (const ScanProgress &p : recorder.events)
            lines.append(progressLine(p));
        // With no file to count, progress goes from 0 straight to 1. The first and last lines
        // belong to the whole scan and carry no folder name.
        QCOMPARE(lines, QStringList({
                            QStringLiteral("0.000 正在准备扫描目录…|-|-"),
                            QStringLiteral("0.000 正在读取目录 books|books|-"),
                            QStringLiteral("1.000 目录 books 中未发现可导入文件|books|-"),
                            QStringLiteral("1.000 目录 books 扫描完成，新增 0，本地跳过 0|books|-"),
                            QStringLiteral("1.000 扫描完成|-|-"),
                        }));
        QCOMPARE(recorder.finished, 1);
        QCOMPARE(AutoImportScanService::lastResult(), std::optional<ScanResult>(ScanResult{}));
        // The current progress is cleared when a scan ends, while the last result stays available.
        QVERIFY(!AutoImportScanService::currentProgress());
        QVERIFY(m_importer.requests.isEmpty());
        const QList<ScanWatchFolder> stored = awaitTask(m_repo->getAllScanFolders());
        // The scan time is stored even though nothing was found.
        QVERIFY(stored.first().lastScannedAt.has_value());
        QCOMPARE(stored.first().id, folder.id);
    }

    void mixedFolderImportsEachSupportedFileOnce()
    {
        // The contents are made up, since the fake importer does not open the files. What counts
        // here is the extension, in mixed case, and one file in a subfolder.
        writeFile(watched(QStringLiteral("lib/a.txt")), "plain text");
        writeFile(watched(QStringLiteral("lib/B.PDF")), "%PDF-1.4 fake");
        writeFile(watched(QStringLiteral("lib/c.Epub")), "PK fake epub");
        writeFile(watched(QStringLiteral("lib/d.docx")), "docx");
        writeFile(watched(QStringLiteral("lib/deep/e.txt")), "another text");
        addFolder(watched(QStringLiteral("lib")), QStringLiteral("lib"));

        EventRecorder recorder;
        int imported = 0;
        const ScanResult result = scan(&imported, QStringLiteral("zh"));
        // The values are the new imports, the skipped files and the names of failed files; some
        // tests add the failure reasons as a fourth. The DOCX appears in none of them.
        QCOMPARE(result, (ScanResult{4, 0, {}}));
        QCOMPARE(imported, 4);

        // Sorted by path, code unit order: capitals first.
        QStringList titles;
        for (const ImportRequest &request : m_importer.requests) {
            titles.append(request.title + QLatin1Char('.') + request.extension);
            QCOMPARE(request.options.importSourceType, QStringLiteral("auto_scan"));
            // The placeholder author does not follow the interface language:
            // realImportFailsThenSucceeds scans in English and finds the same text.
            QCOMPARE(request.options.author, QStringLiteral("未知"));
            QCOMPARE(request.options.sourceOriginalPath, std::optional<QString>(request.path));
            QCOMPARE(request.options.sourceFingerprint,
                     std::optional<QString>(FileFingerprint::generateSync(request.path)));
        }
        // The title is the file name without its extension. The file in the subfolder comes last
        // because its path goes on with "deep", which sorts after "c.Epub".
        QCOMPARE(titles, QStringList({QStringLiteral("B.pdf"), QStringLiteral("a.txt"),
                                      QStringLiteral("c.epub"), QStringLiteral("e.txt")}));

        // Per file: check at i/n, import at i/n, done at (i+1)/n; a quarter
        // each; the sum's events around them.
        QStringList lines;
        for (const ScanProgress &p : recorder.events)
            lines.append(progressLine(p));
        // Two lines before the files, three for each of the four files and two after them: 2 + 4 ×
        // 3 + 2 = 16.
        QCOMPARE(lines.size(), 16);
        QCOMPARE(lines.at(1), QStringLiteral("0.000 正在读取目录 lib|lib|-"));
        QCOMPARE(lines.at(2), QStringLiteral("0.000 正在检查 B.PDF|lib|B.PDF"));
        QCOMPARE(lines.at(3), QStringLiteral("0.000 正在导入 B.PDF|lib|B.PDF"));
        // The first of four files is done, so progress is (0 + 1) / 4 = 0.25. The finished line
        // names the folder but no longer the file, hence the "-" at its end.
        QCOMPARE(lines.at(4), QStringLiteral("0.250 已导入 B.PDF|lib|-"));
        QCOMPARE(lines.at(5), QStringLiteral("0.250 正在检查 a.txt|lib|a.txt"));
        QCOMPARE(lines.at(13), QStringLiteral("1.000 已导入 e.txt|lib|-"));
        QCOMPARE(lines.at(14), QStringLiteral("1.000 目录 lib 扫描完成，新增 4，本地跳过 0|lib|-"));
        QCOMPARE(lines.at(15), QStringLiteral("1.000 扫描完成|-|-"));
        // Progress may stand still between events but must not go back.
        for (qsizetype i = 1; i < recorder.events.size(); ++i)
            QVERIFY(recorder.events.at(i).progress >= recorder.events.at(i - 1).progress);

        const QList<Book> books = awaitTask(m_repo->getAllBooks());
        QCOMPARE(books.size(), 4);
        for (const Book &book : books) {
            // Each book must be reachable from its file's fingerprint, with the record pointing
            // back at the same book.
            const auto record = awaitTask(m_repo->getScanRecordByFingerprint(*book.sourceFingerprint));
            QVERIFY(record);
            QCOMPARE(record->importStatus, QStringLiteral("success"));
            QCOMPARE(record->bookId, std::optional<qint64>(book.id));
        }
        const QList<AssistantEvent> events = loggedEvents();
        QCOMPARE(events.size(), 4);
        // The log is read oldest first, so the first entry belongs to B.PDF, the first file in
        // scan order.
        QCOMPARE(events.first().eventType, QStringLiteral("book.imported"));
        QCOMPARE(events.first().metadata.value(QStringLiteral("source")).toString(),
                 QStringLiteral("auto_scan"));
        QCOMPARE(events.first().metadata.value(QStringLiteral("title")).toString(),
                 QStringLiteral("B"));
        QVERIFY(events.first().bookId.has_value());

        // Nothing new the second time: every file is known by its path.
        m_importer.requests.clear();
        QCOMPARE(scan(), (ScanResult{0, 4, {}}));
        QVERIFY(m_importer.requests.isEmpty());
    }

    // The import service itself: real books land in the library, each
    // recorded once; a file that cannot be imported (the library folder is
    // blocked) fails, keeps a "failed" record and is imported on the next scan.
    void realImportFailsThenSucceeds()
    {
        BRINDOVA_REQUIRE_CORPUS();
        // An empty importer makes the service use its own import in place of the fake.
        AutoImportScanService::setBookImporter({});
        writeFile(watched(QStringLiteral("real/story.txt")),
                  QStringLiteral("第一章\n\n从前有座山。\n").toUtf8());
        QVERIFY(QFile::copy(TestPaths::corpusBook(QStringLiteral("trees.epub")),
                            watched(QStringLiteral("real/trees.epub"))));
        addFolder(watched(QStringLiteral("real")), QStringLiteral("real"));

        const QString library = QDir(m_env->documentsDir()).filePath(StorageHelper::libraryFolderName);
        // The library folder has to go first, because a file cannot take the name of an existing
        // folder. With a plain file in its place, the import has nowhere to put a book.
        QDir(library).removeRecursively();
        writeFile(library, "in the way");
        const ScanResult failed = scan();
        QCOMPARE(failed.newImported, 0);
        QCOMPARE(failed.failedFiles,
                 QStringList({QStringLiteral("story.txt"), QStringLiteral("trees.epub")}));
        QCOMPARE(failed.failureReasons.size(), 2);
        // Just the presence of a reason is checked, not its wording. On failure all the reasons
        // are printed together.
        for (const QString &reason : failed.failureReasons)
            QVERIFY2(!reason.trimmed().isEmpty(), qPrintable(failed.failureReasons.join(" | ")));
        // The source file stays unchanged through both scans, so this one value finds its record
        // after the failure and again after the success.
        const QString fingerprint
            = FileFingerprint::generateSync(watched(QStringLiteral("real/trees.epub")));
        auto record = awaitTask(m_repo->getScanRecordByFingerprint(fingerprint));
        QVERIFY(record);
        QCOMPARE(record->importStatus, QStringLiteral("failed"));
        QVERIFY(record->failReason && !record->failReason->isEmpty());
        QVERIFY(awaitTask(m_repo->getAllBooks()).isEmpty());

        // Clears the way for the next scan. The two files then count as new and not as skipped, so
        // a failed record does not mark a file as known.
        QVERIFY(QFile::remove(library));
        int imported = 0;
        QCOMPARE(scan(&imported), (ScanResult{2, 0, {}}));
        QCOMPARE(imported, 2);
        record = awaitTask(m_repo->getScanRecordByFingerprint(fingerprint));
        QCOMPARE(record->importStatus, QStringLiteral("success"));
        // The old failure reason must be gone once the import has worked.
        QVERIFY(!record->failReason);

        const QList<Book> books = awaitTask(m_repo->getAllBooks());
        QCOMPARE(books.size(), 2);
        for (const Book &book : books) {
            // This holds for story.txt as well: the real import stores a text file as an EPUB.
            QCOMPARE(book.format, QStringLiteral("epub"));
            QCOMPARE(book.importSourceType, QStringLiteral("auto_scan"));
            QCOMPARE(book.author, QStringLiteral("未知"));
            QVERIFY(book.importedAt.has_value());
            // The two paths differ: the source path still points at the watched folder, while
            // filePath leads to the copy in the library.
            QVERIFY(book.sourceOriginalPath && book.sourceOriginalPath->startsWith(watched(QStringLiteral("real"))));
            QVERIFY(QFileInfo::exists(StorageHelper::getAbsolutePath(book.filePath)));
        }
        QStringList titles;
        for (const Book &book : books)
            titles.append(book.title);
        // The repository lists the newest book first, so sorting makes the comparison independent
        // of the order of import.
        titles.sort();
        QCOMPARE(titles, QStringList({QStringLiteral("story"), QStringLiteral("trees")}));

        const QList<AssistantEvent> events = loggedEvents();
        // Two entries after two scans with two files each: the failed attempts were not logged.
        QCOMPARE(events.size(), 2);
        for (const AssistantEvent &event : events) {
            QCOMPARE(event.eventType, QStringLiteral("book.imported"));
            QCOMPARE(event.metadata.value(QStringLiteral("source")).toString(),
                     QStringLiteral("auto_scan"));
            QCOMPARE(event.metadata.value(QStringLiteral("format")).toString(),
                     QStringLiteral("epub"));
            QVERIFY(event.bookId.has_value());
        }

        // Both known now: nothing more.
        QCOMPARE(scan(), (ScanResult{0, 2, {}}));
    }

    void unreadableFilesAreRefused_data()
    {
        QTest::addColumn<QString>("language");
        // The reasons stand in the order in which the scan meets the files, fake.pdf before
        // pictures.epub, because the test pairs them with the failed names by position.
        QTest::addColumn<QStringList>("reasons");
        QTest::newRow("English") << "en"
                                 << QStringList {"Not a readable PDF file: fake (the file is "
                                                 "damaged or not a PDF)",
                                                 "Not a readable EPUB book: pictures (it "
                                                 "has no chapter the reader can show)"};
        QTest::newRow("Chinese") << "zh"
                                 << QStringList {
                                        "无法阅读的 PDF 文件：fake（文件已损坏或不是 PDF）",
                                        "无法阅读的 EPUB 图书：pictures（书中没有阅"
                                        "读器能显示的章节）"};
    }

    // Through the import service: a file named .pdf that is no PDF and an
    // EPUB without a chapter to show are refused during the scan with their
    // reasons in the interface language (naming each by its title), kept as
    // failed, and nothing of them reaches the library; a real PDF beside
    // them is imported.
    void unreadableFilesAreRefused()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, reasons);
        AutoImportScanService::setBookImporter({});
        writeFile(watched(QStringLiteral("in/fake.pdf")), "This is not a PDF.\n");
        // The fixture is given "Pictures" with a capital, while the expected reasons say
        // "pictures": the title in them comes from the file name.
        QVERIFY(EpubFixture::withoutChapters(QStringLiteral("Pictures"))
                    .write(watched(QStringLiteral("in/pictures.epub"))));
        {
            // The inner block ends the painter and then the writer, which completes the PDF on
            // disk. Without it the scan would meet an unfinished file.
            QPdfWriter writer(watched(QStringLiteral("in/real.pdf")));
            QPainter painter(&writer);
            painter.drawText(QPointF(100, 100), QStringLiteral("A page"));
        }
        addFolder(watched(QStringLiteral("in")), QStringLiteral("in"));

        const ScanResult result = scan(nullptr, language);
        // The real PDF comes last in path order, so its import also shows that two failures before
        // it do not stop the scan.
        QCOMPARE(result.newImported, 1);
        QCOMPARE(result.failedFiles,
                 QStringList({QStringLiteral("fake.pdf"), QStringLiteral("pictures.epub")}));
        QCOMPARE(result.failureReasons, reasons);
        const QList<Book> books = awaitTask(m_repo->getAllBooks());
        QCOMPARE(books.size(), 1);
        QCOMPARE(books.first().title, QStringLiteral("real"));
        const QString library
            = QDir(m_env->documentsDir()).filePath(StorageHelper::libraryFolderName);
        // One file for the one imported book: the refused ones must not leave a copy behind.
        QCOMPARE(QDir(library).entryList(QDir::Files).size(), 1);
        for (qsizetype i = 0; i < result.failedFiles.size(); ++i) {
            const auto record
                = awaitTask(m_repo->getScanRecordByFingerprint(FileFingerprint::generateSync(
                    watched(QStringLiteral("in/") + result.failedFiles.at(i)))));
            QVERIFY(record);
            QCOMPARE(record->importStatus, QStringLiteral("failed"));
            // The stored reason is the same localized text that the result carries, so it is kept
            // in the language of the scan that failed.
            QCOMPARE(record->failReason, std::optional<QString>(reasons.at(i)));
        }
    }

    void knownPathIsSkippedWithoutReading()
    {
        writeFile(watched(QStringLiteral("w/a.txt")), "first content");
        addFolder(watched(QStringLiteral("w")), QStringLiteral("w"));
        // This first scan makes the path known, which the rest of the test depends on.
        QCOMPARE(scan(), (ScanResult{1, 0, {}}));

        // Changed: were it read, its new fingerprint would be unknown and
        // the file imported again.
        writeFile(watched(QStringLiteral("w/a.txt")), "changed content, longer");
        EventRecorder recorder;
        QCOMPARE(scan(nullptr, QStringLiteral("zh")), (ScanResult {0, 1, {}}));
        QVERIFY(recorder.messages().contains(QStringLiteral("已跳过重复文件 a.txt")));
        // The one request comes from the first scan, as the list was not cleared in between.
        QCOMPARE(m_importer.requests.size(), 1);
    }

    void sameContentElsewhereIsSkippedByItsScanRecord()
    {
        writeFile(watched(QStringLiteral("one/a.txt")), "same bytes");
        // Another folder and another name, so the path gives no match and the equal content has to
        // be recognised by its fingerprint.
        writeFile(watched(QStringLiteral("two/copy of a.txt")), "same bytes");
        addFolder(watched(QStringLiteral("one")), QStringLiteral("one"));
        addFolder(watched(QStringLiteral("two")), QStringLiteral("two"));
        const QString fingerprint = FileFingerprint::generateSync(watched(QStringLiteral("one/a.txt")));

        // Whichever folder comes second finds the record that the first import left: one new, one
        // skipped, within the same scan.
        QCOMPARE(scan(), (ScanResult{1, 1, {}}));
        QCOMPARE(m_importer.requests.size(), 1);
        const auto record = awaitTask(m_repo->getScanRecordByFingerprint(fingerprint));
        QVERIFY(record);
        // The skipped copy must not overwrite the name stored with the record.
        QCOMPARE(record->sourceFileName, QStringLiteral("a.txt"));
        QCOMPARE(awaitTask(m_repo->getAllBooks()).size(), 1);
    }

    void bookWithSameFingerprintIsSkippedAndRecorded()
    {
        writeFile(watched(QStringLiteral("w/novel.txt")), "a novel");
        const QString fingerprint = FileFingerprint::generateSync(watched(QStringLiteral("w/novel.txt")));
        // Stored before, without any scan record (say, from a restored backup).
        Book existing;
        // No source path is set, so the file cannot be recognised by its path. With no scan record
        // either, the fingerprint on the book is the remaining link.
        existing.title = QStringLiteral("novel");
        existing.author = QStringLiteral("someone");
        existing.filePath = QStringLiteral("novel.epub");
        existing.lastReadAt = Timestamp::now();
        existing.sourceFingerprint = fingerprint;
        awaitTask(m_repo->saveBook(existing));
        addFolder(watched(QStringLiteral("w")), QStringLiteral("w"));

        QCOMPARE(scan(), (ScanResult{0, 1, {}}));
        QVERIFY(m_importer.requests.isEmpty());
        const auto record = awaitTask(m_repo->getScanRecordByFingerprint(fingerprint));
        QVERIFY(record);
        QCOMPARE(record->importStatus, QStringLiteral("success"));
        // Skipping the file also writes the missing record and ties it to the book that was
        // already there.
        QCOMPARE(record->bookId, std::optional<qint64>(existing.id));
        // The record keeps the extension of the file found, txt, although the book's own file is
        // an EPUB.
        QCOMPARE(record->sourceExt, QStringLiteral("txt"));
    }

    // Books imported on the shelf before fingerprints were kept carry none;
    // their library file, a copy of the found file, still marks it as known.
    void libraryCopyWithoutFingerprintIsSkipped()
    {
        writeFile(watched(QStringLiteral("w/Kept.pdf")), "%PDF-1.4 the same bytes");
        // Both contents are 23 bytes long, so a comparison by size alone would wrongly take this
        // file for the library copy as well.
        writeFile(watched(QStringLiteral("w/Other.pdf")), "%PDF-1.4 other bytes!!!");
        Book existing;
        existing.title = QStringLiteral("Kept.pdf");
        existing.format = QStringLiteral("pdf");
        // Puts a real copy into the library, since the scan has to compare contents. Neither a
        // fingerprint nor a source path is set on the book.
        existing.filePath
            = awaitTask(StorageHelper::copyToSandbox(watched(QStringLiteral("w/Kept.pdf"))));
        existing.lastReadAt = Timestamp::now();
        awaitTask(m_repo->saveBook(existing));
        addFolder(watched(QStringLiteral("w")), QStringLiteral("w"));

        QCOMPARE(scan(), (ScanResult {1, 1, {}}));
        QCOMPARE(m_importer.requests.size(), 1);
        QCOMPARE(m_importer.requests.first().title, QStringLiteral("Other"));
        const auto record = awaitTask(m_repo->getScanRecordByFingerprint(
            FileFingerprint::generateSync(watched(QStringLiteral("w/Kept.pdf")))));
        QVERIFY(record);
        // The match leaves a record behind for this file, pointing at the existing book.
        QCOMPARE(record->bookId, std::optional<qint64>(existing.id));
    }

    void failedImportIsRetriedNextTime()
    {
        writeFile(watched(QStringLiteral("w/bad.txt")), "cannot import yet");
        writeFile(watched(QStringLiteral("w/good.txt")), "fine");
        addFolder(watched(QStringLiteral("w")), QStringLiteral("w"));
        const QString fingerprint = FileFingerprint::generateSync(watched(QStringLiteral("w/bad.txt")));

        m_importer.failing = {QStringLiteral("bad.txt")};
        EventRecorder recorder;
        // The last two lists run in parallel: the failed file's name, and at the same position the
        // text of the exception that the importer threw.
        QCOMPARE(scan(nullptr, QStringLiteral("zh")),
                 (ScanResult {1, 0, {QStringLiteral("bad.txt")}, {QStringLiteral("broken file")}}));
        QVERIFY(recorder.messages().contains(QStringLiteral("导入失败：bad.txt")));
        auto record = awaitTask(m_repo->getScanRecordByFingerprint(fingerprint));
        QVERIFY(record);
        QCOMPARE(record->importStatus, QStringLiteral("failed"));
        QCOMPARE(record->failReason, std::optional<QString>(QStringLiteral("broken file")));
        // A failed file has no book to point at.
        QVERIFY(!record->bookId);
        const qint64 recordId = record->id;

        m_importer.failing.clear();
        // One new and one skipped: bad.txt is tried again, while good.txt is known from the first
        // scan.
        QCOMPARE(scan(), (ScanResult{1, 1, {}}));
        record = awaitTask(m_repo->getScanRecordByFingerprint(fingerprint));
        // The retry must update the existing record and not add a second one for the same
        // fingerprint.
        QCOMPARE(record->id, recordId);
        QCOMPARE(record->importStatus, QStringLiteral("success"));
        QVERIFY(!record->failReason);
        const QList<Book> books = awaitTask(m_repo->getAllBooks());
        QCOMPARE(books.size(), 2);
        QCOMPARE(record->bookId, std::optional<qint64>(books.first().id)); // newest first
        QCOMPARE(books.first().title, QStringLiteral("bad"));
    }

    void deletedBookIsImportedAgain()
    {
        writeFile(watched(QStringLiteral("w/a.txt")), "text");
        addFolder(watched(QStringLiteral("w")), QStringLiteral("w"));
        QCOMPARE(scan(), (ScanResult{1, 0, {}}));
        const QList<Book> books = awaitTask(m_repo->getAllBooks());
        awaitTask(m_repo->deleteBook(books.first().id));
        // The file has not changed and its import had succeeded, yet the result must be the same
        // as the first time. Once its book is gone, neither the path nor the old scan record may
        // mark it as known.
        QCOMPARE(scan(), (ScanResult{1, 0, {}}));
    }

    // What a scan reports is worded in the interface language: here English
    // (the other tests read the Chinese).
    void progressInTheInterfaceLanguage()
    {
        writeFile(watched(QStringLiteral("w/a.txt")), "plain text");
        writeFile(watched(QStringLiteral("w/bad.txt")), "cannot import");
        addFolder(watched(QStringLiteral("w")), QStringLiteral("w"));
        m_importer.failing = {QStringLiteral("bad.txt")};
        EventRecorder recorder;
        QCOMPARE(scan(),
                 (ScanResult {1, 0, {QStringLiteral("bad.txt")}, {QStringLiteral("broken file")}}));
        // Each file gives three messages. The folder's closing line counts new and known files, so
        // the failed one shows up in neither number.
        QCOMPARE(
            recorder.messages(),
            QStringList({QStringLiteral("Preparing to scan the folders…"),
                         QStringLiteral("Reading the folder w"), QStringLiteral("Checking a.txt"),
                         QStringLiteral("Importing a.txt"), QStringLiteral("Imported a.txt"),
                         QStringLiteral("Checking bad.txt"), QStringLiteral("Importing bad.txt"),
                         QStringLiteral("Import failed: bad.txt"),
                         QStringLiteral("Folder w scanned: 1 new, 0 already on the shelf"),
                         QStringLiteral("Scan complete")}));
        m_importer.failing.clear();
        // A second recorder, started after the first scan, so its messages belong to the second
        // scan alone.
        EventRecorder again;
        scan();
        QVERIFY2(again.messages().contains(QStringLiteral("Skipped a duplicate: a.txt")),
                 qPrintable(again.messages().join(u'|')));
    }

    void missingFolderIsReportedAndStamped()
    {
        // The path is registered but was not created on disk.
        const ScanWatchFolder folder
            = addFolder(watched(QStringLiteral("gone")), QStringLiteral("gone"));
        EventRecorder recorder;
        QCOMPARE(
            scan(nullptr, QStringLiteral("zh")),
            (ScanResult {
                0, 0, {QStringLiteral("目录不可访问：gone")}, {watched(QStringLiteral("gone"))}}));
        // There is no closing line for the folder, as there is for one that could be read; the
        // scan goes straight on to its end.
        QCOMPARE(recorder.messages(),
                 QStringList({QStringLiteral("正在准备扫描目录…"), QStringLiteral("正在读取目录 gone"),
                              QStringLiteral("目录 gone 不可访问"), QStringLiteral("扫描完成")}));
        // The same in the English interface.
        EventRecorder english;
        QCOMPARE(scan(),
                 (ScanResult {0,
                              0,
                              {QStringLiteral("Folder cannot be reached: gone")},
                              {watched(QStringLiteral("gone"))}}));
        QCOMPARE(english.messages(),
                 QStringList({QStringLiteral("Preparing to scan the folders…"),
                              QStringLiteral("Reading the folder gone"),
                              QStringLiteral("The folder gone cannot be reached"),
                              QStringLiteral("Scan complete")}));
        // An unreachable folder gets its scan time as well.
        QVERIFY(awaitTask(m_repo->getAllScanFolders()).first().lastScannedAt.has_value());
    }

    void secondFolderStartsAtHalf()
    {
        // Both folders stay empty, so nothing but the change of folder moves the progress.
        QDir().mkpath(watched(QStringLiteral("x")));
        QDir().mkpath(watched(QStringLiteral("y")));
        addFolder(watched(QStringLiteral("x")), QStringLiteral("x"));
        addFolder(watched(QStringLiteral("y")), QStringLiteral("y"));
        EventRecorder recorder;
        scan(nullptr, QStringLiteral("zh"));
        const auto second = std::find_if(recorder.events.cbegin(), recorder.events.cend(),
                                         [](const ScanProgress &p) {
                                             return p.message == QStringLiteral("正在读取目录 y");
                                         });
        // Must come before the iterator is used: a failed check leaves the test, so the lines
        // below do not read past the end.
        QVERIFY(second != recorder.events.cend());
        // Two folders share the range equally, so the second one starts at 1 / 2.
        QCOMPARE(second->progress, 0.5);
        QCOMPARE(second->folderName, std::optional<QString>(QStringLiteral("y")));
    }

    void secondScanWhileRunningReturnsEmpty()
    {
        writeFile(watched(QStringLiteral("w/a.txt")), "text");
        addFolder(watched(QStringLiteral("w")), QStringLiteral("w"));
        // Has to be set before the scan starts, or the import would finish without waiting.
        m_importer.gate = std::make_shared<Completion>();

        EventRecorder recorder;
        // Started without being awaited, because it cannot end before the gate opens further down.
        QCoro::Task<ScanResult> running
            = AutoImportScanService::scanAll(*m_repo, *m_eventLog, english(), {});
        // Keeps the event loop running until the scan has reached the importer and is held there.
        QTRY_COMPARE(m_importer.requests.size(), 1);
        QVERIFY(AutoImportScanService::isScanning());
        // Delivers what the held scan has already sent, so that any event counted later could come
        // only from the second call.
        QCoreApplication::processEvents();
        const qsizetype eventsBefore = recorder.events.size();
        const auto progressBefore = AutoImportScanService::currentProgress();

        // This call must return at once with an empty result. If it joined the running scan, it
        // would wait for the gate, which opens later.
        QCOMPARE(awaitTask(AutoImportScanService::scanAll(*m_repo, *m_eventLog, english(), {})),
                 ScanResult {});
        QCoreApplication::processEvents();
        QVERIFY(AutoImportScanService::isScanning());
        QCOMPARE(recorder.events.size(), eventsBefore);
        QCOMPARE(AutoImportScanService::currentProgress(), progressBefore);
        // The refused call must not store its empty result as the outcome of a scan.
        QVERIFY(!AutoImportScanService::lastResult());

        m_importer.gate->complete();
        QCOMPARE(awaitTask(std::move(running)), (ScanResult{1, 0, {}}));
        QVERIFY(!AutoImportScanService::isScanning());
        // Still the one request of the first scan, so the second call did not start an import of
        // its own.
        QCOMPARE(m_importer.requests.size(), 1);
    }

    void candidatesFollowNoLinks()
    {
        writeFile(watched(QStringLiteral("c/z.txt")), "z");
        // A single letter is no PDF, yet the file is expected as a candidate: files are chosen by
        // their names, and their contents are left to the import.
        writeFile(watched(QStringLiteral("c/A.Pdf")), "a");
        writeFile(watched(QStringLiteral("real/inner.epub")), "e");
        // The linked folder holds an EPUB, so following the link would add a third name to the
        // list.
        QVERIFY(QFile::link(watched(QStringLiteral("real")), watched(QStringLiteral("c/linked"))));
        const auto candidates
            = AutoImportScanService::collectSupportedCandidates(watched(QStringLiteral("c")));
        QVERIFY(candidates);
        QStringList names;
        for (const ScanCandidate &c : *candidates)
            names.append(c.name + QLatin1Char(':') + c.extension);
        // The name keeps its spelling while the extension is lowered, and the capital A sorts
        // before z.
        QCOMPARE(names, QStringList({QStringLiteral("A.Pdf:pdf"), QStringLiteral("z.txt:txt")}));
        // A folder that cannot be read gives no value at all, which lets the scan tell it from an
        // empty folder.
        QVERIFY(!AutoImportScanService::collectSupportedCandidates(watched(QStringLiteral("none"))));
    }
};

// One test draws text into a PDF, which needs the GUI application that this macro creates.
QTEST_MAIN(TestAutoImportScanService)
#include "tst_auto_import_scan_service.moc"
