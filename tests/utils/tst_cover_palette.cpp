/*
 * Checks the hash, colours, display titles, glyphs and icon names from which a book or catalogue
 * without a cover is drawn. All but the palette check are table-driven: Qt Test runs the slot
 * ending in _data first, then its partner once for each row, and the partner fetches the row's
 * cells by column name. Expected values are written out as literals, so a change in a helper shows
 * up as a failing row.
 */
#include "utils/cover_palette.h"

#include <QtTest/QtTest>

class TestCoverPalette : public QObject
{
    Q_OBJECT
private slots:
    void hashIsFixedAcrossRuns_data();
    void hashIsFixedAcrossRuns();
    void paletteOrder();
    void stripsOneTrailingExtension_data();
    void stripsOneTrailingExtension();
    void glyphIsFirstGraphemeCluster_data();
    void glyphIsFirstGraphemeCluster();
    void formatIcons_data();
    void formatIcons();
};

// Golden values: a change here would repaint every stored cover's placeholder
// in another colour than the generated cover of the same title.
void TestCoverPalette::hashIsFixedAcrossRuns_data()
{
    // Column types must match the types named in QFETCH, and each row must stream its cells in
    // column order.
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint32>("hash");
    QTest::addColumn<int>("bookIndex");
    QTest::addColumn<int>("catalogIndex");
    // Both indexes follow from the magnitude of the hash modulo the palette size: 2128831035 % 8
    // is 3 and % 5 is 0. A plain % on the negative hash would give -3, which cannot index an
    // array.
    QTest::newRow("empty") << QString() << qint32(-2128831035) << 3 << 0;
    QTest::newRow("latin") << QStringLiteral("Moby Dick") << qint32(-560057327) << 7 << 2;
    QTest::newRow("han") << QStringLiteral("红楼梦") << qint32(-1664882809) << 1 << 4;
    // The first character takes two UTF-16 units. The magnitude rule holds here too: 1290470932 %
    // 8 is 4 and % 5 is 2.
    QTest::newRow("surrogate pair") << QStringLiteral("😀 smile") << qint32(-1290470932) << 4 << 2;
}

void TestCoverPalette::hashIsFixedAcrossRuns()
{
    QFETCH(QString, text);
    QFETCH(qint32, hash);
    QFETCH(int, bookIndex);
    QFETCH(int, catalogIndex);
    QCOMPARE(CoverPalette::textHash(text), hash);
    QCOMPARE(CoverPalette::colorIndex(text, 8), bookIndex);
    QCOMPARE(CoverPalette::colorIndex(text, 5), catalogIndex);
    // Comparing with the table entry ties the colour function to the same index that colorIndex
    // gave for eight colours.
    QCOMPARE(CoverPalette::bookColorFor(text).rgba(), CoverPalette::bookColors[size_t(bookIndex)]);
    QCOMPARE(CoverPalette::catalogColorFor(text).rgba(),
             CoverPalette::catalogColors[size_t(catalogIndex)]);
}

void TestCoverPalette::paletteOrder()
{
    // name() prints only red, green and blue, so the alpha of the book colours is checked
    // separately below. The entries picked pin the order as well as the values, since a stored
    // index means a position.
    QCOMPARE(QColor::fromRgba(CoverPalette::bookColors[0]).name(), QStringLiteral("#8b9a94"));
    QCOMPARE(QColor::fromRgba(CoverPalette::bookColors[7]).name(), QStringLiteral("#9eac99"));
    QCOMPARE(QColor::fromRgba(CoverPalette::catalogColors[4]).name(), QStringLiteral("#55708d"));
    for (QRgb color : CoverPalette::bookColors)
        QCOMPARE(qAlpha(color), 255);
}

void TestCoverPalette::stripsOneTrailingExtension_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("display");
    QTest::newRow("txt") << QStringLiteral("novel.txt") << QStringLiteral("novel");
    QTest::newRow("capitals") << QStringLiteral("Book.TXT") << QStringLiteral("Book");
    QTest::newRow("only the last")
        << QStringLiteral("vol.2.final.pdf") << QStringLiteral("vol.2.final");
    QTest::newRow("tar.gz") << QStringLiteral("book.tar.gz") << QStringLiteral("book.tar");
    // A dot with nothing after it is punctuation, so the title stays whole.
    QTest::newRow("bare dot kept") << QStringLiteral("Wait.") << QStringLiteral("Wait.");
    // The whole title is an extension, so nothing is left. QCOMPARE treats a null and an empty
    // QString as equal.
    QTest::newRow("only an extension") << QStringLiteral(".txt") << QString();
    QTest::newRow("non-ascii after dot") << QStringLiteral("书.章") << QStringLiteral("书.章");
    // A pattern whose end anchor also matches before a final line feed would strip this one; the
    // title must come back unchanged.
    QTest::newRow("line feed at end") << QStringLiteral("a.txt\n") << QStringLiteral("a.txt\n");
    QTest::newRow("none") << QStringLiteral("红楼梦") << QStringLiteral("红楼梦");
}

void TestCoverPalette::stripsOneTrailingExtension()
{
    QFETCH(QString, title);
    QFETCH(QString, display);
    QCOMPARE(CoverPalette::titleWithoutExtension(title), display);
}

void TestCoverPalette::glyphIsFirstGraphemeCluster_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("glyph");
    QTest::newRow("latin") << QStringLiteral("Moby Dick") << QStringLiteral("M");
    QTest::newRow("han") << QStringLiteral("红楼梦") << QStringLiteral("红");
    QTest::newRow("emoji") << QStringLiteral("😀 smile") << QStringLiteral("😀");
    // The letter and both marks are three code units but one visible character, so taking the
    // first unit would lose the marks.
    QTest::newRow("combining marks")
        << QStringLiteral("e\u0301\u0323tude") << QStringLiteral("e\u0301\u0323");
    // A flag is two regional indicators, each a surrogate pair, so the glyph is four UTF-16 units
    // long.
    QTest::newRow("flag") << QStringLiteral("🇨🇳 China") << QStringLiteral("🇨🇳");
    // A title with no first character falls back to a fixed glyph.
    QTest::newRow("empty") << QString() << QStringLiteral("书");
}

void TestCoverPalette::glyphIsFirstGraphemeCluster()
{
    QFETCH(QString, title);
    QFETCH(QString, glyph);
    QCOMPARE(CoverPalette::glyphFor(title), glyph);
}

void TestCoverPalette::formatIcons_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("icon");
    QTest::newRow("txt") << QStringLiteral("txt") << QStringLiteral("description");
    // The capitals here and in "Image" show that the lookup ignores case.
    QTest::newRow("PDF") << QStringLiteral("PDF") << QStringLiteral("picture_as_pdf");
    QTest::newRow("epub") << QStringLiteral("epub") << QStringLiteral("import_contacts");
    QTest::newRow("docx") << QStringLiteral("docx") << QStringLiteral("article");
    QTest::newRow("gallery") << QStringLiteral("gallery") << QStringLiteral("collections");
    QTest::newRow("Image") << QStringLiteral("Image") << QStringLiteral("collections");
    // An unlisted format and an empty one share the same default icon.
    QTest::newRow("other") << QStringLiteral("mobi") << QStringLiteral("book");
    QTest::newRow("empty") << QString() << QStringLiteral("book");
}

void TestCoverPalette::formatIcons()
{
    QFETCH(QString, format);
    QFETCH(QString, icon);
    QCOMPARE(CoverPalette::formatIconName(format), icon);
}

// A core application is enough, as colours and strings need no window. The moc include must follow
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCoverPalette)
#include "tst_cover_palette.moc"
