#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_toc_controller.h"
#include "support/epub_fixture.h"
#include "support/epub_reader_session.h"
#include "support/ui_test_helpers.h"
#include "widgets/app_bar.h"
#include "widgets/bottom_sheet.h"

#include <QLabel>
#include <QPointer>
#include <QTest>

namespace {

// A title that reads as markup: bold, a word in white (the page's colour in
// light styles) and a link.
const QString kBookTitle = QStringLiteral(
    "<b>Bold</b> and <font color=\"#ffffff\">Hidden</font> by <a href=\"https://example.com\">"
    "Link</a>");
const QStringList kChapterTitles = {QStringLiteral("<i>First</i> <font color=\"white\">night</font>"),
                                    QStringLiteral("Second & <b>last</b>")};

// A book of two chapters under those titles, in its package, its contents
// and its headings.
bool writeMarkupTitledBook(const QString &path)
{
    QStringList bodies;
    QStringList contents;
    for (const QString &title : kChapterTitles) {
        contents << title.toHtmlEscaped();
        bodies << QStringLiteral("<h1>%1</h1><p>%2</p>")
                      .arg(contents.last(),
                           QStringLiteral("The rain went on all night. ").repeated(40));
    }
    return EpubFixture::writeBook(path, kBookTitle.toHtmlEscaped(), bodies, contents);
}

} // namespace

class TestEpubReaderTitles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    // A book titled with markup shows its title and its chapters' titles as
    // written in the top bar, the status line and the contents sheet.
    void titlesShowAsWritten()
    {
        EpubReaderSession f;
        Book book;
        book.title = kBookTitle;
        book.format = QStringLiteral("epub");
        book.filePath = f.env.path(QStringLiteral("markup.epub"));
        QVERIFY(writeMarkupTitledBook(book.filePath));
        awaitTask(f.container.repository().saveBook(book));
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);

        QCOMPARE(textsOfLabels(screen->appBar(), QStringLiteral("AppBarTitle")),
                 QStringList {kBookTitle});
        QTRY_VERIFY2(screen->statusLine()->leftText().startsWith(kChapterTitles.first()),
                     qPrintable(screen->statusLine()->leftText()));
        const QStringList status
            = textsOfLabels(screen->statusLine(), QStringLiteral("readerStatusChapter"));
        QCOMPARE(status.size(), 1);
        QVERIFY2(status.first().startsWith(QStringLiteral("<i>First</i>")),
                 qPrintable(status.first()));
        QCOMPARE(labelsDrawingMarkup(screen), QStringList());
        grabTo(f.navigator, QStringLiteral("reader-markup-titles.png"));

        QPointer<BottomSheet> sheet = screen->tools()->toc().showTocSheet();
        QVERIFY(sheet);
        QCOMPARE(textsOfLabels(sheet, QStringLiteral("tocRowTitle")), kChapterTitles);
        QCOMPARE(labelsDrawingMarkup(sheet), QStringList());
        grabTo(f.navigator, QStringLiteral("reader-markup-contents.png"));
        sheet->pop();
        QVERIFY(QTest::qWaitFor([&] { return sheet.isNull(); }, TestWait::kLimitMs));
        QVERIFY(f.close());
    }
};

QTEST_MAIN(TestEpubReaderTitles)
#include "tst_epub_reader_titles.moc"
