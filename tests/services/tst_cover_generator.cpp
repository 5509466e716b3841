/*
 * Checks typography covers at three levels: the PNG that generation stores, the image rendered in
 * memory, and the splitting of a title into lines. The stored-file tests set up a TestEnvironment,
 * wait for the task's result, and resolve the returned relative path through StorageHelper before
 * reading pixels. The rendering tests compare whole images, so they need no files. Pixel checks
 * use the colour CoverPalette gives for the title as the reference, and any deviation from it
 * inside a region counts as something drawn there.
 */
#include "services/cover_generator.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "utils/cover_palette.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImageReader>
#include <QRegularExpression>
#include <QtTest/QtTest>

namespace {

// Set BRINDOVA_COVER_SNAPSHOT_DIR to keep the generated PNGs for a look.
void keepSnapshot(const QString &storedPath, const QString &name)
{
    const QString dir = qEnvironmentVariable("BRINDOVA_COVER_SNAPSHOT_DIR");
    if (dir.isEmpty())
        return;
    // QFile::copy refuses to overwrite, so a snapshot left by an earlier run has to be removed
    // before the new one can take its place.
    QDir().mkpath(dir);
    const QString target = QDir(dir).filePath(name + QStringLiteral(".png"));
    QFile::remove(target);
    QFile::copy(StorageHelper::getAbsolutePath(storedPath), target);
}

// The comparison is exact, so a single antialiased pixel is enough to return true. QRect's
// bottom() and right() are inclusive, hence the <= bounds: QRect(30, 480, 340, 28) covers x 30 to
// 369 and y 480 to 507. The area must lie inside the image, because QImage::pixel has no valid
// result outside it.
bool differsFrom(const QImage &image, const QRect &area, QRgb background)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != background)
                return true;
    return false;
}

} // namespace

class TestCoverGenerator : public QObject
{
    Q_OBJECT
private slots:
    void init();
    // QtTest pairs a test with its rows through the _data suffix, so both slots must be renamed
    // together.
    void storesPngCover_data();
    void storesPngCover();
    void sameTitleTwiceGivesTwoFiles();
    void titleWrapsToTwoLinesAtMost_data();
    void titleWrapsToTwoLinesAtMost();
    void extensionOnlyTitleDrawsLikeEmpty();
    void formatIconIsChosenCaseInsensitively();
};

// QtTest calls this before each test function and again before each data row, so the logger is
// reset ahead of every row.
void TestCoverGenerator::init()
{
    Logger::resetForTests();
}

void TestCoverGenerator::storesPngCover_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("snapshot");
    QTest::newRow("chinese") << QStringLiteral("红楼梦.txt") << QStringLiteral("txt")
                             << QStringLiteral("cover_chinese");
    QTest::newRow("english") << QStringLiteral("Moby Dick.epub") << QStringLiteral("epub")
                             << QStringLiteral("cover_english");
    QTest::newRow("empty") << QString() << QStringLiteral("pdf") << QStringLiteral("cover_empty");
    QTest::newRow("long") << QStringLiteral(
        "The Remarkable and Entirely True Adventures of a Very Long Title That Never Ends.docx")
                          << QStringLiteral("docx") << QStringLiteral("cover_long");
    QTest::newRow("emoji") << QStringLiteral("😀 Smiles") << QStringLiteral("mobi")
                           << QStringLiteral("cover_emoji");
}

void TestCoverGenerator::storesPngCover()
{
    QFETCH(QString, title);
    QFETCH(QString, format);
    QFETCH(QString, snapshot);
    TestEnvironment env;

    const QString stored = awaitTask(CoverGenerator::generateTypographyCover(title, format));
    // The second number is optional: covers/cover_17.png and covers/cover_17_2.png both match,
    // while covers/cover_17_.png does not.
    QVERIFY2(QRegularExpression(QStringLiteral("^covers/cover_\\d+(_\\d+)?\\.png$"))
                 .match(stored)
                 .hasMatch(),
             qPrintable(stored));
    const QString absolute = StorageHelper::getAbsolutePath(stored);
    QVERIFY(absolute.startsWith(env.documentsDir()));
    keepSnapshot(stored, snapshot);

    QImageReader reader(absolute);
    // Asked before read(), while the reader still stands at the image. An unreadable file yields
    // an empty format and fails here.
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage image = reader.read();
    QCOMPARE(image.size(), QSize(400, 600));

    const QRgb background
        = CoverPalette::bookColorFor(CoverPalette::titleWithoutExtension(title)).rgba();
    // Two opposite corners, each two pixels in from the edges of the 400 by 600 image, must have
    // the plain colour before the region checks can rely on it.
    QCOMPARE(image.pixel(2, 2), background);
    QCOMPARE(image.pixel(397, 597), background);
    // the faint glyph around the middle, the title line at 480.., the icon at 556..
    QVERIFY(differsFrom(image, QRect(100, 120, 200, 200), background));
    // With a title, the first 28 rows must contain ink. Without one, a band twice as high, y 480
    // to 535, must stay untouched.
    if (!title.isEmpty())
        QVERIFY(differsFrom(image, QRect(30, 480, 340, 28), background));
    else
        QVERIFY(!differsFrom(image, QRect(30, 480, 340, 56), background));
    // The 24 pixel box starts at x 188, which centres it on 200. Without the icon font only this
    // check is dropped.
    if (CoverGenerator::iconFontAvailable())
        QVERIFY(differsFrom(image, QRect(188, 556, 24, 24), background));

    // The log carries the title as passed in, extension included. endsWith leaves room for a
    // prefix, and value(0) gives an empty string on an empty list, so a missing entry fails the
    // test instead of reading out of range.
    const QString logLine = QStringLiteral("[Library][Cover] Generated typography cover for '")
        + title + QStringLiteral("' (") + format + QStringLiteral(") -> ") + stored;
    QVERIFY(Logger::sessionLogs().value(0).endsWith(logLine));
}

void TestCoverGenerator::sameTitleTwiceGivesTwoFiles()
{
    TestEnvironment env;
    const QString first = awaitTask(
        CoverGenerator::generateTypographyCover(QStringLiteral("Twice"), QStringLiteral("txt")));
    const QString second = awaitTask(
        CoverGenerator::generateTypographyCover(QStringLiteral("Twice"), QStringLiteral("txt")));
    QVERIFY(first != second);
    const QImage a(StorageHelper::getAbsolutePath(first));
    const QImage b(StorageHelper::getAbsolutePath(second));
    // Two null images compare equal, so without this check the test would pass when neither file
    // could be loaded.
    QVERIFY(!a.isNull());
    QVERIFY(a == b);
}

void TestCoverGenerator::titleWrapsToTwoLinesAtMost_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("lineCount");
    QTest::addColumn<bool>("elided");
    QTest::newRow("short") << QStringLiteral("Dune") << 1 << false;
    QTest::newRow("empty") << QString() << 0 << false;
    QTest::newRow("two lines") << QStringLiteral("A Tale of Two Cities Told Twice Over by Anyone")
                               << 2 << false;
    QTest::newRow("long latin") << QStringLiteral(
        "The Remarkable and Entirely True Adventures of a Very Long Title That Never Ends At All")
                                << 2 << true;
    // Han text has no spaces to break at, so this row exercises wrapping and eliding inside an
    // unbroken run.
    QTest::newRow("long han") << QString(60, QChar(0x4E66)) << 2 << true;
    QTest::newRow("one unbreakable word") << QStringLiteral(
        "Supercalifragilisticexpialidocious_Supercalifragilisticexpialidocious_Again")
                                          << 2 << true;
}

void TestCoverGenerator::titleWrapsToTwoLinesAtMost()
{
    QFETCH(QString, title);
    QFETCH(int, lineCount);
    QFETCH(bool, elided);
    const QStringList lines = CoverGenerator::titleLines(title);
    // A mismatch returns from the test here, which keeps first() and last() below from being
    // called on an empty list.
    QCOMPARE(lines.size(), lineCount);
    if (lineCount == 1)
        QCOMPARE(lines.first(), title);
    if (lineCount > 0)
        QCOMPARE(lines.last().endsWith(QStringLiteral("...")), elided);

    // Widths depend on the font, so this one has to agree with the font titleLines measures with;
    // a change of family, size or weight there must be repeated here. The 0.5 below allows for
    // fractional advances.
    QFont font = QGuiApplication::font();
    font.setFamilies({font.family(), QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(24);
    font.setWeight(QFont::DemiBold);
    const QFontMetricsF metrics(font);
    for (const QString &line : lines)
        QVERIFY2(metrics.horizontalAdvance(line) <= CoverGenerator::kTitleMaxWidth + 0.5,
                 qPrintable(line));
    // Only the "two lines" row gets here. Joining with one space must restore the title, so the
    // break may swallow that space but no other character.
    if (!elided && lineCount == 2)
        QCOMPARE(lines.join(QLatin1Char(' ')), title);
}

void TestCoverGenerator::extensionOnlyTitleDrawsLikeEmpty()
{
    const QImage empty = CoverGenerator::renderTypographyCover(QString(), QStringLiteral("txt"));
    const QImage extensionOnly
        = CoverGenerator::renderTypographyCover(QStringLiteral(".txt"), QStringLiteral("txt"));
    QVERIFY(empty == extensionOnly);
    QCOMPARE(empty.pixel(0, 0), CoverPalette::bookColorFor(QString()).rgba());
}

void TestCoverGenerator::formatIconIsChosenCaseInsensitively()
{
    // QSKIP leaves the function, so it has to precede the comparisons, which rely on different
    // formats giving different icons.
    if (!CoverGenerator::iconFontAvailable())
        QSKIP("The Material Icons font is not installed");
    const QString title = QStringLiteral("Same");
    const QImage lower = CoverGenerator::renderTypographyCover(title, QStringLiteral("pdf"));
    QVERIFY(CoverGenerator::renderTypographyCover(title, QStringLiteral("PDF")) == lower);
    // Shows that the format affects the picture at all; otherwise the equality above would also
    // hold if it were ignored. The last check expects mobi to look the same as an unknown format.
    QVERIFY(CoverGenerator::renderTypographyCover(title, QStringLiteral("epub")) != lower);
    QVERIFY(CoverGenerator::renderTypographyCover(title, QStringLiteral("mobi"))
            == CoverGenerator::renderTypographyCover(title, QStringLiteral("whatever")));
}

// The generated main creates the application object that fonts need. The moc include follows
// because a Q_OBJECT class defined in a .cpp file needs its meta-object code compiled in the same
// unit.
QTEST_MAIN(TestCoverGenerator)
#include "tst_cover_generator.moc"
