/*
 * Tests the catalog's book tile, its contents tree and the book detail page, the last against a
 * server that gives fixed replies. The detail page tests set the contents and chapter replies
 * first and then call open(), which builds the screen with a client for that server and waits for
 * the preview, so that the checks can read the widgets straight away. Replies set after open()
 * would come too late. Labels are mostly found by object name and their texts compared as lists,
 * which checks number and order as well as wording.
 */
#include "l10n/app_localizations.h"
#include "screens/brindova_app.h"
#include "screens/library/remote_epub/remote_epub_book_detail_screen.h"
#include "screens/library/remote_epub/remote_epub_widgets.h"
#include "screens/notes/note_widgets.h"
#include "services/remote_epub_catalog_client.h"
#include "support/catalog_servers.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "utils/cover_palette.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QtTest>

#include <memory>

// Makes Reply a known meta type, so that it can be a column in the data table of previewFailures
// and be read back with QFETCH.
Q_DECLARE_METATYPE(CatalogFaultServer::Reply)

namespace {

// Builds contents nodes whose titles spell their path: the first child of "n0" is "n0.0", and its
// first child is "n0.0.0". The number of dots is thus the depth below the top list, which tocNodes
// reads back. count applies to the top list alone; childCount applies to each level below it.
QJsonArray nodes(int count, const QString &prefix, int childCount = 0, int depth = 0)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        QJsonObject node {{QStringLiteral("title"), prefix + QString::number(i)}};
        // depth counts down by one per level, which ends the recursion; at 0 a node gets no
        // "children" key at all rather than an empty list.
        if (depth > 0)
            node.insert(QStringLiteral("children"),
                        nodes(childCount, prefix + QString::number(i) + QLatin1Char('.'),
                              childCount, depth - 1));
        list.append(node);
    }
    return list;
}

QByteArray bytes(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Texts of the labels with this object name that are not hidden below root. isVisibleTo(root)
// looks at hiding between the label and root, so the result does not depend on the window being on
// screen, while a label inside a hidden section is left out.
QStringList visibleTexts(const QWidget *root, const QString &objectName)
{
    QStringList texts;
    for (const QLabel *label : root->findChildren<QLabel *>(objectName)) {
        if (label->isVisibleTo(root))
            texts.append(label->text());
    }
    return texts;
}

} // namespace

class TestRemoteEpubBookDetailScreen : public QObject
{
    Q_OBJECT

private:
    // Shared by the clients of the tests. As a member it outlives the screens and clients, which
    // are local to one test.
    QNetworkAccessManager m_network;
    AppLocalizationsEn m_en;
    AppLocalizationsZh m_zh;

    // Shows the detail page for card and returns once the preview has finished or the time limit
    // has passed. The result of the wait is not checked here, so a preview that never ends shows
    // up in the caller's own comparisons. presses may be null when a test does not count
    // downloads, and a null l10n means English. The server has to outlive the returned screen's
    // requests, so the tests declare it first.
    std::unique_ptr<RemoteEpubBookDetailScreen>
    open(CatalogFaultServer &server, const RemoteEpubBookCard &card, bool downloading = false,
         int *presses = nullptr, const AppLocalizations *l10n = nullptr)
    {
        auto client = std::make_shared<RemoteEpubCatalogClient>(m_network, server.baseUrl());
        auto screen = std::make_unique<RemoteEpubBookDetailScreen>(
            card, client,
            [presses] {
                if (presses)
                    ++*presses;
            },
            downloading, l10n ? *l10n : m_en);
        screen->resize(700, 1200);
        screen->show();
        // A spy sees just the signals sent after it is made. Were the preview already loaded,
        // waiting for the signal would use up the whole time limit, so the state is asked first.
        if (!screen->isPreviewLoaded()) {
            QSignalSpy done(screen.get(), &RemoteEpubBookDetailScreen::previewFinished);
            done.wait(TestWait::kLimitMs);
        }
        // Handles events already posted, such as layout requests, before the caller reads texts
        // and positions.
        QCoreApplication::processEvents();
        return screen;
    }

    // Sets id and title and leaves the other fields at their defaults, so each test fills in what
    // it looks at. The title matters beyond display: it is sent to the server as the b parameter,
    // as fullPreview shows.
    static RemoteEpubBookCard bareCard(const QString &title)
    {
        RemoteEpubBookCard card;
        card.id = QStringLiteral("1");
        card.title = title;
        return card;
    }

private slots:
    // Qt Test runs this once before the first test, so the widgets below are made with the same
    // light theme.
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    void tileAndCover()
    {
        RemoteEpubBookCard card = bareCard(QString());
        card.subtitle = QStringLiteral("  ");
        card.author = QStringLiteral(" Ann ");
        card.dynasty = QStringLiteral("Tang");
        card.period = QStringLiteral("Early");
        card.region = QStringLiteral("North");
        card.audienceStage = QStringLiteral("Teen");
        card.gradeRange = QStringLiteral("9-12");
        card.readingLevel = RemoteEpubReadingLevel {QStringLiteral("L3")};
        card.tags = {QStringLiteral("Sea")};
        int downloads = 0;
        int opens = 0;
        RemoteEpubBookTile tile(card, false, QStringLiteral("Download"));
        connect(&tile, &RemoteEpubBookTile::downloadRequested, this, [&downloads] { ++downloads; });
        connect(&tile, &RemoteEpubBookTile::openRequested, this, [&opens] { ++opens; });
        tile.resize(600, 140);
        tile.show();
        // Eight values that could label the book are set above, from author to tag, but five chips
        // are expected. The author comes first and keeps the spaces around it, so chip texts are
        // not trimmed.
        const QList<SmallMetaChip *> chips = tile.findChildren<SmallMetaChip *>();
        QCOMPARE(chips.size(), 5);
        QCOMPARE(chips.first()->text(), QStringLiteral(" Ann "));
        // A blank subtitle still gets its line; an empty title its "书".
        QVERIFY(tile.subtitleLabel());
        QCOMPARE(tile.subtitleLabel()->shownLines(), QStringList {QStringLiteral("  ")});
        auto *cover = tile.findChild<RemoteEpubCover *>();
        QCOMPARE(cover->glyph(), QStringLiteral("书"));
        // The expected colour is worked out with the palette's own index function rather than
        // written down, so changing a colour in the palette does not break this check.
        QCOMPARE(cover->color(),
                 QColor::fromRgba(
                     CoverPalette::catalogColors[size_t(CoverPalette::colorIndex(u"", 5))]));
        QCOMPARE(cover->size(), QSize(58, 84));
        QCOMPARE(tile.downloadButton()->toolTip(), QStringLiteral("Download"));
        tile.downloadButton()->click();
        QCOMPARE(downloads, 1);
        tile.setDownloading(true);
        QVERIFY(!tile.downloadButton()->isEnabled());
        // Sent to the tile itself while it is downloading: the details must still open although
        // the download button is off. A total of 1 also shows that the earlier click on the button
        // did not count as opening the book.
        QTest::mouseClick(&tile, Qt::LeftButton, {}, QPoint(200, 20));
        QCOMPARE(opens, 1);
        QCOMPARE(RemoteEpubCover(QStringLiteral("Ábc"), Qt::red).glyph(), QStringLiteral("Á"));
    }

    // Titles and subtitles longer than two lines stop at the second, which
    // ends in "…"; shorter ones show whole.
    void tileTextsStopAtTwoLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        const QString words = QStringLiteral(
            "A Very Long History of the Northern Sea Routes, Their Ships, Their Sailors and the "
            "Winters They Spent Waiting for the Ice to Break Up Again");
        QTest::newRow("words") << words << 2;
        // Has no spaces, so the lines must break between characters. Three copies make it long
        // enough to pass two lines at the tile's width of 420.
        QTest::newRow("chinese") << QString(QStringLiteral("北方海路的漫长历史与水手们等待冰雪消融的冬天"))
                                        .repeated(3)
                                 << 2;
        QTest::newRow("short") << QStringLiteral("Trees") << 1;
    }

    void tileTextsStopAtTwoLines()
    {
        QFETCH(QString, text);
        QFETCH(int, lines);
        RemoteEpubBookCard card = bareCard(text);
        card.subtitle = text;
        RemoteEpubBookTile tile(card, false, QStringLiteral("Download"));
        tile.resize(420, 200);
        tile.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tile));
        // The line breaks depend on the labels' widths, so a layout still pending is applied
        // before the lines are read.
        tile.layout()->activate();
        for (HighlightLabel *label : {tile.titleLabel(), tile.subtitleLabel()}) {
            QVERIFY(label);
            const QStringList shown = label->shownLines();
            QCOMPARE(shown.size(), lines);
            // The label is as tall as the lines it shows, no more.
            QCOMPARE(label->height(), label->heightForWidth(label->width()));
            if (lines == 1) {
                QCOMPARE(shown.first(), text);
                continue;
            }
            QVERIFY2(shown.last().endsWith(QChar(0x2026)), qPrintable(shown.last()));
            // What shows is the text's beginning, cut short.
            QString start = shown.join(QString());
            // Takes off the "…", which is a single character. The lines were joined with nothing
            // between them, so the comparison below needs each line to keep the space it broke at.
            start.chop(1);
            QVERIFY2(text.startsWith(start), qPrintable(start));
            // The check above would also pass if the whole text were shown with "…" added; the
            // smaller size proves that something was left out.
            QVERIFY(start.size() < text.size());
        }
        grabTo(tile, QStringLiteral("catalog_tile_two_lines_%1.png")
                         .arg(QString::fromLatin1(QTest::currentDataTag())));
    }

    // A wide contents tree must not become a widget for each node. The JSON here describes 168,421
    // nodes (1 + 20 + 400 + 8,000 + 160,000), of which 4,681 get a view, the root included.
    void tocNodes()
    {
        // 20 children each, four levels below the root.
        const RemoteEpubTocNode root
            = RemoteEpubTocNode::fromJson(nodes(1, QStringLiteral("n"), 20, 4).first().toObject());
        TocNodeView view(root, 0);
        view.resize(600, 4000);
        view.show();
        // The positions compared below are set by the layouts, so pending layout events have to
        // run first.
        QCoreApplication::processEvents();
        // Eight per level: 1 + 8 + 64 + 512 + 4096.
        QCOMPARE(view.findChildren<TocNodeView *>().size(), 8 + 64 + 512 + 4096);
        const QList<QLabel *> titles = view.findChildren<QLabel *>(QStringLiteral("tocTitle"));
        // Holds one position per depth. A later title replaces an earlier one of the same depth,
        // so the last one met is what gets compared.
        QHash<int, int> indentByDepth;
        for (QLabel *title : titles) {
            // "n0.3.1" has two dots and so lies two levels below the root.
            const int depth = int(title->text().count(QLatin1Char('.')));
            indentByDepth.insert(depth, title->mapTo(&view, QPoint(0, 0)).x());
        }
        // The step to the next level grows by 14 each time: 14, 28, 42 and 56 add up to the
        // positions 14, 42, 84 and 140.
        QCOMPARE(indentByDepth.value(0), 0);
        QCOMPARE(indentByDepth.value(1), 14);
        QCOMPARE(indentByDepth.value(2), 42);
        QCOMPARE(indentByDepth.value(3), 84);
        QCOMPARE(indentByDepth.value(4), 140);
    }

    void fullPreview()
    {
        CatalogFaultServer server;
        QJsonArray toc = nodes(30, QStringLiteral("c"));
        QJsonObject withChildren = toc.at(0).toObject();
        withChildren.insert(QStringLiteral("children"), nodes(12, QStringLiteral("s")));
        toc.replace(0, withChildren);
        server.set("/api/book/toc", CatalogFaultServer::json(bytes(toc)));
        // The html covers what must not reach the preview: the style and script elements go
        // together with their contents. The entity in the paragraph is escaped twice and has to be
        // decoded twice, which leaves a plain less-than sign between a and b.
        server.set(
            "/api/book/chapter",
            CatalogFaultServer::json(
                R"({"id":"0","title":"Loomings","html":"<style>x{}</style><p>Call me a&amp;lt;b</p><script>no()</script>"})"));
        RemoteEpubBookCard card = bareCard(QStringLiteral("Moby Dick"));
        card.author = QStringLiteral("Herman Melville");
        card.subtitle = QStringLiteral("or, The Whale");
        card.chapterCount = 135;
        card.wordCount = 215000;
        card.ageRange = QStringLiteral("14-18");
        for (int i = 0; i < 12; ++i)
            card.tags.append(QStringLiteral("tag%1").arg(i));
        int presses = 0;
        auto screen = open(server, card, false, &presses);
        // The contents are asked for before the chapter, and the space in the title is sent as
        // "+".
        QCOMPARE(server.targets(),
                 QList<QByteArray>({"/api/book/toc?b=Moby+Dick", "/api/book/chapter?b=Moby+Dick"}));
        // Twelve tags and an author are set, but the label row stops at ten chips.
        QCOMPARE(screen->findChild<QWidget *>(QStringLiteral("detailLabels"))
                     ->findChildren<SmallMetaChip *>()
                     .size(),
                 10);
        QStringList info;
        for (SmallMetaChip *chip : screen->findChild<QWidget *>(QStringLiteral("detailInfo"))
                                       ->findChildren<SmallMetaChip *>())
            info.append(chip->text());
        QCOMPARE(info,
                 QStringList({QStringLiteral("135 chapters"), QStringLiteral("215000 words"),
                              QStringLiteral("14-18")}));
        // findChildren also returns the views nested inside other views, so the top-level entries
        // are picked out by their parent.
        QList<TocNodeView *> roots;
        for (TocNodeView *view : screen->previewArea()->findChildren<TocNodeView *>()) {
            if (view->parentWidget() == screen->previewArea())
                roots.append(view);
        }
        // Both limits are exceeded on purpose by the reply: 30 top-level entries are cut to 24,
        // and the 12 children of the first one to 8.
        QCOMPARE(roots.size(), 24);
        QCOMPARE(roots.first()->findChildren<TocNodeView *>().size(), 8);
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("chapterTitle")),
                 QStringList({QStringLiteral("Loomings")}));
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("chapterText")),
                 QStringList({QStringLiteral("Call me a<b")}));
        // The click has to arrive at the callback that open() passed in, which counts it in
        // presses.
        screen->downloadButton()->click();
        QCOMPARE(presses, 1);
        if (!qEnvironmentVariableIsEmpty("BRINDOVA_SCREENSHOT_DIR"))
            screen->grab().save(qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR")
                                + QStringLiteral("/catalog_detail_fixture_en.png"));
    }

    // A book whose pages are pictures has no text: its card counts the
    // pictures rather than "0 words", and its preview says it is pictures,
    // in the interface's language (the replies are the service's).
    void pictureBookSaysItIsPictures_data()
    {
        QTest::addColumn<bool>("chinese");
        // Lists the expected chips in full and in order, so a stray "0 words" chip would fail the
        // comparison as surely as a missing picture count.
        QTest::addColumn<QStringList>("info");
        QTest::addColumn<QString>("preview");
        QTest::newRow("en")
            << false << QStringList({QStringLiteral("12 chapters"), QStringLiteral("12 pictures")})
            << QStringLiteral("This book is pictures: 12 pictures, without text to preview.");
        QTest::newRow("zh") << true
                            << QStringList({QStringLiteral("12 章"), QStringLiteral("12 幅图")})
                            << QStringLiteral("本书是图画书：12 幅图，没有可预览的文字。");
    }

    void pictureBookSaysItIsPictures()
    {
        QFETCH(bool, chinese);
        QFETCH(QStringList, info);
        QFETCH(QString, preview);
        CatalogFaultServer server;
        server.set("/api/book/toc", CatalogFaultServer::json("[]"));
        // The html is empty and the reply is marked as a picture chapter, so the preview has a
        // count to report but no text to show.
        server.set("/api/book/chapter",
                   CatalogFaultServer::json(
                       R"({"id":"0","title":"Chapter 1","html":"","prev_id":null,"next_id":"1",)"
                       R"("picture":true,"picture_count":12})"));
        // Read from JSON instead of made by bareCard, so that the parsing of the counts is covered
        // too. With word_count 0 and picture_count 12, the second chip has to be the pictures one.
        const RemoteEpubBookCard card = RemoteEpubBookCard::fromJson(
            QJsonDocument::fromJson(
                R"({"id":"9","title":"Harbour Pictures","categories":[],"tags":["Illustrated"],)"
                R"("filename":"harbour.epub","chapter_count":12,"word_count":0,"picture_count":12})")
                .object());
        auto screen = open(server, card, false, nullptr, chinese ? &m_zh : nullptr);
        QStringList shown;
        for (SmallMetaChip *chip : screen->findChild<QWidget *>(QStringLiteral("detailInfo"))
                                       ->findChildren<SmallMetaChip *>())
            shown.append(chip->text());
        QCOMPARE(shown, info);
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("chapterPictures")),
                 QStringList({preview}));
        // The sentence about pictures stands in place of the chapter text; an empty text label
        // must not be left showing beside it.
        QVERIFY(visibleTexts(screen.get(), QStringLiteral("chapterText")).isEmpty());
        // Draws the page in each run, whether or not a screenshot is to be saved.
        QVERIFY(!screen->grab().isNull());
        if (!qEnvironmentVariableIsEmpty("BRINDOVA_SCREENSHOT_DIR"))
            screen->grab().save(qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR")
                                + QStringLiteral("/catalog_detail_pictures_%1.png")
                                      .arg(QString::fromLatin1(QTest::currentDataTag())));
    }

    void previewFailures_data()
    {
        // Each row gives the two replies, then the texts expected in the page's failure label and
        // its no-contents label, then how many requests the server should have seen. An empty list
        // means that the label must not show.
        QTest::addColumn<CatalogFaultServer::Reply>("toc");
        QTest::addColumn<CatalogFaultServer::Reply>("chapter");
        QTest::addColumn<QStringList>("failed");
        QTest::addColumn<QStringList>("noToc");
        QTest::addColumn<int>("requests");
        const QString failure
            = QStringLiteral("Preview failed, but you can still try downloading.");
        QTest::newRow("no contents, chapter still asked")
            << CatalogFaultServer::json("[]")
            << CatalogFaultServer::json(R"({"title":"T","html":"x"})") << QStringList()
            << QStringList({QStringLiteral("No table of contents yet")}) << 2;
        // The reply succeeds with status 200 but holds an object where a list is expected, and
        // that counts as a failure too. Loading stops there, so the chapter reply is never fetched
        // and the server sees one request.
        QTest::newRow("contents failed: no chapter request")
            << CatalogFaultServer::json("{}", 200) << CatalogFaultServer::json("{}")
            << QStringList({failure}) << QStringList() << 1;
        // With the contents already loaded, an error 500 for the chapter must not replace them
        // with the page-wide failure text, hence the two empty lists. The failure has a label of
        // its own, checked by row name in the test.
        QTest::newRow("chapter failed under the contents")
            << CatalogFaultServer::json(R"([{"title":"A"}])")
            << CatalogFaultServer::json("gone", 500) << QStringList() << QStringList() << 2;
    }

    void previewFailures()
    {
        QFETCH(CatalogFaultServer::Reply, toc);
        QFETCH(CatalogFaultServer::Reply, chapter);
        QFETCH(QStringList, failed);
        QFETCH(QStringList, noToc);
        QFETCH(int, requests);
        CatalogFaultServer server;
        server.set("/api/book/toc", toc);
        server.set("/api/book/chapter", chapter);
        auto screen = open(server, bareCard(QStringLiteral("B")));
        QCOMPARE(server.targets().size(), requests);
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("previewFailed")), failed);
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("tocEmpty")), noToc);
        // The table has no column for this label, so the row is told apart by its name; renaming
        // the row means changing it here as well.
        if (QTest::currentDataTag() == QLatin1String("chapter failed under the contents"))
            QCOMPARE(visibleTexts(screen.get(), QStringLiteral("chapterFailed")).size(), 1);
        // The book information stays.
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("sectionTitle")).first(),
                 QStringLiteral("Book Info"));
        // The bare card has no counts and no age range, so the row exists but holds no chips:
        // unknown values are left out rather than shown as 0.
        QVERIFY(screen->findChild<QWidget *>(QStringLiteral("detailInfo"))
                    ->findChildren<SmallMetaChip *>()
                    .isEmpty());
        // Downloading does not depend on the preview, so the button stays usable in each of these
        // cases.
        QVERIFY(screen->downloadButton()->isEnabled());
    }

    // A catalog entry titled with markup shows as written: its title (in
    // the page and the bar above it), author, subtitle, labels, contents
    // and chapter title are never drawn as markup.
    void markupShowsAsWritten()
    {
        // These values hold tags that a QLabel left at its default text format would take for rich
        // text and draw as such.
        const QString title = QStringLiteral(
            "<b>Bold</b> and <font color=\"#ffffff\">Hidden</font> by <a href=\"x\">Link</a>");
        const QString author = QStringLiteral("<font color=\"white\">Ann</font>");
        const QString subtitle = QStringLiteral("<i>a</i> <u>tale</u>");
        const QString tag = QStringLiteral("<b>sea</b>");
        const QString chapter = QStringLiteral("<h1>Loomings</h1>");
        const QString node = QStringLiteral("<a href=\"y\">Chapter</a> 1");
        CatalogFaultServer server;
        server.set("/api/book/toc",
                   CatalogFaultServer::json(bytes({QJsonObject {{QStringLiteral("title"), node}}})));
        server.set("/api/book/chapter",
                   CatalogFaultServer::json(QJsonDocument(QJsonObject {
                                                              {QStringLiteral("id"), QStringLiteral("0")},
                                                              {QStringLiteral("title"), chapter},
                                                              {QStringLiteral("html"), QStringLiteral("<p>Call me</p>")},
                                                          })
                                                .toJson(QJsonDocument::Compact)));
        RemoteEpubBookCard card = bareCard(title);
        card.author = author;
        card.subtitle = subtitle;
        card.tags = {tag};
        auto screen = open(server, card);
        // text() returns the string as it was set, whatever the label's format. These comparisons
        // therefore show that nothing was stripped or escaped on the way, while the check with
        // labelsDrawingMarkup is about how the labels draw it.
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("detailTitle")), QStringList {title});
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("AppBarTitle")), QStringList {title});
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("detailAuthor")), QStringList {author});
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("detailSubtitle")),
                 QStringList {subtitle});
        // Searched for rather than compared as a list, so other chips on the page do not matter.
        QVERIFY(visibleTexts(screen.get(), QStringLiteral("smallMetaChip")).contains(tag));
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("tocTitle")), QStringList {node});
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("chapterTitle")), QStringList {chapter});
        QCOMPARE(labelsDrawingMarkup(screen.get()), QStringList());
        grabTo(*screen, QStringLiteral("catalog_detail_markup_title.png"));
    }

    // A page opened while its book is already being downloaded must start with the button off, its
    // text still in place. The empty contents list also brings up the Chinese wording of the
    // no-contents line.
    void downloadingLook()
    {
        CatalogFaultServer server;
        server.set("/api/book/toc", CatalogFaultServer::json("[]"));
        server.set("/api/book/chapter", CatalogFaultServer::json("{}"));
        auto screen = open(server, bareCard(QStringLiteral("书")), true, nullptr, &m_zh);
        QVERIFY(!screen->downloadButton()->isEnabled());
        QCOMPARE(screen->downloadButton()->text(), QStringLiteral("下载到书架"));
        QCOMPARE(visibleTexts(screen.get(), QStringLiteral("tocEmpty")),
                 QStringList({QStringLiteral("暂无目录")}));
    }
};

QTEST_MAIN(TestRemoteEpubBookDetailScreen)
#include "tst_remote_epub_book_detail_screen.moc"
