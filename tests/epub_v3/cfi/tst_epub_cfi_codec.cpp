/*
 * Places in a book's chapters are turned into epubcfi strings and back here, with a text index of
 * the chapter in the middle of both directions. ChapterTextIndexer::build reads XHTML bytes into
 * text chunks, giving them step paths counted from the body and positions in one running character
 * count. EpubCfiCodec::generate looks an offset up in such an index, while parse first works out
 * the chapter from the string and then asks a callback for that chapter's index. Small
 * hand-written chapters pin exact strings, clamping and error messages, and the closing tests
 * repeat the trip over sample books. The test class has no data members, so tests build the
 * indexes they use.
 */
#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "support/test_env.h"

#include <QRegularExpression>

namespace {

// The argument must bring its own body tags. The head carries a title on purpose: its text would
// shift offsets if the indexer counted anything outside the body.
QByteArray chapter(const QByteArray &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Head text</title></head>"
        + body + "</html>";
}

// Chapter n of the spine is written as package step 2 * (n + 1), so chapter 1 is "/6/4[ch02]". The
// second idref is shaped differently from the others, which makes a mixed-up chapter show in the
// expected strings.
const QStringList Spine {QStringLiteral("c1"), QStringLiteral("ch02"), QStringLiteral("c3")};

// Parses with one index standing for every chapter.
ReadingPosition parseWith(const QString &location, const ChapterTextIndex &index,
                          int chapterCount = 3)
{
    // The callback ignores the chapter number it is given, so a chapter outside 0 to chapterCount
    // - 1 has to be refused by parse itself. The index is captured by value and does not depend on
    // the caller's object.
    return EpubCfiCodec::parse(location, chapterCount, [index](int) { return index; });
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot named with the suffix _data first, to
// fill the table its partner reads with QFETCH. Renaming one of a pair without the other breaks
// that link. The helpers further down sit under a plain private section so that they are not run
// as tests.
class TestEpubCfiCodec : public QObject
{
    Q_OBJECT

private slots:
    // Element children of a parent get the even steps 2, 4, 6 and the text around them the odd
    // ones, so the "!" after the em is "/4/3". The last paragraph is "/10/1" because the empty
    // paragraph before it still uses up step 8.
    void indexesTextChunksWithStepPaths()
    {
        const ChapterTextIndex index = ChapterTextIndexer::build(
            chapter("<body>\n<h1>Title</h1><p>Hello <em>world</em>!</p>"
                    "<p>ab<!-- note -->cd<?pi "
                    "x?>ef</p><p/><p>&amp;&unknown;&#65;<![CDATA[skipped]]>z</p></body>"));
        // Fields are path, start, end and text, with the end exclusive, so each chunk starts where
        // the last one ended. The final chunk shows three rules: CDATA is left out without
        // splitting the text around it, an unknown entity stays as written, and known references
        // are decoded. That makes 1 + 9 + 1 + 1 = 12 characters, from 24 to 36.
        const QList<TextNodeEntry> expected {
            {QStringLiteral("/1"), 0, 1, QStringLiteral("\n")},
            {QStringLiteral("/2/1"), 1, 6, QStringLiteral("Title")},
            {QStringLiteral("/4/1"), 6, 12, QStringLiteral("Hello ")},
            {QStringLiteral("/4/2/1"), 12, 17, QStringLiteral("world")},
            {QStringLiteral("/4/3"), 17, 18, QStringLiteral("!")},
            // Comment and processing instruction between: one chunk, one path.
            {QStringLiteral("/6/1"), 18, 24, QStringLiteral("abcdef")},
            {QStringLiteral("/10/1"), 24, 36, QStringLiteral("&&unknown;Az")},
        };
        QCOMPARE(index.entries(), expected);
        QCOMPARE(index.totalLength(), 36);
    }

    void indexKeepsTextAtItsSize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("latin") << QStringLiteral("Call me Ishmael.");
        // These two scripts take three bytes per letter in UTF-8 but one UTF-16 unit in a QString,
        // so a buffer sized from the byte count would be about three times too large. The Latin
        // row, at one byte per letter, would not show that.
        QTest::newRow("cjk") << QStringLiteral("第一回 宴桃园豪杰三结义，斩黄巾英雄首立功。");
        QTest::newRow("devanagari") << QStringLiteral("कमल का फूल पानी में खिलता है।");
    }

    // A big book keeps every chapter's index while it is open: the text it
    // holds must not carry the spare room of its UTF-8 conversion.
    void indexKeepsTextAtItsSize()
    {
        QFETCH(QString, text);
        const ChapterTextIndex index = ChapterTextIndexer::build(chapter(
            QStringLiteral("<body><p>%1</p><p>%1<!-- c -->%1</p></body>").arg(text).toUtf8()));
        // The second paragraph is one entry holding the text twice, because a comment does not
        // split a chunk. It covers text that is put together from two pieces, where growing a
        // string by appending tends to leave spare capacity.
        QCOMPARE(index.entries().size(), 2);
        QCOMPARE(index.entries().at(0).text, text);
        QCOMPARE(index.entries().at(1).text, text + text);
        for (const TextNodeEntry &entry : index.entries()) {
            QCOMPARE(entry.text.capacity(), entry.text.size());
            QCOMPARE(entry.path.capacity(), entry.path.size());
        }
    }

    // The paths are kept packed; every path an index is given, whatever it
    // holds, is found again as written, the first of equal ones winning.
    void indexFindsEveryPathAsGiven()
    {
        // The list is awkward by design: not sorted by path, "/4/1" given twice, one path empty,
        // and one ending in a lone low surrogate. That last one and the U+FFFD path would become
        // the same if lone surrogates were replaced during packing. The texts are empty, so ranges
        // come from the start and end given and not from text lengths.
        const QList<TextNodeEntry> entries {
            {QStringLiteral("/10/1"), 0, 2, QString()},
            {QStringLiteral("/4/1"), 2, 5, QString()},
            {QStringLiteral("/4/1/é"), 5, 6, QString()},
            {QStringLiteral("/4/\uFFFD"), 6, 8, QString()},
            {QStringLiteral("/4/\U0001F600"), 8, 11, QString()},
            {QStringLiteral("/4/1"), 11, 12, QString()},
            {QString(), 12, 14, QString()},
            {QStringLiteral("/4/") + QChar(0xDC00), 14, 15, QString()},
        };
        const ChapterTextIndex index(entries);
        QCOMPARE(index.entries(), entries);
        // Dropping the texts must leave paths and ranges alone. The entries had empty texts to
        // begin with, so the whole lists can be compared.
        QCOMPARE(index.withoutTexts().entries(), entries);
        QCOMPARE(index.lookup(QStringLiteral("/10/1"), 1), 1);
        // Covers two rules at once. The first "/4/1" entry, 2 to 5, wins over the later one at 11,
        // and the offset 9 is cut to that entry's length of 3, giving 2 + 3 = 5.
        QCOMPARE(index.lookup(QStringLiteral("/4/1"), 9), 5);
        QCOMPARE(index.lookup(QStringLiteral("/4/1/é"), 0), 5);
        QCOMPARE(index.lookup(QStringLiteral("/4/\uFFFD"), 1), 7);
        QCOMPARE(index.lookup(QStringLiteral("/4/\U0001F600"), 2), 10);
        QCOMPARE(index.lookup(QString(), 1), 13);
        QCOMPARE(index.lookup(QStringLiteral("/4/") + QChar(0xDC00), 0), 14);
        // The way back, from offset to path: 9 lies in the range 8 to 11, so the packed path has
        // to be unpacked with its surrogate pair whole.
        QCOMPARE(index.resolve(9).entry.path, QStringLiteral("/4/\U0001F600"));
        // Near misses that a loose comparison would accept: a parent path, a letter without its
        // accent, a trailing slash, the first half of the U+1F600 pair, and a different lone
        // surrogate. Lookup takes exact matches, and anything else is an Argument error.
        for (const QString &missing :
             {QStringLiteral("/4"), QStringLiteral("/4/1/e"), QStringLiteral("/10/1/"),
              QStringLiteral("/4/") + QChar(0xD83D), QStringLiteral("/4/") + QChar(0xDC01)}) {
            try {
                index.lookup(missing, 0);
                QFAIL(qPrintable(missing));
            } catch (const EpubCfiError &error) {
                QCOMPARE(error.kind(), EpubCfiError::Kind::Argument);
            }
        }
    }

    void bodyFoundByLocalNameAndEmptyBody()
    {
        // No head precedes the body here and its elements carry a prefix, so the body can be found
        // neither by its position nor by its full tag name. The path still starts below the body:
        // "/2/1" is the first text of its first element.
        const ChapterTextIndex prefixed = ChapterTextIndexer::build(
            "<x:html "
            "xmlns:x=\"http://www.w3.org/1999/xhtml\"><x:body><x:p>t</x:p></x:body></x:html>");
        QCOMPARE(prefixed.entries().size(), 1);
        QCOMPARE(prefixed.entries().constFirst().path, QStringLiteral("/2/1"));

        // Having no text is a valid result and not an error, whether the body holds just a comment
        // and a picture or there is no body at all. In the second case the title must not be taken
        // for chapter text.
        QVERIFY(ChapterTextIndexer::build(chapter("<body><!-- only --><img src=\"a.png\"/></body>"))
                    .isEmpty());
        QVERIFY(ChapterTextIndexer::build("<html><head><title>t</title></head></html>").isEmpty());
    }

    // Each row breaks well-formedness in its own way. The document with two roots is fine up to
    // the end of its first root, so the indexer has to read on past it to notice. Zero bytes count
    // as malformed too, unlike a document without a body.
    void malformedDocumentIsAnError_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("unclosed") << QByteArray("<html><body><p>text</body></html>");
        QTest::newRow("two roots") << QByteArray("<html><body/></html><html/>");
        QTest::newRow("empty") << QByteArray();
    }

    void malformedDocumentIsAnError()
    {
        QFETCH(QByteArray, bytes);
        try {
            ChapterTextIndexer::build(bytes);
            QFAIL("no error");
        } catch (const EpubError &error) {
            // The start of the message alone is compared, which leaves the detail after it free to
            // change.
            QVERIFY(error.message().startsWith(QStringLiteral("Malformed XML in chapter")));
        }
    }

    void malformedUtf8IsReplaced()
    {
        // The literal is split after \xff because a hex escape in C++ takes in as many hex digits
        // as follow, and "b" is one. Unsplit, it would no longer be the single byte 0xFF. That
        // byte can never occur in UTF-8, and it becomes one U+FFFD without making the chapter
        // malformed.
        const ChapterTextIndex index = ChapterTextIndexer::build(chapter("<body><p>a\xff"
                                                                         "b</p></body>"));
        QCOMPARE(index.entries().constFirst().text, QStringLiteral("a\uFFFDb"));
    }

    void generatesTheDocumentedForm()
    {
        // The headings take up three characters each, so the paragraph starts at offset 6 and
        // offset 15 within it is 21 in the chapter. The string holds the offset within the chunk,
        // while ReadingPosition holds the one within the chapter.
        const ChapterTextIndex index = ChapterTextIndexer::build(
            chapter("<body><h1>One</h1><h2>Two</h2><p>The quick brown fox jumps.</p></body>"));
        // The first text chunk of the body's third element child, offset 15.
        const QString location = EpubCfiCodec::generate(Spine, index, {1, 6 + 15});
        QCOMPARE(location, QStringLiteral("epubcfi(/6/4[ch02]!/6/1:15)"));
        QCOMPARE(parseWith(location, index), (ReadingPosition {1, 21}));
    }

    // Rows where a chapter offset and the offset inside a chunk are easily confused: text split by
    // nested elements, chunks that are just white space, and chunks interrupted by comments or
    // CDATA. An emoji is two UTF-16 units in a QString, so the last row also has offsets between
    // the two halves of a pair.
    void everyOffsetRoundTrips_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("nested inline")
            << chapter("<body><p>Hello <em>big <b>bold</b></em> world</p></body>");
        QTest::newRow("white space between elements")
            << chapter("<body>\n  <p>a</p>\n  <p>b</p>\n</body>");
        QTest::newRow("comment between text nodes")
            << chapter("<body><p>ab<!-- c -->cd<!---->ef</p></body>");
        QTest::newRow("character data between text nodes")
            << chapter("<body><p>one<![CDATA[two]]>three</p></body>");
        QTest::newRow("surrogate pairs")
            << chapter("<body><p>\xf0\x9f\x93\x96 x \xf0\x9f\x93\x96</p></body>");
    }

    void everyOffsetRoundTrips()
    {
        QFETCH(QByteArray, bytes);
        const ChapterTextIndex index = ChapterTextIndexer::build(bytes);
        QVERIFY(!index.isEmpty());
        // The end is included: totalLength() is a valid place, just after the last character, and
        // must survive the trip like the others.
        for (int offset = 0; offset <= index.totalLength(); ++offset) {
            const QString location = EpubCfiCodec::generate(Spine, index, {2, offset});
            QCOMPARE(parseWith(location, index), (ReadingPosition {2, offset}));
        }
        // Outside the text: clamped to its ends.
        const QString past = EpubCfiCodec::generate(Spine, index, {2, index.totalLength() + 50});
        QCOMPARE(parseWith(past, index).charOffset, index.totalLength());
        // A negative offset is written as the start and not refused, unlike a chapter number out
        // of range, which throws.
        const QString before = EpubCfiCodec::generate(Spine, index, {2, -4});
        QCOMPARE(parseWith(before, index).charOffset, 0);
    }

    void offsetAtNodeEndBelongsToNextNode()
    {
        // The chunks are "abc" from 0 to 3 and "de" from 3 to 5, so offset 3 could be the end of
        // the first or the start of the second. Choosing the later chunk gives each offset a
        // single written form.
        const ChapterTextIndex index
            = ChapterTextIndexer::build(chapter("<body><p>abc</p><p>de</p></body>"));
        const TextNodeOffset at = index.resolve(3);
        QCOMPARE(at.entry.path, QStringLiteral("/4/1"));
        QCOMPARE(at.offset, 0);
        QCOMPARE(EpubCfiCodec::generate(Spine, index, {0, 3}),
                 QStringLiteral("epubcfi(/6/2[c1]!/4/1:0)"));
        // With no chunk after it, the end of the text stays in the last one: 5 - 3 = 2, the full
        // length of "de".
        QCOMPARE(EpubCfiCodec::generate(Spine, index, {0, 5}),
                 QStringLiteral("epubcfi(/6/2[c1]!/4/1:2)"));
        // A step path's offset beyond its node is clamped to the node.
        QCOMPARE(parseWith(QStringLiteral("epubcfi(/6/2[c1]!/2/1:99)"), index).charOffset, 3);
    }

    void rangesRoundTrip()
    {
        // "First paragraph." fills 0 to 16, "Second " 16 to 23 and "one" 23 to 26. A selection
        // from 6 to 25 therefore begins in one paragraph and ends two characters into the nested
        // element, and the two ends are written with their own paths.
        const ChapterTextIndex index = ChapterTextIndexer::build(
            chapter("<body><p>First paragraph.</p><p>Second <i>one</i>.</p></body>"));
        const ReadingSelectionRange selection {1, 6, 25};
        const ReadingSelectionCfiRange range = EpubCfiCodec::generateRange(Spine, index, selection);
        QCOMPARE(range.startCfi, QStringLiteral("epubcfi(/6/4[ch02]!/2/1:6)"));
        QCOMPARE(range.endCfi, QStringLiteral("epubcfi(/6/4[ch02]!/4/2/1:2)"));
        QCOMPARE(parseWith(range.startCfi, index), (ReadingPosition {1, 6}));
        QCOMPARE(parseWith(range.endCfi, index), (ReadingPosition {1, 25}));
        // An empty selection is allowed.
        const ReadingSelectionCfiRange empty = EpubCfiCodec::generateRange(Spine, index, {0, 4, 4});
        QCOMPARE(empty.startCfi, empty.endCfi);
    }

    // Input that parse accepts although generate would not write it. An odd package step rounds
    // down: 3 / 2 - 1 = 0, the same chapter as step 2. The chapter comes from the number alone, so
    // an idref that disagrees with it changes nothing, and the "/6/" step may follow other steps.
    void lenientParts_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<int>("chapterIndex");
        QTest::addColumn<int>("charOffset");
        QTest::newRow("offset not a number")
            << QStringLiteral("epubcfi(/6/2[c1]!/2/1:x)") << 0 << 0;
        QTest::newRow("odd package step") << QStringLiteral("epubcfi(/6/3!/2/1:2)") << 0 << 2;
        QTest::newRow("idref ignored")
            << QStringLiteral("epubcfi(/6/4[whatever]!/2/1:1)") << 1 << 1;
        QTest::newRow("surrounding white space")
            << QStringLiteral("  epubcfi(/6/6[c3]!/2/1:3)\n") << 2 << 3;
        QTest::newRow("package step anywhere")
            << QStringLiteral("epubcfi(/2/6/4!/2/1:1)") << 1 << 1;
    }

    void lenientParts()
    {
        QFETCH(QString, location);
        QFETCH(int, chapterIndex);
        QFETCH(int, charOffset);
        const ChapterTextIndex index
            = ChapterTextIndexer::build(chapter("<body><p>abcdef</p></body>"));
        QCOMPARE(parseWith(location, index), (ReadingPosition {chapterIndex, charOffset}));
    }

    // Argument stands for a string that cannot be read or a path that is not in the index, Range
    // for a chapter outside the spine. Messages quote the part that failed: the whole string as
    // given with its white space, then the package path, then the content path.
    void errors_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        const int argument = int(EpubCfiError::Kind::Argument);
        const int range = int(EpubCfiError::Kind::Range);
        QTest::newRow("no prefix") << QStringLiteral("/6/2[c1]!/2/1:3") << argument
                                   << QStringLiteral("Invalid CFI: /6/2[c1]!/2/1:3");
        QTest::newRow("no closing parenthesis, untrimmed")
            << QStringLiteral(" epubcfi(/6/2!/2/1:3 ") << argument
            << QStringLiteral("Invalid CFI:  epubcfi(/6/2!/2/1:3 ");
        QTest::newRow("two exclamation marks")
            << QStringLiteral("epubcfi(/6/2!/2/1:3!/4)") << argument
            << QStringLiteral("Unsupported CFI body: epubcfi(/6/2!/2/1:3!/4)");
        QTest::newRow("no exclamation mark")
            << QStringLiteral("epubcfi(/6/2/2/1:3)") << argument
            << QStringLiteral("Unsupported CFI body: epubcfi(/6/2/2/1:3)");
        QTest::newRow("no spine step") << QStringLiteral("epubcfi(/4/2[c1]!/2/1:3)") << argument
                                       << QStringLiteral("Unsupported package path: /4/2[c1]");
        QTest::newRow("no offset") << QStringLiteral("epubcfi(/6/2!/2/1)") << argument
                                   << QStringLiteral("Unsupported content path: /2/1");
        QTest::newRow("two colons") << QStringLiteral("epubcfi(/6/2!/2/1:3:4)") << argument
                                    << QStringLiteral("Unsupported content path: /2/1:3:4");
        QTest::newRow("unknown step path") << QStringLiteral("epubcfi(/6/2!/8/1:3)") << argument
                                           << QStringLiteral("CFI xpath not found: /8/1");
        // Step 8 gives 8 / 2 - 1 = 3, one past the last of three chapters. Step 0 in the next row
        // gives -1 by the same sum.
        QTest::newRow("chapter past the spine")
            << QStringLiteral("epubcfi(/6/8[c4]!/2/1:3)") << range
            << QStringLiteral("Chapter index out of range for CFI: 3");
        QTest::newRow("chapter before the spine")
            << QStringLiteral("epubcfi(/6/0!/2/1:3)") << range
            << QStringLiteral("Chapter index out of range for CFI: -1");
        // The number does not fit even in 64 bits, so no index can be worked out from it. The
        // message repeats the digits as written, where the rows above show the computed index.
        QTest::newRow("chapter number too large")
            << QStringLiteral("epubcfi(/6/99999999999999999999!/2/1:3)") << range
            << QStringLiteral("Chapter index out of range for CFI: 99999999999999999999");
    }

    void errors()
    {
        QFETCH(QString, location);
        QFETCH(int, kind);
        QFETCH(QString, message);
        const ChapterTextIndex index
            = ChapterTextIndexer::build(chapter("<body><p>abcdef</p></body>"));
        try {
            parseWith(location, index);
            QFAIL("no error");
        } catch (const EpubCfiError &error) {
            QCOMPARE(error.message(), message);
            QCOMPARE(int(error.kind()), kind);
            // what() has to carry the same text as message(), encoded as UTF-8, for code that
            // handles the error as a plain C++ exception.
            QCOMPARE(QString::fromUtf8(error.what()), message);
        }
    }

    void callerErrorPassesThrough()
    {
        // The flag proves that the error came out of the callback and was not raised by parse
        // before asking. The message must arrive unwrapped, and its chapter 1 shows that the
        // number handed over counts from zero: 4 / 2 - 1.
        bool asked = false;
        try {
            EpubCfiCodec::parse(
                QStringLiteral("epubcfi(/6/4!/2/1:0)"), 3,
                [&asked](int chapter) -> ChapterTextIndex {
                    asked = true;
                    throw EpubCfiError(EpubCfiError::Kind::Argument,
                                       QStringLiteral("No text index for chapter %1").arg(chapter));
                });
            QFAIL("no error");
        } catch (const EpubCfiError &error) {
            QCOMPARE(error.message(), QStringLiteral("No text index for chapter 1"));
        }
        QVERIFY(asked);
    }

    void emptyIndexErrors()
    {
        // A rule between two paragraphs of nothing: the hr is an element without text, so the
        // index is valid but holds no entry. Writing then fails as a Range error, as there is no
        // chunk to name, while reading fails like any unknown path.
        const ChapterTextIndex empty = ChapterTextIndexer::build(chapter("<body><hr/></body>"));
        QVERIFY(empty.isEmpty());
        try {
            EpubCfiCodec::generate(Spine, empty, {0, 0});
            QFAIL("no error");
        } catch (const EpubCfiError &error) {
            QCOMPARE(error.kind(), EpubCfiError::Kind::Range);
            QCOMPARE(error.message(), QStringLiteral("ChapterTextIndex is empty"));
        }
        try {
            parseWith(QStringLiteral("epubcfi(/6/2[c1]!/2/1:0)"), empty);
            QFAIL("no error");
        } catch (const EpubCfiError &error) {
            QCOMPARE(error.message(), QStringLiteral("CFI xpath not found: /2/1"));
        }
    }

    // A chapter without any text is written as its start, which names the
    // chapter; the start reads back as offset 0 where the chapter has text
    // before its first element, and as nothing at all in the chapter
    // without text (whose caller takes the chapter's start).
    void chapterStartNamesTheChapter()
    {
        // The codec is called here with a book in place of a list of idrefs, and filling in the
        // idrefs of its chapters is enough for that.
        ParsedEpub book;
        for (const QString &idref : Spine) {
            SpineChapter spineChapter;
            spineChapter.idref = idref;
            book.chapters.append(spineChapter);
        }
        const QString start = EpubCfiCodec::generateChapterStart(book, 1);
        QCOMPARE(start, QStringLiteral("epubcfi(/6/4[ch02]!/1:0)"));
        // chapterOf needs no text index, just the chapter count, so it answers even for a chapter
        // whose index is empty.
        QCOMPARE(EpubCfiCodec::chapterOf(start, 3), std::optional<int>(1));
        const ChapterTextIndex spaced
            = ChapterTextIndexer::build(chapter("<body>\n<p>abc</p></body>"));
        // "/1" is text standing before the first element of the body. The line break here provides
        // such a chunk, so the start resolves to offset 0.
        QCOMPARE(parseWith(start, spaced), (ReadingPosition {1, 0}));
        const ChapterTextIndex empty
            = ChapterTextIndexer::build(chapter("<body><img src=\"a.jpg\"/></body>"));
        QVERIFY(empty.isEmpty());
        QVERIFY_THROWS_EXCEPTION(EpubCfiError, parseWith(start, empty));
        QVERIFY_THROWS_EXCEPTION(EpubCfiError, EpubCfiCodec::generateChapterStart(book, 3));
        QVERIFY_THROWS_EXCEPTION(EpubCfiError, EpubCfiCodec::generateChapterStart(book, -1));

        // The chapter of any location of the form read, whatever its path.
        QCOMPARE(EpubCfiCodec::chapterOf(QStringLiteral("epubcfi(/6/6[c3]!/8/1:4)"), 3),
                 std::optional<int>(2));
        // For a chapter past the spine chapterOf returns nothing, where parse would throw. The two
        // checks below do the same for a string without an offset and for one without the epubcfi
        // wrapper.
        QCOMPARE(EpubCfiCodec::chapterOf(QStringLiteral("epubcfi(/6/8[c4]!/1:0)"), 3),
                 std::nullopt);
        QCOMPARE(EpubCfiCodec::chapterOf(QStringLiteral("epubcfi(/6/2[c1]!/1)"), 3), std::nullopt);
        QCOMPARE(EpubCfiCodec::chapterOf(QStringLiteral("/6/2[c1]!/1:0"), 3), std::nullopt);
    }

    // An assertion is taken as a whole or not at all. If any part does not fit, the offset before
    // it is lost as well and reads as 0, the same result as an offset that is not a number. That
    // is why the rejected rows expect 0 although their strings say 3.
    void picturesBeforeThePlace_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<int>("charOffset");
        QTest::addColumn<std::optional<int>>("picture");
        QTest::addColumn<std::optional<int>>("depth");
        QTest::addColumn<bool>("rightOfSpread");
        const std::optional<int> none;
        // Strings written before pictures were counted keep their meaning.
        QTest::newRow("offset alone")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:3)") << 3 << none << none << false;
        QTest::newRow("pictures counted")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:3[;picture=2])") << 3
            << std::optional<int>(2) << none << false;
        QTest::newRow("none counted, but named")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:0[;picture=0])") << 0
            << std::optional<int>(0) << none << false;
        // Inside a tall picture: how far down it, in ten-thousandths.
        QTest::newRow("down a tall picture")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:3[;picture=2;depth=4375])") << 3
            << std::optional<int>(2) << std::optional<int>(4375) << false;
        QTest::newRow("down the first picture")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:0[;picture=0;depth=9999])") << 0
            << std::optional<int>(0) << std::optional<int>(9999) << false;
        // Paged in spreads, a page that stood on the right.
        QTest::newRow("right of a spread")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:3[;spread=right])") << 3 << none << none
            << true;
        QTest::newRow("picture right of a spread")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:0[;picture=1;spread=right])") << 0
            << std::optional<int>(1) << none << true;
        // Other assertions are no count: read as before.
        QTest::newRow("text assertion")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:3[abc])") << 0 << none << none << false;
        QTest::newRow("other parameter")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:3[;s=b])") << 0 << none << none << false;
        QTest::newRow("count not a number")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:3[;picture=x])") << 0 << none << none
            << false;
        QTest::newRow("empty assertion")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:3[])") << 0 << none << none << false;
        // Depth has a meaning just together with the picture it measures, so without a count the
        // assertion is rejected.
        QTest::newRow("depth without a count")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:3[;depth=20])") << 0 << none << none
            << false;
        // Depth is a fraction of the picture in ten-thousandths: 4375 is 43.75 percent of the way
        // down and 9999 is accepted above, but 12000 would lie below the picture. The valid count
        // next to it is dropped too.
        QTest::newRow("depth past the picture")
            << QStringLiteral("epubcfi(/6/4[ch02]!/2/1:3[;picture=1;depth=12000])") << 0 << none
            << none << false;
    }

    // A place may count the pictures standing at its offset before it, say
    // how far down a tall one it lies and that its page stood on the right
    // of a spread; they travel as parameters of the offset's assertion and
    // come back, and a string without them reads as it always has.
    void picturesBeforeThePlace()
    {
        QFETCH(QString, location);
        QFETCH(int, charOffset);
        QFETCH(std::optional<int>, picture);
        QFETCH(std::optional<int>, depth);
        QFETCH(bool, rightOfSpread);
        const ChapterTextIndex index
            = ChapterTextIndexer::build(chapter("<body><p>abcdef</p></body>"));
        const ReadingPosition position {1, charOffset, picture, depth, rightOfSpread};
        QCOMPARE(parseWith(location, index), position);
        // The three getters take the string alone, without an index or a chapter count, and must
        // agree with what parse put into the position.
        QCOMPARE(EpubCfiCodec::pictureOf(location), picture);
        QCOMPARE(EpubCfiCodec::depthOf(location), depth);
        QCOMPARE(EpubCfiCodec::rightOfSpreadOf(location), rightOfSpread);
        // The rejected rows cannot be compared this way, as their assertion is not kept in the
        // position and so is not written back. Where the comparison runs, it also fixes the order
        // of the parameters: picture, then depth or spread.
        if (picture || rightOfSpread) {
            // Written again as it was read.
            QCOMPARE(EpubCfiCodec::generate(Spine, index, position), location);
        }

        // A chapter without text names its start, with the count.
        ParsedEpub book;
        for (const QString &idref : Spine) {
            SpineChapter spineChapter;
            spineChapter.idref = idref;
            book.chapters.append(spineChapter);
        }
        // The optional parts go through generateChapterStart as well. In rows where they are
        // absent the getters must find nothing in the result.
        const QString start
            = EpubCfiCodec::generateChapterStart(book, 2, picture, depth, rightOfSpread);
        QCOMPARE(EpubCfiCodec::chapterOf(start, 3), std::optional<int>(2));
        QCOMPARE(EpubCfiCodec::pictureOf(start), picture);
        QCOMPARE(EpubCfiCodec::depthOf(start), depth);
        QCOMPARE(EpubCfiCodec::rightOfSpreadOf(start), rightOfSpread);
    }

    void generateErrors()
    {
        const ChapterTextIndex index
            = ChapterTextIndexer::build(chapter("<body><p>abcdef</p></body>"));
        // Returns an empty string when the call does not throw, so a call that wrongly succeeds
        // fails the comparison with the expected message.
        auto messageOf = [](auto call) {
            try {
                call();
            } catch (const EpubCfiError &error) {
                return error.message();
            }
            return QString();
        };
        QCOMPARE(messageOf([&] {
                     EpubCfiCodec::generateRange(Spine, index, {0, 4, 3});
                 }),
                 QStringLiteral("Selection end must be >= start"));
        QCOMPARE(messageOf([&] {
                     // Start and end are in order here, so the chapter number is the one thing
                     // wrong. Chapter 3 is just past the end of the three idrefs in Spine, and the
                     // next call tries the other side.
                     EpubCfiCodec::generateRange(Spine, index, {3, 1, 3});
                 }),
                 QStringLiteral("Chapter index out of range for selection CFI range"));
        QCOMPARE(messageOf([&] {
                     EpubCfiCodec::generateRange(Spine, index, {-1, 1, 3});
                 }),
                 QStringLiteral("Chapter index out of range for selection CFI range"));
        QCOMPARE(messageOf([&] {
                     EpubCfiCodec::generate(Spine, index, {3, 0});
                 }),
                 QStringLiteral("Chapter index out of range for CFI: 3"));
    }

private:
    // The indexes run parallel to book.chapters: position n belongs to chapter n, which is what
    // lets the codec's chapter number be used as a subscript.
    struct CorpusBook
    {
        ParsedEpub book;
        QList<std::optional<ChapterTextIndex>> indexes; // none: bytes missing or malformed
    };

    static CorpusBook openCorpusBook(const QString &path)
    {
        CorpusBook result;
        result.book
            = EpubParser::parseSync(QStringLiteral("corpus"), path, QFileInfo(path).baseName());
        // An entry is appended for every chapter, even when its bytes cannot be loaded or parsed.
        // Skipping such a chapter would move the later ones down and pair them with the wrong
        // chapter numbers.
        for (const SpineChapter &chapter : result.book.chapters) {
            std::optional<ChapterTextIndex> index;
            if (const auto bytes = EpubAssetResolver::loadBytesSync(result.book, chapter.idref)) {
                try {
                    index = ChapterTextIndexer::build(*bytes);
                } catch (const EpubError &) {
                }
            }
            result.indexes.append(index);
        }
        // Called once the loads are done. A test that loads from the same book afterwards, as
        // foreignLocationStringsFailCleanly does, has to call it again itself.
        EpubAssetResolver::clearBook(path);
        return result;
    }

private slots:
    // Every offset of every chapter of every sample book comes back unchanged;
    // an index without its texts (as an open book keeps it) writes and reads
    // the same location strings as the full one.
    void corpusRoundTrip_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("withoutTexts");
        for (const QString &path : TestPaths::corpusBooks()) {
            const QString name = QFileInfo(path).fileName();
            QTest::newRow(qPrintable(name)) << path << false;
            QTest::newRow(qPrintable(name + QStringLiteral(" without texts"))) << path << true;
        }
    }

    void corpusRoundTrip()
    {
        BRINDOVA_REQUIRE_CORPUS();
        QFETCH(QString, path);
        QFETCH(bool, withoutTexts);
        CorpusBook corpus = openCorpusBook(path);
        // A book whose pages are all pictures has no text to place a location in.
        if (std::none_of(corpus.indexes.cbegin(), corpus.indexes.cend(),
                         [](const std::optional<ChapterTextIndex> &index) {
                             return index && !index->isEmpty();
                         }))
            QSKIP("The book has no chapter with text");
        // The copy has to be taken before the loop below replaces the indexes, as it is the
        // reference for the stripped ones.
        const QList<std::optional<ChapterTextIndex>> fullIndexes = corpus.indexes;
        if (withoutTexts) {
            for (std::optional<ChapterTextIndex> &index : corpus.indexes) {
                if (!index)
                    continue;
                index = index->withoutTexts();
                for (const TextNodeEntry &entry : index->entries())
                    QVERIFY(entry.text.isEmpty());
            }
        }
        // Throws for a chapter without an index instead of reading an empty optional. The loop
        // below passes over such chapters, so a throw here would mean that parse asked for the
        // wrong one.
        const auto indexFor = [&corpus](int chapter) -> ChapterTextIndex {
            if (chapter < 0 || chapter >= corpus.indexes.size() || !corpus.indexes[chapter])
                throw EpubCfiError(EpubCfiError::Kind::Argument, QStringLiteral("no index"));
            return *corpus.indexes[chapter];
        };
        int checked = 0;
        for (int c = 0; c < corpus.indexes.size(); ++c) {
            if (!corpus.indexes[c] || corpus.indexes[c]->isEmpty())
                continue;
            const ChapterTextIndex &index = *corpus.indexes[c];
            QCOMPARE(index.totalLength(), fullIndexes[c]->totalLength());
            // Every offset of ordinary chapters; in very long ones a dense
            // stride plus both ends of every text chunk. An index without
            // texts is compared with the full one on a coarser stride.
            QList<int> offsets;
            // Integer division keeps the stride at 1 until a chapter reaches 40000 characters, or
            // 4000 without texts. A chapter of 60000 gets a stride of 3 with texts and 30 without.
            const int stride = std::max(1, index.totalLength() / (withoutTexts ? 2000 : 20000));
            for (int offset = 0; offset <= index.totalLength(); offset += stride)
                offsets.append(offset);
            // A stride above 1 can step over chunk borders and the end of the chapter, where
            // choosing the chunk is most delicate. Adding end - 1 and end covers both sides of
            // each border; offsets that come up twice do no harm.
            if (stride > 1) {
                for (const TextNodeEntry &entry : index.entries())
                    offsets << entry.start << entry.end - 1 << entry.end;
            }
            for (const int offset : std::as_const(offsets)) {
                const QString location = EpubCfiCodec::generate(corpus.book, index, {c, offset});
                // The round trip alone would not notice a stripped index that writes a different
                // string and reads it back consistently, so the string is also compared with the
                // one from the full index.
                if (withoutTexts
                    && location
                        != EpubCfiCodec::generate(corpus.book, *fullIndexes[c], {c, offset}))
                    QFAIL(qPrintable(
                        QStringLiteral("%1 -> %2 without texts").arg(offset).arg(location)));
                const ReadingPosition back = EpubCfiCodec::parse(location, corpus.book, indexFor);
                if (back != ReadingPosition {c, offset})
                    QFAIL(qPrintable(QStringLiteral("%1 -> %2 -> %3")
                                         .arg(offset)
                                         .arg(location)
                                         .arg(back.charOffset)));
                ++checked;
            }
            // The middle third of the chapter. The ends stay in order for any length: 10 gives 3
            // and 7, and 1 gives 0 and 1.
            const int total = index.totalLength();
            const ReadingSelectionCfiRange range = EpubCfiCodec::generateRange(
                corpus.book, index, {c, total / 3, total - total / 3});
            QCOMPARE(EpubCfiCodec::parse(range.startCfi, corpus.book, indexFor),
                     (ReadingPosition {c, total / 3}));
            QCOMPARE(EpubCfiCodec::parse(range.endCfi, corpus.book, indexFor),
                     (ReadingPosition {c, total - total / 3}));
        }
        // Guards against a pass in which the loops ran over nothing.
        QVERIFY(checked > 0);
    }

    // The sample book carries location strings written by another program:
    // they address from the document root and carry id and text assertions,
    // so the codec reads their chapter but cannot resolve their step paths.
    void foreignLocationStringsFailCleanly()
    {
        BRINDOVA_REQUIRE_CORPUS();
        const QString path = TestPaths::corpusBook(QStringLiteral("georgia-cfi.epub"));
        if (!QFileInfo::exists(path))
            QSKIP("georgia-cfi.epub is not in the sample corpus");
        const CorpusBook corpus = openCorpusBook(path);
        // They sit in the page list of the navigation document.
        const auto bytes = EpubAssetResolver::loadBytesSync(corpus.book, QStringLiteral("nav"));
        QVERIFY(bytes);
        EpubAssetResolver::clearBook(path);
        // The match stops at the first closing parenthesis, which parse requires at the end of the
        // string.
        static const QRegularExpression embedded(QStringLiteral("epubcfi\\([^)]*\\)"));
        QStringList found;
        for (auto it = embedded.globalMatch(QString::fromUtf8(*bytes)); it.hasNext();)
            found << it.next().captured();
        QVERIFY(found.size() >= 5);
        QList<int> chaptersAsked;
        for (const QString &location : found) {
            try {
                // The callback is reached at all because the package part of these strings has the
                // form the codec reads. The failure comes afterwards, when the step path is looked
                // up.
                EpubCfiCodec::parse(location, corpus.book, [&](int chapter) {
                    chaptersAsked << chapter;
                    return *corpus.indexes.value(chapter);
                });
                QFAIL(qPrintable(location));
            } catch (const EpubCfiError &error) {
                // These paths count from the root element, where the body is the second element
                // child and so step 4. The index counts from inside the body and has no assertions
                // in its paths, so the lookup finds no equal path.
                QVERIFY2(error.message().startsWith(QStringLiteral("CFI xpath not found: /4/2[")),
                         qPrintable(error.message()));
            }
        }
        // The parentheses make a list of found.size() copies of 1, where braces would make a list
        // of two numbers. It states that every string led to exactly one request, and each for
        // chapter 1.
        QCOMPARE(chaptersAsked, QList<int>(found.size(), 1));
    }
};

// The guiless main runs the tests on a QCoreApplication, so no display is needed. As the class
// with Q_OBJECT is defined in a source file, its moc output has to be included below, after the
// class.
QTEST_GUILESS_MAIN(TestEpubCfiCodec)
#include "tst_epub_cfi_codec.moc"
