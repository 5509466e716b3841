/*
 * Tests the assistant's Markdown view at two levels: the static renderHtml and handleLinkTap
 * functions, and live views whose document, size, painting and clicks are inspected. Most checks
 * are data-driven, with a _data slot filling rows that the slot of the same name fetches. Views
 * are built on an AppContainer over a temporary environment, and two helpers stand between the
 * view and the outside: one records resource requests, the other catches opened links. The later
 * tests feed growing prefixes of a reply to setMarkdown and compare the segmented result with a
 * single render of the same text. The active theme and the link opener are shared by the whole
 * process, so a test that changes either puts it back.
 */
#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "theme/ui/active_theme.h"
#include "widgets/assistant_markdown_view.h"

#include <QAbstractTextDocumentLayout>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextTable>
#include <QUrl>

namespace {

// Counts what the document asks of the view.
class RecordingMarkdownView : public AssistantMarkdownView
{
public:
    using AssistantMarkdownView::AssistantMarkdownView;
    // Notes the address first and then returns whatever the base class returns, so recording does
    // not change what the view draws.
    QVariant loadResource(int type, const QUrl &name) override
    {
        requested << name;
        return AssistantMarkdownView::loadResource(type, name);
    }
    // Addresses in the order they were asked for, repeats included. An empty list after painting
    // means the document wanted nothing.
    QList<QUrl> requested;
};

// Replaces the desktop's link handler for one test.
class OpenedLinks
{
public:
    // setLinkOpener hands back the opener it replaces, which is kept for the destructor. The
    // lambda holds this object's address, so the object must not be copied or moved while it is
    // installed. Returning true reports each link as opened.
    OpenedLinks()
    {
        m_previous = AssistantMarkdownView::setLinkOpener([this](const QUrl &url) {
            urls << url;
            return true;
        });
    }
    // Restores the old opener at the end of the scope, also when a failed QVERIFY or QCOMPARE
    // returns early. Otherwise the static opener would go on writing to a destroyed list.
    ~OpenedLinks() { AssistantMarkdownView::setLinkOpener(m_previous); }
    QList<QUrl> urls;

private:
    AssistantMarkdownView::LinkOpener m_previous;
};

// Looks for one fragment, a run of characters sharing a format, that both contains the text and
// passes the test. Text split over two formats is not found, so callers pass a word with uniform
// formatting, such as "old" from "~~old~~ and".
bool hasCharFormat(const QTextDocument &doc, const QString &text,
                   const std::function<bool(const QTextCharFormat &)> &test)
{
    // Stepping from block to block also visits the paragraphs inside table cells, so text in a
    // table or a code box is found too.
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.text().contains(text) && test(fragment.charFormat()))
                return true;
        }
    }
    return false;
}

// An image sits in a QTextDocument as a character with an image format, so it shows up here as a
// fragment. Neighbouring images with equal formats may share one fragment, which makes this suited
// to checking for zero rather than for exact totals.
int imageCount(const QTextDocument &doc)
{
    int count = 0;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isImageFormat())
                ++count;
        }
    }
    return count;
}

// Holds six top-level blocks: heading, paragraph, table, code, list and quote.
// settledBlocksRenderOnce relies on that number. The text ends in a single newline, yet it can be
// repeated as it is, because a "#" heading ends the quote before it without a blank line.
const QString kLongReply = QStringLiteral(
    "# Reading plan\n\nHere is a plan for **this week**, with a table:\n\n"
    "| Day | Chapter | Minutes |\n|:--|:--:|--:|\n| Mon | 1 | 30 |\n| Tue | 2 | 45 |\n\n"
    "```cpp\nint pages = 12;\n```\n\n- [x] read chapter 1\n- [ ] notes\n\n> A quote.\n");

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in declaration order. A
// slot ending in _data is not a test itself; it runs before its partner and supplies the rows.
class TestAssistantMarkdownView : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test. The theme set here is the one the size and pixel checks run
    // under, and followsTheTheme returns to it.
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // Each row gives the Markdown, pieces that must occur in the generated HTML, and text that
    // must be readable in the document built from it.
    void rendersGithubMarkdown_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QStringList>("htmlHas");
        QTest::addColumn<QString>("plainText");

        QTest::newRow("table") << QStringLiteral("| a | b |\n|:--|--:|\n| 1 | 2 |")
                               << QStringList {QStringLiteral("<table class=\"grid\""),
                                               QStringLiteral("<th align=\"left\">a</th>"),
                                               QStringLiteral("<td align=\"right\">2</td>")}
                               << QString();
        // The less-than sign must be escaped in the HTML and still read as "<" in the document.
        // Left unescaped, it could be taken for the start of a tag.
        QTest::newRow("fenced code") << QStringLiteral("```python\nprint(1 < 2)\n```")
                                     << QStringList {QStringLiteral("<td class=\"code\"><pre>"),
                                                     QStringLiteral("print(1 &lt; 2)</code></pre>")}
                                     << QStringLiteral("print(1 < 2)");
        // Checkboxes become the characters U+2610 and U+2611 inside the list item, so they survive
        // as ordinary text in toPlainText.
        QTest::newRow("task list") << QStringLiteral("- [ ] open\n- [x] done")
                                   << QStringList {QStringLiteral("<li>\u2610 open</li>"),
                                                   QStringLiteral("<li>\u2611 done</li>")}
                                   << QStringLiteral("\u2610 open");
        QTest::newRow("strikethrough")
            << QStringLiteral("~~gone~~ kept") << QStringList {QStringLiteral("<s>gone</s>")}
            << QStringLiteral("gone kept");
        QTest::newRow("autolink") << QStringLiteral("see www.example.com now")
                                  << QStringList {QStringLiteral(
                                         "<a href=\"http://www.example.com\">www.example.com</a>")}
                                  << QStringLiteral("see www.example.com now");
        QTest::newRow("footnote") << QStringLiteral("Claim[^1].\n\n[^1]: Source.")
                                  << QStringList {QStringLiteral("class=\"footnote-ref\""),
                                                  QStringLiteral("<div class=\"footnotes\">")}
                                  << QStringLiteral("Source.");
        // Headings are paragraphs with a class, not h1 to h6 elements. Level three is checked
        // through the plain text alone.
        QTest::newRow("headings") << QStringLiteral("# One\n## Two\n### Three\n#### Four")
                                  << QStringList {QStringLiteral("<p class=\"h1\">One</p>"),
                                                  QStringLiteral("<p class=\"h2\">Two</p>"),
                                                  QStringLiteral("<p class=\"h4\">Four</p>")}
                                  << QStringLiteral("Three");
        // The expected piece stops before the closing tag, so the row fixes the quote cell and its
        // first paragraph but not what follows the words.
        QTest::newRow("quote") << QStringLiteral("> wise words")
                               << QStringList {QStringLiteral("<td class=\"quote\"><p>wise words")}
                               << QStringLiteral("wise words");
        // Four leading spaces would normally start an indented code block. The text is trimmed
        // before parsing, so the first line loses its indent and becomes a paragraph.
        QTest::newRow("surrounding space trimmed")
            << QStringLiteral("  \n\n    indented is not code\n\n ")
            << QStringList {QStringLiteral("<p>indented is not code</p>")}
            << QStringLiteral("indented is not code");
    }

    void rendersGithubMarkdown()
    {
        QFETCH(QString, markdown);
        QFETCH(QStringList, htmlHas);
        QFETCH(QString, plainText);
        const QString html = AssistantMarkdownView::renderHtml(markdown);
        // The pieces are looked up independently, so their order in the HTML is not checked. The
        // failure message carries the whole output.
        for (const QString &fragment : htmlHas)
            QVERIFY2(html.contains(fragment), qPrintable(fragment + QStringLiteral(" in ") + html));

        // Locals are destroyed in reverse order: the view goes before the container it was built
        // on, and the container before the environment that supplied its paths. The other tests
        // declare them in the same order.
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        AssistantMarkdownView view(container);
        view.setMarkdown(markdown);
        QVERIFY(view.toPlainText().contains(plainText));
    }

    // What the document holds after rendering: the structures Qt draws.
    void documentStructure()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        AssistantMarkdownView view(container);
        view.setMarkdown(QStringLiteral("| h1 | h2 |\n|--|--|\n| a | b |\n| c | d |\n\n"
                                        "~~old~~ and `inline` and [site](https://example.org)"));
        QTextDocument *doc = view.document();
        // currentTable is null for a cursor outside a table, so the loop moves on until it reaches
        // the first cell and then stops.
        QTextTable *grid = nullptr;
        for (QTextBlock block = doc->begin(); block.isValid() && !grid; block = block.next())
            grid = QTextCursor(block).currentTable();
        QVERIFY(grid);
        // The header and two body rows make three. The "|--|--|" line only sets the alignment and
        // is not a row.
        QCOMPARE(grid->rows(), 3);
        QCOMPARE(grid->columns(), 2);
        QVERIFY(hasCharFormat(*doc, QStringLiteral("old"),
                              [](const QTextCharFormat &f) { return f.fontStrikeOut(); }));
        QVERIFY(hasCharFormat(*doc, QStringLiteral("inline"), [](const QTextCharFormat &f) {
            return f.fontFamilies().toStringList().contains(QStringLiteral("monospace"));
        }));
        // Both halves matter: the fragment must be marked as an anchor and must carry the exact
        // target, since either can be set without the other.
        QVERIFY(hasCharFormat(*doc, QStringLiteral("site"), [](const QTextCharFormat &f) {
            return f.isAnchor() && f.anchorHref() == QStringLiteral("https://example.org");
        }));
    }

    // Nothing the model writes becomes live HTML, a link to a local file or a
    // script, or a request for a resource.
    void modelTextStaysInert_data()
    {
        // The listed pieces must be missing from the HTML, whatever their case. They are short on
        // purpose of matching broadly: "<b" would also catch a tag like "<br".
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QStringList>("htmlLacks");

        // Looking for "alert" as well means the script's body has to go, not just its tags.
        QTest::newRow("script block")
            << QStringLiteral("<script>alert(1)</script>\n\nafter")
            << QStringList {QStringLiteral("<script"), QStringLiteral("alert")};
        QTest::newRow("inline raw html")
            << QStringLiteral("a <b onclick=\"x()\">bold</b> <span style=\"color:red\">r</span>")
            << QStringList {QStringLiteral("<b"), QStringLiteral("onclick"),
                            QStringLiteral("<span")};
        QTest::newRow("raw img tag")
            << QStringLiteral("x <img src=\"http://evil.test/p.png\">")
            << QStringList {QStringLiteral("<img"), QStringLiteral("evil.test")};
        QTest::newRow("iframe") << QStringLiteral("<iframe src=\"http://evil.test\"></iframe>")
                                << QStringList {QStringLiteral("<iframe"),
                                                QStringLiteral("evil.test")};
        // Both the address and the anchor tag must vanish here. The Markdown link in the next row
        // is held only to losing its address.
        QTest::newRow("raw file anchor")
            << QStringLiteral("<a href=\"file:///etc/passwd\">open</a>")
            << QStringList {QStringLiteral("file:"), QStringLiteral("<a")};
        QTest::newRow("markdown file link") << QStringLiteral("[open](file:///etc/passwd)")
                                            << QStringList {QStringLiteral("file:")};
        // An autolink shows its own address as text, so "file:" may still be in the output. What
        // must not appear is an href that starts with it.
        QTest::newRow("file autolink") << QStringLiteral("<file:///etc/passwd>")
                                       << QStringList {QStringLiteral("href=\"file:")};
        QTest::newRow("javascript link") << QStringLiteral("[x](javascript:alert(1))")
                                         << QStringList {QStringLiteral("javascript")};
        // The scheme is matched without regard to case, so "JaVaScRiPt:" must be dropped just like
        // the lower-case form.
        QTest::newRow("mixed-case javascript")
            << QStringLiteral("[x](JaVaScRiPt:alert(1))") << QStringList {QStringLiteral("alert")};
        QTest::newRow("remote image")
            << QStringLiteral("![chart](https://evil.test/c.png \"t\")")
            << QStringList {QStringLiteral("<img"), QStringLiteral("evil.test")};
        QTest::newRow("local image")
            << QStringLiteral("![key](/home/user/.ssh/id_rsa)")
            << QStringList {QStringLiteral("<img"), QStringLiteral(".ssh")};
        QTest::newRow("data image")
            << QStringLiteral("![d](data:image/png;base64,iVBORw0KGgo=)")
            << QStringList {QStringLiteral("<img"), QStringLiteral("base64")};
    }

    // Checks the HTML string first, then a shown and painted view. The second part covers what Qt
    // does with the HTML, which the string alone cannot tell.
    void modelTextStaysInert()
    {
        QFETCH(QString, markdown);
        QFETCH(QStringList, htmlLacks);
        const QString html = AssistantMarkdownView::renderHtml(markdown);
        for (const QString &fragment : htmlLacks)
            QVERIFY2(!html.contains(fragment, Qt::CaseInsensitive),
                     qPrintable(fragment + QStringLiteral(" in ") + html));

        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        RecordingMarkdownView view(container);
        view.resize(400, 300);
        view.show();
        view.setMarkdown(markdown);
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.grab(); // paints, which is when images would be fetched
        QVERIFY(view.requested.isEmpty());
        QCOMPARE(imageCount(*view.document()), 0);
        // Unsafe targets arrive empty, and an empty target opens nothing.
        for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
            // No fragment may carry a target, so a row added to the table must not contain a link
            // that is allowed, or this loop would fail on it.
            for (auto it = block.begin(); !it.atEnd(); ++it)
                QCOMPARE(it.fragment().charFormat().anchorHref(), QString());
        }
    }

    // The image's alternative text stands in for it.
    void imagesShowTheirAlternativeText()
    {
        // Compares the complete output, so leftover markup or a piece of the address would fail as
        // surely as missing text.
        QCOMPARE(AssistantMarkdownView::renderHtml(
                     QStringLiteral("See ![the chart](https://evil.test/c.png).")),
                 QStringLiteral("<p>See the chart.</p>"));
    }

    // Even a resource asked for directly (a local file Qt would otherwise read
    // by itself) comes back empty.
    void resourcesAreNeverLoaded()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        AssistantMarkdownView view(container);
        // Uses a real file with known content, so that a load would return something recognisable.
        // Closing it before the checks makes sure the bytes are on disk.
        QFile file(env.path(QStringLiteral("secret.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("secret");
        file.close();
        const QUrl local = QUrl::fromLocalFile(file.fileName());
        QVERIFY(view.loadResource(QTextDocument::ImageResource, local).isNull());
        QVERIFY(view.loadResource(QTextDocument::HtmlResource, local).isNull());
        QVERIFY(view.loadResource(QTextDocument::ImageResource,
                                  QUrl(QStringLiteral("https://evil.test/a.png")))
                    .isNull());
        // This goes through the document instead of the view. QTextDocument asks its text edit
        // first and, on getting nothing, may read a local file itself, so the checks look at the
        // content and not just for a null result.
        const QVariant resource = view.document()->resource(QTextDocument::ImageResource, local);
        QVERIFY(!resource.toByteArray().contains("secret"));
        QVERIFY(resource.value<QImage>().isNull());
    }

    // Together the rows describe an allow list: http, https and mailto open, and other schemes,
    // known or not, are refused.
    void linkTaps_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("opened"); // empty: nothing opens

        QTest::newRow("http") << QStringLiteral("http://example.org/a?b=1")
                              << QStringLiteral("http://example.org/a?b=1");
        QTest::newRow("https") << QStringLiteral("https://example.org")
                               << QStringLiteral("https://example.org");
        // QUrl lower-cases the scheme while parsing, so the opened address differs from the typed
        // one.
        QTest::newRow("upper-case scheme")
            << QStringLiteral("HTTPS://example.org/x") << QStringLiteral("https://example.org/x");
        QTest::newRow("mailto") << QStringLiteral("mailto:reader@example.org")
                                << QStringLiteral("mailto:reader@example.org");
        // Spaces and line ends around the address are dropped before it is parsed, while a space
        // inside the host, as in the "unparsable" row, makes it invalid.
        QTest::newRow("surrounding space") << QStringLiteral("  https://example.org/p \n")
                                           << QStringLiteral("https://example.org/p");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("blank") << QStringLiteral("   \t") << QString();
        QTest::newRow("unparsable") << QStringLiteral("http://exa mple.org/") << QString();
        // This parses as a URL with the path "relative" and no host, so a check of scheme and
        // validity alone would let it through.
        QTest::newRow("web without host") << QStringLiteral("https:relative") << QString();
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << QString();
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << QString();
        QTest::newRow("custom scheme") << QStringLiteral("brindova-helper://run") << QString();
        QTest::newRow("ftp") << QStringLiteral("ftp://example.org/f") << QString();
        QTest::newRow("data") << QStringLiteral("data:text/html,<b>x</b>") << QString();
        // In-page and relative targets have no scheme, so they match nothing on the allow list.
        QTest::newRow("in-page anchor") << QStringLiteral("#fn-1") << QString();
        QTest::newRow("relative path") << QStringLiteral("../notes.txt") << QString();
    }

    void linkTaps()
    {
        QFETCH(QString, href);
        QFETCH(QString, opened);
        OpenedLinks links;
        // The return value must agree with the opener: true with exactly one address passed on,
        // false with none. The opener installed above reports success, so a false result comes
        // from the refusal.
        QCOMPARE(AssistantMarkdownView::handleLinkTap(href), !opened.isEmpty());
        if (opened.isEmpty()) {
            QVERIFY(links.urls.isEmpty());
        } else {
            QCOMPARE(links.urls.size(), 1);
            QCOMPARE(links.urls.first(), QUrl(opened));
        }
    }

    // A click on a link in the view goes through the same rule.
    void clickingALinkOpensIt_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("opened");
        QTest::newRow("web") << QStringLiteral("go [there](https://example.org/x) now")
                             << QStringLiteral("https://example.org/x");
        QTest::newRow("file") << QStringLiteral("go [there](file:///etc/passwd) now") << QString();
        QTest::newRow("custom") << QStringLiteral("go [there](steam://run/1) now") << QString();
    }

    // Follows a real mouse click from the viewport through anchorClicked to the link opener. The
    // rows cover an opened link, a target already removed while rendering, and one that is
    // reported by Qt but then refused.
    void clickingALinkOpensIt()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, opened);
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        OpenedLinks links;
        AssistantMarkdownView view(container);
        view.setMarkdown(markdown);
        // Giving the view the full height of its text keeps the link in sight, so the click needs
        // no scrolling.
        view.resize(400, view.heightForWidth(400));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QSignalSpy clicked(&view, &QTextBrowser::anchorClicked);
        // Aims inside the word, away from the link's edges. In "go there now" the word starts at
        // 3, so the cursor goes to position 5. With a single paragraph, offsets in the plain text
        // equal positions in the document.
        const int at = view.toPlainText().indexOf(QStringLiteral("there")) + 2;
        QTextCursor cursor(view.document());
        cursor.setPosition(at);
        // cursorRect is in viewport coordinates, which is why the click is sent to the viewport
        // and not to the view.
        const QPoint point = view.cursorRect(cursor).center();
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, point);
        // A file: target arrives empty, so Qt does not even report a link.
        QCOMPARE(clicked.size(), markdown.contains(QLatin1String("file:")) ? 0 : 1);
        if (opened.isEmpty())
            QVERIFY(links.urls.isEmpty());
        else
            QCOMPARE(links.urls, QList<QUrl> {QUrl(opened)});
    }

    void blankTextDrawsNothing_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces and newlines") << QStringLiteral("  \n\t \n ");
    }

    void blankTextDrawsNothing()
    {
        QFETCH(QString, markdown);
        QCOMPARE(AssistantMarkdownView::renderHtml(markdown), QString());
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        AssistantMarkdownView view(container);
        // Starts from visible text, so the blank text has to clear a document. A view that ignored
        // blank input would otherwise pass.
        view.setMarkdown(QStringLiteral("something"));
        view.setMarkdown(markdown);
        QVERIFY(view.isBlank());
        QCOMPARE(view.heightForWidth(300), 0);
        QVERIFY(view.toPlainText().isEmpty());
    }

    // A streamed reply sets the same text again and again; only a change
    // rebuilds the document.
    void rendersOnlyWhenTheTextChanges()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        AssistantMarkdownView view(container);
        // The first call sets the baseline. The checks below compare against it, so they do not
        // depend on how many renders building the view took.
        view.setMarkdown(QStringLiteral("Hello"));
        const int after = view.renderCount();
        view.setMarkdown(QStringLiteral("Hello"));
        QCOMPARE(view.renderCount(), after);
        view.setMarkdown(QStringLiteral("Hello  ")); // same output
        QCOMPARE(view.renderCount(), after);
        // One more word in the same block must cost exactly one render.
        view.setMarkdown(QStringLiteral("Hello there"));
        QCOMPARE(view.renderCount(), after + 1);
    }

    // Height follows width; short text is narrower than the space it may take.
    void sizeFollowsTheText()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        AssistantMarkdownView view(container);
        view.setMarkdown(QStringLiteral("Hi"));
        // The argument is the width on offer; the result is what the text needs of it. Short text
        // must stay far below 400, while the long reply further down takes it all.
        QVERIFY(view.naturalWidth(400) < 100);
        const int oneLine = view.heightForWidth(400);
        QVERIFY(oneLine > 10);
        view.setMarkdown(kLongReply);
        QVERIFY(view.heightForWidth(400) > 8 * oneLine);
        // Halving the width wraps more lines, so the height must grow.
        QVERIFY(view.heightForWidth(200) > view.heightForWidth(400));
        QCOMPARE(view.naturalWidth(400), 400); // the table and code fill the row
        // The document ends with its last block: no margin or empty line.
        const int height = view.heightForWidth(400);
        view.setMarkdown(kLongReply + QStringLiteral("\n\n```\nmore\n```"));
        QVERIFY(view.heightForWidth(400) > height);
    }

    // A reply streamed in chunks, whatever the chunks cut through, ends as
    // the very document one render of the whole text gives; while it streams
    // in segments it is as tall as that document and looks the same.
    void streamedReplyEndsAsOneRender_data()
    {
        // chunk is the number of characters added per update. segmented says whether at least one
        // update should leave the view split into segments.
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<bool>("segmented");
        QTest::newRow("long reply, 1") << kLongReply << 1 << true;
        QTest::newRow("long reply, 9") << kLongReply << 9 << true;
        // The lone "2" is a paragraph that ends the first list, so "2. two" starts a new list
        // counting from 2. Typed one character at a time, it passes through "2" and "2." before it
        // is a list item.
        QTest::newRow("list going on after a paragraph")
            << QStringLiteral("Intro\n\n1. one\n\n2\n\n2. two\n\n3. three\n\nDone.") << 1 << true;
        // The blank line before "- c" makes the whole list loose, which changes the spacing of
        // items already drawn. A list therefore cannot count as finished at a blank line.
        QTest::newRow("tight list turning loose")
            << QStringLiteral("Intro\n\n- a\n- b\n\n- c\n\nEnd") << 1 << true;
        // "Title" reads as a paragraph until the dashes below it arrive and turn it into a
        // heading.
        QTest::newRow("setext heading")
            << QStringLiteral("Para one\n\nTitle\n-----\n\nMore\n===\n\nText") << 1 << true;
        // Until the "|---|---|" row arrives, the line above it can only be read as paragraph text.
        QTest::newRow("table under a paragraph")
            << QStringLiteral("Intro\n\nLead in\n| a | b |\n|---|---|\n| 1 | 2 |\n\nAfter") << 2
            << true;
        // Blank lines inside an open fence belong to the code, so a blank line does not always end
        // a block. The indented code in the next row is joined across its blank line in the same
        // way.
        QTest::newRow("code fence with blank lines")
            << QStringLiteral("Text\n\n```\ncode\n\n\nmore\n```\n\nEnd") << 1 << true;
        QTest::newRow("indented code")
            << QStringLiteral("Para\n\n    code line\n\n    more\n\nEnd") << 1 << true;
        // The last line has no ">" but still belongs to the quote, as it continues the paragraph
        // begun by "d".
        QTest::newRow("quotes") << QStringLiteral("> a\n> b\n\nc\n\n> d\ne") << 1 << true;
        // No update may be segmented here, so this row skips the comparisons during streaming and
        // checks just the final document.
        QTest::newRow("footnote") << QStringLiteral(
            "See this[^1].\n\nMore\n\n[^1]: The note.\n\nLast")
                                  << 3 << false;
        QTest::newRow("reference link")
            << QStringLiteral("A [site][s] here.\n\nMore\n\n[s]: https://example.org\n\nLast") << 3
            << true; // in segments until the definition arrives
    }

    void streamedReplyEndsAsOneRender()
    {
        QFETCH(QString, markdown);
        QFETCH(int, chunk);
        QFETCH(bool, segmented);
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        AssistantMarkdownView streamed(container);
        int segmentedSteps = 0;
        bool paused = false;
        // The bound lets the last step reach or pass the end, and left() cuts it to size. With 10
        // characters and chunks of 3, end takes 3, 6, 9 and 12, and the last one gives the full
        // text.
        for (int end = chunk; end < markdown.size() + chunk; end += chunk) {
            const QString part = markdown.left(end);
            streamed.setMarkdown(part);
            // Happens once, at the first step at or past the middle: with 10 characters and chunks
            // of 3, at end 6. Later steps then have to carry on from a consolidated document.
            if (!paused && end >= markdown.size() / 2) {
                // The stream pauses half-way and then goes on.
                streamed.consolidate();
                paused = true;
            }
            // A view with no segments holds an ordinary document, so there is no segmented layout
            // to compare at this step.
            if (streamed.segmentCount() == 0)
                continue;
            ++segmentedSteps;
            // A fresh view for each prefix has no streaming history, which makes it a true single
            // render to measure against.
            AssistantMarkdownView whole(container);
            whole.setMarkdown(part);
            QVERIFY2(streamed.heightForWidth(400) == whole.heightForWidth(400), qPrintable(part));
        }
        QCOMPARE(segmentedSteps > 0, segmented);
        // Compares pixels before the consolidation below, while the streamed view may still be
        // painting from segments. Both views get the same size, since images of different sizes
        // are never equal.
        if (segmented) {
            AssistantMarkdownView whole(container);
            whole.setMarkdown(markdown);
            const int height = whole.heightForWidth(400);
            streamed.resize(400, height);
            whole.resize(400, height);
            QCOMPARE(streamed.grab().toImage(), whole.grab().toImage());
        }
        // Must come before the document checks, because document() holds the complete reply only
        // once the segments have been merged.
        streamed.consolidate();
        QCOMPARE(streamed.segmentCount(), 0);

        AssistantMarkdownView whole(container);
        whole.setMarkdown(markdown);
        QCOMPARE(streamed.toPlainText(), whole.toPlainText());
        QCOMPARE(streamed.document()->blockCount(), whole.document()->blockCount());
        // Walks both documents in step. The equal block counts checked just above guarantee that
        // other stays valid as long as block does.
        QTextBlock other = whole.document()->begin();
        for (QTextBlock block = streamed.document()->begin(); block.isValid();
             block = block.next(), other = other.next()) {
            QCOMPARE(block.text(), other.text());
            QCOMPARE(block.blockFormat(), other.blockFormat());
            QCOMPARE(block.charFormat(), other.charFormat());
        }
        QCOMPARE(streamed.document()->toHtml(), whole.document()->toHtml());
        QCOMPARE(streamed.heightForWidth(400), whole.heightForWidth(400));
        QCOMPARE(streamed.naturalWidth(400), whole.naturalWidth(400));
    }

    // While a long reply streams, each update renders its last block and at
    // most one run of blocks that just settled; a settled block is rendered
    // once however many updates follow.
    void settledBlocksRenderOnce()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        AssistantMarkdownView view(container);
        const QString reply = kLongReply.repeated(4);
        // A heading, a paragraph, a table, code, a list and a quote each time.
        const int blocks = 6 * 4;
        int updates = 0;
        int settled = 0;
        int renders = 0;
        // The reply has 864 characters, so steps of 4 make 216 updates, many of which cut through
        // a word or a marker.
        for (int end = 4; end < reply.size() + 4; end += 4) {
            view.setMarkdown(reply.left(end));
            ++updates;
            // Both limits apply to a single update, so the counters are remembered after each one.
            // A total checked at the end would hide one costly update among many cheap ones.
            QVERIFY(view.settledRenderCount() - settled <= 1);
            QVERIFY(view.renderCount() - renders <= 1);
            settled = view.settledRenderCount();
            renders = view.renderCount();
        }
        QVERIFY(view.segmentCount() > 1);
        // The lower bound shows that blocks really do settle during streaming; with none settling,
        // the upper limits below would hold without proving anything. The upper one is 24, for 6
        // blocks in 4 copies.
        QVERIFY(settled > 4);
        QVERIFY2(settled <= blocks, qPrintable(QString::number(settled)));
        QVERIFY(settled < updates / 4);
        // The view is painted from its segments.
        view.resize(400, view.heightForWidth(400));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(!view.grab().toImage().isNull());
    }

    // A pause in the stream, or the user reaching for the text, turns the
    // segments into the one document that selection and links work on.
    void streamSettlesIntoOneDocument()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        AssistantMarkdownView view(container);
        view.setMarkdown(QStringLiteral("# Title\n\nFirst"));
        view.setMarkdown(QStringLiteral("# Title\n\nFirst part\n\nSecond"));
        QVERIFY(view.segmentCount() > 0);
        QVERIFY(!view.isBlank());
        const int renders = view.renderCount();
        // Runs the event loop until the view merges its segments by itself, or fails at the time
        // limit. Nothing here calls consolidate.
        QTRY_COMPARE_WITH_TIMEOUT(view.segmentCount(), 0, TestWait::kLimitMs);
        // Merging costs exactly one render, however many segments there were.
        QCOMPARE(view.renderCount(), renders + 1);
        QCOMPARE(view.toPlainText(), QStringLiteral("Title\nFirst part\nSecond"));
        // Going on after the pause renders only what is new.
        const int settled = view.settledRenderCount();
        // The text before the last paragraph was rendered as settled ahead of the pause. Splitting
        // again must reuse that work, so the settled counter stays put while the segments return:
        // one for the settled run and one for the growing paragraph.
        view.setMarkdown(QStringLiteral("# Title\n\nFirst part\n\nSecond part"));
        QCOMPARE(view.segmentCount(), 2);
        QCOMPARE(view.settledRenderCount(), settled);

        view.setMarkdown(QStringLiteral("# Title\n\nFirst part\n\nSecond part\n\nThird"));
        QVERIFY(view.segmentCount() > 0);
        view.resize(400, view.heightForWidth(400));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // mousePress delivers the event before it returns, so the segment count can be read at
        // once without waiting.
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(view.segmentCount(), 0);
        QVERIFY(view.toPlainText().endsWith(QStringLiteral("Third")));
        // Completes the click, so the view is not left in the middle of a selection when its text
        // is replaced.
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, QPoint(5, 5));

        // Text that replaces rather than extends the reply renders whole.
        view.setMarkdown(QStringLiteral("# Other\n\nText"));
        QCOMPARE(view.segmentCount(), 0);
        QCOMPARE(view.toPlainText(), QStringLiteral("Other\nText"));
    }

    // The style sheet is rebuilt from the active theme when it changes.
    void followsTheTheme()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        AssistantMarkdownView view(container);
        view.setMarkdown(kLongReply);
        const int before = view.renderCount();
        // The function is named for light themes but takes the style as its argument; darkElegant
        // serves here as a theme different from the one set in initTestCase.
        const AppThemeData &dark = AppTheme::lightThemeFor(AppThemeStyle::darkElegant);
        ActiveTheme::apply(dark);
        // Gives posted events a chance to reach the view before it is inspected.
        QCoreApplication::processEvents();
        // Two style sheets are involved: the document's default one, which styles the HTML, and
        // the widget's own. Qt applies a new default sheet only to HTML set afterwards, so the
        // text must also be rendered again, which the counter confirms.
        QVERIFY(view.document()->defaultStyleSheet().contains(dark.scheme.primary.name()));
        QVERIFY(view.renderCount() > before);
        QVERIFY(view.styleSheet().contains(dark.scheme.onSurface.name()));
        // The active theme outlives this test, so it is set back to the one from initTestCase.
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc include below is required
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestAssistantMarkdownView)
#include "tst_assistant_markdown_view.moc"
