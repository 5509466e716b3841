/*
 * Exercises writing and opening backup archives end to end, with actual files in scratch folders.
 * A test takes a document from sampleDocument() and usually a file plan from samplePlan(), hands
 * both to write(), then inspects the result entry by entry through BackupZipReader or streams it
 * back with open(). Broken or contradictory archives are assembled by rawArchive() instead. HOME
 * decides whether write() uses the sync folder or the temporary folder passed to it, and it is
 * process-wide state, so each test that calls write() sets it first through a scoped HomeOverride.
 */
#include "storage/backup_archive.h"
#include "storage/backup_error.h"
#include "support/failure_of.h"
#include "support/test_env.h"
#include "utils/storage_helper.h"

#include <QRandomGenerator>
#include <QtTest/QtTest>

using namespace BackupArchive;

namespace {

// Points HOME somewhere else for one test.
class HomeOverride
{
public:
    // An empty optional removes HOME altogether, which is a different case from setting it to an
    // empty string.
    explicit HomeOverride(const std::optional<QString> &home)
        : m_old(qgetenv("HOME"))
        , m_had(qEnvironmentVariableIsSet("HOME"))
    {
        // The old state is already saved by the initializers above; changing the variable any
        // earlier would lose it.
        if (home)
            qputenv("HOME", home->toUtf8());
        else
            qunsetenv("HOME");
    }
    // Runs on early returns too, so a failed QCOMPARE or QVERIFY does not leave the next test with
    // the wrong HOME.
    ~HomeOverride()
    {
        // A HOME that was unset before must be unset again, since putting back m_old would leave
        // it set but empty.
        if (m_had)
            qputenv("HOME", m_old);
        else
            qunsetenv("HOME");
    }

private:
    // Empty both when HOME was unset and when it was set to nothing, hence the separate flag
    // below.
    QByteArray m_old;
    // Tells those two cases apart for the destructor.
    bool m_had;
};

// Builds an archive from exactly the given entries, in their order, bypassing write(), so a test
// can leave out check.bin or store content that does not match its name.
QString rawArchive(const QString &dir, const QList<QPair<QString, QByteArray>> &entries)
{
    // The entries need some timestamp; no test that uses these archives looks at it.
    BackupZipWriter writer(QDateTime::currentDateTime());
    for (const auto &[name, data] : entries)
        writer.addFile(name, data);
    const QByteArray bytes = writer.finish();
    // Hashing the content gives different archives different names within one folder.
    const QString path = QDir(dir).filePath(QStringLiteral("raw-%1.vbk").arg(qHash(bytes)));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    // The path comes back even if the file could not be opened. On success the QFile destructor
    // closes and flushes the file on return, so the caller finds all the bytes on disk.
    return path;
}

// The flag only sets the isEncrypted member and encrypts nothing. Callers keep it in step with the
// password they pass to write(), except for the case that needs a contradiction.
JsonObject sampleDocument(bool encrypted)
{
    // The title has 4 characters but takes 12 bytes in UTF-8, so text sizes counted in characters
    // and in bytes differ. The empty tags array checks that a member without elements survives the
    // streaming read.
    return JsonObject {{"version", 3},
                       {"exportedAt", "2026-01-02T03:04:05.000"},
                       {"isEncrypted", encrypted},
                       {"tags", JsonArray {}},
                       {"books", JsonArray {JsonObject {{"title", "《三体》"}}}}};
}

// Creates two files in the library folder and lists them for export. The unnamed parameter is not
// used; it makes the caller have a TestEnvironment alive before the library path is asked for.
BackupFiles::ExportPlan samplePlan(const TestEnvironment &)
{
    // The plan holds full paths, so write() reads these files later, at export time, and they must
    // still exist then.
    const QString library = StorageHelper::getLibraryPath();
    QFile a(library + "/a.epub");
    a.open(QIODevice::WriteOnly);
    // With padding, a length that is an exact multiple of 16 gains one more full block, which the
    // encrypted layout test counts on.
    a.write(QByteArray(32, 'a')); // a whole number of blocks
    QFile b(library + "/b.png");
    b.open(QIODevice::WriteOnly);
    b.write("png");
    BackupFiles::ExportPlan plan;
    // The third value is the name inside the archive. b.png is stored as b_2.png, so a test
    // notices if the source name is used by mistake.
    plan.files
        = {{"a.epub", library + "/a.epub", "a.epub"}, {"b.png", library + "/b.png", "b_2.png"}};
    return plan;
}

// The data document as open() streams it, gathered back into a tree.
JsonObject openAndRead(const QString &path, const std::optional<QString> &password,
                       Opened &opened)
{
    // Both handlers capture this local by reference, which holds because open() is done with them
    // before the function returns.
    JsonObject document;
    DocumentHandlers handlers;
    handlers.member = [&document](const QString &key, JsonValue &&value) {
        document.insert(key, std::move(value));
    };
    // Takes the array out, appends and puts it back, copying for each element; that is fine for
    // the tiny sample arrays. The index is ignored, so elements are kept in the order they arrive.
    handlers.element = [&document](const QString &key, qsizetype, JsonValue &&element) {
        JsonArray array = document.value(key).toArray();
        array.push_back(std::move(element));
        document.insert(key, std::move(array));
    };
    // Handed out through the parameter because callers go on to use its file key and its zip
    // reader. If open() throws, the caller's object is not assigned.
    opened = open(path, password, {}, handlers);
    return document;
}

} // namespace

// Each private slot is a test run by Qt Test. A slot ending in _data fills the table for the slot
// of the same name, which then runs once per row.
class TestBackupArchive : public QObject
{
    Q_OBJECT

private slots:
    void fileNameCarriesALocalStamp()
    {
        // A QDateTime built from a date and a time is in local time. The single-digit parts show
        // the zero padding: 2026, 1, 2, 3, 4, 5 becomes 20260102030405.
        QCOMPARE(archiveFileName(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5))),
                 QStringLiteral("Brindova-备份-20260102030405.vbk"));
    }

    void plainArchiveLayout()
    {
        TestEnvironment env;
        QTemporaryDir home;
        // Declared after the temporary folder, so HOME is put back before that folder is deleted.
        HomeOverride homeOverride(home.path());
        const QDateTime when(QDate(2026, 5, 6), QTime(7, 8, 9));
        const QString path
            = write(sampleDocument(false), samplePlan(env), std::nullopt, when, env.path("tmp"));
        // The sync folder does not exist in the fresh HOME, so write() has to create the whole
        // chain.
        QCOMPARE(path,
                 home.filePath("Brindova Sync/brindova/backups/Brindova-备份-20260506070809.vbk"));

        // Reads the archive entry by entry instead of through open(), so an error shared by
        // write() and open() cannot hide itself.
        BackupZipReader zip(path);
        QStringList names;
        for (const auto &entry : zip.entries())
            names << entry.name;
        // Order counts here, with data.json first. A mismatch ends the test at this point, before
        // the results of find() below are dereferenced.
        QCOMPARE(names, (QStringList {"data.json", "files/a.epub", "files/b_2.png"}));
        const QByteArray json = zip.read(*zip.find("data.json"), 1 << 20);
        // Compared as bytes, not as parsed trees, so any change in the serialized form shows up.
        QCOMPARE(json, JsonValue(sampleDocument(false)).toJsonBytes());
        QCOMPARE(zip.find("data.json")->declaredSize,
                 quint64(json.size())); // UTF-8 bytes, not characters
        QCOMPARE(zip.read(*zip.find("files/b_2.png"), 100), QByteArray("png"));
    }

    // An unencrypted backup holds every book: it is written only where it
    // stays, for its owner's eyes, with no copy in the temporary folder;
    // without a usable sync folder the temporary folder is that place.
    void archiveIsWrittenOnceForItsOwnerOnly_data()
    {
        // A path relative to the test environment; empty stands for an unset HOME.
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("expectedFolder");
        QTest::newRow("sync folder") << "home"
                                     << "home/Brindova Sync/brindova/backups";
        QTest::newRow("no HOME") << ""
                                 << "tmp";
        // No folder can be created below a regular file, so the sync path cannot be made although
        // HOME is set.
        QTest::newRow("HOME is a file") << "home-file"
                                        << "tmp";
    }

    void archiveIsWrittenOnceForItsOwnerOnly()
    {
        QFETCH(QString, home);
        QFETCH(QString, expectedFolder);
        TestEnvironment env;
        // Created for every row, though only the row whose HOME is a file points at it.
        QFile blocker(env.path("home-file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        HomeOverride homeOverride(home.isEmpty() ? std::nullopt
                                                 : std::optional<QString>(env.path(home)));
        // Created beforehand so that write() has a usable place where a stray copy could end up.
        QVERIFY(QDir().mkpath(env.path("tmp")));
        for (const std::optional<QString> &password :
             {std::optional<QString>(), std::optional<QString>("pw")}) {
            const QString path = write(sampleDocument(password.has_value()), samplePlan(env),
                                       password, QDateTime::currentDateTime(), env.path("tmp"));
            QCOMPARE(QFileInfo(path).absolutePath(), QDir(env.path(expectedFolder)).absolutePath());
            // Qt also reports what the current user may do in separate User flags. Masking with
            // the nine owner, group and other bits leaves a value that can be compared exactly.
            const QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
                | QFileDevice::ExeOther;
            QCOMPARE(QFileInfo(path).permissions() & mode,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner); // 0600
            // Hidden files are listed as well, so a leftover work file with a leading dot would be
            // noticed.
            QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                     QStringList {QFileInfo(path).fileName()});
            // Skipped when the temporary folder is itself the destination, where the archive is
            // meant to be.
            if (expectedFolder != "tmp")
                QCOMPARE(QDir(env.path("tmp")).entryList(QDir::Files | QDir::Hidden),
                         QStringList());
            // The second pass expects to find exactly one file in the folder again, so the first
            // archive has to go.
            QVERIFY(QFile::remove(path));
        }
    }

    void encryptedArchiveLayout()
    {
        TestEnvironment env;
        QTemporaryDir home;
        HomeOverride homeOverride(home.path());
        const BackupFiles::ExportPlan plan = samplePlan(env);
        // The two exports differ only in their stamp, one second apart. Document, files and
        // password are the same, so any difference between stored entries comes from the
        // encryption.
        const QString first = write(sampleDocument(true), plan, QStringLiteral("pw"),
                                    QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9)), env.path("tmp"));
        const QString second
            = write(sampleDocument(true), plan, QStringLiteral("pw"),
                    QDateTime(QDate(2026, 5, 6), QTime(7, 8, 10)), env.path("tmp"));
        BackupZipReader zip(first), other(second);
        QStringList names;
        for (const auto &entry : zip.entries())
            names << entry.name;
        // Compared with a plain archive, check.bin is added right after data.json.
        QCOMPARE(names, (QStringList {"data.json", "check.bin", "files/a.epub", "files/b_2.png"}));

        // data.json and check.bin are stored as base64 text, while the book files are raw
        // encrypted bytes.
        const QRegularExpression base64(QStringLiteral("^[A-Za-z0-9+/]+=*$"));
        const QByteArray data = zip.read(*zip.find("data.json"), 1 << 20);
        const QByteArray check = zip.read(*zip.find("check.bin"), 100);
        QVERIFY(base64.match(QString::fromLatin1(data)).hasMatch());
        QVERIFY(base64.match(QString::fromLatin1(check)).hasMatch());
        // 32 bytes, room for a 16-byte IV and one 16-byte block, encode to 44 base64 characters
        // including one of padding.
        QCOMPARE(check.size(), 44);
        QCOMPARE(zip.read(*zip.find("files/a.epub"), 100).size(),
                 16 + 48); // 32 bytes + a padding block
        // The 3 bytes of "png" are padded to a single block of 16, on top of the same 16 extra
        // bytes.
        QCOMPARE(zip.read(*zip.find("files/b_2.png"), 100).size(), 16 + 16);
        // Equal input under the same password must not give equal stored bytes, in any of the four
        // entries.
        for (const QString name : {"data.json", "check.bin", "files/a.epub", "files/b_2.png"})
            QVERIFY(zip.read(*zip.find(name), 1 << 20) != other.read(*other.find(name), 1 << 20));

        Opened opened;
        QCOMPARE(JsonValue(openAndRead(first, QStringLiteral("pw"), opened)),
                 JsonValue(sampleDocument(true)));
        // Checked before the dereference below; open() supplies a file key when the archive is
        // encrypted.
        QVERIFY(opened.fileKey);
        // The key obtained from open() has to fit the files too, not just the document. A failed
        // decryption turns into "?" and so shows up as a plain mismatch.
        QCOMPARE(
            BackupCrypto::decryptBytes(zip.read(*zip.find("files/b_2.png"), 100), *opened.fileKey)
                .value_or("?"),
            QByteArray("png"));
    }

    void syncCopyNeverFailsTheExport_data()
    {
        // False removes HOME; true sets it to a regular file.
        QTest::addColumn<bool>("haveHome");
        QTest::newRow("no HOME") << false;
        QTest::newRow("HOME is a file") << true;
    }

    void syncCopyNeverFailsTheExport()
    {
        QFETCH(bool, haveHome);
        TestEnvironment env;
        const QString blocker = env.path("home-file");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        HomeOverride homeOverride(haveHome ? std::optional<QString>(blocker) : std::nullopt);
        // An empty plan is enough, as the question is only whether an archive results when the
        // sync folder cannot be used.
        const QString path = write(sampleDocument(false), {}, std::nullopt,
                                   QDateTime::currentDateTime(), env.path("tmp"));
        QVERIFY(QFileInfo(path).isFile());
    }

    // Exports within one second used to share a name, and the later one
    // replaced the earlier backup, here and in the sync folder.
    void exportsInOneSecondKeepEveryBackup()
    {
        TestEnvironment env;
        QTemporaryDir home;
        HomeOverride homeOverride(home.path());
        const QDateTime when(QDate(2026, 5, 6), QTime(7, 8, 9));
        const QString sync = home.filePath("Brindova Sync/brindova/backups");
        // A backup of that second already sits in the sync folder only.
        QVERIFY(QDir().mkpath(sync));
        // Takes the _1 name in advance, so numbering has to look at what is on disk instead of
        // just counting its own exports.
        QFile old(sync + "/Brindova-备份-20260506070809_1.vbk");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older backup");
        old.close();

        QStringList paths;
        QList<QByteArray> written;
        // All three exports get the same stamp. The first takes the bare name, the second finds
        // both that and _1 taken and becomes _2, the third becomes _3.
        for (int i = 0; i < 3; ++i) {
            const QString path = write(sampleDocument(false), samplePlan(env), QStringLiteral("pw"),
                                       when, env.path("tmp"));
            paths << QFileInfo(path).fileName();
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Read straight after each export, so a later export that overwrote this file would be
            // caught in the comparison below.
            written << file.readAll();
        }
        QCOMPARE(
            paths,
            (QStringList {"Brindova-备份-20260506070809.vbk", "Brindova-备份-20260506070809_2.vbk",
                          "Brindova-备份-20260506070809_3.vbk"}));
        for (int i = 0; i < 3; ++i) {
            QFile copy(sync + u'/' + paths.at(i));
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), written.at(i)); // each its own (fresh IVs)
        }
        // The older backup must keep its content as well as its name.
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("older backup"));
        // Three new archives plus the older one, with no extra file beside them.
        QCOMPARE(QDir(sync).entryList(QDir::Files).size(), 4);
    }

    void openRefusesWithTheDocumentedCodes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("password");
        // Separates no password at all from an empty one, which are expected to fail differently.
        QTest::addColumn<bool>("withPassword");
        QTest::addColumn<QString>("expected");
        // Without a password, data that cannot be used as a plain document gives this code, even
        // when it is garbage or an array and not encrypted at all.
        const QString locked = BackupError::kLocked;
        // With a password given, this code also covers a plain archive and a damaged check.bin,
        // not only a wrong password.
        const QString invalid = BackupError::kInvalidPassword;
        QTest::newRow("encrypted, no password") << "encrypted"
                                                << "" << false << locked;
        QTest::newRow("encrypted, wrong password") << "encrypted"
                                                   << "wrong" << true << invalid;
        QTest::newRow("encrypted, empty password") << "encrypted"
                                                   << "" << true << invalid;
        QTest::newRow("plain, password given") << "plain"
                                               << "pw" << true << invalid;
        QTest::newRow("no data.json") << "nodata"
                                      << "" << false << BackupError::kDataJsonMissing;
        // The missing document takes precedence: the password plays no part in the answer.
        QTest::newRow("no data.json, password") << "nodata"
                                                << "pw" << true << BackupError::kDataJsonMissing;
        QTest::newRow("encrypted data without check.bin") << "nocheck"
                                                          << "" << false << locked;
        QTest::newRow("encrypted data without check.bin, wrong password") << "nocheck"
                                                                          << "x" << true << invalid;
        QTest::newRow("data.json not JSON") << "garbage"
                                            << "" << false << locked;
        QTest::newRow("data.json an array") << "array"
                                            << "" << false << locked;
        QTest::newRow("isEncrypted without password") << "claims"
                                                      << "" << false << locked;
        QTest::newRow("damaged check.bin") << "badcheck"
                                           << "pw" << true << invalid;
        QTest::newRow("malformed UTF-8")
            << "utf8"
            << "" << false << "Invalid backup: data.json is not valid UTF-8";
    }

    void openRefusesWithTheDocumentedCodes()
    {
        QFETCH(QString, kind);
        QFETCH(QString, password);
        QFETCH(bool, withPassword);
        QFETCH(QString, expected);
        TestEnvironment env;
        // With HOME unset, write() puts its archives into the folder given to it, inside the test
        // environment.
        HomeOverride noHome(std::nullopt);
        QString path;
        // The same password as for the write() calls, so the "nocheck" data is properly encrypted
        // and only check.bin is absent.
        const BackupCrypto::Key key = BackupCrypto::deriveKey("pw");
        const QByteArray plainJson = JsonValue(sampleDocument(false)).toJsonBytes();
        // Healthy archives come from write(), faulty ones from rawArchive(). "nodata" includes
        // data.json.bak with valid content, so a merely similar name must not be accepted.
        // "claims" stores readable JSON whose isEncrypted is true. "badcheck" is opened with a
        // password against a four-character check.bin, where a real one has 44. In "utf8" the JSON
        // structure is complete, but the bytes FF and FE cannot occur in UTF-8.
        if (kind == "encrypted")
            path = write(sampleDocument(true), {}, QStringLiteral("pw"),
                         QDateTime::currentDateTime(), env.path("t"));
        else if (kind == "plain")
            path = write(sampleDocument(false), {}, std::nullopt, QDateTime::currentDateTime(),
                         env.path("t"));
        else if (kind == "nodata")
            path = rawArchive(env.path("."), {{"files/a.epub", "x"}, {"data.json.bak", plainJson}});
        else if (kind == "nocheck")
            path = rawArchive(
                env.path("."),
                {{"data.json",
                  BackupCrypto::encryptString(QString::fromUtf8(plainJson), key).toLatin1()}});
        else if (kind == "garbage")
            path = rawArchive(env.path("."), {{"data.json", "{\"version\":"}});
        else if (kind == "array")
            path = rawArchive(env.path("."), {{"data.json", "[]"}});
        else if (kind == "claims")
            path = rawArchive(env.path("."),
                              {{"data.json", JsonValue(sampleDocument(true)).toJsonBytes()}});
        else if (kind == "badcheck")
            path = rawArchive(env.path("."), {{"data.json", plainJson}, {"check.bin", "AAAA"}});
        else if (kind == "utf8")
            path = rawArchive(env.path("."), {{"data.json", "{\"a\":\"\xff\xfe\"}"}});
        // Keeps an empty password as a present value, so it reaches open() as a password and not
        // as none.
        const std::optional<QString> given
            = withPassword ? std::optional<QString>(password) : std::nullopt;
        // The whole text is compared, since these codes are a fixed contract and not free wording.
        QCOMPARE(failureOf([&] { open(path, given); }), expected);
    }

    void failedExportLeavesNoFile()
    {
        TestEnvironment env;
        QTemporaryDir home;
        HomeOverride homeOverride(home.path());
        BackupFiles::ExportPlan plan = samplePlan(env);
        // A file that goes away after the plan was made, after a large one
        // that is already in the archive when the export fails.
        const QString library = StorageHelper::getLibraryPath();
        QFile large(library + "/large.pdf");
        QVERIFY(large.open(QIODevice::WriteOnly));
        // 3 MiB at the front of the plan, so a good deal of output exists by the time the export
        // fails.
        large.write(QByteArray(3 << 20, 'L'));
        large.close();
        plan.files.prepend({"large.pdf", library + "/large.pdf", "large.pdf"});
        // Never created, and placed last, so the entries before it succeed and the failure comes
        // late.
        plan.files.append({"gone.epub", library + "/gone.epub", "gone.epub"});
        for (const std::optional<QString> &password :
             {std::optional<QString>(), std::optional<QString>("pw")}) {
            const QString failure = failureOf([&] {
                write(sampleDocument(password.has_value()), plan, password,
                      QDateTime::currentDateTime(), env.path("tmp"));
            });
            // Checks the reason as well. An export failing earlier for some other cause would also
            // leave no file and prove nothing about cleaning up.
            QVERIFY2(failure.startsWith("Cannot read") && failure.contains("gone.epub"),
                     qPrintable(failure));
            // Both possible destinations are searched, hidden files included, so a partial archive
            // would be found in either.
            QCOMPARE(QDir(env.path("tmp")).entryList(QDir::Files | QDir::Hidden), QStringList());
            QCOMPARE(QDir(home.filePath("Brindova Sync/brindova/backups"))
                         .entryList(QDir::Files | QDir::Hidden),
                     QStringList());
        }
    }

    // Files several times the size of one slice go through compression and
    // encryption in pieces and come back byte for byte.
    void largeFilesRoundTrip_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain") << false;
        QTest::newRow("encrypted") << true;
    }

    void largeFilesRoundTrip()
    {
        QFETCH(bool, encrypted);
        TestEnvironment env;
        HomeOverride noHome(std::nullopt);
        const QString library = StorageHelper::getLibraryPath();
        // 5 MiB that compression cannot shrink, and an exact multiple of 16. The buffer starts
        // uninitialized because the loop below sets every byte.
        QByteArray random(5 << 20, Qt::Uninitialized);
        for (char &c : random)
            c = static_cast<char>(QRandomGenerator::global()->bounded(256));
        // The repeated line is 39 bytes in UTF-8, so the loop stops at 3145740 bytes, 12 past 3
        // MiB. The last slice or block is therefore only partly filled.
        QByteArray text;
        while (text.size() < (3 << 20) + 5)
            text += "第一章 A line of a plain text book.\n";
        const QList<QPair<QString, QByteArray>> files {{"random.epub", random}, {"text.txt", text}};
        BackupFiles::ExportPlan plan;
        for (const auto &[name, bytes] : files) {
            QFile file(library + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
            plan.files.append({name, library + "/" + name, name});
        }
        const std::optional<QString> password
            = encrypted ? std::optional<QString>("pw") : std::nullopt;
        const QString path = write(sampleDocument(encrypted), plan, password,
                                   QDateTime::currentDateTime(), env.path("tmp"));
        // Text shrinks unless encrypted; random (and encrypted) data is
        // stored, not inflated by compression.
        const qint64 plainSize = random.size() + text.size();
        // With 5242880 random and 3145740 text bytes, the encrypted archive must stay below
        // 8401104 bytes, about 0.1% and 4096 bytes over the input. The plain one must stay below
        // 6820992, which requires the text to shrink to about half or less.
        QVERIFY(QFileInfo(path).size()
                < (encrypted ? plainSize + plainSize / 1000 + 4096
                             : random.size() + random.size() / 1000 + text.size() / 2));

        Opened opened;
        QCOMPARE(JsonValue(openAndRead(path, password, opened)),
                 JsonValue(sampleDocument(encrypted)));
        // A folder apart from the library, so the source files cannot be mistaken for restored
        // ones.
        const QString target = env.path("restored");
        // Uses the reader and key that open() returned; for the plain row the key is expected to
        // be absent.
        BackupFiles::restore(*opened.zip, target, opened.fileKey, 1ULL << 30);
        for (const auto &[name, bytes] : files) {
            QFile file(target + "/" + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Compares outside QCOMPARE so that a failure reports the file name and not megabytes
            // of content.
            QVERIFY2(file.readAll() == bytes, qPrintable(name));
        }
    }

    void openRefusesBrokenFiles()
    {
        TestEnvironment env;
        HomeOverride noHome(std::nullopt);
        const QString good = write(sampleDocument(false), samplePlan(env), std::nullopt,
                                   QDateTime::currentDateTime(), env.path("t"));
        QFile file(good);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        QFile cut(env.path("cut.vbk"));
        QVERIFY(cut.open(QIODevice::WriteOnly));
        // A ZIP file ends with a directory record of 22 bytes when it has no comment. Dropping 30
        // bytes removes that record and the tail of the directory before it, so the entries can no
        // longer be located.
        cut.write(bytes.first(bytes.size() - 30));
        cut.close();
        QVERIFY(failureOf([&] {
                    open(env.path("cut.vbk"), std::nullopt);
                }).startsWith("Cannot open backup archive"));
        // A file that does not exist is reported with the same opening words as a truncated one.
        QVERIFY(failureOf([&] {
                    open(env.path("missing.vbk"), std::nullopt);
                }).startsWith("Cannot open backup archive"));

        // data.json claiming more than the cap.
        Limits tight;
        // Far below the size of the sample document, whose exportedAt value alone has 23
        // characters. The archive itself is intact, so the limit is what makes open() fail, and
        // the message has to name the entry.
        tight.maxDocumentSize = 16;
        QVERIFY(failureOf([&] { open(good, std::nullopt, tight); }).contains("data.json"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file has to be
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBackupArchive)
#include "tst_backup_archive.moc"
