#include "epub_v3/parser/chapter_resources.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/picture_style_sheet.h"
#include "support/epub_fixture.h"
#include "support/styled_book.h"

#include <QtTest/QtTest>

#include <thread>
#include <vector>

namespace {

// The pictures of a chapter's document.
QList<pugi::xml_node> picturesOf(const pugi::xml_document &doc)
{
    QList<pugi::xml_node> pictures;
    for (const pugi::xpath_node &found : doc.select_nodes("//*[local-name()='img']"))
        pictures << found.node();
    return pictures;
}

// The matching chapter `i` of `book` takes to size all its pictures, as its
// parse takes it.
qint64 matchingOf(const StyledBook &book, int i)
{
    pugi::xml_document doc;
    EpubXml::load(doc, book.chapters.at(i), QStringLiteral("c.xhtml"));
    const ChapterResources here = book.chapterResources(i);
    const PictureStyles::ChapterStyles styles = PictureStyles::chapterStyles(doc, &here);
    for (const pugi::xml_node &picture : picturesOf(doc))
        styles.declaredFor(picture);
    return styles.matchSteps();
}

// A sheet of `text` repeated until it is `size` characters long, each copy
// numbered where it holds "%1".
QByteArray sheetOf(const QString &text, qsizetype size)
{
    QByteArray css;
    for (int i = 0; css.size() < size; ++i)
        css += text.arg(i).toUtf8();
    return css;
}

// Style sheets by their names.
using Sheets = QHash<QString, QByteArray>;

} // namespace

// What reading a book's style sheets costs is bounded for the whole book,
// not only for each chapter: the work of matching, counted as it is done,
// and the reading of each sheet.
class TestStyleSheetBounds : public QObject
{
    Q_OBJECT

private slots:
    // A compound tried on an element costs a step for each class looked for
    // (before: one step however many, so a chapter could run 32 times its
    // budget of searches).
    void compoundsCostEveryClassLookedFor_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<int>("stepsEach");
        QString common;
        for (int c = 1; c < 31; ++c)
            common += QStringLiteral(".a%1").arg(c);
        QTest::newRow("one class") << QStringLiteral(".a0 { width: %1px }") << 1;
        QTest::newRow("32 classes, the last missing")
            << QStringLiteral(".a0") + common + QStringLiteral(".z%1 { width: 1px }") << 32;
        QTest::newRow("32 classes, the second missing")
            << QStringLiteral(".a0.z%1") + common + QStringLiteral(" { width: 1px }") << 2;
    }

    void compoundsCostEveryClassLookedFor()
    {
        QFETCH(QString, rule);
        QFETCH(int, stepsEach);
        QString css;
        constexpr int kRules = 1000;
        for (int i = 0; i < kRules; ++i)
            css += rule.arg(i) + QLatin1Char('\n');
        QString classes;
        for (int c = 0; c < 31; ++c)
            classes += QStringLiteral("a%1 ").arg(c);
        pugi::xml_document doc;
        EpubXml::load(
            doc,
            EpubFixture::xhtml(QStringLiteral("<p><img class=\"%1\" src=\"a.png\"/></p>").arg(classes),
                               QStringLiteral("<style>") + css + QStringLiteral("</style>"))
                .toUtf8(),
            QStringLiteral("c"));
        const PictureStyles::ChapterStyles styles = PictureStyles::chapterStyles(doc, nullptr);
        QCOMPARE(styles.ruleCount(), kRules);
        styles.declaredFor(picturesOf(doc).constFirst());
        // The picture's 31 class names read, its lists looked up (one a
        // class, its name and any element's), and each rule tried.
        QCOMPARE(styles.matchSteps(), 31 + (31 + 2) + qint64(kRules) * stepsEach);
    }

    // A book of chapters each as costly to match as a chapter may be takes
    // the work of a few chapters, not of all of them (before: every chapter
    // its own budget; a book of 200 took 19 s to open).
    void aBooksMatchingIsBoundedAsAWhole()
    {
        // Rules whose first compound no element matches, walked up from each
        // picture through every container.
        QByteArray css;
        for (int i = 0; i < 400; ++i)
            css += "b" + QByteArray::number(i)
                + " div div div div div div div div div div img{width:1px}\n";
        css += "body div div div div div div div div div div img{height:2px}";
        const QByteArray chapter
            = EpubFixture::xhtml(QStringLiteral("<div>").repeated(990)
                                     + QStringLiteral("<p><img class=\"a\" src=\"a.png\"/></p>")
                                           .repeated(3)
                                     + QStringLiteral("</div>").repeated(990),
                                 links(QStringLiteral("../styles/chains.css"), 1))
                  .toUtf8();
        constexpr int kChapters = 3;
        StyledBook book;
        QVERIFY(book.write(QList<QByteArray>(kChapters, chapter), {{QStringLiteral("chains.css"), css}}));
        qint64 first = 0;
        qint64 all = 0;
        for (int i = 0; i < kChapters; ++i) {
            const qint64 steps = matchingOf(book, i);
            first = i == 0 ? steps : first;
            all += steps;
        }
        // Each chapter alone would spend all its budget; the book as a whole
        // spends its own, give or take what matching counts past a bound.
        QVERIFY2(first > PictureStyles::kMaxMatchSteps, qPrintable(QString::number(first)));
        QVERIFY(kChapters * PictureStyles::kMaxMatchSteps > PictureStyles::kMaxBookMatchSteps);
        QVERIFY2(all <= PictureStyles::kMaxBookMatchSteps + kChapters * 1000,
                 qPrintable(QString::number(all)));
        // A chapter read once the book's budget is spent still reads, its
        // pictures at their own sizes.
        QCOMPARE(describeSize(book.parse(kChapters - 1).blocks), QStringLiteral("- - - -"));
    }

    // What a chapter takes of its book's budget and does not use goes back
    // to the book: a book of thousands of chapters, each matching a little,
    // sizes its pictures to the last.
    void stepsAChapterLeavesGoBackToItsBook()
    {
        const QByteArray chapter
            = EpubFixture::xhtml(QStringLiteral("<div><p><img class=\"a\" src=\"a.png\"/></p></div>"),
                                 links(QStringLiteral("../styles/s.css"), 1))
                  .toUtf8();
        StyledBook book;
        QVERIFY(book.write(QList<QByteArray>(20, chapter),
                           {{QStringLiteral("s.css"), "div img.a { width: 1px }"}}));
        for (int i = 0; i < 20; ++i)
            QCOMPARE(describeSize(book.parse(i).blocks), QStringLiteral("1px - - -"));
        // The few steps each chapter used, all told: less than any chapter
        // takes at once (before: a share of thousands each).
        const qint64 taken = book.resources->matchBudget().taken();
        QVERIFY2(taken > 0 && taken < 20 * 16, qPrintable(QString::number(taken)));
    }

    // Sheets that each hold more than a third of what a book keeps, linked
    // in turn by its chapters, are each read once, however the chapters are
    // read (before: the sheet the book had no room for was read again by
    // every chapter linking it).
    void aSheetIsReadOncePerBook_data()
    {
        QTest::addColumn<bool>("sideBySide");
        QTest::newRow("one after the other") << false;
        QTest::newRow("side by side") << true;
    }

    void aSheetIsReadOncePerBook()
    {
        QFETCH(bool, sideBySide);
        Sheets sheets;
        for (int k = 0; k < 3; ++k) {
            const QByteArray css = sheetOf(QStringLiteral(".r%1x%2{width:%2px}\n").arg(k), 800 * 1024);
            const std::shared_ptr<const PictureStyles::StyleSheet> sheet
                = PictureStyles::StyleSheet::parse(QString::fromLatin1(css));
            QVERIFY(sheet->heldBytes() > BookResources::kMaxKeptBytes / 3);
            sheets.insert(QStringLiteral("r%1.css").arg(k), css);
        }
        constexpr int kChapters = 12;
        QList<QByteArray> chapters;
        for (int i = 0; i < kChapters; ++i)
            chapters << EpubFixture::xhtml(
                            QStringLiteral("<p><img class=\"r%1x%2\" src=\"a.png\"/></p>")
                                .arg(i % 3)
                                .arg(i + 10),
                            links(QStringLiteral("../styles/r%1.css").arg(i % 3), 1))
                            .toUtf8();
        StyledBook book;
        QVERIFY(book.write(chapters, sheets));
        std::vector<QString> sizes(kChapters);
        if (sideBySide) {
            // Three chapters at a time, one of each sheet.
            for (int round = 0; round < kChapters; round += 3) {
                std::vector<std::thread> threads;
                for (int i = round; i < round + 3; ++i)
                    threads.emplace_back([&book, &sizes, i] {
                        sizes[size_t(i)] = describeSize(book.parse(i).blocks);
                    });
                for (std::thread &thread : threads)
                    thread.join();
            }
        } else {
            for (int i = 0; i < kChapters; ++i)
                sizes[size_t(i)] = describeSize(book.parse(i).blocks);
        }
        QCOMPARE(book.resources->sheetsRead(), 3);
        QVERIFY(book.resources->keptBytes() <= BookResources::kMaxKeptBytes);
        // The first sheet read is kept, and sizes every picture of the
        // chapters that link it.
        if (!sideBySide) {
            for (int i = 0; i < kChapters; i += 3)
                QCOMPARE(sizes.at(size_t(i)), QStringLiteral("%1px - - -").arg(i + 10));
        }
    }

    // A book of many chapters each linking a sheet of its own, as large as
    // a sheet may be, reads so many of them and no more (before: every one,
    // a book of 600 such chapters taking many seconds to open).
    void aBooksSheetsAreReadWithinABound()
    {
        const QByteArray rule = "img{width:1px}";
        const QByteArray css = QByteArray(PictureStyles::kMaxSheetBytes - rule.size(), ' ') + rule;
        const int bound = int(BookResources::kMaxReadBytes / css.size());
        const int chapterCount = bound + 8;
        QList<QByteArray> chapters;
        Sheets sheets;
        for (int i = 0; i < chapterCount; ++i) {
            chapters << EpubFixture::xhtml(QStringLiteral("<p><img src=\"a.png\"/></p>"),
                                           links(QStringLiteral("../styles/s%1.css").arg(i), 1))
                            .toUtf8();
            sheets.insert(QStringLiteral("s%1.css").arg(i), css);
        }
        StyledBook book;
        QVERIFY(book.write(chapters, sheets));
        QStringList sizes;
        for (int i = 0; i < chapterCount; ++i)
            sizes << describeSize(book.parse(i).blocks);
        QCOMPARE(book.resources->sheetsRead(), bound);
        QStringList expected(bound, QStringLiteral("1px - - -"));
        expected << QStringList(chapterCount - bound, QStringLiteral("- - - -"));
        QCOMPARE(sizes, expected);
    }

    // Sheets that size nothing take no room from those that do: a sheet of
    // fonts alone counts none of its font data, and a sheet that would pass
    // the chapter's bound leaves the sheets after it (before: the chapter's
    // picture stayed at its own size, where the next chapter's filled the
    // column).
    void sheetsThatSizeNothingLeaveRoomForThoseThatDo_data()
    {
        QTest::addColumn<QString>("head");
        QTest::addColumn<Sheets>("sheets");
        // About 2.9 MB each, as a font in base64 is.
        const QString font = QStringLiteral(
            "@font-face { font-family: \"F%1\"; src: url(data:font/woff2;base64,%2) }");
        const QByteArray data = QByteArray(2900 * 1024, 'A');
        Sheets fonts;
        QString fontElements;
        for (int i = 1; i <= 2; ++i) {
            const QString sheet = font.arg(i).arg(QString::fromLatin1(data));
            fonts.insert(QStringLiteral("font%1.css").arg(i), sheet.toUtf8());
            fontElements += QStringLiteral("<style>") + sheet + QStringLiteral("</style>");
        }
        const QString wide = links(QStringLiteral("../styles/wide.css"), 1);
        QTest::newRow("linked font sheets")
            << links(QStringLiteral("../styles/font1.css"), 1)
                + links(QStringLiteral("../styles/font2.css"), 1) + wide
            << fonts;
        QTest::newRow("font style elements") << fontElements + wide << Sheets();
        QTest::newRow("a sheet past the bound between")
            << links(QStringLiteral("../styles/rules1.css"), 1)
                + links(QStringLiteral("../styles/rules2.css"), 1) + wide
            << Sheets {
                   {QStringLiteral("rules1.css"), sheetOf(QStringLiteral("p.n%1{margin:0}"), 3 << 20)},
                   {QStringLiteral("rules2.css"), sheetOf(QStringLiteral("p.m%1{margin:0}"), 3 << 20)}};
    }

    void sheetsThatSizeNothingLeaveRoomForThoseThatDo()
    {
        QFETCH(QString, head);
        QFETCH(Sheets, sheets);
        sheets.insert(QStringLiteral("wide.css"), "img.wide { width: 100% }");
        const QString picture = QStringLiteral("<p><img class=\"wide\" src=\"a.png\"/></p>");
        StyledBook book;
        QVERIFY(book.write({EpubFixture::xhtml(picture, head).toUtf8(),
                            EpubFixture::xhtml(picture, links(QStringLiteral("../styles/wide.css"), 1))
                                .toUtf8()},
                           sheets));
        QCOMPARE(describeSize(book.parse(1).blocks), QStringLiteral("100% - - -"));
        QCOMPARE(describeSize(book.parse(0).blocks), describeSize(book.parse(1).blocks));
    }
};

QTEST_GUILESS_MAIN(TestStyleSheetBounds)
#include "tst_style_sheet_bounds.moc"
