/*
 * Qt Test cases for the steps behind links and contents entries in an EPUB, each step checked by
 * itself. They cover resolving a relative path against the chapter that holds it, splitting off
 * the fragment, matching the path to a spine chapter and finding an anchor among the loaded pages.
 * Further cases tell web addresses from book paths and flatten the contents tree into indented,
 * titled rows. Most cases are tables, where a _data slot supplies the rows and the slot of the
 * same name runs once for each.
 */
#include "l10n/app_localizations.h"
#include "screens/readers/v3/epub_link_targets.h"

#include <QTest>

using namespace EpubLinkTargets;

namespace {

// Makes one text item for each anchor given; std::nullopt stands for an item without an id. The
// index is the page's number within its chapter, not its position in the list that the lookups
// return.
LayoutPage page(int chapter, int index, QList<std::optional<QString>> anchors)
{
    LayoutPage p;
    p.chapterIndex = chapter;
    p.pageIndex = index;
    for (const std::optional<QString> &anchor : anchors) {
        LayoutTextItem item;
        item.text = QStringLiteral("text");
        item.anchorId = anchor;
        p.items.append(item);
    }
    return p;
}

SpineChapter spine(int index, const QString &href)
{
    SpineChapter chapter;
    chapter.index = index;
    chapter.href = href;
    return chapter;
}

// Children default to none, so nested calls can spell out a whole contents tree.
TocEntry entry(const QString &title, const QString &href, QList<TocEntry> children = {})
{
    return TocEntry {title, href, children};
}

} // namespace

class TestEpubLinkTargets : public QObject
{
    Q_OBJECT

private slots:
    void resolveRelativeHref_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("resolved");
        // The base is a file, so its last segment is dropped and the path is joined to what
        // remains, "Text/".
        QTest::newRow("sibling") << "ch2.xhtml"
                                 << "Text/ch1.xhtml"
                                 << "Text/ch2.xhtml";
        QTest::newRow("up and back down") << "../Text/ch3.xhtml"
                                          << "Text/ch1.xhtml"
                                          << "Text/ch3.xhtml";
        // The single dot vanishes and the double dot cancels "a", which leaves only the file.
        QTest::newRow("dot segments") << "./a/../b.xhtml"
                                      << "ch1.xhtml"
                                      << "b.xhtml";
        QTest::newRow("up beyond the top is dropped") << "../../x.xhtml"
                                                      << "ch1.xhtml"
                                                      << "x.xhtml";
        QTest::newRow("image folder") << "../Images/map.xhtml"
                                      << "Text/ch5.xhtml"
                                      << "Images/map.xhtml";
        // An empty path is what a fragment-only link leaves after splitting; it must not turn into
        // the folder "Text/".
        QTest::newRow("empty path unchanged") << ""
                                              << "Text/ch1.xhtml"
                                              << "";
        QTest::newRow("absolute path unchanged") << "/OEBPS/a.xhtml"
                                                 << "Text/ch1.xhtml"
                                                 << "/OEBPS/a.xhtml";
        QTest::newRow("base without folder") << "sub/a.xhtml"
                                             << "ch1.xhtml"
                                             << "sub/a.xhtml";
        // Only dot segments are tidied up; a double slash is not collapsed.
        QTest::newRow("empty segment kept") << "a//b.xhtml"
                                            << ""
                                            << "a//b.xhtml";
        // The address gets no special treatment: it is joined to the folder like any relative
        // path, and its double slash survives by the rule above. Telling such addresses apart is
        // the job of isExternalHref.
        QTest::newRow("web address matches nothing") << "https://example.com/page"
                                                     << "Text/ch1.xhtml"
                                                     << "Text/https://example.com/page";
    }

    void resolveRelativeHref()
    {
        QFETCH(QString, path);
        QFETCH(QString, base);
        QFETCH(QString, resolved);
        // The namespace has to be written out, because this slot has the same name and would hide
        // the function in spite of the using directive.
        QCOMPARE(EpubLinkTargets::resolveRelativeHref(path, base), resolved);
    }

    // The fragment has two columns because contents entries and links treat blanks around it
    // differently.
    void splitting_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("tocPath");
        QTest::addColumn<QString>("tocFragment");
        QTest::addColumn<QString>("linkFragment");
        QTest::newRow("no fragment") << "a.xhtml"
                                     << "a.xhtml"
                                     << ""
                                     << "";
        QTest::newRow("fragment") << "a.xhtml#sec3"
                                  << "a.xhtml"
                                  << "sec3"
                                  << "sec3";
        // The split is at the first hash; later ones belong to the fragment.
        QTest::newRow("two hashes") << "x.xhtml#a#b"
                                    << "x.xhtml"
                                    << "a#b"
                                    << "a#b";
        QTest::newRow("fragment only") << "#top"
                                       << ""
                                       << "top"
                                       << "top";
        // A contents entry loses the blanks around its fragment, while a link keeps them, so here
        // the two give different anchors.
        QTest::newRow("contents fragment trimmed") << "a.xhtml# s1 "
                                                   << "a.xhtml"
                                                   << "s1"
                                                   << " s1 ";
    }

    void splitting()
    {
        QFETCH(QString, href);
        QFETCH(QString, tocPath);
        QFETCH(QString, tocFragment);
        QFETCH(QString, linkFragment);
        const HrefParts toc = splitTocHref(href);
        QCOMPARE(toc.path, tocPath);
        QCOMPARE(toc.fragment, tocFragment);
        QCOMPARE(splitLinkHref(href).fragment, linkFragment);
    }

    // The expected value is the chapter's index, or -1 where nothing matches.
    void chapterMatchIsExact_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("chapter");
        QTest::newRow("exact") << "Text/ch 2.xhtml" << 1;
        QTest::newRow("letter case differs") << "text/ch 2.xhtml" << -1;
        // The path is compared as written: "%20" is not decoded to the blank that the spine entry
        // has.
        QTest::newRow("percent-encoded") << "Text/ch%202.xhtml" << -1;
        // An empty path matches no chapter, so a fragment-only link does not find its own chapter
        // this way.
        QTest::newRow("empty path") << "" << -1;
        QTest::newRow("unknown") << "Text/ch9.xhtml" << -1;
    }

    void chapterMatchIsExact()
    {
        QFETCH(QString, path);
        QFETCH(int, chapter);
        const QList<SpineChapter> chapters = {spine(0, QStringLiteral("Text/ch1.xhtml")),
                                              spine(1, QStringLiteral("Text/ch 2.xhtml"))};
        QCOMPARE(chapterIndexForPath(chapters, path), chapter);
    }

    // Both results are positions in the whole list of loaded pages, or -1. The anchor and the
    // chapter's first page are looked up separately, so a missing anchor leaves the second result
    // intact.
    void anchorMatching_data()
    {
        QTest::addColumn<int>("chapter");
        QTest::addColumn<QString>("anchor");
        QTest::addColumn<int>("anchored");
        QTest::addColumn<int>("first");
        // Window: chapter 1 on pages 0..1, chapter 2 on pages 2..4.
        QTest::newRow("heading on a later page") << 2 << "sec3" << 3 << 2;
        // The id is on pages 2 and 4 of the list, and the earlier one wins.
        QTest::newRow("first of two pages with the id") << 2 << "twice" << 2 << 2;
        QTest::newRow("same id in another chapter is not taken") << 1 << "sec3" << -1 << 0;
        QTest::newRow("no such anchor") << 2 << "span-inside" << -1 << 2;
        // An empty anchor must not match the items that have no id, although chapter 2 has some.
        QTest::newRow("empty anchor") << 2 << "" << -1 << 2;
        QTest::newRow("chapter not in the window") << 7 << "sec3" << -1 << -1;
    }

    void anchorMatching()
    {
        QFETCH(int, chapter);
        QFETCH(QString, anchor);
        QFETCH(int, anchored);
        QFETCH(int, first);
        // For example, "sec3" is on page 1 of chapter 2, which is position 3 in this list, and 3
        // is what the lookup returns.
        const QList<LayoutPage> pages = {
            page(1, 0, {QStringLiteral("c1")}),
            page(1, 1, {std::nullopt}),
            page(2, 0, {QStringLiteral("twice"), std::nullopt}),
            page(2, 1, {std::nullopt, QStringLiteral("sec3")}),
            page(2, 2, {QStringLiteral("twice")}),
        };
        QCOMPARE(anchoredPageIndex(pages, chapter, anchor), anchored);
        QCOMPARE(firstPageOfChapter(pages, chapter), first);
    }

    void externalAddresses_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("external");
        QTest::newRow("https") << "https://example.com/" << true;
        QTest::newRow("mailto") << "mailto:someone@example.com" << true;
        QTest::newRow("relative file") << "../Text/ch2.xhtml#a" << false;
        QTest::newRow("fragment") << "#note1" << false;
        // A URL scheme cannot contain a slash, so a colon that follows one is part of a file name.
        QTest::newRow("colon later in the path") << "notes/a:b.xhtml" << false;
    }

    void externalAddresses()
    {
        QFETCH(QString, href);
        QFETCH(bool, external);
        QCOMPARE(isExternalHref(href), external);
    }

    void contentsRowsIndentAndUntitled()
    {
        // One branch is four levels deep and holds an entry without a title, followed by a second
        // top-level entry to show the return to depth 0.
        const QList<TocEntry> toc = {
            entry(QStringLiteral("Part One"), QStringLiteral("p1.xhtml"),
                  {entry(QStringLiteral("Chapter 1"), QStringLiteral("c1.xhtml#s"),
                         {entry(QString(), QStringLiteral("c1.xhtml#s2"),
                                {entry(QStringLiteral("Deep"), QString())})})}),
            entry(QStringLiteral("Part Two"), QStringLiteral("p2.xhtml")),
        };
        // The tree is flattened with children straight after their parent, so "Deep" is row 3 and
        // "Part Two" comes only after it, as row 4.
        const QList<TocRow> rows = tocRows(toc);
        // A wrong count ends the test here, which keeps the loop below within the five expected
        // values.
        QCOMPARE(rows.size(), 5);
        const QList<int> depths = {0, 1, 2, 3, 0};
        // Each level adds 18 to a base of 16, so depth 3 gives 16 + 3 * 18 = 70.
        const QList<int> indents = {16, 34, 52, 70, 16};
        for (int i = 0; i < rows.size(); ++i) {
            QCOMPARE(rows[i].depth, depths[i]);
            QCOMPARE(tocRowIndent(rows[i].depth), indents[i]);
        }
        QCOMPARE(rows[3].entry.title, QStringLiteral("Deep"));
        QCOMPARE(rows[4].entry.title, QStringLiteral("Part Two"));

        AppLocalizationsEn english;
        AppLocalizationsZh chinese;
        // Row 2 has an empty title, so the replacement comes from the language passed in; a title
        // from the book is shown unchanged in either language.
        QCOMPARE(tocRowTitle(rows[2].entry, english), QStringLiteral("Unnamed Chapter"));
        QCOMPARE(tocRowTitle(rows[2].entry, chinese), QStringLiteral("未命名章节"));
        QCOMPARE(tocRowTitle(rows[0].entry, chinese), QStringLiteral("Part One"));
    }
};

// No widgets are made here, so a core application without a GUI is enough and the cases need no
// display.
QTEST_GUILESS_MAIN(TestEpubLinkTargets)
#include "tst_epub_link_targets.moc"
