/*
 * Checks reading a backup document in slices: the scanner is fed bytes, calls back for each member
 * and each array element, and must be closed with finish, which reports text that ended too early.
 * One recorder turns the callbacks into lines of text, so any way of slicing can be compared with
 * a single expected list. The last test does the same for the piecewise Base64 decoder, taking
 * Qt's decoding of the whole text as the measure.
 */
#include "storage/backup_crypto.h"
#include "storage/backup_document_scanner.h"
#include "storage/backup_error.h"

#include <QtTest/QtTest>

namespace {

using Scanner = BackupDocumentScanner;

// Collects what could mislead a scanner: a byte order mark, spaces around tokens, characters of
// several bytes, escaped quotes and closing brackets inside a string, nested arrays, and a text
// where an array is expected.
const QByteArray kDocument = QByteArrayLiteral(
    "\xEF\xBB\xBF { \"version\" : 3 ,\"exportedAt\":\"2026-01-02T03:04:05.000\","
    "\"isEncrypted\":false,\"tags\":[],"
    "\"books\":[{\"id\":1,\"title\":\"《三体》 \\\"quoted\\\" ]}\",\"tagIds\":[1,2]}],"
    "\"notes\":[ {\"id\":7,\"bodyJson\":\"{\\\"blocks\\\":[]}\"} , {\"id\":8,\"x\":[[{}]]} ],"
    "\"pemmoUserMemory\":null,\"scanWatchFolders\":\"not an array\"}\n");

// What the scanner hands over, in order, as text.
struct Seen
{
    QStringList events;
    // Stays -1 if no first note arrives, which the check for a value above 0 then catches.
    qsizetype fedWhenFirstNote = -1;
};

// The handlers keep references to seen and fed, so both must outlive the scanner. The caller
// raises fed before each feed, so the recorded count includes the slice being scanned.
Scanner::Handlers recorder(Seen &seen, const qsizetype &fed)
{
    Scanner::Handlers handlers;
    handlers.member = [&seen](const QString &key, JsonValue &&value) {
        seen.events << key + u'=' + value.toJsonText();
    };
    handlers.element = [&seen, &fed](const QString &key, qsizetype index, JsonValue &&value) {
        if (key == u"notes" && index == 0)
            seen.fedWhenFirstNote = fed;
        seen.events << QStringLiteral("%1[%2]=%3").arg(key).arg(index).arg(value.toJsonText());
    };
    return handlers;
}

// Runs with no handlers set, since only the outcome counts. Syntax errors are reduced to one word,
// while other errors are compared by their message.
QString failureOf(const QByteArray &text, Scanner::Utf8 utf8 = Scanner::Utf8::Strict)
{
    Scanner scanner({}, utf8);
    try {
        scanner.feed(text);
        scanner.finish();
    } catch (const Scanner::SyntaxError &) {
        return QStringLiteral("syntax");
    } catch (const AppError &error) {
        return error.message();
    }
    return QStringLiteral("<no failure>");
}

} // namespace

class TestBackupDocumentScanner : public QObject
{
    Q_OBJECT

private slots:
    // However the text is cut into slices, the same members and records come
    // out, and a record is handed over as soon as its text is in: the first
    // note arrives long before the document ends.
    void recordsArriveAsTheTextStreams_data()
    {
        QTest::addColumn<int>("slice");
        QTest::newRow("byte by byte") << 1;
        QTest::newRow("7 bytes") << 7;
        QTest::newRow("whole") << int(kDocument.size());
    }

    void recordsArriveAsTheTextStreams()
    {
        QFETCH(int, slice);
        Seen seen;
        qsizetype fed = 0;
        Scanner scanner(recorder(seen, fed), Scanner::Utf8::Strict);
        for (qsizetype at = 0; at < kDocument.size(); at += slice) {
            // The last slice is cut to what is left. With a slice of 1, even the byte order mark
            // and single characters are split between calls.
            const QByteArrayView part
                = QByteArrayView(kDocument).sliced(at, std::min<qsizetype>(slice, kDocument.size() - at));
            fed += part.size();
            scanner.feed(part);
        }
        scanner.finish();
        const QStringList expected {
            "version=3",
            "exportedAt=\"2026-01-02T03:04:05.000\"",
            "isEncrypted=false",
            "tags=[]",
            "books=[]",
            "books[0]={\"id\":1,\"title\":\"《三体》 \\\"quoted\\\" ]}\",\"tagIds\":[1,2]}",
            "notes=[]",
            "notes[0]={\"id\":7,\"bodyJson\":\"{\\\"blocks\\\":[]}\"}",
            "notes[1]={\"id\":8,\"x\":[[{}]]}",
            "pemmoUserMemory=null",
            "scanWatchFolders=\"not an array\"",
        };
        QCOMPARE(seen.events, expected);
        // Only byte by byte does the count show where the note ended: it must arrive before the
        // second note begins. Fed whole, the count is already the full size at that point.
        if (slice == 1)
            QVERIFY(seen.fedWhenFirstNote > 0
                    && seen.fedWhenFirstNote < kDocument.indexOf("{\"id\":8"));
    }

    // Members not wanted are stepped over without being handed out.
    void unwantedMembersAreSkipped()
    {
        Seen seen;
        qsizetype fed = 0;
        Scanner::Handlers handlers = recorder(seen, fed);
        // Without this filter each member is handed out, as the streaming test shows.
        handlers.wanted = [](const QString &key) { return key == u"notes"; };
        Scanner scanner(handlers, Scanner::Utf8::Strict);
        scanner.feed(kDocument);
        scanner.finish();
        QCOMPARE(seen.events,
                 (QStringList {"notes=[]", "notes[0]={\"id\":7,\"bodyJson\":\"{\\\"blocks\\\":[]}\"}",
                               "notes[1]={\"id\":8,\"x\":[[{}]]}"}));
    }

    void refusesWhatIsNotOneObject_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("failure");
        const QString syntax = QStringLiteral("syntax");
        QTest::newRow("empty") << QByteArray() << syntax;
        QTest::newRow("an array") << QByteArray("[]") << syntax;
        // What has arrived so far is a valid beginning, so only finish can tell that the rest is
        // not coming.
        QTest::newRow("cut off") << QByteArray("{\"version\":") << syntax;
        QTest::newRow("cut in a record") << QByteArray("{\"notes\":[{\"a\":1}") << syntax;
        QTest::newRow("trailing comma") << QByteArray("{\"notes\":[{},]}") << syntax;
        QTest::newRow("bad element") << QByteArray("{\"notes\":[{\"a\":}]}") << syntax;
        // Opening and closing brackets balance in number here, two of each kind, so counting them
        // is not enough; each must close the one opened last.
        QTest::newRow("bracket mismatch") << QByteArray("{\"notes\":[{\"a\":[}]]}") << syntax;
        QTest::newRow("text after the object") << QByteArray("{} {}") << syntax;
        QTest::newRow("key without quotes") << QByteArray("{version:3}") << syntax;
        QTest::newRow("a key twice")
            << QByteArray("{\"notes\":[],\"notes\":[]}")
            << "Invalid backup: data.json holds \"notes\" twice";
        QTest::newRow("malformed UTF-8")
            << QByteArray("{\"a\":\"\xff\xfe\"}") << "Invalid backup: data.json is not valid UTF-8";
        QTest::newRow("empty object") << QByteArray(" {} ") << "<no failure>";
    }

    void refusesWhatIsNotOneObject()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, failure);
        QCOMPARE(failureOf(text), failure);
    }

    // Decrypted text may carry malformed UTF-8, which is replaced.
    void lenientUtf8ForDecryptedText()
    {
        QCOMPARE(failureOf("{\"a\":\"\xff\"}", Scanner::Utf8::Lenient), QStringLiteral("<no failure>"));
    }

    // Base64 read piece by piece gives what one call gives, and refuses what
    // it refuses.
    void base64DecodesInPieces_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("slice");
        // Gives 25 * 9 + 2 = 227 bytes, two more than a multiple of 3, so the Base64 text ends in
        // one padding sign. Slices of 1, 3 and 5 cut through its groups of four characters.
        const QByteArray sample = QByteArray("backup data, any length: ").repeated(9) + "xy";
        for (int slice : {1, 3, 4, 5, 1000})
            QTest::addRow("valid, %d", slice) << sample.toBase64() << slice;
        QTest::newRow("padding in the middle") << QByteArray("QQ==QUFB") << 2;
        QTest::newRow("not Base64") << QByteArray("QUFB*UFB") << 3;
        QTest::newRow("empty") << QByteArray() << 1;
    }

    void base64DecodesInPieces()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, slice);
        // The abort option makes Qt refuse bad input, where its default would skip it.
        const auto whole = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        BackupCrypto::Base64Decoder decoder;
        QByteArray out;
        bool ok = true;
        for (qsizetype at = 0; at < text.size() && ok; at += slice) {
            const auto part = decoder.update(QByteArrayView(text).sliced(at, std::min<qsizetype>(slice, text.size() - at)));
            ok = part.has_value();
            if (ok)
                out += *part;
        }
        // The end is asked for only if every piece was accepted, and it can still refuse. Output
        // is compared only on success, as a refused text may leave a partial result.
        if (ok) {
            const auto tail = decoder.finish();
            ok = tail.has_value();
            if (ok)
                out += *tail;
        }
        QCOMPARE(ok, bool(whole));
        if (ok)
            QCOMPARE(out, whole.decoded);
    }
};

QTEST_GUILESS_MAIN(TestBackupDocumentScanner)
#include "tst_backup_document_scanner.moc"
