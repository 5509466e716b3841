/*
 * Checks how files are named, stored and found again, together with file fingerprints, book
 * content keys and the reading progress helpers. Tests that write files create a TestEnvironment
 * first and take their folders from it. Asynchronous calls go through awaitTask for a result or
 * awaitError for an expected failure. Most write tests follow one path: write bytes, take the
 * stored name that comes back, resolve it with getAbsolutePath and compare the content read from
 * there.
 */
#include "models/book.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/app_error.h"
#include "utils/book_content_key.h"
#include "utils/file_fingerprint.h"
#include "utils/reading_progress.h"
#include "utils/storage_helper.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QtTest/QtTest>

#include <cmath>
#include <limits>

namespace {

// A file that cannot be opened reads as empty, the same as an empty file. Compare against content
// that is not empty, as the tests here do, so that a missing file fails the check.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using TestFiles::writeFile;

// The plain i * 7 pattern repeats after 256 bytes; adding i / 251 shifts it, so byte 0 is 0 but
// byte 256 is 1792 + 1, cut to 1. A head or tail read from a slightly wrong offset therefore
// changes the hash.
QByteArray patterned(qint64 size)
{
    // The array starts uninitialized, so the loop has to set every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

} // namespace

class TestStorageHelper : public QObject
{
    Q_OBJECT
private slots:
    void sanitizesFileNames_data();
    void sanitizesFileNames();
    void resolvesStoredPaths();
    void libraryWritesNeverOverwrite();
    void coverWritesNeverOverwrite();
    void copiesAndMovesIntoTheLibrary();
    void savesScreenCrops();
    void fingerprintsHeadAndTail_data();
    void fingerprintsHeadAndTail();
    void fingerprintOfMissingFileFails();
    void contentKeyJoinsFields();
    void normalizesProgress_data();
    void normalizesProgress();
    void formatsProgressPercent_data();
    void formatsProgressPercent();
};

void TestStorageHelper::sanitizesFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("slash and colon") << QStringLiteral("a/b:c") << QStringLiteral("a_b_c");
    QTest::newRow("blanks") << QStringLiteral("  two  words ") << QStringLiteral("two words");
    QTest::newRow("question marks") << QStringLiteral("???") << QStringLiteral("___");
    QTest::newRow("all reserved") << QStringLiteral("\\/:*?\"<>|") << QStringLiteral("_________");
    QTest::newRow("blank only") << QStringLiteral("   ") << QString();
    QTest::newRow("ideographic space")
        << QStringLiteral("书\u3000\u3000名") << QStringLiteral("书 名");
}

void TestStorageHelper::sanitizesFileNames()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(StorageHelper::sanitizeFileName(name), expected);
}

void TestStorageHelper::resolvesStoredPaths()
{
    // The environment has to exist before the first path is resolved, since the expected paths are
    // built from its documents folder.
    TestEnvironment env;
    const QString docs = env.documentsDir();
    QCOMPARE(StorageHelper::getAbsolutePath(QStringLiteral("covers/c.png")),
             docs + QStringLiteral("/covers/c.png"));
    // Where a stored path leads depends on its form: one with a folder in it is taken from the
    // documents folder, a bare file name from the library folder, and an absolute path is returned
    // unchanged.
    QCOMPARE(StorageHelper::getAbsolutePath(QStringLiteral("123_book.epub")),
             docs + QStringLiteral("/brindova_library/123_book.epub"));
    // The library folder must exist by now although this test has written nothing into it.
    QVERIFY(QFileInfo(docs + QStringLiteral("/brindova_library")).isDir());
    QCOMPARE(StorageHelper::getAbsolutePath(QStringLiteral("/tmp/x.pdf")),
             QStringLiteral("/tmp/x.pdf"));
    // A restored cover is a bare name in the library folder.
    QCOMPARE(StorageHelper::getAbsolutePath(QStringLiteral("cover.png")),
             docs + QStringLiteral("/brindova_library/cover.png"));
}

void TestStorageHelper::libraryWritesNeverOverwrite()
{
    TestEnvironment env;
    // Many writes inside the same millisecond share the stamp; each must keep
    // its own file.
    QStringList names;
    // The number written is also the position in the list, so the loop below can tell which write
    // a file came from.
    for (int i = 0; i < 40; ++i)
        names << StorageHelper::writeBytesToLibrarySync(QByteArray::number(i),
                                                        QStringLiteral("Same Title"));
    // A set drops duplicates, so 40 entries mean 40 different names.
    QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 40);
    // Thirteen digits are a millisecond stamp, followed by the title and, when the name was taken,
    // a counter placed before the extension.
    const QRegularExpression pattern(QStringLiteral(R"(^\d{13}_Same Title(_\d+)?\.epub$)"));
    for (int i = 0; i < names.size(); ++i) {
        QVERIFY2(pattern.match(names[i]).hasMatch(), qPrintable(names[i]));
        // Different names alone would not show that the bytes are right; reading them back shows
        // that no write landed in the file of another.
        QCOMPARE(readFile(StorageHelper::getAbsolutePath(names[i])), QByteArray::number(i));
    }

    // A title that is blank after cleaning is replaced by "publication", so the name does not end
    // in a bare underscore.
    const QString empty = awaitTask(StorageHelper::writeBytesToLibrary("x", QStringLiteral("  ")));
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d+_publication(_\d+)?\.epub$)"))
                 .match(empty)
                 .hasMatch(),
             qPrintable(empty));

    // The claim itself: an existing name gets the next free suffix.
    const QString dir = StorageHelper::getLibraryPath();
    // With x.epub and x_1.epub both taken, the search has to go on past the first suffix to x_2.
    writeFile(dir + QStringLiteral("/x.epub"), "old");
    writeFile(dir + QStringLiteral("/x_1.epub"), "old1");
    QCOMPARE(
        QFileInfo(StorageHelper::claimFreeFile(dir, QStringLiteral("x"), QStringLiteral(".epub")))
            .fileName(),
        QStringLiteral("x_2.epub"));
    QCOMPARE(readFile(dir + QStringLiteral("/x.epub")), QByteArray("old"));
}

void TestStorageHelper::coverWritesNeverOverwrite()
{
    TestEnvironment env;
    // Covers carry no time stamp, so equal names do collide: "a:b.png" is cleaned to a_b.png and
    // the second write gets _1 before the extension. The returned path keeps its "covers/" prefix,
    // which getAbsolutePath needs to look outside the library folder.
    const QString first
        = awaitTask(StorageHelper::writeBytesToCovers("one", QStringLiteral("a:b.png")));
    const QString second
        = awaitTask(StorageHelper::writeBytesToCovers("two", QStringLiteral("a:b.png")));
    QCOMPARE(first, QStringLiteral("covers/a_b.png"));
    QCOMPARE(second, QStringLiteral("covers/a_b_1.png"));
    QCOMPARE(readFile(StorageHelper::getAbsolutePath(first)), QByteArray("one"));
    QCOMPARE(readFile(StorageHelper::getAbsolutePath(second)), QByteArray("two"));

    // A blank cover name has nothing left after cleaning, so a name is made up from "cover_" and
    // digits.
    const QString generated
        = awaitTask(StorageHelper::writeBytesToCovers("x", QStringLiteral("   ")));
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^covers/cover_\d+\.png$)"))
                 .match(generated)
                 .hasMatch(),
             qPrintable(generated));
}

void TestStorageHelper::copiesAndMovesIntoTheLibrary()
{
    TestEnvironment env;
    // The dot inside the name checks that just the last part counts as the extension and that "My
    // Book.v2" survives whole.
    const QString outside = env.path(QStringLiteral("My Book.v2.pdf"));
    writeFile(outside, "pdf bytes");

    const QString copied = awaitTask(StorageHelper::copyToSandbox(outside));
    QVERIFY2(
        QRegularExpression(QStringLiteral(R"(^\d+_My Book\.v2\.pdf$)")).match(copied).hasMatch(),
        qPrintable(copied));
    QCOMPARE(readFile(StorageHelper::getAbsolutePath(copied)), QByteArray("pdf bytes"));
    // Copying must leave the source in place, unlike the move further down.
    QVERIFY(QFile::exists(outside));

    // A name that starts with a dot must keep all its characters after the stamp, although it has
    // no base name before the dot.
    const QString hidden = env.path(QStringLiteral(".notes"));
    writeFile(hidden, "h");
    QVERIFY(awaitTask(StorageHelper::copyToSandbox(hidden)).endsWith(QStringLiteral("_.notes")));

    // Copying a missing file is not an error: the path passed in comes back unchanged, so a caller
    // cannot take the result as proof of a copy.
    const QString missing = env.path(QStringLiteral("gone.epub"));
    QCOMPARE(awaitTask(StorageHelper::copyToSandbox(missing)), missing);

    const QString finished = env.path(QStringLiteral("compiled.epub"));
    writeFile(finished, "epub");
    const QString moved
        = awaitTask(StorageHelper::moveFileToLibrary(finished, QStringLiteral("Title?")));
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d+_Title_\.epub$)")).match(moved).hasMatch(),
             qPrintable(moved));
    QVERIFY(!QFile::exists(finished));
    QCOMPARE(readFile(StorageHelper::getAbsolutePath(moved)), QByteArray("epub"));

    // The first move took the file away, so the second finds no source. Moving reports an error in
    // that case, where copying hands the path back.
    QVERIFY(
        !awaitError(StorageHelper::moveFileToLibrary(finished, QStringLiteral("again"))).isEmpty());
}

// Crops come back as absolute paths, in contrast to the relative names of covers and books, and
// two saves in a row must not share a file. Both are read before they are removed at the end.
void TestStorageHelper::savesScreenCrops()
{
    TestEnvironment env;
    const QString first = awaitTask(StorageHelper::saveScreenCrop("png1"));
    const QString second = awaitTask(StorageHelper::saveScreenCrop("png2"));
    QVERIFY(first != second);
    QVERIFY(QFileInfo(first).isAbsolute());
    QVERIFY(QFileInfo(first).fileName().startsWith(QStringLiteral("crop_")));
    QCOMPARE(readFile(first), QByteArray("png1"));
    QCOMPARE(readFile(second), QByteArray("png2"));
    QFile::remove(first);
    QFile::remove(second);
}

// A tail is hashed once the size exceeds 65536 bytes. It is the last 16384 bytes even where that
// overlaps the head: for 70000 bytes it starts at 53616, so 11920 bytes are hashed twice. At
// 300000 bytes the two parts are far apart.
void TestStorageHelper::fingerprintsHeadAndTail_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("hasTail");
    QTest::newRow("empty") << qint64(0) << false;
    QTest::newRow("small") << qint64(10) << false;
    QTest::newRow("exactly 64 KiB") << qint64(65536) << false;
    QTest::newRow("64 KiB + 1") << qint64(65537) << true;
    QTest::newRow("overlapping tail") << qint64(70000) << true;
    QTest::newRow("large") << qint64(300000) << true;
}

void TestStorageHelper::fingerprintsHeadAndTail()
{
    QFETCH(qint64, size);
    QFETCH(bool, hasTail);
    TestEnvironment env;
    const QByteArray bytes = patterned(size);
    const QString path = env.path(QStringLiteral("f.bin"));
    writeFile(path, bytes);

    // The expected input is rebuilt by hand: size, colon, head, ":tail:" and then the tail if
    // there is one. The marker stays without a tail, so an empty file hashes "0::tail:". Changing
    // any of these parts changes the fingerprints.
    QByteArray input = QByteArray::number(size) + ':' + bytes.left(65536) + ":tail:";
    if (hasTail)
        input += bytes.right(16384);
    const QString expected
        = QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex());
    const QString actual = awaitTask(FileFingerprint::generate(path));
    QCOMPARE(actual, expected);
    // SHA-256 has 32 bytes, which are 64 hex digits.
    QCOMPARE(actual.size(), 64);
}

// A missing file must fail instead of giving the fingerprint of an empty one, which is a valid
// result in the table above.
void TestStorageHelper::fingerprintOfMissingFileFails()
{
    TestEnvironment env;
    QVERIFY(!awaitError(FileFingerprint::generate(env.path(QStringLiteral("none")))).isEmpty());
}

// The key is the SHA-1 of title, author, format and path joined by "|", with the entries of
// filePaths added at the end. Without such entries there is no trailing bar. Field order and
// separator are part of the key, so changing either gives other keys for the same books.
void TestStorageHelper::contentKeyJoinsFields()
{
    Book book;
    book.title = QStringLiteral("标题");
    book.author = QStringLiteral("A");
    book.format = QStringLiteral("epub");
    book.filePath = QStringLiteral("1_a.epub");
    const auto sha1 = [](const QString &text) {
        return QString::fromLatin1(
            QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
    };
    QCOMPARE(BookContentKey::contentKeyFor(book), sha1(QStringLiteral("标题|A|epub|1_a.epub")));
    book.filePaths = {QStringLiteral("p1.jpg"), QStringLiteral("p2.jpg")};
    QCOMPARE(BookContentKey::contentKeyFor(book),
             sha1(QStringLiteral("标题|A|epub|1_a.epub|p1.jpg|p2.jpg")));
}

void TestStorageHelper::normalizesProgress_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("expected");
    QTest::newRow("fraction") << 0.45 << 0.45;
    QTest::newRow("percentage") << 45.0 << 0.45;
    QTest::newRow("hundred") << 100.0 << 1.0;
    QTest::newRow("above hundred") << 100.5 << 1.0;
    QTest::newRow("one") << 1.0 << 1.0;
    QTest::newRow("1.5 percent") << 1.5 << 0.015;
    QTest::newRow("negative") << -3.0 << 0.0;
    QTest::newRow("zero") << 0.0 << 0.0;
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << 0.0;
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << 0.0;
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << 0.0;
}

void TestStorageHelper::normalizesProgress()
{
    QFETCH(double, value);
    QFETCH(double, expected);
    QCOMPARE(normalizeReadingProgress(value), expected);
}

// The input is normalized first: 250.0 becomes 2.5 and is held at 1, hence 100%. 0.125 has an
// exact binary form, so 12.5 is a true tie and shows that halves round up, where rounding to even
// would give 12%.
void TestStorageHelper::formatsProgressPercent_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<int>("digits");
    QTest::addColumn<QString>("expected");
    QTest::newRow("rounded") << 0.456 << 0 << QStringLiteral("46%");
    QTest::newRow("one digit") << 0.456 << 1 << QStringLiteral("45.6%");
    QTest::newRow("percentage input") << 250.0 << 0 << QStringLiteral("100%");
    QTest::newRow("half up") << 0.125 << 0 << QStringLiteral("13%");
    QTest::newRow("zero two digits") << 0.0 << 2 << QStringLiteral("0.00%");
}

void TestStorageHelper::formatsProgressPercent()
{
    QFETCH(double, progress);
    QFETCH(int, digits);
    QFETCH(QString, expected);
    QCOMPARE(formatReadingProgressPercent(progress, digits), expected);
}

QTEST_GUILESS_MAIN(TestStorageHelper)
#include "tst_storage_helper.moc"
