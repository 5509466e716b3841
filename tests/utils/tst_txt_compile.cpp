/*
 * Checks the way from the raw bytes of a text file to the chapters of a book. The bytes are
 * decoded first, with the encoding found by trial and damaged bytes counted; the text is then
 * split at heading lines, or into pieces of fixed length when that gives no real division; the
 * lines of a chapter are joined to paragraphs and written as escaped HTML. The tests follow that
 * order and call each stage directly, so a failure points at the stage that broke. Test bytes in
 * older encodings come from iconv.
 */
#include "support/test_env.h"
#include "utils/txt_compile.h"

#include <iconv.h>

using namespace TxtCompile;

namespace {

// The text must consist of characters that the charset can hold, and the charset must be known to
// iconv, as with the GBK and Shift-JIS texts used here.
QByteArray encodeAs(const char *charset, const QString &text)
{
    // Built through iconv the other way round, so the test needs no codec of Qt.
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    iconv_t cd = iconv_open(charset, "UTF-8");
    // iconv takes a pointer to non-const input, though it only moves the pointer and does not
    // write to the bytes.
    char *in = const_cast<char *>(utf8.constData());
    size_t inLeft = utf8.size();
    // Characters take at most two bytes in the charsets used here and at least one in UTF-8, so
    // twice the UTF-8 size is enough room.
    out.resize(utf8.size() * 2 + 16);
    char *o = out.data();
    size_t oLeft = out.size();
    iconv(cd, &in, &inLeft, &o, &oLeft);
    iconv_close(cd);
    // iconv lowers oLeft by what it writes, so the rest of the buffer is unused and gets cut off.
    out.truncate(out.size() - static_cast<qsizetype>(oLeft));
    return out;
}

QByteArray toGbk(const QString &text)
{
    return encodeAs("GBK", text);
}

QStringList titlesOf(const QList<EpubChapter> &chapters)
{
    QStringList titles;
    for (const EpubChapter &c : chapters)
        titles << c.title;
    return titles;
}

QStringList bodiesOf(const QList<EpubChapter> &chapters)
{
    QStringList bodies;
    for (const EpubChapter &c : chapters)
        bodies << c.body;
    return bodies;
}

} // namespace

class TestTxtCompile : public QObject
{
    Q_OBJECT

private slots:
    // The invalid rows each break a different rule. C0 80 and E0 80 AF spell NUL and "/" in more
    // bytes than needed, ED A0 80 is the surrogate U+D800, and F4 90 80 80 is U+110000, one past
    // the last code point. E4 B8 lacks its third byte, 80 has no lead byte, and the E9 of Latin-1
    // asks for two more bytes but meets a blank.
    void strictUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("hello world, long enough for the fast path") << true;
        QTest::newRow("chinese") << QStringLiteral("第一章 雨夜").toUtf8() << true;
        QTest::newRow("four bytes") << QByteArray("\xF0\x9F\x98\x80") << true;
        QTest::newRow("overlong") << QByteArray("\xC0\x80") << false;
        QTest::newRow("overlong 3") << QByteArray("\xE0\x80\xAF") << false;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("above max") << QByteArray("\xF4\x90\x80\x80") << false;
        QTest::newRow("cut off") << QByteArray("abc\xE4\xB8") << false;
        QTest::newRow("stray continuation") << QByteArray("a\x80") << false;
        QTest::newRow("latin1") << QByteArray("caf\xE9 au lait") << false;
    }
    void strictUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(isStrictUtf8(bytes), valid);
    }

    // Strict UTF-8, then GBK, then GB2312, then Latin-1, whatever the size.
    void decodeOrder_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        const QString chinese = QStringLiteral("第一章 雨夜\n他说：“你好。”");
        QTest::newRow("utf8") << chinese.toUtf8() << chinese;
        QTest::newRow("gbk") << toGbk(chinese) << chinese;
        // "镕" is in GBK but not in GB2312; both decode through GBK.
        QTest::newRow("gbk only char")
            << toGbk(QStringLiteral("朱镕基")) << QStringLiteral("朱镕基");
        // GBK refuses this one because E9 opens a pair and a blank cannot close it; trail bytes
        // start at 0x40.
        QTest::newRow("latin1") << QByteArray("caf\xE9 au lait") << QStringLiteral("café au lait");
        // Here the lead byte has no partner at all, so the end of the input must count as an error
        // and not be dropped in silence.
        QTest::newRow("latin1 trailing high byte") << QByteArray("na\xEF") << QStringLiteral("naï");
        // One copy is 28 bytes in GBK, thirteen characters of two bytes plus a blank and a line
        // break, so 60000 copies make 1680000 bytes.
        const QString big = chinese.repeated(60000); // well over 512 KiB in GBK
        QTest::newRow("gbk over 512 KiB") << toGbk(big) << big;
        QTest::newRow("empty") << QByteArray() << QString();
        // Saved with the UTF-8 mark before it: the first line reads right.
        QTest::newRow("gbk after a UTF-8 mark")
            << QByteArray("\xEF\xBB\xBF") + toGbk(chinese) << chinese;
        // Half of its characters are outside the GB2312 rows.
        const QString traditional
            = QStringLiteral("第一章 歸人\n這是一個關於臺灣的故事，他們說話的聲音很輕。\n");
        QTest::newRow("gbk, traditional characters") << toGbk(traditional) << traditional;
        // Windows-1252 English: valid GBK when each apostrophe and dash
        // stands before a letter, and C1 control codes as plain Latin-1.
        QTest::newRow("windows-1252, apostrophes before letters")
            << QByteArray("It\x92s late and we\x92re tired\x97"
                          "but they\x92re here.\n")
            << QStringLiteral("It’s late and we’re tired—but they’re here.\n");
        // In contrast to the row before, 0x94 followed by a blank is no GBK pair, so GBK fails
        // here outright. Bytes 0x80 to 0x9F must then read as Windows-1252 signs, for example 0x85
        // as the ellipsis and 0x80 as the euro sign.
        QTest::newRow("windows-1252, quotes and dashes")
            << QByteArray("\x93It\x92s not what you think,\x94 she said \x96 quietly\x85 "
                          "\x80 5, caf\xE9.\n")
            << QStringLiteral("“It’s not what you think,” she said – quietly… € 5, café.\n");
    }
    void decodeOrder()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(decodeText(bytes), expected);
    }

    // A file cut short or with a few bad bytes is read in the encoding that
    // fits nearly all of it, each damaged byte shown as U+FFFD; text in
    // neither stays Latin-1, and plain ASCII stays as it is.
    void damagedText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<int>("damaged");
        QTest::addColumn<QString>("expected");
        // Some 3 KB in UTF-8, 2 KB in GBK: a page of a novel.
        const QString novel
            = QStringLiteral("第一章 雨夜\n他推开那扇旧门，灯光落在青石板上。\n").repeated(40);
        QByteArray utf8 = novel.toUtf8();
        // Cutting two bytes removes the line break and the last byte of "。". On the expected side
        // chopped(2) counts characters, so it removes "。" and the line break, and one U+FFFD is
        // added for each of the two bytes left over.
        QTest::newRow("UTF-8 cut inside its last character")
            << utf8.chopped(2) << "UTF-8" << 2 // "上。": two bytes of "。" are left
            << novel.chopped(2) + QString(2, QChar(QChar::ReplacementCharacter));
        QByteArray badByte = utf8;
        // The 40 copies have 69 bytes and 25 characters each, so half of either size falls on the
        // end of copy 20: byte 1380 and character 500. The bad byte goes in one place earlier,
        // before the line break, and the expected text is split at the matching character 499. An
        // odd number of copies would break this.
        badByte.insert(utf8.size() / 2 - 1, '\xFF'); // just before a line break
        Q_ASSERT(utf8.at(utf8.size() / 2 - 1) == '\n');
        QTest::newRow("UTF-8 with one bad byte") << badByte << "UTF-8" << 1
                                                 << novel.left(novel.size() / 2 - 1)
                + QChar(QChar::ReplacementCharacter) + novel.mid(novel.size() / 2 - 1);
        const QByteArray gbk = toGbk(novel);
        QByteArray twoBad = gbk;
        // The search starts at half the size both in the bytes and in the text below, so both find
        // "青石" in copy 21.
        const qsizetype middle = gbk.indexOf(toGbk(QStringLiteral("青石")), gbk.size() / 2);
        // 0xFF is neither a lead nor a trail byte in GBK. Both bytes of "青" are replaced, so one
        // character is lost and two marks take its place, which is why the expected text goes on
        // at at + 1.
        twoBad[middle] = '\xFF';
        twoBad[middle + 1] = '\xFF';
        const qsizetype at = novel.indexOf(QStringLiteral("青石"), novel.size() / 2);
        QTest::newRow("GBK with two bad bytes")
            << twoBad << "GBK" << 2
            << novel.left(at) + QString(2, QChar(QChar::ReplacementCharacter)) + novel.mid(at + 1);
        // The cut takes the line break and the second byte of "。", so one damaged byte remains
        // where UTF-8 had two.
        QTest::newRow("GBK cut inside a character")
            << gbk.chopped(2) << "GBK" << 1 // "上。": the lead byte of "。" is left
            << novel.chopped(2) + QChar(QChar::ReplacementCharacter);
        // Latin-1 letters followed by ASCII letters make GBK pairs, and
        // "für" or "Größe" none that is broken; they still read as Latin-1.
        const QString german
            = QStringLiteral("Die Größe der Stadt war für ihn schön, daß er blieb.\n").repeated(40);
        QTest::newRow("German Latin-1") << german.toLatin1() << "Latin-1" << 0 << german;
        const QString french
            = QStringLiteral("Le café était chaud; déjà la pluie tombait.\n").repeated(40);
        QTest::newRow("French Latin-1") << french.toLatin1() << "Latin-1" << 0 << french;
        QTest::newRow("Latin-1 ending in a high byte")
            << QByteArray("na\xEF") << "Latin-1" << 0 << QStringLiteral("naï");
        // Plain ASCII is valid UTF-8 as it stands, so that is the encoding reported.
        QTest::newRow("ASCII") << QByteArray("plain words\n") << "UTF-8" << 0
                               << QStringLiteral("plain words\n");
        // A few good characters do not make up for as many bad bytes (the
        // 0x9B and 0x9C of "雨夜" read as in Windows-1252).
        const QByteArray mostlyBroken = QStringLiteral("雨夜").toUtf8() + "\xE9t\xE9 \xE0 la";
        // Two good characters stand against three stray bytes, E9, E9 and E0, so UTF-8 is given
        // up. Latin-1 has a reading for these bytes, and the damage count is therefore 0.
        QTest::newRow("UTF-8 mostly broken")
            << mostlyBroken << "Latin-1" << 0
            << QStringLiteral("\u00E9\u203A\u00A8\u00E5\u00A4\u0153\u00E9t\u00E9 \u00E0 la");
    }
    void damagedText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QFETCH(int, damaged);
        QFETCH(QString, expected);
        const TextDecoding read = readText(bytes);
        QCOMPARE(read.encoding, encoding);
        // The column is an int while the field is a qsizetype, and QCOMPARE wants both sides to
        // have one type.
        QCOMPARE(read.damagedBytes, qsizetype(damaged));
        QCOMPARE(read.text, expected);
        // decodeText must give the same text as readText, with encoding and damage count left out.
        QCOMPARE(decodeText(bytes), expected);
        // A damaged UTF-8 text takes no more room than its characters need
        // (one unit a byte would be three times that for Chinese).
        if (damaged > 0 && encoding == QLatin1String("UTF-8"))
            QVERIFY2(read.text.capacity() <= read.text.size() + 8,
                     qPrintable(QString::number(read.text.capacity())));
    }

    // Japanese in Shift-JIS is valid GBK, nearly all of it outside the
    // GB2312 rows: it is read as Shift-JIS, not as Chinese.
    void shiftJisIsNotReadAsGbk()
    {
        const QString japanese = QStringLiteral("国境の長いトンネルを抜けると雪国であった。"
                                                "夜の底が白くなった。\n")
                                     .repeated(10);
        const QByteArray bytes = encodeAs("SHIFT_JIS", japanese);
        // The test means something only while these bytes pass as GBK; if they did not, Shift-JIS
        // would be reached without the choice being tested.
        QVERIFY(decodeLegacy(bytes, "GBK")); // the trap
        const TextDecoding read = readText(bytes);
        QCOMPARE(read.encoding, QStringLiteral("Shift_JIS"));
        QCOMPARE(read.text, japanese);
        QCOMPARE(read.damagedBytes, qsizetype(0));
    }

    // More damaged bytes than the text allows stop the legacy decoder.
    void legacyDecoderCountsDamagedBytes()
    {
        // The two bad bytes stand between good characters, so the decoder has to find its place
        // again after them: "好" must come out whole and not pair up with an 0xFF.
        const QByteArray twoBad
            = toGbk(QStringLiteral("中文")) + "\xFF\xFF" + toGbk(QStringLiteral("好"));
        // The limit is inclusive: two damaged bytes fail with a limit of 1 and pass with a limit
        // of 2.
        QVERIFY(!decodeLegacyReplacing(twoBad, "GBK", 1));
        const std::optional<TextDecoding> read = decodeLegacyReplacing(twoBad, "GBK", 2);
        QVERIFY(read);
        QCOMPARE(read->text, QStringLiteral("中文\uFFFD\uFFFD好"));
        QCOMPARE(read->damagedBytes, qsizetype(2));
        QCOMPARE(read->encoding, QStringLiteral("GBK"));
    }

    // The strict decoder gives all or nothing, so one bad pair or a lone lead byte refuses the
    // whole input. Empty input is refused as well, although decodeText turns it into an empty
    // text, and an unknown charset name gives an empty optional.
    void legacyDecoderRejectsInvalidInput()
    {
        QVERIFY(!decodeLegacy(QByteArray("caf\xE9 au lait"), "GBK"));
        QVERIFY(!decodeLegacy(QByteArray("\xD6"), "GBK")); // cut off
        QVERIFY(!decodeLegacy(QByteArray(), "GBK"));
        QVERIFY(!decodeLegacy(QByteArray("abc"), "NO-SUCH-CHARSET"));
        // GB2312 uses the same bytes as GBK for the characters it has, so GBK bytes can serve as
        // its input.
        QCOMPARE(*decodeLegacy(toGbk(QStringLiteral("中文")), "GB2312"), QStringLiteral("中文"));
    }

    // A Chinese heading is 第, a number in Chinese numerals or ASCII digits, and a unit such as 章,
    // 回, 节, 卷, 部 or 篇, with any text after it; "第一部分的内容" passes because 部 already completes it. An
    // English one is "chapter" or "section" in any case, white space and digits. Both must start
    // the line, so a mention in mid-sentence does not count.
    void headings_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("heading");
        QTest::newRow("第三章 雨夜") << QStringLiteral("第三章 雨夜") << true;
        QTest::newRow("第12回") << QStringLiteral("第12回") << true;
        QTest::newRow("第两百零一节") << QStringLiteral("第两百零一节") << true;
        QTest::newRow("第〇卷") << QStringLiteral("第〇卷") << true;
        QTest::newRow("第一部分的内容") << QStringLiteral("第一部分的内容") << true;
        QTest::newRow("第一篇") << QStringLiteral("第一篇") << true;
        QTest::newRow("CHAPTER 12: Home") << QStringLiteral("CHAPTER 12: Home") << true;
        QTest::newRow("Section 3") << QStringLiteral("Section 3") << true;
        QTest::newRow("chapter tab") << QStringLiteral("chapter\t7") << true;
        QTest::newRow("Chapter One") << QStringLiteral("Chapter One") << false;
        QTest::newRow("chapters 1") << QStringLiteral("chapters 1") << false;
        QTest::newRow("第一天") << QStringLiteral("第一天") << false;
        QTest::newRow("第章") << QStringLiteral("第章") << false;
        QTest::newRow("mid line") << QStringLiteral("他读到第一章") << false;
        QTest::newRow("full-width digit") << QStringLiteral("第１章") << false;
    }
    void headings()
    {
        QFETCH(QString, line);
        QFETCH(bool, heading);
        QCOMPARE(isChapterHeading(line), heading);
    }

    // Text before the first heading goes to a chapter called 正文. The rows fit one rule: a
    // heading-like line opens a new chapter only if the current one already has text, and
    // otherwise becomes text itself. Empty input still gives one chapter with a placeholder, so
    // the book is not left without content.
    void split_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("bodies");
        QTest::newRow("empty") << QString() << QStringList {"正文"}
                               << QStringList {"<p>内容为空</p>"};
        QTest::newRow("white space") << QStringLiteral(" \n\t\u3000\n") << QStringList {"正文"}
                                     << QStringList {"<p>内容为空</p>"};
        QTest::newRow("preface and two chapters")
            << QStringLiteral("前言\n\n第一章 甲\n内容一\n第二章 乙\n内容二")
            << QStringList {"正文", "第一章 甲", "第二章 乙"}
            << QStringList {"<p>前言</p>", "<p>内容一</p>", "<p>内容二</p>"};
        QTest::newRow("heading after heading is text")
            << QStringLiteral("序\n第一章\n第二章\n乙") << QStringList {"正文", "第一章"}
            << QStringList {"<p>序</p>", "<p>第二章乙</p>"};
        // A heading followed only by blank lines keeps its title; the
        // heading-like line under it is its first paragraph.
        QTest::newRow("heading with only blank lines is kept")
            << QStringLiteral("序\n第一章\n\n第二章\n乙") << QStringList {"正文", "第一章"}
            << QStringList {"<p>序</p>", "<p>第二章乙</p>"};
        // The line starting with 第四回中 looks like a heading but follows 第五回 with just a blank line
        // between. The fifth chapter has no text yet, so the line becomes its first paragraph.
        QTest::newRow("body line that looks like a heading")
            << QStringLiteral("序\n第四回 薄命女偏逢薄命郎\n正文四\n\n"
                              "第五回 游幻境指迷十二钗\u3000饮仙醪曲演红楼梦\n\u3000\u3000\n"
                              "第四回中既将薛家母子在荣府内寄居等事略已表明，此回则暂不能写矣。\n\n"
                              "如今且说林黛玉自在荣府以来")
            << QStringList {"正文", "第四回 薄命女偏逢薄命郎",
                            "第五回 游幻境指迷十二钗\u3000饮仙醪曲演红楼梦"}
            << QStringList {
                   "<p>序</p>", "<p>正文四</p>",
                   "<p>第四回中既将薛家母子在荣府内寄居等事略已表明，此回则暂不能写矣。</p>\n"
                   "<p>如今且说林黛玉自在荣府以来</p>"};
        // A heading with nothing after it at the end of the text still gives a chapter, with an
        // empty body.
        QTest::newRow("heading on the last line") << QStringLiteral("序\n第一章\n甲\n\n第二章 ")
                                                  << QStringList {"正文", "第一章", "第二章"}
                                                  << QStringList {"<p>序</p>", "<p>甲</p>", ""};
        // The heading is the first line, so it counts as text of 正文 and one chapter is all that
        // remains. The text is then cut into numbered pieces, and the heading line stays in the
        // first of them.
        QTest::newRow("single heading gives pieces")
            << QStringLiteral("第一章\n甲乙\n\n丙") << QStringList {"第 1 章"}
            << QStringList {"<p>第一章甲乙</p>\n<p>丙</p>"};
        QTest::newRow("no heading") << QStringLiteral("Hello\nworld") << QStringList {"第 1 章"}
                                    << QStringList {"<p>Hello world</p>"};
        // A lone carriage return ends a line, so two in a row make the blank line before "Chapter
        // 2", while CR LF counts as one line end.
        QTest::newRow("windows and mac line ends")
            << QStringLiteral("a\r\nChapter 1\r\nx\ry\r\rChapter 2\rz")
            << QStringList {"正文", "Chapter 1", "Chapter 2"}
            << QStringList {"<p>a</p>", "<p>x y</p>", "<p>z</p>"};
        // Blanks are trimmed at the ends of a title, but the two inside 第一章  开端 stay.
        QTest::newRow("indented heading is trimmed")
            << QStringLiteral("引子\n\u3000\u3000第一章  开端 \n正文一\n  CHAPTER 2\n正文二")
            << QStringList {"正文", "第一章  开端", "CHAPTER 2"}
            << QStringList {"<p>引子</p>", "<p>正文一</p>", "<p>正文二</p>"};
        // The first line is a heading with no text before it, so it ends up in the body of 正文. In
        // the second body the form feed and 0x01 are dropped, the tab is kept, and "<" and "&" are
        // escaped.
        QTest::newRow("escaped and cleaned body")
            << QStringLiteral("第一章\nx\n第二章\na < b & c\f\x01\tz")
            << QStringList {"正文", "第二章"}
            << QStringList {"<p>第一章 x</p>", "<p>a &lt; b &amp; c\tz</p>"};
    }
    void split()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, bodies);
        const QList<EpubChapter> chapters = splitTxtIntoChapters(text);
        QCOMPARE(titlesOf(chapters), titles);
        QCOMPARE(bodiesOf(chapters), bodies);
        // File names count from 1 and are padded to four digits, so chapter 1 is
        // chapter_0001.xhtml.
        for (int i = 0; i < chapters.size(); ++i)
            QCOMPARE(chapters[i].fileName,
                     QStringLiteral("chapter_%1.xhtml").arg(i + 1, 4, 10, QLatin1Char('0')));
    }

    void piecesOf4000Units()
    {
        // 9000 units make pieces of 4000, 4000 and 1000.
        const QString text = QString(9000, u'字');
        const QList<EpubChapter> chapters = splitTxtIntoChapters(text);
        // A wrong number of chapters ends the slot here, before the entries are read by index.
        QCOMPARE(titlesOf(chapters), QStringList({"第 1 章", "第 2 章", "第 3 章"}));
        QCOMPARE(chapters[0].body,
                 QStringLiteral("<p>") + QString(4000, u'字') + QStringLiteral("</p>"));
        QCOMPARE(chapters[1].body, chapters[0].body);
        QCOMPARE(chapters[2].body,
                 QStringLiteral("<p>") + QString(1000, u'字') + QStringLiteral("</p>"));
        QCOMPARE(chapters[2].fileName, QStringLiteral("chapter_0003.xhtml"));

        // A cut never splits a surrogate pair.
        const QString emoji = QString::fromUcs4(U"\U0001F600");
        // The emoji takes units 4000 and 4001, so a cut after 4000 would fall between its halves.
        // The first piece grows to 4001 units and leaves "b" alone for the second.
        const QString astral = QString(3999, u'a') + emoji + QStringLiteral("b");
        const QList<EpubChapter> two = splitTxtIntoChapters(astral);
        QCOMPARE(two.size(), 2);
        QVERIFY(two[0].body.endsWith(emoji + QStringLiteral("</p>")));
        QCOMPARE(two[1].body, QStringLiteral("<p>b</p>"));
    }

    // Chinese characters and kana join without a blank, Latin words and digits with one, and a
    // change between Han and Latin or digits also gets one. A hyphen at the line end takes no
    // blank. Full-width punctuation adds none either, since it brings its own spacing.
    void joiner_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("paragraph");
        QTest::newRow("latin words")
            << QStringList {"Hello", "world"} << QStringLiteral("Hello world");
        QTest::newRow("chinese") << QStringList {"互联", "网"} << QStringLiteral("互联网");
        QTest::newRow("digit and han") << QStringList {"2024", "年"} << QStringLiteral("2024 年");
        QTest::newRow("han and latin")
            << QStringList {"使用", "Qt 编写"} << QStringLiteral("使用 Qt 编写");
        QTest::newRow("hyphen") << QStringList {"exam-", "ple"} << QStringLiteral("exam-ple");
        QTest::newRow("hyphen before han") << QStringList {"a-", "字"} << QStringLiteral("a-字");
        QTest::newRow("full stop")
            << QStringList {"database.", "It"} << QStringLiteral("database. It");
        QTest::newRow("question mark")
            << QStringList {"plan?", "Many"} << QStringLiteral("plan? Many");
        QTest::newRow("closing bracket") << QStringList {"(see www.example.org)", "and"}
                                         << QStringLiteral("(see www.example.org) and");
        // The quotes U+201C and U+201D serve English and Chinese alike, so the text around them
        // must decide: after "said." a blank follows, after "好。" in the row further down none
        // does.
        QTest::newRow("english quote")
            << QStringList {"he said.\u201D", "Then"} << QStringLiteral("he said.\u201D Then");
        QTest::newRow("em dash in english")
            << QStringList {"wait\u2014", "\u2014no"} << QStringLiteral("wait\u2014 \u2014no");
        QTest::newRow("digits") << QStringList {"1", "2"} << QStringLiteral("1 2");
        QTest::newRow("trimmed lines") << QStringList {"  a  ", "\tb "} << QStringLiteral("a b");
        QTest::newRow("chinese comma")
            << QStringList {"你好，", "世界"} << QStringLiteral("你好，世界");
        QTest::newRow("chinese closing quote")
            << QStringList {"\u201C好。\u201D", "\u3000\u3000他走了"}
            << QStringLiteral("\u201C好。\u201D他走了");
        QTest::newRow("chinese opening quote")
            << QStringList {"他说：", "\u201C走吧"} << QStringLiteral("他说：\u201C走吧");
        QTest::newRow("ellipsis line") << QStringList {"他说", "……"} << QStringLiteral("他说……");
        QTest::newRow("full-width brackets")
            << QStringList {"（注）", "见上"} << QStringLiteral("（注）见上");
        QTest::newRow("kana") << QStringList {"こんにちは", "世界"}
                              << QStringLiteral("こんにちは世界");
        // Korean separates its words with blanks, so Hangul must not be treated like Chinese
        // characters or kana.
        QTest::newRow("hangul keeps its spaces")
            << QStringList {"안녕", "하세요"} << QStringLiteral("안녕 하세요");
        // U+20000 takes two UTF-16 units, so the end of the line has to be read as a whole code
        // point; its second unit alone would not be known as a Han character.
        QTest::newRow("extension b")
            << QStringList {"\U00020000", "字"} << QStringLiteral("\U00020000字");
    }
    void joiner()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, paragraph);
        // The lines go through textToParagraphs, so trimming is tested along with the joining.
        QCOMPARE(textToParagraphs(lines.join(u'\n')), QStringList {paragraph});
        // With nothing on one side there is nothing to separate, so no blank may be added.
        QCOMPARE(paragraphJoiner(u"", u"a"), QString());
        QCOMPARE(paragraphJoiner(u"a", u""), QString());
    }

    void paragraphs()
    {
        // Several blank lines in a row end a paragraph once and leave no empty entries, and a line
        // with just a blank in it counts as blank.
        QCOMPARE(textToParagraphs(u"a\nb\n\n\n c \r\n\r\nd\re"), QStringList({"a b", "c", "d e"}));
        QCOMPARE(textToParagraphs(u"\n \n"), QStringList());
        // Paragraphs of white space are left out, and the form feed is removed without a blank in
        // its place, so "x" and "y" meet.
        QCOMPARE(paragraphsToHtml({QStringLiteral(" a < b & c "), QStringLiteral("  "),
                                   QStringLiteral("x\x0cy")}),
                 QStringLiteral("<p>a &lt; b &amp; c</p>\n<p>xy</p>"));
        // NUL is not allowed in XML and has to go, while the tab is allowed and stays.
        QCOMPARE(paragraphsToHtml({QString(QChar(0)) + QStringLiteral("t\tu")}),
                 QStringLiteral("<p>t\tu</p>"));
        QCOMPARE(paragraphsToHtml({}), QString());
    }

    void lineEnds()
    {
        // The text is changed in place. CR LF must be taken as one line end, otherwise "a" and "b"
        // would get a blank line between them and fall into separate paragraphs.
        QString text = QStringLiteral("a\r\nb\rc\n\r\nd\r");
        normalizeLineEnds(text);
        QCOMPARE(text, QStringLiteral("a\nb\nc\n\nd\n"));
    }
};

QTEST_GUILESS_MAIN(TestTxtCompile)
#include "tst_txt_compile.moc"
