/*
 * Checks the filters and groupings behind a list of notes: text search, choice by tag, the tag
 * chips with their counts, and grouping by book. The tests start from the same five notes, which
 * fixture() builds afresh on every call, so a test may change its copy freely. Results are mostly
 * reduced to note ids, which makes the order of the notes part of what is compared. Grouping is
 * checked in two forms, copied notes and positions in the list, and the two must agree.
 */
#include "notes/notes_filter.h"

#include <QtTest/QtTest>

namespace {

Tag tag(qint64 id, const QString &name)
{
    Tag t;
    t.id = id;
    t.name = name;
    return t;
}

// The book title is derived from the id, so book 7 is "Book 7" and the bookless id -1 gives "Book
// -1". grouping() relies on this.
Note note(qint64 id, qint64 bookId, const QString &title, const QString &plain,
          const QString &summary, TagList tags = {})
{
    Note n;
    n.id = id;
    n.bookId = bookId;
    n.bookTitle = QStringLiteral("Book %1").arg(bookId);
    n.title = title;
    n.plainText = plain;
    n.summary = summary;
    n.tags = std::move(tags);
    return n;
}

QList<qint64> ids(const QList<Note> &notes)
{
    QList<qint64> out;
    for (const Note &n : notes)
        out << n.id;
    return out;
}

// 1: tags a+b, 2: tag a, 3: none, 4: tag b, 5: tag c
QList<Note> fixture()
{
    // As built here, notes 1 and 3 both carry no tags. tagFilter gives note 1 its a and b itself,
    // and the untagged counts in chipsOrderAndCounts are 2 because of these two notes.
    const Tag a = tag(10, QStringLiteral("a"));
    const Tag b = tag(11, QStringLiteral("b"));
    const Tag c = tag(12, QStringLiteral("c"));
    return {
        note(1, 7, QStringLiteral("Ocean Waves"), QStringLiteral("Salt and wind\n\nMy Comment"),
             QStringLiteral("salt")),
        note(2, 8, QStringLiteral("Mountains"), QStringLiteral("two  spaces here"),
             QStringLiteral("Summit VIEW"), {a}),
        note(3, 7, QStringLiteral("Rivers"), QStringLiteral("Flow"), QString()),
        note(4, -1, QStringLiteral("Free"), QStringLiteral("unrelated"), QString(), {b}),
        note(5, 8, QStringLiteral("Deserts"), QStringLiteral("sand"), QString(), {c}),
    };
}

} // namespace

class TestNotesFilter : public QObject
{
    Q_OBJECT

private slots:
    void search_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<qint64>>("expected");
        QTest::newRow("empty keeps all") << QString() << QList<qint64> {1, 2, 3, 4, 5};
        QTest::newRow("title, any case") << QStringLiteral("OCEAN") << QList<qint64> {1};
        QTest::newRow("plain text holds the comment")
            << QStringLiteral("my comment") << QList<qint64> {1};
        QTest::newRow("summary") << QStringLiteral("summit view") << QList<qint64> {2};
        // Only note 2 has two spaces in a row, in "two  spaces here". If the query were trimmed it
        // would become empty and keep all five notes.
        QTest::newRow("spaces are not trimmed") << QStringLiteral("  ") << QList<qint64> {2};
        // Notes 3, 4 and 5 have no space in title, plain text or summary, though their book titles
        // do ("Book 7"). Their absence shows that the book title is not searched.
        QTest::newRow("one space matches inner spaces")
            << QStringLiteral(" ") << QList<qint64> {1, 2};
        QTest::newRow("no match") << QStringLiteral("zzz") << QList<qint64> {};
    }
    void search()
    {
        QFETCH(QString, query);
        QFETCH(QList<qint64>, expected);
        QCOMPARE(ids(NotesFilter::applySearch(fixture(), query)), expected);
    }

    void tagFilter_data()
    {
        QTest::addColumn<QList<qint64>>("chosen");
        QTest::addColumn<QList<qint64>>("expected");
        // Notes: 1 a+b, 2 a, 3 none, 4 b, 5 c.
        QTest::newRow("nothing chosen") << QList<qint64> {} << QList<qint64> {1, 2, 3, 4, 5};
        QTest::newRow("one tag") << QList<qint64> {10} << QList<qint64> {1, 2};
        // Chosen tags are combined with "and": note 2 has only a and note 4 only b, so note 1
        // alone remains.
        QTest::newRow("two tags: notes with both") << QList<qint64> {10, 11} << QList<qint64> {1};
        // The id -1 asks for notes without tags; it is not the id of a real tag.
        QTest::newRow("no tag") << QList<qint64> {-1} << QList<qint64> {3};
        // No note can be untagged and also have tag a, so combining both would keep nothing. The
        // untagged choice overrides the other ids instead.
        QTest::newRow("no tag wins over others") << QList<qint64> {-1, 10} << QList<qint64> {3};
        QTest::newRow("unknown tag keeps nothing") << QList<qint64> {99} << QList<qint64> {};
    }
    void tagFilter()
    {
        QFETCH(QList<qint64>, chosen);
        QFETCH(QList<qint64>, expected);
        const Tag a = tag(10, QStringLiteral("a"));
        const Tag b = tag(11, QStringLiteral("b"));
        const Tag c = tag(12, QStringLiteral("c"));
        QList<Note> notes = fixture();
        // Sets the tags of all five notes here, so the expected rows do not depend on the tags
        // fixture() hands out.
        notes[0].tags = {a, b};
        notes[1].tags = {a};
        notes[2].tags = {};
        notes[3].tags = {b};
        notes[4].tags = {c};
        const QSet<qint64> set(chosen.cbegin(), chosen.cend());
        QCOMPARE(ids(NotesFilter::filterByTags(notes, set)), expected);
    }

    void chipsOrderAndCounts()
    {
        QList<Note> notes = fixture();
        const Tag b = tag(11, QStringLiteral("b"));
        const Tag c = tag(12, QStringLiteral("c"));
        // With this change c is on notes 1, 3 and 5, b on notes 1 and 4, and a on note 2 only.
        // Counting links instead of notes would give b 3.
        notes[0].tags = {c, b, b}; // a tag linked twice counts once
        notes[2].tags = {c};
        // Used in first-appearance order: c, b, a; counts c 3, b 2, a 1.
        QCOMPARE(NotesFilter::usedTags(notes).size(), 3);
        QCOMPARE(NotesFilter::usedTags(notes).first().id, 12);
        // Four chips come from three used tags, because the chip for untagged notes always leads.
        // Tag 11 is passed as the selected one.
        const QList<NotesFilter::TagChip> chips = NotesFilter::tagChips(notes, {11});
        QCOMPARE(chips.size(), 4);
        QCOMPARE(chips.at(0).id, NotesFilter::kNoTagId);
        QCOMPARE(chips.at(0).count, 0); // every note has a tag: chip stays, no count
        // The leading chip stands for no real tag, so its tag is empty and must be tested before
        // it is used.
        QVERIFY(!chips.at(0).tag);
        QList<qint64> order;
        QList<int> counts;
        // Starts at 1 to pass over the untagged chip, which keeps the first place whatever its
        // count and so takes no part in the order by count.
        for (qsizetype i = 1; i < chips.size(); ++i) {
            order << chips.at(i).id;
            counts << chips.at(i).count;
        }
        // The extra parentheses are needed: the preprocessor would otherwise split the braced list
        // at its commas into further macro arguments.
        QCOMPARE(order, (QList<qint64> {12, 11, 10}));
        QCOMPARE(counts, (QList<int> {3, 2, 1}));
        QVERIFY(chips.at(2).selected);
        QVERIFY(!chips.at(1).selected);
        QCOMPARE(NotesFilter::countForTag(notes, 12), 3);
        QCOMPARE(NotesFilter::untaggedCount(fixture()), 2);

        // Equal counts keep their order of first appearance.
        QList<Note> tied = fixture();
        // Tags a, b and c are on one note each, first met on notes 2, 4 and 5, so a stable order
        // gives 10, 11, 12. Nothing is selected here.
        const QList<NotesFilter::TagChip> tiedChips = NotesFilter::tagChips(tied, {});
        QCOMPARE(tiedChips.at(1).id, 10);
        QCOMPARE(tiedChips.at(2).id, 11);
        QCOMPARE(tiedChips.at(3).id, 12);
        QCOMPARE(tiedChips.at(0).count, 2);
    }

    void grouping()
    {
        // Groups come in the order in which their book first appears, and notes keep their list
        // order within a group. Note 4 has no book but still gets a group of its own.
        const QList<NotesFilter::NoteGroup> groups = NotesFilter::groupByBook(fixture());
        QCOMPARE(groups.size(), 3);
        QCOMPARE(groups.at(0).bookId, 7);
        QCOMPARE(ids(groups.at(0).notes), (QList<qint64> {1, 3}));
        QCOMPARE(groups.at(1).bookId, 8);
        QCOMPARE(ids(groups.at(1).notes), (QList<qint64> {2, 5}));
        QCOMPARE(groups.at(2).bookId, -1);
        QCOMPARE(groups.at(2).title, QStringLiteral("Book -1"));
    }

    void groupPositionsPointIntoTheList()
    {
        const QList<Note> notes = fixture();
        // Positions are indexes into the list passed in, counted from 0, not note ids: book 7
        // holds notes 1 and 3 at positions 0 and 2. They hold only as long as that list keeps its
        // order.
        const QList<NotesFilter::NoteGroupPositions> groups
            = NotesFilter::groupPositionsByBook(notes);
        const QList<NotesFilter::NoteGroup> copied = NotesFilter::groupByBook(notes);
        QCOMPARE(groups.size(), copied.size());
        QCOMPARE(groups.at(0).positions, (QList<qsizetype> {0, 2}));
        QCOMPARE(groups.at(1).positions, (QList<qsizetype> {1, 4}));
        QCOMPARE(groups.at(2).positions, QList<qsizetype> {3});
        // Follows the positions back into the list and compares with the copied groups, so a
        // change to one grouping without the other fails here.
        for (qsizetype g = 0; g < groups.size(); ++g) {
            QCOMPARE(groups.at(g).bookId, copied.at(g).bookId);
            QCOMPARE(groups.at(g).title, copied.at(g).title);
            QList<qint64> pointed;
            for (const qsizetype position : groups.at(g).positions)
                pointed << notes.at(position).id;
            QCOMPARE(pointed, ids(copied.at(g).notes));
        }
        QVERIFY(NotesFilter::groupPositionsByBook({}).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestNotesFilter)
#include "tst_notes_filter.moc"
