/*
 * Checks the state behind the book shelf: filtering and sorting, tag chips and their counts,
 * pruning of the tag selection, searches sent from outside, reloads and import progress. The
 * filter is tested as a plain function on a fixed list, while the other state tests build a
 * LibraryShelfState on a temporary environment and feed it books directly. One test also connects
 * the search command and the refresh signal, and there results arrive through the event loop. In
 * each test the container is declared before the state that uses its repository, so it is
 * destroyed after it.
 */
#include "app/app_container.h"
#include "l10n/app_localizations.h"
#include "library/library_shelf_state.h"
#include "library/shelf_rules.h"
#include "support/await_task.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QtTest/QtTest>

namespace {

Tag makeTag(qint64 id, const QString &name)
{
    Tag tag;
    tag.id = id;
    tag.name = name;
    return tag;
}

// Read days fall in January and creation days in February, both at noon, so the two sort orders
// can be set independently of each other.
Book makeBook(qint64 id, const QString &title, const QString &author = QString(),
              TagList tags = {}, int readDay = 1, int createdDay = 1)
{
    Book book;
    book.id = id;
    book.title = title;
    book.author = author;
    book.tags = std::move(tags);
    book.lastReadAt = Timestamp::fromLocal(2024, 1, readDay, 12);
    book.createdAt = Timestamp::fromLocal(2024, 2, createdDay, 12);
    return book;
}

QStringList titles(const QList<Book> &books)
{
    QStringList out;
    for (const Book &book : books)
        out << book.title;
    return out;
}

// A repository with nothing behind it, for the parts that never read.
AppContainer *makeContainer(TestEnvironment &env)
{
    // The caller owns the result; the tests put it into a unique_ptr at once.
    return new AppContainer({env.documentsDir(), env.preferencesFile()});
}

} // namespace

class TestLibraryShelfState : public QObject
{
    Q_OBJECT

private:
    QList<Book> shelf() const
    {
        // The list order differs from every sorted order: read days are 3, 5, 4, 2 and creation
        // days 1, 3, 2, 4. A sort that did nothing would therefore fail.
        const Tag red = makeTag(1, QStringLiteral("red"));
        const Tag math = makeTag(2, QStringLiteral("Math"));
        return {
            makeBook(10, QStringLiteral("alpha.epub"), QStringLiteral("Ann"), {red, math}, 3, 1),
            makeBook(11, QStringLiteral("Zeta"), QStringLiteral("BOB SMITH"), {red}, 5, 3),
            makeBook(12, QStringLiteral("beta one"), QStringLiteral("Cy"), {}, 4, 2),
            makeBook(13, QStringLiteral("Äpfel"), QString(), {math}, 2, 4),
        };
    }

private slots:
    void filterAndSort_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<qint64>>("tags");
        QTest::addColumn<QString>("sortBy");
        QTest::addColumn<QStringList>("expected");

        const QList<qint64> none;
        QTest::newRow("last read, newest first")
            << QString() << none << LibraryShelfState::sortLastRead
            << QStringList{"Zeta", "beta one", "alpha.epub", "Äpfel"};
        QTest::newRow("date added, newest first")
            << QString() << none << LibraryShelfState::sortDateAdded
            << QStringList{"Äpfel", "Zeta", "beta one", "alpha.epub"};
        // The first letters compare as Z (0x5A), a (0x61), b (0x62), Ä (0xC4); no locale rules and
        // no case folding take part.
        QTest::newRow("title in code-unit order: capitals before small letters, umlaut last")
            << QString() << none << LibraryShelfState::sortTitle
            << QStringList{"Zeta", "alpha.epub", "beta one", "Äpfel"};
        QTest::newRow("unknown key keeps loaded order")
            << QString() << none << QStringLiteral("other")
            << QStringList{"alpha.epub", "Zeta", "beta one", "Äpfel"};
        QTest::newRow("small-letter query finds capitals in the author")
            << QStringLiteral("smith") << none << QStringLiteral("other") << QStringList{"Zeta"};
        // The query is not trimmed. "Zeta" is found through the space in its author "BOB SMITH",
        // "beta one" through the one in its title.
        QTest::newRow("a single space is kept as typed")
            << QStringLiteral(" ") << none << QStringLiteral("other")
            << QStringList{"Zeta", "beta one"};
        QTest::newRow("two tags: only books with both")
            << QString() << QList<qint64>{1, 2} << QStringLiteral("other")
            << QStringList{"alpha.epub"};
        // Taken together, the two conditions could match nothing, as a book without tags cannot
        // carry tag 1. The no-tag choice therefore replaces the others, and "beta one" is the one
        // book without tags.
        QTest::newRow("no tag wins over other tags")
            << QString() << QList<qint64>{LibraryShelfState::noTagId, 1}
            << QStringLiteral("other") << QStringList{"beta one"};
        // Tag 2 leaves "alpha.epub" and "Äpfel". The query "A" matches small "a" but not "Ä", so
        // only the first remains.
        QTest::newRow("search and tag together")
            << QStringLiteral("A") << QList<qint64>{2} << QStringLiteral("other")
            << QStringList{"alpha.epub"};
    }

    void filterAndSort()
    {
        QFETCH(QString, query);
        QFETCH(QList<qint64>, tags);
        QFETCH(QString, sortBy);
        QFETCH(QStringList, expected);
        // The set drops the order of the listed ids, so no rule can depend on which tag was chosen
        // first.
        const QSet<qint64> selected(tags.cbegin(), tags.cend());
        QCOMPARE(titles(LibraryShelfState::filterBooks(shelf(), query, selected, sortBy)), expected);
    }

    void sortLabels()
    {
        const AppLocalizationsEn en;
        const AppLocalizationsZh zh;
        QCOMPARE(LibraryShelfState::sortLabelFor(LibraryShelfState::sortTitle, en),
                 QString::fromUtf8("By Title (A\u2013Z)"));
        QCOMPARE(LibraryShelfState::sortLabelFor(LibraryShelfState::sortTitle, zh),
                 QStringLiteral("按书名 (A-Z)"));
        QCOMPARE(LibraryShelfState::sortLabelFor(LibraryShelfState::sortLastRead, en),
                 QStringLiteral("Last Read"));
        QCOMPARE(LibraryShelfState::sortLabelFor(LibraryShelfState::sortDateAdded, en),
                 QStringLiteral("Date Added"));
        // A key without a label is returned as it is.
        QCOMPARE(LibraryShelfState::sortLabelFor(QStringLiteral("x"), en), QStringLiteral("x"));
    }

    void tagChipsCountsAndOrder()
    {
        TestEnvironment env;
        std::unique_ptr<AppContainer> container(makeContainer(env));
        LibraryShelfState state(container->repository(), nullptr, nullptr);
        const Tag a = makeTag(1, QStringLiteral("a"));
        const Tag b = makeTag(2, QStringLiteral("b"));
        // Tag "a" is on books 1 and 2, tag "b" on books 2, 3 and 4, and book 5 has none. "a" is
        // met first but "b" has more books, which keeps the order of usedTags() and that of the
        // chips apart.
        state.setBooks({makeBook(1, "x", {}, {a}), makeBook(2, "y", {}, {b, a}),
                        makeBook(3, "z", {}, {b}), makeBook(4, "w", {}, {b}),
                        makeBook(5, "v")});
        QCOMPARE(state.usedTags().size(), 2);
        QCOMPARE(state.usedTags().first().id, 1); // order first met
        const auto chips = state.tagChips();
        QCOMPARE(chips.size(), 3);
        // The no-tag chip leads although its count is the lowest; the sort by count applies to the
        // chips after it.
        QCOMPARE(chips[0].id, LibraryShelfState::noTagId);
        QCOMPARE(chips[0].count, 1);
        QCOMPARE(chips[1].id, 2); // 3 books, before "a" with 2
        QCOMPARE(chips[1].count, 3);
        QCOMPARE(chips[2].count, 2);
        QVERIFY(!state.showsExpandButton());

        // Counts ignore the search text and the tag selection.
        state.setSearchQuery(QStringLiteral("nothing matches"));
        state.toggleTag(1);
        QCOMPARE(state.bookCountForTag(2), 3);
        // Selecting "a" marks its chip but leaves it in third place.
        QVERIFY(state.tagChips()[2].selected);
        QVERIFY(state.filteredBooks().isEmpty());

        // A third distinct tag brings the expand button.
        QList<Book> more = state.books();
        // Book 5 was the only one without tags, so giving it "c" adds the third tag and also
        // brings the untagged count to zero.
        more[4].tags = {makeTag(3, QStringLiteral("c"))};
        state.setBooks(more);
        QVERIFY(state.showsExpandButton());
        QCOMPARE(state.untaggedBookCount(), 0);
    }

    void selectedTagsThatVanishArePruned()
    {
        TestEnvironment env;
        std::unique_ptr<AppContainer> container(makeContainer(env));
        LibraryShelfState state(container->repository(), nullptr, nullptr);
        const Tag a = makeTag(1, QStringLiteral("a"));
        state.setBooks({makeBook(1, "x", {}, {a}), makeBook(2, "y")});
        state.toggleTag(1);
        state.toggleTag(LibraryShelfState::noTagId);
        // The spy starts after the two toggles, so it counts just what the new book list causes.
        QSignalSpy filter(&state, &LibraryShelfState::filterChanged);
        // The tag is removed from its only book: no chip is left for it.
        state.setBooks({makeBook(1, "x"), makeBook(2, "y")});
        // The no-tag choice survives because it stands for no stored tag; only tag 1 goes, with a
        // single signal.
        QCOMPARE(state.selectedTagIds(), QSet<qint64>{LibraryShelfState::noTagId});
        QCOMPARE(filter.count(), 1);
        // With the last choice switched off, both books must show. A tag 1 still selected unseen
        // would leave the list empty.
        state.toggleTag(LibraryShelfState::noTagId);
        QCOMPARE(state.filteredBooks().size(), 2);
    }

    void externalSearchAndBooksSignal()
    {
        TestEnvironment env;
        std::unique_ptr<AppContainer> container(makeContainer(env));
        // The repository has to be ready before the state loads from it and before saveBook()
        // writes to it.
        awaitTask(container->repository().init());
        LibraryShelfState state(container->repository(), &container->librarySearchCommand(),
                                &container->booksRefresh());
        // The spy is in place before the first setSearchQuery(). A final count of 2 thus stands
        // for the two issued commands, and "typed" and "edited" add nothing.
        QSignalSpy applied(&state, &LibraryShelfState::searchTextApplied);
        state.toggleTag(LibraryShelfState::noTagId);
        state.setSortBy(LibraryShelfState::sortTitle);
        state.setSearchQuery(QStringLiteral("typed"));

        container->librarySearchCommand().issue(QStringLiteral("dune"));
        QCOMPARE(state.searchQuery(), QStringLiteral("typed")); // applied after this event
        QTRY_COMPARE(state.searchQuery(), QStringLiteral("dune"));
        // The user's edit lies between two equal commands. The second "dune" must still be
        // applied, so a command may not be dropped for repeating the last text.
        state.setSearchQuery(QStringLiteral("edited"));
        container->librarySearchCommand().issue(QStringLiteral("dune"));
        QTRY_COMPARE(state.searchQuery(), QStringLiteral("dune"));
        QCOMPARE(applied.count(), 2);
        // A search from outside replaces the text alone; sort order and tag selection stay.
        QCOMPARE(state.sortBy(), LibraryShelfState::sortTitle);
        QVERIFY(state.selectedTagIds().contains(LibraryShelfState::noTagId));

        Book book = makeBook(RecordId::autoIncrement, QStringLiteral("Stored"));
        awaitTask(container->repository().saveBook(book));
        // Created after the save, so the one signal counted is the reload that
        // notifyBooksChanged() starts. That reload finishes later, hence the wait.
        QSignalSpy loaded(&state, &LibraryShelfState::booksChanged);
        container->notifyBooksChanged();
        QTRY_COMPARE(loaded.count(), 1);
        QCOMPARE(state.books().size(), 1);
        QCOMPARE(state.books().first().title, QStringLiteral("Stored"));
    }

    void importProgress()
    {
        TestEnvironment env;
        std::unique_ptr<AppContainer> container(makeContainer(env));
        LibraryShelfState state(container->repository(), nullptr, nullptr);
        state.beginImportProgress(3, AppLocalizationsEn());
        QVERIFY(state.importProgress().importing);
        QCOMPARE(state.importProgress().status, QString::fromUtf8("Preparing import\u2026"));
        state.updateImportProgress(QStringLiteral("s"), QStringLiteral("a.txt"), 1);
        // Leaving out the file and the count keeps the former ones, "a.txt" and 1; only the status
        // text changes.
        state.updateImportProgress(QStringLiteral("t"));
        QCOMPARE(state.importProgress().currentFile, QStringLiteral("a.txt"));
        QCOMPARE(state.importProgress().completed, 1);
        state.endImportProgress();
        QVERIFY(!state.importProgress().importing);
        // Ending clears the total of 3 as well as the flag, so nothing carries over into the next
        // import.
        QCOMPARE(state.importProgress().total, 0);
    }
};

QTEST_GUILESS_MAIN(TestLibraryShelfState)
#include "tst_library_shelf_state.moc"
