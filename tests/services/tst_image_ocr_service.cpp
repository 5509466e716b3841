/*
 * Checks ImageOcrService from the progress stream of a job down to the records it leaves in a real
 * SqliteRepository. A test writes page images, builds a book from their names and drives the job
 * with runJob; the service asks the host through NativeOcrPlatform and stores one record per page.
 * The host is either Tesseract or a FakeMethodChannel, which often takes its answers from
 * FakeHost. Results are judged by the number of events, the stored pages, the calls the host
 * received and the lines in the session log. The flag for a running job is shared by all service
 * objects, so each test has to leave it cleared.
 */
#include "platform/tesseract_ocr_service.h"
#include "services/image_ocr_service.h"
#include "storage/sqlite_repository.h"
#include "support/await_task.h"
#include "support/fake_method_channel.h"
#include "support/test_env.h"
#include "support/text_image.h"
#include "utils/file_fingerprint.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"

#include <QRegularExpression>
#include <QtTest/QtTest>

namespace {

// The number is also written out in the expected content keys ("ocr:7:...") and log lines
// ("bookId=7"), so they must change with it.
constexpr qint64 kBookId = 7;

// Returns the log oldest first, without the time stamps. The logger holds the newest line first,
// so prepending turns the order round; cutting after the first "] " makes "[12:00:02]
// [ImageOCR][Job] x" into "[ImageOCR][Job] x".
QStringList logLines()
{
    QStringList lines;
    for (const QString &line : Logger::sessionLogs())
        lines.prepend(line.mid(line.indexOf(QStringLiteral("] ")) + 2));
    return lines;
}

QStringList logLinesContaining(const QString &part)
{
    return logLines().filter(part);
}

// Iterates the job to its end (or until `stopAfter` events) and returns the
// number of events; a failure of the job is rethrown.
int runJob(ImageOcrService &service, const Book &book, bool force = false, int stopAfter = -1)
{
    int events = 0;
    // The coroutine reads its captures through this lambda object and the locals around it. Both
    // must stay alive until it ends, which holds because awaitTask below returns only then.
    auto drive = [&]() -> QCoro::Task<> {
        QCoro::AsyncGenerator<ImageOcrProgress> job = service.recognizeBook(book, force);
        // Asking for the first element is what starts the job; creating the generator alone runs
        // nothing.
        auto it = co_await job.begin();
        while (it != job.end()) {
            ++events;
            // Returning here destroys the generator and so ends the job in the middle. The default
            // of -1 is never reached, since events counts up from 1.
            if (events == stopAfter)
                co_return;
            // The increment only gives something to wait for; the iterator stands on the next
            // event, or on the end, once that has been awaited.
            auto next = ++it;
            co_await next;
        }
    };
    awaitTask(drive());
    return events;
}

// The result counts as an image book as long as the files are images, because the format is
// "epub". The files are stored names relative to the library folder, not full paths.
Book imageBook(const QStringList &files)
{
    Book book;
    book.id = kBookId;
    book.title = QStringLiteral("Scans");
    book.author = QStringLiteral("未知");
    book.format = QStringLiteral("epub");
    book.filePath = QStringLiteral("scans.epub");
    book.filePaths = files;
    return book;
}

// By default the host is available and lists no languages, which makes the service send its full
// default hints.
QVariantMap availabilityReply(const QVariant &engine = QStringLiteral("fake-ocr"),
                              const QVariantList &languages = {})
{
    QVariantMap reply{{QStringLiteral("available"), true},
                      {QStringLiteral("engineVersion"), QStringLiteral("1.2")},
                      {QStringLiteral("supportedLanguages"), languages}};
    // An invalid QVariant leaves the "engine" key out altogether, as a host that does not name its
    // engine would.
    if (engine.isValid())
        reply.insert(QStringLiteral("engine"), engine);
    return reply;
}

// Builds a reply with one block that holds one line, both with the same text, confidence and box.
// The values appear again in the expected blocksJson and log lines of the tests, so change them
// together.
QVariantMap pageReply(const QString &text)
{
    const QVariantMap box{{QStringLiteral("x"), 1}, {QStringLiteral("y"), 2},
                          {QStringLiteral("width"), 3}, {QStringLiteral("height"), 4}};
    const QVariantMap line{{QStringLiteral("text"), text},
                           {QStringLiteral("confidence"), 0.5},
                           {QStringLiteral("boundingBox"), box}};
    return {{QStringLiteral("text"), text},
            {QStringLiteral("blocks"),
             QVariantList{QVariantMap{{QStringLiteral("text"), text},
                                      {QStringLiteral("confidence"), 0.5},
                                      {QStringLiteral("boundingBox"), box},
                                      {QStringLiteral("lines"), QVariantList{line}}}}},
            {QStringLiteral("averageConfidence"), 0.5},
            {QStringLiteral("lowConfidenceLineCount"), 1}};
}

// A host that knows both methods; recognition answers with the file's base
// name, or the error/reply put in `replies` for that file name.
struct FakeHost
{
    QVariant availability = availabilityReply();
    // Functions rather than plain values, so that an entry can also throw, as a failing host does.
    QHash<QString, std::function<QVariant()>> replies;
    QStringList recognized; // file names, in call order
    // One list for each recognition call, in the same order as recognized.
    QList<QStringList> hints;

    FakeMethodChannel::Handler handler()
    {
        // The handler keeps a pointer to this object, so the host must outlive the channel. It
        // reads the fields at each call, so a test can change the replies between two runs.
        return [this](const QString &method, const QVariant &arguments) -> QVariant {
            // Questions about availability return before anything is noted, so recognized counts
            // page calls only.
            if (method == u"getAvailability")
                return availability;
            const QVariantMap args = arguments.toMap();
            const QString name = QFileInfo(args.value(QStringLiteral("absolutePath")).toString()).fileName();
            // The name is noted before the reply is made, so pages whose reply throws are listed
            // too.
            recognized << name;
            hints << args.value(QStringLiteral("languageHints")).toStringList();
            if (replies.contains(name))
                return replies.value(name)();
            return pageReply(QStringLiteral("text of ") + name);
        };
    }
};

} // namespace

// Qt Test calls init before and cleanup after every test function and every data row, so each one
// starts with an empty log and a new repository.
class TestImageOcrService : public QObject
{
    Q_OBJECT

private:
    // Declared before the repository that lives in its folder, so that it is also destroyed after
    // it.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<DataRepository> m_repository;

    // Writes a small page image into the library folder; returns its stored name.
    QString addPage(const QString &name, const QStringList &lines = {QStringLiteral("page")})
    {
        // Writing the same name again with other lines replaces the image, which gives the file a
        // new fingerprint.
        const QString path = StorageHelper::getAbsolutePath(name);
        if (!TextImage::save(path, lines, QSize(900, 300), 44))
            qFatal("cannot write %s", qPrintable(path));
        return name;
    }

    // Reads the repository directly, not through the service, so the tests see what was really
    // stored.
    QList<ImageOcrPage> pages() { return awaitTask(m_repository->getImageOcrPagesByBook(kBookId)); }

private slots:
    void init()
    {
        // Tests compare whole lists and counts of log lines, so lines of an earlier test must be
        // gone.
        Logger::resetForTests();
        m_env = std::make_unique<TestEnvironment>();
        m_repository = std::make_unique<SqliteRepository>(m_env->documentsDir());
    }

    void cleanup()
    {
        // The repository goes first, while the folder its database lies in still exists.
        m_repository.reset();
        m_env.reset();
        // A flag left set here would make the jobs of the next tests end at once as skipped.
        QVERIFY(!ImageOcrService::isJobRunning());
    }

    void imageBooks_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("imageBook");
        // Neither the format nor the file extensions depend on case, and each of these six
        // extensions counts as an image.
        QTest::newRow("capital EPUB, JPG and png")
            << "EPUB" << QStringList{"a.JPG", "b.png", "c.jpeg", "d.WebP", "e.bmp", "f.gif"} << true;
        // One file that is not an image is enough to rule out the whole book.
        QTest::newRow("one text file") << "epub" << QStringList{"a.png", "notes.txt"} << false;
        // With no files a check that all of them are images would hold trivially, so this row
        // makes sure an empty book is refused.
        QTest::newRow("no files") << "epub" << QStringList{} << false;
        QTest::newRow("no extension") << "epub" << QStringList{"scan"} << false;
        QTest::newRow("gallery") << "gallery" << QStringList{"a.png"} << false;
        QTest::newRow("pdf") << "pdf" << QStringList{"a.png"} << false;
    }

    void imageBooks()
    {
        QFETCH(QString, format);
        QFETCH(QStringList, files);
        Book book = imageBook(files);
        book.format = format;
        QTEST(ImageOcrService::isImageBook(book), "imageBook");
    }

    void languageHints_data()
    {
        QTest::addColumn<QStringList>("supported");
        QTest::addColumn<QStringList>("hints");
        // An empty list means the host did not say what it supports, so all default hints are
        // sent.
        QTest::newRow("none listed") << QStringList{} << QStringList{"zh-Hans", "zh-Hant", "en-US"};
        // Only default languages the host supports are kept; ja is supported but is not a default.
        QTest::newRow("en-US and ja") << QStringList{"ja", "en-US"} << QStringList{"en-US"};
        // If no default is supported, the host's own list is used instead of no hints at all.
        QTest::newRow("only ja") << QStringList{"ja"} << QStringList{"ja"};
        // The order comes from the defaults, not from the host's list.
        QTest::newRow("default order kept")
            << QStringList{"en-US", "zh-Hant", "zh-Hans"} << QStringList{"zh-Hans", "zh-Hant", "en-US"};
        // "en" does not count as "en-US", so nothing matches and the host's list is used as it is.
        QTest::newRow("exact comparison") << QStringList{"en", "zh"} << QStringList{"en", "zh"};
    }

    void languageHints()
    {
        QFETCH(QStringList, supported);
        NativeOcrAvailability availability;
        availability.available = true;
        availability.supportedLanguages = supported;
        // QTEST compares the value with the named column of the current row.
        QTEST(ImageOcrService::defaultLanguageHints(availability), "hints");
    }

    void recognizesEnglishAndChineseWithTesseract()
    {
        // The second page is Chinese, so without that language data the test is skipped and does
        // not fail.
        if (!TesseractOcrService::installedLanguageCodes(TesseractOcrService::defaultTessdataDir())
                 .contains(QStringLiteral("chi_sim")))
            QSKIP("Tesseract's Chinese language data is not installed");
        // The capital extension of the second file takes a name like that through the whole job,
        // not only through the check for image books.
        const Book book = imageBook({addPage(QStringLiteral("1_en.png"),
                                             {QStringLiteral("Reading makes a full man"),
                                              QStringLiteral("conference a ready man")}),
                                     addPage(QStringLiteral("2_zh.JPG"),
                                             {QStringLiteral("我们一起读书"),
                                              QStringLiteral("今天天气很好")})});
        TesseractOcrService host;
        NativeOcrPlatform platform(host);
        ImageOcrService service(*m_repository, platform);

        QCOMPARE(runJob(service, book), 4); // start, two pages, end
        const QList<ImageOcrPage> stored = awaitTask(service.loadBookOcrPages(kBookId));
        QCOMPARE(stored.size(), 2);
        const QString version = TesseractOcrService::engineVersion();
        for (int i = 0; i < 2; ++i) {
            const ImageOcrPage &page = stored[i];
            QCOMPARE(page.pageIndex, i);
            QCOMPARE(page.bookId, kBookId);
            QCOMPARE(page.status, QStringLiteral("succeeded"));
            QCOMPARE(page.engine, QStringLiteral("tesseract"));
            QCOMPARE(page.engineVersion, version);
            QCOMPARE(page.imageRelativePath, book.filePaths[i]);
            // The fingerprint is worked out again from the file, so the test proves that the
            // record describes this very image.
            const QString fingerprint = FileFingerprint::generateSync(
                StorageHelper::getAbsolutePath(book.filePaths[i]));
            QCOMPARE(page.imageFingerprint, fingerprint);
            // The key joins book id, page index, fingerprint, engine, engine version and hints, so
            // a change in any of them gives a new key. Passing the last two values in one arg call
            // fills both places in one pass, and a percent sign in one cannot be taken for a place
            // mark.
            QCOMPARE(page.contentKey, QStringLiteral("ocr:7:%1:%2:tesseract:%3:zh-Hans,zh-Hant,en-US")
                                          .arg(i)
                                          .arg(fingerprint, version));
            QCOMPARE(page.languageHintsJson, QStringLiteral(R"(["zh-Hans","zh-Hant","en-US"])"));
            QVERIFY(!page.errorCode && !page.errorMessage);
            QVERIFY(page.averageConfidence > 0.5);
            const QJsonArray blocks = QJsonDocument::fromJson(page.blocksJson.toUtf8()).array();
            QVERIFY(!blocks.isEmpty());
            QVERIFY(blocks[0].toObject().contains(QStringLiteral("lines")));
        }
        // Real recognition may get a letter or a line break wrong, so only single words are looked
        // for, in lower case and with blanks collapsed.
        const QString english = stored[0].text.simplified().toLower();
        QVERIFY2(english.contains(QStringLiteral("reading")) && english.contains(QStringLiteral("man")),
                 qPrintable(stored[0].text));
        // Recognised Chinese text can have blanks between characters, which would break up the
        // words; one of the two words is enough.
        const QString chinese = stored[1].text.simplified().remove(u' ');
        QVERIFY2(chinese.contains(QStringLiteral("读书")) || chinese.contains(QStringLiteral("天气")),
                 qPrintable(stored[1].text));
        QCOMPARE(logLinesContaining(QStringLiteral("[ImageOCR][Page] Succeeded")).size(), 2);
        QVERIFY(logLines().contains(QStringLiteral("[ImageOCR][Job] Completed: bookId=7, pages=2")));

        // Page numbers are indexes from 0 here, so 1 asks for the Chinese page.
        const std::optional<ImageOcrPage> second = awaitTask(service.loadPageOcr(book, 1));
        QVERIFY(second);
        QCOMPARE(second->text, stored[1].text);
    }

    void secondRunSkipsUnchangedPagesAndForceRedoes()
    {
        FakeHost host;
        // The second page fails in the host, between two good ones, to show what a failure does to
        // its neighbours.
        host.replies.insert(QStringLiteral("2.png"), [] () -> QVariant {
            throw PlatformException(QStringLiteral("timeout"), QStringLiteral("too slow"));
        });
        FakeMethodChannel channel(host.handler());
        NativeOcrPlatform platform(channel);
        ImageOcrService service(*m_repository, platform);
        const Book book = imageBook({addPage(QStringLiteral("1.png")), addPage(QStringLiteral("2.png")),
                                     addPage(QStringLiteral("3.png"))});

        // Five events: one at the start, one for each of the three pages, one at the end. The
        // failed page counts like the others.
        QCOMPARE(runJob(service, book), 5);
        QCOMPARE(host.recognized, (QStringList{"1.png", "2.png", "3.png"}));
        QList<ImageOcrPage> first = pages();
        QCOMPARE(first.size(), 3);
        QCOMPARE(first[0].status, QStringLiteral("succeeded"));
        QCOMPARE(first[0].text, QStringLiteral("text of 1.png"));
        QCOMPARE(first[0].engine, QStringLiteral("fake-ocr"));
        QCOMPARE(first[0].averageConfidence, 0.5);
        QCOMPARE(first[0].lowConfidenceLineCount, 1);
        // The JSON is compared as text, so the order of the keys matters too: text, confidence,
        // boundingBox, then lines.
        QCOMPARE(first[0].blocksJson,
                 QStringLiteral(R"([{"text":"text of 1.png","confidence":0.5,"boundingBox":{"x":1,"y":2,"width":3,"height":4},)"
                                R"("lines":[{"text":"text of 1.png","confidence":0.5,"boundingBox":{"x":1,"y":2,"width":3,"height":4}}]}])"));
        // A page that fails is recorded and the job goes on.
        QCOMPARE(first[1].status, QStringLiteral("failed"));
        QCOMPARE(first[1].errorCode, std::optional<QString>(QStringLiteral("recognition_failed")));
        QCOMPARE(first[1].errorMessage,
                 std::optional<QString>(QStringLiteral("PlatformException(timeout, too slow, null, null)")));
        // A failed page keeps no text and an empty list of blocks, so its JSON can still be read.
        QCOMPARE(first[1].text, QString());
        QCOMPARE(first[1].blocksJson, QStringLiteral("[]"));
        QCOMPARE(first[2].status, QStringLiteral("succeeded"));
        QVERIFY(logLines().contains(QStringLiteral(
            "[ImageOCR][Error] Page failed: bookId=7, page=2/3, error=PlatformException(timeout, too slow, null, null)")));
        // The log counts pages from 1, and "text of 3.png" has 13 characters.
        QVERIFY(logLines().contains(QStringLiteral(
            "[ImageOCR][Page] Succeeded: bookId=7, page=3/3, chars=13, confidence=0.50")));

        // Unchanged: nothing is recognised again, the failed page included.
        host.recognized.clear();
        // Pages that are skipped still report progress, so the number of events stays at five.
        QCOMPARE(runJob(service, book), 5);
        QVERIFY(host.recognized.isEmpty());
        // Whole records are compared, so even rewriting a skipped page with a new time could show
        // up here.
        QCOMPARE(pages(), first);

        // A changed image gets a new key and is recognised again.
        addPage(QStringLiteral("3.png"), {QStringLiteral("new scan")});
        QCOMPARE(runJob(service, book), 5);
        QCOMPARE(host.recognized, QStringList{"3.png"});
        const QList<ImageOcrPage> changed = pages();
        // The record is updated in place: id and creation time stay, while the key changes with
        // the fingerprint.
        QCOMPARE(changed[2].id, first[2].id);
        QCOMPARE(changed[2].createdAt, first[2].createdAt);
        QVERIFY(changed[2].contentKey != first[2].contentKey);

        // force redoes every page, keeping the records' ids.
        host.recognized.clear();
        // Without its entry the second page now gets the normal reply, so the forced run can turn
        // its failure into a success.
        host.replies.clear();
        QCOMPARE(runJob(service, book, true), 5);
        QCOMPARE(host.recognized, (QStringList{"1.png", "2.png", "3.png"}));
        const QList<ImageOcrPage> forced = pages();
        QCOMPARE(forced.size(), 3);
        QCOMPARE(forced[1].status, QStringLiteral("succeeded"));
        // The error of the earlier run must be cleared, or a succeeded page would still carry it.
        QVERIFY(!forced[1].errorCode && !forced[1].errorMessage);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(forced[i].id, first[i].id);
        // The availability was asked once for the service's life.
        QCOMPARE(channel.calls.count(qMakePair(QStringLiteral("getAvailability"), QVariant())), 1);
    }

    // These replies arrive without an exception but cannot be used; they must end up as a failed
    // page, not as an error of the job.
    void badRepliesFailThePage_data()
    {
        QTest::addColumn<QVariant>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("not a map") << QVariant(QStringLiteral("ok"))
                                   << "PlatformException(invalid_result, Native OCR returned an invalid result, null, null)";
        // The map itself is fine, but a number is given as text; the message names the key and the
        // value found.
        QTest::newRow("wrong type")
            << QVariant(QVariantMap{{QStringLiteral("averageConfidence"), QStringLiteral("high")}})
            << "Native OCR reply: \"averageConfidence\" must be a number, got high";
    }

    void badRepliesFailThePage()
    {
        QFETCH(QVariant, reply);
        FakeHost host;
        host.replies.insert(QStringLiteral("1.png"), [reply] { return reply; });
        FakeMethodChannel channel(host.handler());
        NativeOcrPlatform platform(channel);
        ImageOcrService service(*m_repository, platform);
        // The start, the one page and the end make three events, so the job finishes in spite of
        // the bad reply.
        QCOMPARE(runJob(service, imageBook({addPage(QStringLiteral("1.png"))})), 3);
        const QList<ImageOcrPage> stored = pages();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0].status, QStringLiteral("failed"));
        QTEST(stored[0].errorMessage.value_or(QString()), "message");
    }

    // Covers three ways of having no recognition: no answer, a refusal with a reason and a refusal
    // without one.
    void unavailableMarksEveryPageUnsupported_data()
    {
        QTest::addColumn<QVariant>("availability"); // invalid: no handler at all
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("errorMessage");
        // With no host there is no engine name, and the same word serves as error code and
        // message.
        QTest::newRow("no host service") << QVariant() << "" << "unsupported_platform"
                                         << "unsupported_platform";
        // The host's reason is stored as both code and message, and its engine name is kept though
        // it cannot be used.
        QTest::newRow("host says why")
            << QVariant(QVariantMap{{QStringLiteral("available"), false},
                                    {QStringLiteral("engine"), QStringLiteral("tesseract")},
                                    {QStringLiteral("unavailableReason"),
                                     QStringLiteral("language_data_missing")}})
            << "tesseract" << "language_data_missing" << "language_data_missing";
        // Without a reason the code falls back to "unsupported" and there is no text for the
        // message.
        QTest::newRow("no reason") << QVariant(QVariantMap{{QStringLiteral("available"), false}})
                                   << "" << "unsupported" << QString();
    }

    void unavailableMarksEveryPageUnsupported()
    {
        QFETCH(QVariant, availability);
        FakeMethodChannel channel;
        if (availability.isValid())
            channel.handler = FakeMethodChannel::replyTo(QStringLiteral("getAvailability"), availability);
        NativeOcrPlatform platform(channel);
        ImageOcrService service(*m_repository, platform);
        // Pages need not exist: nothing is read.
        const Book book = imageBook({QStringLiteral("a.png"), QStringLiteral("b.jpg")});

        // The second run must replace the records of the first, so there are still two pages and
        // not four.
        for (int run = 0; run < 2; ++run) {
            // The job reports a single event for the whole book, not one for each page.
            QCOMPARE(runJob(service, book), 1);
            const QList<ImageOcrPage> stored = pages();
            QCOMPARE(stored.size(), 2);
            for (int i = 0; i < 2; ++i) {
                const ImageOcrPage &page = stored[i];
                QCOMPARE(page.status, QStringLiteral("unsupported"));
                // No image was read, so the key has no fingerprint, engine or hints and is the
                // same on each run.
                QCOMPARE(page.contentKey, QStringLiteral("ocr:7:%1:unsupported").arg(i));
                QCOMPARE(page.imageRelativePath, book.filePaths[i]);
                QCOMPARE(page.imageFingerprint, QString());
                QTEST(page.engine, "engine");
                QCOMPARE(page.languageHintsJson, QStringLiteral("[]"));
                // value_or makes a missing value equal to an empty one, so a row can describe both
                // with an empty string.
                QTEST(page.errorCode.value_or(QString()), "errorCode");
                QTEST(page.errorMessage.value_or(QString()), "errorMessage");
            }
        }
        QCOMPARE(channel.calls.size(), 1); // no recognition call, availability asked once
        // One line for each run, while the question to the host above was asked only in the first.
        QCOMPARE(logLinesContaining(QStringLiteral("[ImageOCR][Capability] Marked unsupported: bookId=7")).size(), 2);
    }

    void recognitionBecomingAvailableReplacesUnsupportedRecords()
    {
        // This channel has no handler, so the first service finds no recognition.
        FakeMethodChannel unavailable;
        NativeOcrPlatform unavailablePlatform(unavailable);
        const Book book = imageBook({addPage(QStringLiteral("1.png"))});
        {
            // A service keeps the availability it was told, so the change has to be tested with a
            // second service object.
            ImageOcrService service(*m_repository, unavailablePlatform);
            runJob(service, book);
        }
        // value(0) gives a default page if nothing was stored, where an index into an empty list
        // would be invalid.
        const qint64 id = pages().value(0).id;
        FakeHost host;
        FakeMethodChannel channel(host.handler());
        NativeOcrPlatform platform(channel);
        ImageOcrService service(*m_repository, platform);
        runJob(service, book);
        const QList<ImageOcrPage> stored = pages();
        QCOMPARE(stored.size(), 1);
        // The content key is a new one, yet the id stays: the page's record is reused and no
        // second one is added.
        QCOMPARE(stored[0].id, id);
        QCOMPARE(stored[0].status, QStringLiteral("succeeded"));
    }

    void hostWithoutEngineNameAndFewLanguages()
    {
        FakeHost host;
        host.availability = availabilityReply(QVariant(), {QStringLiteral("en-US"), QStringLiteral("ja")});
        FakeMethodChannel channel(host.handler());
        NativeOcrPlatform platform(channel);
        ImageOcrService service(*m_repository, platform);
        runJob(service, imageBook({addPage(QStringLiteral("1.png"))}));
        // ja is supported too, but once a default language matches, only the matching defaults are
        // sent.
        QCOMPARE(host.hints, QList<QStringList>{{QStringLiteral("en-US")}});
        const ImageOcrPage page = pages().value(0);
        // The record and the key need some engine name, so a fixed one stands in; the log line
        // below shows "--" instead.
        QCOMPARE(page.engine, QStringLiteral("native_ocr"));
        QVERIFY(page.contentKey.endsWith(QStringLiteral(":native_ocr:1.2:en-US")));
        QCOMPARE(page.languageHintsJson, QStringLiteral(R"(["en-US"])"));
        QVERIFY(logLines().contains(
            QStringLiteral("[ImageOCR][Capability] available=true, engine=--, reason=--")));
    }

    void missingImageEndsTheJob()
    {
        FakeHost host;
        FakeMethodChannel channel(host.handler());
        NativeOcrPlatform platform(channel);
        ImageOcrService service(*m_repository, platform);
        // The second name is never written to disk, and a good page follows it, to show whether
        // the job goes on.
        const Book book = imageBook({addPage(QStringLiteral("1.png")), QStringLiteral("gone.png"),
                                     addPage(QStringLiteral("3.png"))});

        // Unlike a recognition error, a file that cannot be read leaves the stream as an
        // exception.
        QVERIFY_THROWS_EXCEPTION(std::exception, runJob(service, book));
        QVERIFY(!ImageOcrService::isJobRunning());
        // The third page is never reached, while the record of the first, stored before the
        // failure, stays.
        QCOMPARE(host.recognized, QStringList{"1.png"});
        QCOMPARE(pages().size(), 1);
        QVERIFY(logLinesContaining(QStringLiteral("[ImageOCR][Job] Completed")).isEmpty());

        // The shelf's entry point only logs it.
        awaitTask(service.recognizeBookBestEffort(book));
        // Exactly one such line: the direct run above passed its exception to the caller and did
        // not log it this way.
        const QStringList failed = logLinesContaining(QStringLiteral("[ImageOCR][Error] Job failed: bookId=7, error="));
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed[0].contains(QStringLiteral("gone.png")));
        QVERIFY(!ImageOcrService::isJobRunning());
    }

    void oneJobAtATime()
    {
        FakeHost host;
        FakeMethodChannel channel(host.handler());
        NativeOcrPlatform platform(channel);
        ImageOcrService first(*m_repository, platform);
        ImageOcrService second(*m_repository, platform);
        const Book book = imageBook({addPage(QStringLiteral("1.png")), addPage(QStringLiteral("2.png"))});
        Book other = book;
        // A different book, so the second job is refused because a job is running, not because the
        // book is the same.
        other.id = 8;

        // Nothing runs before the stream is listened to.
        {
            // The generator is created and dropped without being read, so the flag must never be
            // set.
            QCoro::AsyncGenerator<ImageOcrProgress> idle = first.recognizeBook(book);
            QVERIFY(!ImageOcrService::isJobRunning());
        }

        bool secondDone = false;
        int secondEvents = -1;
        // A failing QVERIFY leaves with a plain return, which a coroutine may not contain. The
        // coroutine therefore only sets variables, and they are checked after it has ended.
        auto drive = [&]() -> QCoro::Task<> {
            QCoro::AsyncGenerator<ImageOcrProgress> job = first.recognizeBook(book);
            auto it = co_await job.begin(); // the first event: the job holds the flag
            // Leaving early keeps secondDone false, so the check below reports it.
            if (it == job.end() || !ImageOcrService::isJobRunning())
                co_return;
            // The first job waits after its first event while the second runs to its end inside
            // this call.
            secondEvents = runJob(second, other);
            secondDone = true;
            // The listener leaves: the job stops without its "Completed" line.
        };
        awaitTask(drive());
        QVERIFY(secondDone);
        // A refused job ends its stream without a single event and without an error.
        QCOMPARE(secondEvents, 0);
        QVERIFY(!ImageOcrService::isJobRunning());
        QVERIFY(awaitTask(m_repository->getImageOcrPagesByBook(8)).isEmpty());
        QVERIFY(logLines().contains(
            QStringLiteral("[ImageOCR][Job] Skip because another OCR job is active: bookId=8")));
        QVERIFY(logLinesContaining(QStringLiteral("[ImageOCR][Job] Completed")).isEmpty());
        // The first job was dropped right after its start event, before it sent a page to the
        // host.
        QVERIFY(host.recognized.isEmpty());

        // Afterwards another job runs normally.
        QCOMPARE(runJob(second, other), 4);
    }

    void nonImageBookIsSkipped()
    {
        FakeMethodChannel channel;
        NativeOcrPlatform platform(channel);
        ImageOcrService service(*m_repository, platform);
        Book book = imageBook({QStringLiteral("a.png")});
        book.format = QStringLiteral("gallery");
        // The book is refused before the first event, and the host is not even asked whether it is
        // available.
        QCOMPARE(runJob(service, book), 0);
        QVERIFY(channel.calls.isEmpty());
        // The whole log is compared, so the job must write this line and nothing else.
        QCOMPARE(logLines(),
                 QStringList{"[ImageOCR][Job] Skip non-image book: bookId=7, format=gallery"});
    }
};

// Unlike the guiless main, this one creates a GUI application object where Qt's GUI module is
// linked, which Qt needs for drawing text with fonts.
QTEST_MAIN(TestImageOcrService)
#include "tst_image_ocr_service.moc"
