/*
 * Checks the text search over the chapters of a book. EpubSearchService::search takes chapter
 * texts keyed by chapter index, titles keyed the same way, a query and, if given, the positions
 * where blocks meet. It returns hits with positions in the chapter text and a snippet that has
 * positions of its own. Short texts pin down one rule at a time, two tests take their text from
 * the real chapter parser, and the last one checks the rules on every hit in a whole novel.
 */
#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "services/epub_search_service.h"
#include "support/epub_fixture.h"
#include "support/test_env.h"

using Texts = QMap<int, QString>;

class TestEpubSearchService : public QObject
{
    Q_OBJECT

private slots:
    void overlappingMatches()
    {
        // The search goes on one character after the start of a hit, not after its end, so "aa" in
        // "aaaa" is found at 0, 1 and 2.
        const auto results
            = EpubSearchService::search({{0, QStringLiteral("aaaa")}}, {}, QStringLiteral("aa"));
        // QCOMPARE leaves the test function when it fails, so checking the size first also
        // protects the indexing below.
        QCOMPARE(results.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(results[i].start, i);
            QCOMPARE(results[i].end, i + 2);
            QCOMPARE(results[i].snippet, QStringLiteral("aaaa"));
            QCOMPARE(results[i].snippetMatchStart, i);
            QCOMPARE(results[i].snippetMatchEnd, i + 2);
        }
    }

    void emptyQueries_data()
    {
        QTest::addColumn<QString>("query");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces") << QStringLiteral("   ");
        QTest::newRow("line breaks and tabs") << QStringLiteral("\n\t ");
    }

    void emptyQueries()
    {
        QFETCH(QString, query);
        // The text has three spaces between its letters, so the query of three spaces would be
        // found if it were not trimmed. An empty result shows that a blank query ends the search
        // early.
        QVERIFY(EpubSearchService::search({{0, QStringLiteral("a   b\n\t")}}, {}, query).isEmpty());
    }

    void queryIsTrimmed()
    {
        const auto results = EpubSearchService::search({{0, QStringLiteral("The cat sat.")}}, {},
                                                       QStringLiteral("  cat \n"));
        QCOMPARE(results.size(), 1);
        // Positions count from zero and the end is exclusive: "cat" in "The cat sat." covers 4 to
        // 7, without the spaces typed around the query.
        QCOMPARE(results[0].start, 4);
        QCOMPARE(results[0].end, 7);
    }

    void snippetsReachThirtyCharactersEachSide()
    {
        // Forty characters before the match and 43 after it are both more than the 30 a snippet
        // takes, so it is cut on both sides.
        const QString before = QString(40, u'x');
        const QString after = QStringLiteral("\nline two\twith a tab and more text after it");
        const QString text = before + QStringLiteral("Needle") + after;
        const auto results = EpubSearchService::search({{3, text}}, {{3, QStringLiteral("Three")}},
                                                       QStringLiteral("needle"));
        QCOMPARE(results.size(), 1);
        const EpubSearchResult &r = results[0];
        QCOMPARE(r.chapterIndex, 3);
        QCOMPARE(r.chapterTitle, QStringLiteral("Three"));
        QCOMPARE(r.start, 40);
        QCOMPARE(r.end, 46);
        // The match covers 40 to 46, so the snippet runs from 10 to 76 and is 66 characters long.
        // The line break and the tab stay as they are, and the match starts at 30 within it.
        QCOMPARE(r.snippet, text.mid(10, 30 + 6 + 30));
        QCOMPARE(r.snippetMatchStart, 30);
        QCOMPARE(r.snippetMatchEnd, 36);
        QCOMPARE(r.snippet.mid(r.snippetMatchStart, r.snippetMatchEnd - r.snippetMatchStart),
                 QStringLiteral("Needle"));

        // At the very start and end of a chapter the snippet stops at its edges.
        const auto edges = EpubSearchService::search(
            {{0, QStringLiteral("Word in the middle word")}}, {}, QStringLiteral("word"));
        // The text is 23 characters long, with hits at 0 and 19. Fewer than 30 characters lie on
        // either side, so both snippets are the whole text and the positions in the snippet equal
        // those in the chapter.
        QCOMPARE(edges.size(), 2);
        QCOMPARE(edges[0].snippet, QStringLiteral("Word in the middle word"));
        QCOMPARE(edges[0].snippetMatchStart, 0);
        QCOMPARE(edges[1].snippetMatchStart, 19);
        QCOMPARE(edges[1].snippetMatchEnd, 23);
    }

    void ignoresLetterCaseAndKeepsTheChaptersCase()
    {
        const auto results = EpubSearchService::search(
            {{0, QStringLiteral("whale WHALE Whale wHaLe")}}, {}, QStringLiteral("WhAlE"));
        QCOMPARE(results.size(), 4);
        QStringList found;
        for (const EpubSearchResult &r : results)
            found << r.snippet.mid(r.snippetMatchStart, r.snippetMatchEnd - r.snippetMatchStart);
        // The words are cut out of the snippets through the snippet positions, so this proves both
        // that the four spellings match and that the chapter's own letters are shown.
        QCOMPARE(found, (QStringList {"whale", "WHALE", "Whale", "wHaLe"}));
    }

    void positionsSurviveCaseFolding_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("match");
        // Full lower-casing turns U+0130 into two code units, which would shift
        // every later position by one.
        QTest::newRow("dotted capital I before the match")
            << QStringLiteral("\u0130stanbul and Ankara") << QStringLiteral("ankara")
            << QStringLiteral("Ankara");
        QTest::newRow("dotted capital I in the match")
            << QStringLiteral("xx \u0130zmir yy") << QStringLiteral("izmir")
            << QStringLiteral("\u0130zmir");
        // Full case folding would turn the sharp s into "ss" and also find "STRASSE". One hit is
        // expected, so that word must not match.
        QTest::newRow("German sharp s stays one unit")
            << QStringLiteral("STRASSE Stra\u00dfe") << QStringLiteral("stra\u00dfe")
            << QStringLiteral("Stra\u00dfe");
        // Each of these letters takes two code units in a QString. They must be folded as pairs,
        // and the hit is four units long.
        QTest::newRow("letter outside the basic plane")
            << QStringLiteral("\U00010400\U00010401 x") << QStringLiteral("\U00010428\U00010429")
            << QStringLiteral("\U00010400\U00010401");
    }

    void positionsSurviveCaseFolding()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QString, match);
        const auto results = EpubSearchService::search({{0, text}}, {}, query);
        QCOMPARE(results.size(), 1);
        // Cuts the hit out of the original text, so a position that has shifted during folding
        // shows up as the wrong word.
        QCOMPARE(text.mid(results[0].start, results[0].end - results[0].start), match);
        QCOMPARE(results[0].end - results[0].start, query.size());
        // The folded text must keep its length: only then does a position found in it point to the
        // same character in the original.
        QCOMPARE(EpubSearchService::foldCase(text).size(), text.size());
    }

    void chaptersInAscendingOrderWithTitles()
    {
        // QMap sorts by key, so the order of insertion here plays no part in the order of the
        // hits.
        Texts texts;
        texts.insert(7, QStringLiteral("an end"));
        texts.insert(2, QStringLiteral("end of two, end again"));
        texts.insert(0, QStringLiteral("nothing here"));
        texts.insert(4, QString());
        const QMap<int, QString> titles {{2, QStringLiteral("Two")}, {9, QStringLiteral("Unused")}};
        const auto results = EpubSearchService::search(texts, titles, QStringLiteral("end"));
        QCOMPARE(results.size(), 3);
        QCOMPARE(results[0].chapterIndex, 2);
        QCOMPARE(results[0].start, 0);
        QCOMPARE(results[1].chapterIndex, 2);
        // "end of two, " is 12 characters long, which puts the second hit of chapter 2 at 12.
        // Chapter 4 is empty and adds nothing.
        QCOMPARE(results[1].start, 12);
        QCOMPARE(results[2].chapterIndex, 7);
        QCOMPARE(results[0].chapterTitle, QStringLiteral("Two"));
        // A chapter without a title gives an empty string, and the title for chapter 9, which has
        // no text, is ignored.
        QCOMPARE(results[2].chapterTitle, QString(""));
    }

    // Blocks are joined with nothing in the layout text: a match never runs
    // from one into the next, and a snippet shows where they meet as a space
    // (none is added where the text already has white space there).
    void matchesStayInsideTheirBlock()
    {
        const NormalizedChapter chapter = ChapterXhtmlParser::parse(
            QStringLiteral("c.xhtml"),
            EpubFixture::xhtml(QStringLiteral(
                                   "<p>He was hugging me.</p><p>My sensations were strange.</p>"
                                   "<ul><li>red</li><li>dog</li></ul>"
                                   "<table><tr><td>ham</td><td>mer</td></tr></table>"))
                .toUtf8());
        const QString text = chapterLayoutText(chapter.blocks);
        QCOMPARE(text, QStringLiteral("He was hugging me.My sensations were strange.reddoghammer"));
        const QList<int> boundaries = chapterLayoutBoundaries(chapter.blocks);
        // The paragraphs have 18 and 27 characters and the items and cells three each, so blocks
        // meet at 18, 45, 48, 51 and 54. The start of the text and its end at 57 are not listed.
        QCOMPARE(boundaries, (QList<int> {18, 45, 48, 51, 54}));
        const QMap<int, QList<int>> breaks {{0, boundaries}};

        // Across a paragraph, a list item and a table cell: nothing.
        for (const QString &query : {QStringLiteral("me.my"), QStringLiteral("reddog"),
                                    QStringLiteral("hammer"), QStringLiteral("ddo")})
            QVERIFY2(EpubSearchService::search({{0, text}}, {}, query, breaks).isEmpty(),
                     qPrintable(query));
        // Without the boundaries the old joined text matched them.
        QCOMPARE(EpubSearchService::search({{0, text}}, {}, QStringLiteral("me.my")).size(), 1);

        // Inside one block, up to its very edges.
        const auto hits = EpubSearchService::search({{0, text}}, {}, QStringLiteral("me."), breaks);
        QCOMPARE(hits.size(), 1);
        // The hit covers 15 to 18 and ends exactly on a boundary, which is allowed; it would be
        // dropped only if a boundary lay inside it.
        QCOMPARE(hits[0].start, 15);
        // The snippet takes the text from 0 to 48. Spaces are put in at 18 and 45, but none at 48,
        // where the snippet ends.
        QCOMPARE(hits[0].snippet,
                 QStringLiteral("He was hugging me. My sensations were strange. red"));
        QCOMPARE(hits[0].snippet.mid(hits[0].snippetMatchStart,
                                     hits[0].snippetMatchEnd - hits[0].snippetMatchStart),
                 QStringLiteral("me."));
        const auto later = EpubSearchService::search({{0, text}}, {}, QStringLiteral("dog"), breaks);
        QCOMPARE(later.size(), 1);
        QCOMPARE(later[0].snippet, QStringLiteral("My sensations were strange. red dog ham mer"));
        // Snippet positions have to count the added spaces. "dog" starts at 48 and the snippet at
        // 18, a distance of 30; the spaces at 45 and 48 move the match to 32.
        QCOMPARE(later[0].snippet.mid(later[0].snippetMatchStart, 3), QStringLiteral("dog"));
        QCOMPARE(later[0].snippetMatchEnd - later[0].snippetMatchStart, 3);

        // White space already at a boundary adds no second space.
        const auto spaced = EpubSearchService::search({{0, QStringLiteral("one \ntwo")}}, {},
                                                      QStringLiteral("two"), {{0, {4}}});
        // The boundary at 4 lies between a space and a line break, so the text comes back
        // unchanged.
        QCOMPARE(spaced[0].snippet, QStringLiteral("one \ntwo"));
    }

    // A whole novel's chapter layout texts, as the reading screen passes them.
    void searchesABooksChapterTexts()
    {
        BRINDOVA_REQUIRE_CORPUS();
        const QString path = TestPaths::corpusBook(QStringLiteral("moby-dick.epub"));
        if (!QFileInfo::exists(path))
            QSKIP("moby-dick.epub is not in the sample corpus");
        const ParsedEpub book
            = EpubParser::parseSync(QStringLiteral("1"), path, QStringLiteral("Moby"));
        Texts texts;
        QMap<int, QString> titles;
        for (const SpineChapter &chapter : book.chapters) {
            const auto bytes = EpubAssetResolver::loadBytesSync(book, chapter.idref);
            QVERIFY(bytes);
            // The key is the chapter's index from the book, the same one used for the titles, so
            // that a hit can be traced back to its text.
            texts.insert(chapter.index,
                         chapterLayoutText(ChapterXhtmlParser::parse(chapter.href, *bytes).blocks));
            // Chapters without a title are left out of the map; value() then yields the empty
            // string that the result is compared with.
            if (chapter.title)
                titles.insert(chapter.index, *chapter.title);
        }
        EpubAssetResolver::clearBook(path);

        const auto results = EpubSearchService::search(texts, titles, QStringLiteral(" WHALE "));
        QVERIFY(results.size() > 1000);
        // Starts below any valid index, so the first hit passes the order check.
        int previousChapter = -1;
        int previousStart = -1;
        QSet<QString> titlesSeen;
        for (const EpubSearchResult &r : results) {
            const QString &text = texts[r.chapterIndex];
            QCOMPARE(text.mid(r.start, 5).toLower(), QStringLiteral("whale"));
            QCOMPARE(r.end, r.start + 5);
            // Hits must rise strictly, by chapter and then by position, which also rules out
            // reporting the same place twice.
            QVERIFY(r.chapterIndex > previousChapter
                    || (r.chapterIndex == previousChapter && r.start > previousStart));
            // No boundaries are passed in this test, so no spaces are added and the snippet is a
            // plain slice of the chapter text.
            QCOMPARE(r.snippet, text.mid(r.start - r.snippetMatchStart, r.snippet.size()));
            QCOMPARE(r.snippetMatchStart, std::min(r.start, 30));
            // The snippet has 30 characters after the match, or whatever is left: a hit that ends
            // 12 characters before the end of a chapter gets 12.
            QCOMPARE(r.snippet.size() - r.snippetMatchEnd, std::min(int(text.size()) - r.end, 30));
            QCOMPARE(r.chapterTitle, titles.value(r.chapterIndex));
            titlesSeen.insert(r.chapterTitle);
            previousChapter = r.chapterIndex;
            previousStart = r.start;
        }
        // Many different titles show that the hits are spread over the book and not taken from a
        // single chapter.
        QVERIFY(titlesSeen.size() > 10);
    }
};

QTEST_GUILESS_MAIN(TestEpubSearchService)
#include "tst_epub_search_service.moc"
