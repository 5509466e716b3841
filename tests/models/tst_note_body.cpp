/*
 * Pins how a note's blocks are stored as JSON and how its plain text, title and summary follow
 * from them. Blocks go in through setBlocks, setBody or setComment and come back through body(),
 * blocks() and getters such as content() and comment(). Setting blocks also derives the texts but
 * keeps a title and summary that are already there, while upsertTextSummary lets the caller pass
 * preferred ones. Reading is forgiving: a body that cannot be read counts as empty instead of
 * throwing.
 */
#include "models/note.h"
#include "utils/text_utils.h"

#include <QtTest/QtTest>

namespace {

// Gives blocks a fixed id, so expected JSON can be written out in full. The make functions of
// NoteBlock take a new id on each call and would not allow that.
NoteBlock block(NoteBlockKind kind, const std::optional<QString> &text,
                const QString &id = QStringLiteral("1"))
{
    NoteBlock b;
    b.id = id;
    b.kind = kind;
    b.text = text;
    return b;
}

} // namespace

class TestNoteBody : public QObject
{
    Q_OBJECT
private slots:
    void writesCompactJsonInFixedOrder();
    void factoriesMakeFreshBlocks();
    void readsUnreadableBodiesAsEmpty_data();
    void readsUnreadableBodiesAsEmpty();
    void readsTolerantly();
    void derivesPlainTextTitleAndSummary();
    void derivesTextsFromTrimmedParts_data();
    void derivesTextsFromTrimmedParts();
    void truncatesAtTheLimit_data();
    void truncatesAtTheLimit();
    void fallsBackToBookTitleOrDefault();
    void keepsTitleUnlessPreferred();
    void contentSkipsPicturesAndStopsAtBlank();
    void replacesComments();
    void picturesWithBadData();
};

void TestNoteBody::writesCompactJsonInFixedOrder()
{
    NoteBody body;
    NoteBlock text = block(NoteBlockKind::text, QStringLiteral("汉 \"q\"\n"), QStringLiteral("17"));
    NoteBlock ocr = block(NoteBlockKind::ocrText, QStringLiteral("o"), QStringLiteral("18"));
    ocr.engine = QStringLiteral("tesseract");
    NoteBlock image;
    image.id = QStringLiteral("19");
    image.kind = NoteBlockKind::image;
    image.data = QStringLiteral("AAE=");
    image.mimeType = QStringLiteral("image/jpeg");
    body.blocks = {text, ocr, image,
                   block(NoteBlockKind::comment, QStringLiteral("c"), QStringLiteral("20"))};
    // Unset optional fields are written as null and an empty meta as {}, so each block carries the
    // same seven keys in the same order. The kind ocrText is spelled "ocr_text" in JSON.
    const QString expected = QString::fromUtf8(
        R"({"version":1,"blocks":[)"
        R"({"id":"17","kind":"text","text":"汉 \"q\"\n","data":null,"mimeType":null,"engine":null,"meta":{}},)"
        R"({"id":"18","kind":"ocr_text","text":"o","data":null,"mimeType":null,"engine":"tesseract","meta":{}},)"
        R"({"id":"19","kind":"image","text":null,"data":"AAE=","mimeType":"image/jpeg","engine":null,"meta":{}},)"
        R"({"id":"20","kind":"comment","text":"c","data":null,"mimeType":null,"engine":null,"meta":{}}]})");
    QCOMPARE(body.toJsonString(), expected);
    QCOMPARE(NoteBody::fromJsonString(body.toJsonString()), body);
    QCOMPARE(NoteBody().toJsonString(), QStringLiteral(R"({"version":1,"blocks":[]})"));
}

void TestNoteBody::factoriesMakeFreshBlocks()
{
    const qint64 before = Timestamp::now().microsSinceEpoch();
    const NoteBlock text = NoteBlock::makeText(QStringLiteral("t"));
    // toLongLong gives 0 for text that is no number, so this proves both that the id is numeric
    // and that it is not below the clock reading in microseconds taken above.
    QVERIFY(text.id.toLongLong() >= before);
    QCOMPARE(text.kind, NoteBlockKind::text);
    QVERIFY(!text.data && !text.mimeType && !text.engine && text.meta.isEmpty());

    const NoteBlock ocr = NoteBlock::makeOcrText(QStringLiteral("o"), QStringLiteral("e"));
    QCOMPARE(ocr.kind, NoteBlockKind::ocrText);
    QCOMPARE(ocr.engine, std::optional<QString>(QStringLiteral("e")));

    // The length is passed so that exactly these six raw bytes are used. They begin like a PNG,
    // yet the block is labelled image/jpeg: the type is a default and is not worked out from the
    // bytes.
    const QByteArray png("\x89PNG\r\n", 6);
    const NoteBlock image = NoteBlock::makeImage(png);
    QCOMPARE(image.mimeType, std::optional<QString>(QStringLiteral("image/jpeg")));
    QCOMPARE(image.bytes(), std::optional<QByteArray>(png));
    QVERIFY(!image.text);

    QCOMPARE(NoteBlock::makeComment(QStringLiteral("c")).kind, NoteBlockKind::comment);
}

// One wrong field spoils the whole body: a block with a number as text, or an array as meta, makes
// the result empty rather than dropping only that block.
void TestNoteBody::readsUnreadableBodiesAsEmpty_data()
{
    QTest::addColumn<QString>("json");
    QTest::newRow("array") << QStringLiteral("[]");
    QTest::newRow("not json") << QStringLiteral("x");
    QTest::newRow("number text") << QStringLiteral(
        R"({"version":1,"blocks":[{"kind":"text","text":5}]})");
    QTest::newRow("array meta") << QStringLiteral(R"({"blocks":[{"meta":[]}]})");
    QTest::newRow("text version") << QStringLiteral(R"({"version":"1","blocks":[]})");
    QTest::newRow("object blocks") << QStringLiteral(R"({"blocks":{}})");
}

void TestNoteBody::readsUnreadableBodiesAsEmpty()
{
    QFETCH(QString, json);
    Note note;
    // Set directly, bypassing setBody, so that the getters meet text the note did not write
    // itself.
    note.bodyJson = json;
    QCOMPARE(note.body(), NoteBody());
    QVERIFY(note.blocks().isEmpty());
    QVERIFY(!note.content() && !note.comment() && !note.imageData());
    QVERIFY(!note.hasImageBlock());
    // A note without blocks still has a type, and that type is "text".
    QCOMPARE(note.type(), QStringLiteral("text"));
}

void TestNoteBody::readsTolerantly()
{
    // The five entries leave three blocks, because 1 and "s" are no objects and are skipped. A
    // missing or unknown kind becomes text, a missing id is replaced by a new one, and a null text
    // stays unset. Version 2.7 is cut to 2.
    const NoteBody body = NoteBody::fromJsonString(QStringLiteral(
        R"({"version":2.7,"blocks":[1,"s",{"text":"a"},{"kind":"note","id":"x"},{"kind":null,"text":null,"meta":null}]})"));
    QCOMPARE(body.version, 2);
    QCOMPARE(body.blocks.size(), 3);
    QCOMPARE(body.blocks[0].kind, NoteBlockKind::text);
    QVERIFY(!body.blocks[0].id.isEmpty()); // a new id
    QCOMPARE(body.blocks[1].kind, NoteBlockKind::text);
    QCOMPARE(body.blocks[1].id, QStringLiteral("x"));
    QVERIFY(!body.blocks[2].text);
    QCOMPARE(NoteBody::fromJsonString(QStringLiteral("{}")), NoteBody());
}

void TestNoteBody::derivesPlainTextTitleAndSummary()
{
    Note note;
    const Timestamp before = Timestamp::now();
    // Blocks are joined by a blank line, giving "a\n\nb\n\nc". The summary takes all of that with
    // runs of white space made single spaces, "a b c". The title comes from the first block alone,
    // so "c" is not in it.
    note.setBlocks({block(NoteBlockKind::text, QStringLiteral("a\n\nb")),
                    block(NoteBlockKind::comment, QStringLiteral("c"))});
    QCOMPARE(note.plainText, QStringLiteral("a\n\nb\n\nc"));
    QCOMPARE(note.summary, QStringLiteral("a b c"));
    QCOMPARE(note.title, QStringLiteral("a b"));
    QVERIFY(note.updatedAt >= before);
}

void TestNoteBody::derivesTextsFromTrimmedParts_data()
{
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QString>("storedTitle");
    QTest::addColumn<QString>("plainText");
    QTest::addColumn<QString>("title");

    QTest::newRow("one part") << QStringList {QStringLiteral("一段 text")} << QString()
                              << QStringLiteral("一段 text") << QStringLiteral("一段 text");
    // Trimming must also remove the ideographic space U+3000 and the mark U+FEFF, while the space
    // inside "a b" stays.
    QTest::newRow("one part with white space around")
        << QStringList {QStringLiteral("\u3000 a b\n\uFEFF")} << QString() << QStringLiteral("a b")
        << QStringLiteral("a b");
    // Blank parts add no empty paragraphs: only "a" and "b" remain, joined by one blank line. The
    // title is the first part that is not blank.
    QTest::newRow("blank parts left out")
        << QStringList {QStringLiteral("  "), QStringLiteral(" a "), QString(),
                        QStringLiteral("b\t")}
        << QString() << QStringLiteral("a\n\nb") << QStringLiteral("a");
    // With no text and no book title, the title falls back to the fixed default, while the plain
    // text stays empty.
    QTest::newRow("all blank") << QStringList {QStringLiteral(" "), QStringLiteral("\n")}
                               << QString() << QString() << QStringLiteral("笔记");
    QTest::newRow("stored title trimmed")
        << QStringList {QStringLiteral("a")} << QStringLiteral("\u00A0Mine ") << QStringLiteral("a")
        << QStringLiteral("Mine");
    // A stored title is trimmed at its ends only; its inner spaces are kept.
    QTest::newRow("stored title kept")
        << QStringList {QStringLiteral("a")} << QStringLiteral("M i n e") << QStringLiteral("a")
        << QStringLiteral("M i n e");
}

void TestNoteBody::derivesTextsFromTrimmedParts()
{
    QFETCH(QStringList, parts);
    QFETCH(QString, storedTitle);
    QFETCH(QString, plainText);
    QFETCH(QString, title);
    QList<NoteBlock> blocks;
    for (const QString &part : parts)
        blocks.append(block(NoteBlockKind::text, part));
    Note note;
    note.setBlocks(blocks);
    // The order matters: setBlocks has already derived a title and summary, and these two lines
    // replace them before upsertTextSummary runs. In rows without a stored title the title is
    // empty and the summary is one space, and both must count as blank and be derived again.
    note.title = storedTitle;
    note.summary = QStringLiteral(" ") + storedTitle;
    note.upsertTextSummary(note.title, note.summary);
    QCOMPARE(note.plainText, plainText);
    QCOMPARE(note.title, title);
    // The space put before the stored summary must be trimmed off again. Without a stored one, the
    // summary is the plain text cut to the summary limit.
    QCOMPARE(note.summary,
             storedTitle.isEmpty() ? Note::truncate(plainText, Note::summaryLimit)
                                   : TextUtils::trimmed(storedTitle));
}

void TestNoteBody::truncatesAtTheLimit_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("titleLength");
    // The title limit of 32 counts the kept characters, not the dots: 32 pass whole, and 33 become
    // 32 plus "...", which makes 35.
    QTest::newRow("32 whole") << 32 << 32;
    QTest::newRow("33 cut") << 33 << 35;
}

void TestNoteBody::truncatesAtTheLimit()
{
    QFETCH(int, length);
    QFETCH(int, titleLength);
    Note note;
    const QString text(length, QChar(u'字'));
    note.setBlocks({NoteBlock::makeText(text)});
    QCOMPARE(note.title.size(), titleLength);
    if (length > 32)
        QCOMPARE(note.title, text.left(32) + QStringLiteral("..."));
    // The summary has its own limit of 120, so 130 characters become 120 plus the three dots.
    const QString longText(130, QLatin1Char('x'));
    Note other;
    other.setBlocks({NoteBlock::makeText(longText)});
    QCOMPARE(other.summary, longText.left(120) + QStringLiteral("..."));
}

void TestNoteBody::fallsBackToBookTitleOrDefault()
{
    Note note;
    note.bookTitle = QStringLiteral("  Book  ");
    // A picture gives no text, so the title comes from the book title and the summary stays empty.
    // The default title is used only when the book title is missing too.
    note.setBlocks({NoteBlock::makeImage("x")});
    QCOMPARE(note.title, QStringLiteral("  Book  ")); // used unchanged
    QCOMPARE(note.summary, QString());
    Note bare;
    bare.setBlocks({});
    QCOMPARE(bare.title, QStringLiteral("笔记"));
}

void TestNoteBody::keepsTitleUnlessPreferred()
{
    Note note;
    note.title = QStringLiteral("Mine");
    note.summary = QStringLiteral("S");
    // New blocks do not overwrite a title or summary that is already filled in, even though their
    // text differs.
    note.setBlocks({NoteBlock::makeText(QStringLiteral("other"))});
    QCOMPARE(note.title, QStringLiteral("Mine"));
    QCOMPARE(note.summary, QStringLiteral("S"));
    note.upsertTextSummary(QStringLiteral(" New "), std::nullopt);
    QCOMPARE(note.title, QStringLiteral("New"));
    // Blank preferred values are not ignored: they discard the stored "New" and "S" or whatever
    // stands there, and both are derived again from the block text "other".
    note.upsertTextSummary(QStringLiteral("  "), QString());
    QCOMPARE(note.title, QStringLiteral("other"));
    QCOMPARE(note.summary, QStringLiteral("other"));
}

void TestNoteBody::contentSkipsPicturesAndStopsAtBlank()
{
    Note note;
    // content() skips the picture and settles on the first other block, here a blank comment. It
    // then gives nothing and does not go on to "hello".
    note.setBlocks({NoteBlock::makeImage("x"), block(NoteBlockKind::comment, QStringLiteral("  ")),
                    block(NoteBlockKind::text, QStringLiteral("hello"))});
    QVERIFY(!note.content());
    note.setBlocks(
        {NoteBlock::makeImage("x"), block(NoteBlockKind::ocrText, QStringLiteral(" ocr\u3000"))});
    // The trailing ideographic space is trimmed along with the ordinary one. The picture decides
    // the type, although there is text as well.
    QCOMPARE(note.content(), std::optional<QString>(QStringLiteral("ocr")));
    QCOMPARE(note.type(), QStringLiteral("image"));
}

void TestNoteBody::replacesComments()
{
    Note note;
    NoteBody old;
    // A version other than 1 is stored first, so the check below can show that setComment writes a
    // new body with version 1 and does not carry the old number over.
    old.version = 3;
    old.blocks = {NoteBlock::makeImage("img"), block(NoteBlockKind::text, QStringLiteral("t")),
                  block(NoteBlockKind::comment, QStringLiteral("old"))};
    note.setBody(old);
    QCOMPARE(note.body().version, 3);
    // The old comment is replaced, not joined by a second one: the picture and the text keep their
    // order and the trimmed comment comes last, so the count stays at three.
    note.setComment(QStringLiteral("  note  "));
    QList<NoteBlock> blocks = note.blocks();
    QCOMPARE(note.body().version, 1);
    QCOMPARE(blocks.size(), 3);
    QCOMPARE(blocks[0].kind, NoteBlockKind::image);
    QCOMPARE(blocks[1].kind, NoteBlockKind::text);
    QCOMPARE(blocks[2].kind, NoteBlockKind::comment);
    QCOMPARE(blocks[2].text, std::optional<QString>(QStringLiteral("note")));
    QCOMPARE(note.comment(), std::optional<QString>(QStringLiteral("note")));
    // An empty comment removes the block instead of storing an empty one, so two blocks remain and
    // comment() has no value.
    note.setComment(QString());
    blocks = note.blocks();
    QCOMPARE(blocks.size(), 2);
    QVERIFY(!note.comment());
}

void TestNoteBody::picturesWithBadData()
{
    Note note;
    NoteBlock bad;
    bad.id = QStringLiteral("1");
    bad.kind = NoteBlockKind::image;
    // "%%%" is not valid base64, so there are no picture bytes to give. hasImageBlock goes by the
    // block's kind and stays true, so a caller must still check imageData before using it.
    bad.data = QStringLiteral("%%%");
    note.setBlocks({bad});
    QVERIFY(!note.imageData());
    QVERIFY(note.hasImageBlock());
    note.setBlocks({NoteBlock::makeImage("jpeg")});
    QCOMPARE(note.imageData(), std::optional<QByteArray>("jpeg"));
}

QTEST_GUILESS_MAIN(TestNoteBody)
#include "tst_note_body.moc"
