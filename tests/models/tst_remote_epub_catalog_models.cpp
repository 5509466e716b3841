/*
 * Checks the data types of a remote book catalogue: how a query becomes request parameters, how
 * replies are read from JSON, and how cards and chapter HTML become display text. Most tests are
 * tables, with one slot supplying rows and its partner running them. The reader is lenient about
 * missing and null keys and stray list entries, but raises RemoteEpubCatalogError for many values
 * of a wrong type. The JSON is held in the test itself, so no network is involved.
 */
#include "library/remote_epub_presentation.h"
#include "models/remote_epub_catalog_models.h"

#include <QJsonDocument>
#include <QtTest/QtTest>

// Test columns travel as Qt metatypes, so the query type has to be known as one. The macro
// specialises a Qt template and must stay at global scope, outside the namespace below.
Q_DECLARE_METATYPE(RemoteEpubCatalogQuery)

namespace {

// Keeps order and repeated keys and does no percent-encoding, so a row can state the exact list: a
// search for two words shows up as "q=moby dick".
QString joined(const QList<std::pair<QString, QString>> &parameters)
{
    QStringList parts;
    for (const auto &[key, value] : parameters)
        parts.append(key + QLatin1Char('=') + value);
    return parts.join(QLatin1Char('&'));
}

// Invalid JSON gives an empty object, which reads as a page of defaults. A typo in a row meant to
// fail therefore appears as a reply that was accepted.
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class TestRemoteEpubCatalogModels : public QObject
{
    Q_OBJECT

private slots:
    void queryParameters_data()
    {
        QTest::addColumn<RemoteEpubCatalogQuery>("query");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("hasFilters");
        // Sort, page and page size are sent even when nothing was chosen.
        QTest::newRow("initial") << RemoteEpubCatalogQuery()
                                 << QStringLiteral("sort=default&page=1&page_size=24") << false;
        // Values made of spaces alone are left out of the parameters and do not count as filters.
        RemoteEpubCatalogQuery blank;
        blank.category = QStringLiteral("   ");
        blank.q = QStringLiteral("  ");
        QTest::newRow("blank category and search")
            << blank << QStringLiteral("sort=default&page=1&page_size=24") << false;
        // The fields are set in a different order from the expected text, which shows that the
        // output order belongs to the method. Outer spaces go, so " t " becomes "t", while the
        // space inside "moby dick" stays.
        RemoteEpubCatalogQuery all;
        all.tag = QStringLiteral(" t ");
        all.gradeBand = QStringLiteral("g");
        all.readingLevel = QStringLiteral("r");
        all.audienceStage = QStringLiteral("a");
        all.language = QStringLiteral("l");
        all.category = QStringLiteral("c");
        all.q = QStringLiteral(" moby dick ");
        all.sort = QStringLiteral("title");
        all.page = 3;
        QTest::newRow("every key in order, trimmed")
            << all
            << QStringLiteral("q=moby dick&category=c&language=l&audience_stage=a&reading_level=r&"
                              "grade_band=g&tag=t&sort=title&page=3&page_size=24")
            << true;
        // The search text and the sort order shape the request, but hasFilters() leaves them out
        // of account.
        RemoteEpubCatalogQuery searchOnly;
        searchOnly.q = QStringLiteral("x");
        searchOnly.sort = QStringLiteral("audience");
        QTest::newRow("search and sort are no filters")
            << searchOnly << QStringLiteral("q=x&sort=audience&page=1&page_size=24") << false;
    }

    void queryParameters()
    {
        QFETCH(RemoteEpubCatalogQuery, query);
        QFETCH(QString, expected);
        QFETCH(bool, hasFilters);
        QCOMPARE(joined(query.toQueryParameters()), expected);
        QCOMPARE(query.hasFilters(), hasFilters);
    }

    void copyWith()
    {
        RemoteEpubCatalogQuery query;
        query.category = QStringLiteral("Poetry");
        query.q = QStringLiteral("waste");
        query.pageSize = 50;
        // No value keeps the field; only the flag empties it, even with a value.
        QCOMPARE(query.copyWith({}).category, std::optional<QString>(QStringLiteral("Poetry")));
        // With both a new value and the clear flag given, the flag wins and the category ends up
        // empty.
        QCOMPARE(
            query.copyWith({.category = QStringLiteral("Other"), .clearCategory = true}).category,
            std::nullopt);
        QCOMPARE(query.copyWith({.category = QStringLiteral("Other")}).category,
                 std::optional<QString>(QStringLiteral("Other")));
        const RemoteEpubCatalogQuery paged
            = query.copyWith({.sort = QStringLiteral("title"), .page = 4});
        QCOMPARE(paged.sort, QStringLiteral("title"));
        QCOMPARE(paged.page, 4);
        // The copy takes the default of 24 here, not the 50 of the query it came from, whereas the
        // search text is carried over.
        QCOMPARE(paged.pageSize, 24);
        QCOMPARE(paged.q, query.q);
        QCOMPARE(query.copyWith({.clearQ = true}).q, std::nullopt);
    }

    // In rows where ok is false, the last four columns are mere fillers, because reading stops
    // with an exception before they are fetched.
    void pageReading_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("items");
        QTest::addColumn<QString>("firstId");
        QTest::addColumn<qint64>("page");
        QTest::addColumn<qint64>("total");

        QTest::newRow("defaults") << QByteArray("{}") << true << 0 << QString() << qint64(1)
                                  << qint64(0);
        // The text "x" is passed over without an error. The numeric id 1024 becomes text, and the
        // total of 30 comes from the reply, not from the one item kept.
        QTest::newRow("non-objects in items are skipped")
            << QByteArray(R"({"items":["x",{"id":1024,"title":"T"}],"page":2,"total":30})") << true
            << 1 << QStringLiteral("1024") << qint64(2) << qint64(30);
        // 2.9 becomes 2 and -3.5 becomes -3; rounding down would have given -4. A negative total
        // is passed on unchanged.
        QTest::newRow("integers truncated toward zero")
            << QByteArray(R"({"page":2.9,"total":-3.5})") << true << 0 << QString() << qint64(2)
            << qint64(-3);
        // Text in place of the facets object counts as no facets, and a number inside filters does
        // no harm. An array in place of filters is an error, as a later row shows.
        QTest::newRow("facets of another type are ignored")
            << QByteArray(R"({"facets":"none","filters":{"q":1}})") << true << 0 << QString()
            << qint64(1) << qint64(0);
        // Null works like a missing key at both levels, so the page stays 1 and the item is kept
        // although its fields are empty.
        QTest::newRow("null keys read as missing")
            << QByteArray(R"({"page":null,"sort":null,"items":[{"subtitle":null,"tags":null}]})")
            << true << 1 << QString() << qint64(1) << qint64(0);
        QTest::newRow("subtitle a number") << QByteArray(R"({"items":[{"subtitle":5}]})") << false
                                           << 0 << QString() << qint64(0) << qint64(0);
        // Numbers are not read out of text: "2" is an error, although an id may change from number
        // to text.
        QTest::newRow("page a string")
            << QByteArray(R"({"page":"2"})") << false << 0 << QString() << qint64(0) << qint64(0);
        QTest::newRow("items an object")
            << QByteArray(R"({"items":{}})") << false << 0 << QString() << qint64(0) << qint64(0);
        QTest::newRow("filters an array")
            << QByteArray(R"({"filters":[]})") << false << 0 << QString() << qint64(0) << qint64(0);
        QTest::newRow("sort a number")
            << QByteArray(R"({"sort":1})") << false << 0 << QString() << qint64(0) << qint64(0);
        // The row name calls this key dropped, yet a wrong type in it still fails the whole page.
        QTest::newRow("dropped cover_layout a number")
            << QByteArray(R"({"items":[{"cover_layout":1}]})") << false << 0 << QString()
            << qint64(0) << qint64(0);
        QTest::newRow("categories not a list") << QByteArray(R"({"items":[{"categories":"a"}]})")
                                               << false << 0 << QString() << qint64(0) << qint64(0);
        // The check reaches into the nested object, so one bad score inside a reading level
        // rejects the entire reply.
        QTest::newRow("dropped reading level score a string")
            << QByteArray(R"({"items":[{"reading_level":{"difficulty_score":"hard"}}]})") << false
            << 0 << QString() << qint64(0) << qint64(0);
        // Once facets is an object its lists are checked, while facets of another type are ignored
        // altogether.
        QTest::newRow("dropped facet list not a list")
            << QByteArray(R"({"facets":{"authors":{}}})") << false << 0 << QString() << qint64(0)
            << qint64(0);
        QTest::newRow("facet count a string")
            << QByteArray(R"({"facets":{"tags":[{"name":"x","count":"3"}]}})") << false << 0
            << QString() << qint64(0) << qint64(0);
    }

    void pageReading()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, ok);
        try {
            const RemoteEpubCatalogPage result = RemoteEpubCatalogPage::fromJson(object(json));
            // Reached when reading raised no error, so a row that expects failure has to be
            // stopped here before its filler values are compared.
            QVERIFY2(ok, "the reply should have failed");
            QFETCH(int, items);
            QFETCH(QString, firstId);
            QFETCH(qint64, page);
            QFETCH(qint64, total);
            QCOMPARE(result.items.size(), items);
            // first() must not be called on an empty list, and rows without items leave the id
            // column blank.
            if (items > 0)
                QCOMPARE(result.items.first().id, firstId);
            QCOMPARE(result.page, page);
            QCOMPARE(result.total, total);
            QCOMPARE(result.pageSize, qint64(24));
            // No row sends a page count, and it is not worked out from the others: a total of 30
            // at 24 per page still leaves it at 0.
            QCOMPARE(result.totalPages, qint64(0));
        } catch (const RemoteEpubCatalogError &error) {
            // An error is right only for rows marked as failing; for the others its message
            // explains the failure. Exceptions of other types are not caught here.
            QVERIFY2(!ok, qPrintable(error.message()));
        }
    }

    void cardAndNodes()
    {
        // The sample mixes exact types with tolerated ones: a number among the tags, a whole count
        // written as 5000.0 and a null order.
        const RemoteEpubBookCard card = RemoteEpubBookCard::fromJson(object(R"({
            "id":"b7","title":"Tale","author":"A","tags":["x",3],"categories":["c"],
            "chapter_count":12,"word_count":5000.0,"reading_level":{"level":"L2","topics":["t"]},
            "language":"en","order":null})"));
        // List entries that are not text are converted, so 3 is kept as "3" rather than skipped.
        QCOMPARE(card.tags, QStringList({QStringLiteral("x"), QStringLiteral("3")}));
        QCOMPARE(card.chapterCount, std::optional<qint64>(12));
        QCOMPARE(card.wordCount, std::optional<qint64>(5000));
        QCOMPARE(card.order, std::nullopt);
        QCOMPARE(card.readingLevel->level, std::optional<QString>(QStringLiteral("L2")));
        // A reading level given as plain text is ignored without an error, unlike an object with a
        // bad value inside.
        QVERIFY(!RemoteEpubBookCard::fromJson(object(R"({"reading_level":"L2"})")).readingLevel);

        // Children are read recursively, here two levels deep. The stray 7 beside the first child
        // is skipped, which leaves one child.
        const RemoteEpubTocNode node = RemoteEpubTocNode::fromJson(object(
            R"({"id":3,"title":"Part","href":"p.xhtml","children":[{"title":"A","children":[{"title":"A.1"}]},7]})"));
        QCOMPARE(node.children.size(), 1);
        QCOMPARE(node.children.first().children.first().title, QStringLiteral("A.1"));
        QVERIFY_THROWS_EXCEPTION(RemoteEpubCatalogError,
                                 RemoteEpubTocNode::fromJson(object(R"({"href":1})")));
        // A numeric next_id is refused, although the id of a catalogue item may be a number.
        QVERIFY_THROWS_EXCEPTION(RemoteEpubCatalogError,
                                 RemoteEpubChapter::fromJson(object(R"({"next_id":2})")));
        // An object as id raises no error, and a null subtitle reads as empty text.
        const RemoteEpubSuggestion suggestion
            = RemoteEpubSuggestion::fromJson(object(R"({"id":{},"title":"T","subtitle":null})"));
        QCOMPARE(suggestion.subtitle, QString());
    }

    // Covers which card fields become labels, in what order, and what happens to blanks and
    // repeats.
    void metaLabels()
    {
        RemoteEpubBookCard card;
        card.author = QStringLiteral("   ");
        card.dynasty = QStringLiteral(" Tang ");
        card.region = QString();
        card.audienceStage = QStringLiteral("Teen");
        card.readingLevel = RemoteEpubReadingLevel {QStringLiteral("L3")};
        card.categories = {QStringLiteral("Poetry"), QStringLiteral(" ")};
        card.tags = {QStringLiteral("Poetry"), QStringLiteral("Classic")};
        // The blank author, empty region and blank category are left out. Blankness decides that
        // alone: " Tang " keeps its spaces, and "Poetry" appears twice because it is both a
        // category and a tag.
        QCOMPARE(RemoteEpubPresentation::metaLabels(card),
                 QStringList({QStringLiteral(" Tang "), QStringLiteral("Teen"),
                              QStringLiteral("L3"), QStringLiteral("Poetry"),
                              QStringLiteral("Poetry"), QStringLiteral("Classic")}));
        // The reading level object is still there but holds no level, so it must add no label of
        // the old value.
        card.readingLevel = RemoteEpubReadingLevel {};
        QVERIFY(!RemoteEpubPresentation::metaLabels(card).contains(QStringLiteral("L3")));
    }

    void plainTextFromHtml_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // Style and script go together with their contents, whatever the case of the tag name and
        // across line breaks. The break inside the paragraph turns into a space.
        QTest::newRow("style, paragraph, script") << QStringLiteral(
            "<style>p { color: red }</style><p>Call me\nIshmael.</p><SCRIPT>var a = 1;\n</script>")
                                                  << QStringLiteral("Call me Ishmael.");
        // Decoding takes two steps, from "&amp;lt;" to "&lt;" and then to "<", so the ampersand
        // has to be decoded before the less-than sign.
        QTest::newRow("double escape ends as a sign")
            << QStringLiteral("<p>a&amp;lt;b</p>") << QStringLiteral("a<b");
        // The quote entity is left as it stands, while the other three are decoded. The less-than
        // entity of the row above is the fourth.
        QTest::newRow("four entities only") << QStringLiteral("x&nbsp;y &gt; z &quot;q&quot; &amp;")
                                            << QStringLiteral("x y > z &quot;q&quot; &");
        // Each tag leaves a space so that "One" and "two" do not run together, and the two spaces
        // between them shrink to one.
        QTest::newRow("tags become spaces") << QStringLiteral("<h1>One</h1><p>two<br/>three</p>")
                                            << QStringLiteral("One two three");
        // The script block has to go before single tags are stripped, or its inner paragraph would
        // leave "hidden" in the text. The spaces around the result are trimmed.
        QTest::newRow("blocks across lines")
            << QStringLiteral("<script type=\"x\">\n<p>hidden</p>\n</script>\n  <p> shown </p>")
            << QStringLiteral("shown");
    }

    void plainTextFromHtml()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(RemoteEpubPresentation::plainTextFromHtml(html), text);
    }
};

QTEST_GUILESS_MAIN(TestRemoteEpubCatalogModels)
#include "tst_remote_epub_catalog_models.moc"
