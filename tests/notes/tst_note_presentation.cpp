/*
 * Checks how a note is turned into display text: a short list of preview items, HTML with the
 * matches of a query marked, and date and source lines. The preview and highlight tests are table
 * driven: Qt Test runs the slot once for each row its _data twin adds, and QFETCH reads the
 * columns by name. Preview rows pass through a Note, so they also cover what setBlocks hands on.
 * The rest calls NotePresentation with plain values and compares exact strings.
 */
#include "l10n/app_localizations.h"
#include "notes/note_presentation.h"

#include <QtTest/QtTest>

namespace {

NoteBlock block(NoteBlockKind kind, const QString &text)
{
    NoteBlock b;
    b.kind = kind;
    b.text = text;
    return b;
}

// Fills data and leaves text unset, so a preview item made from this block has no words of its own
// to show.
NoteBlock picture(const QString &data)
{
    NoteBlock b;
    b.kind = NoteBlockKind::image;
    b.data = data;
    return b;
}

using Kind = NotePresentation::PreviewItem::Kind;

} // namespace

// Has to stand at global scope, outside the anonymous namespace, because the macro specialises a
// Qt template. It makes NoteBlock usable as a meta-type, which the blocks column of preview_data
// is built on.
Q_DECLARE_METATYPE(NoteBlock)

class TestNotePresentation : public QObject
{
    Q_OBJECT

private slots:
    void preview_data()
    {
        QTest::addColumn<QList<NoteBlock>>("blocks");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<int>>("kinds");
        // Valid base64, but the bytes inside are plain words and no image format. The picture row
        // still expects an image item, so the preview asks only that the data decodes, not that it
        // can be drawn.
        const QString png = QString::fromLatin1(QByteArray("fake picture").toBase64());
        // Also pins the trimming: " one " comes back as "one". Recognised text keeps its own kind
        // instead of being merged into text.
        QTest::newRow("four texts: the first three")
            << QList<NoteBlock> {block(NoteBlockKind::text, QStringLiteral(" one ")),
                                 block(NoteBlockKind::ocrText, QStringLiteral("two")),
                                 block(NoteBlockKind::text, QStringLiteral("three")),
                                 block(NoteBlockKind::text, QStringLiteral("four"))}
            << QStringList {"one", "two", "three"}
            << QList<int> {int(Kind::text), int(Kind::ocrText), int(Kind::text)};
        // The limit of three is applied before blank blocks are dropped. The blanks use up the
        // three places, so "late" is never reached and the list is empty; filtering first would
        // give "late".
        QTest::newRow("three blank blocks hide the fourth")
            << QList<NoteBlock> {block(NoteBlockKind::text, QStringLiteral("  ")),
                                 block(NoteBlockKind::text, QString()),
                                 block(NoteBlockKind::ocrText, QStringLiteral("\n")),
                                 block(NoteBlockKind::text, QStringLiteral("late"))}
            << QStringList {} << QList<int> {};
        // Comments, unlike blanks, take no place. Three of them come first and "body" is still
        // shown, so they must be removed before the limit is counted.
        QTest::newRow("comments are not visible blocks")
            << QList<NoteBlock> {block(NoteBlockKind::comment, QStringLiteral("c1")),
                                 block(NoteBlockKind::comment, QStringLiteral("c2")),
                                 block(NoteBlockKind::comment, QStringLiteral("c3")),
                                 block(NoteBlockKind::text, QStringLiteral("body"))}
            << QStringList {"body"} << QList<int> {int(Kind::text)};
        // The first picture gives an image item with empty text. The second cannot be decoded, is
        // treated as text, has none and so yields no item, which leaves two items from three
        // blocks.
        QTest::newRow("picture, and one that does not decode counts as text")
            << QList<NoteBlock> {picture(png), picture(QStringLiteral("not base64!")),
                                 block(NoteBlockKind::text, QStringLiteral("after"))}
            << QStringList {"", "after"} << QList<int> {int(Kind::image), int(Kind::text)};
    }
    void preview()
    {
        QFETCH(QList<NoteBlock>, blocks);
        QFETCH(QStringList, texts);
        QFETCH(QList<int>, kinds);
        Note note;
        note.setBlocks(blocks);
        const QList<NotePresentation::PreviewItem> items = NotePresentation::previewItems(note);
        QStringList gotTexts;
        QList<int> gotKinds;
        for (const auto &item : items) {
            gotTexts << item.text;
            gotKinds << int(item.kind);
        }
        QCOMPARE(gotTexts, texts);
        QCOMPARE(gotKinds, kinds);
    }

    void highlight_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("html");
        const QString open
            = QStringLiteral("<span style=\"background-color:#FFEB3B; color:#1A1A1A;\">");
        const QString close = QStringLiteral("</span>");
        QTest::newRow("no query: escaped only") << QStringLiteral("<b>x</b> & y") << QString()
                                                << QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; y");
        // The query is matched without regard to case, but the output keeps the note's own
        // spelling: "Cat", "cat" and "CAT" each stay as written inside their span.
        QTest::newRow("every match, any case")
            << QStringLiteral("Cat cat CAT") << QStringLiteral("cat")
            << open + "Cat" + close + " " + open + "cat" + close + " " + open + "CAT" + close;
        // After a match the search goes on behind it. In "aaa" the match covers positions 0 and 1,
        // so only the last "a" is left, and it stays unmarked.
        QTest::newRow("matches never overlap")
            << QStringLiteral("aaa") << QStringLiteral("aa") << open + "aa" + close + "a";
        // The query is compared with the raw note text and escaping comes afterwards, piece by
        // piece. Only the real "<i>" is marked, while the img tag is escaped outside the span.
        QTest::newRow("markup in the note stays text")
            << QStringLiteral("<img src=x> <i>") << QStringLiteral("<i>")
            << "&lt;img src=x&gt; " + open + "&lt;i&gt;" + close;
        // Searching text that was already escaped would find the "&" inside "&amp;" and cut the
        // entity in two. Here the span has to enclose the whole entity.
        QTest::newRow("a query of markup is escaped too")
            << QStringLiteral("a&b") << QStringLiteral("&") << "a" + open + "&amp;" + close + "b";
        QTest::newRow("line breaks kept")
            << QStringLiteral("a\nb") << QString() << QStringLiteral("a<br>b");
    }
    void highlight()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QString, html);
        QCOMPARE(NotePresentation::highlightHtml(text, query), html);
    }

    void dateAndSourceTexts()
    {
        // Month, day and hour carry no leading zero, minutes have two digits, and the year is left
        // out: 9:05 on 7 March becomes "3-7 9:05".
        QCOMPARE(NotePresentation::cardDateText(Timestamp::fromLocal(2025, 3, 7, 9, 5)),
                 QStringLiteral("3-7 9:05"));
        QCOMPARE(NotePresentation::cardDateText(Timestamp::fromLocal(2024, 12, 25, 23, 59)),
                 QStringLiteral("12-25 23:59"));
        // A UTC time shows in local time.
        const Timestamp local = Timestamp::fromLocal(2025, 1, 2, 8, 0);
        // Starting from a local time and converting it to UTC keeps the expected text right in
        // whatever time zone the test runs.
        QCOMPARE(NotePresentation::cardDateText(local.toUtc()), QStringLiteral("1-2 8:00"));

        Note note;
        note.bookTitle = QStringLiteral("Dune");
        QCOMPARE(NotePresentation::cardSourceText(note), QStringLiteral("《Dune》"));
        const AppLocalizationsEn en;
        const AppLocalizationsZh zh;
        QCOMPARE(NotePresentation::detailSourceText(note, en), QStringLiteral("Source: Dune"));
        QCOMPARE(NotePresentation::detailSourceText(note, zh), QStringLiteral("出处: 《Dune》"));
        // Without a book title the card falls back to the plain word "note", with no title marks
        // around it.
        note.bookTitle.clear();
        QCOMPARE(NotePresentation::cardSourceText(note), QStringLiteral("note"));
    }
};

QTEST_GUILESS_MAIN(TestNotePresentation)
#include "tst_note_presentation.moc"
