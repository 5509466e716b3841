// Scrolled, a place inside a picture shorter than the window (the reading
// line on its lower part, its caption in view) is kept with how far down the
// picture it is, as one inside a picture taller than the window is: the book
// opens again on the same view, not at the picture's top under the heading.
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_image_block.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "storage/preference_store.h"
#include "support/epub_fixture.h"
#include "support/epub_reader_session.h"
#include "support/solid_png.h"

#include <QPointer>
#include <QScrollBar>
#include <QtTest/QtTest>

#include <cmath>

namespace {

QString paragraphs(int count)
{
    QString body;
    for (int i = 0; i < count; ++i)
        body += QStringLiteral("<p>Paragraph %1. The river ran slow and brown past the mill, and "
                               "the children counted the boats that went down to the sea.</p>")
                    .arg(i + 1);
    return body;
}

// The reader shows the chapter scrolled, nothing moving, its picture drawn.
bool settled(EpubV3ReaderScreen *screen)
{
    if (!screen || screen->bodyState() != EpubV3ReaderScreen::BodyState::pages
        || screen->pageWindow().isRebuilding() || !screen->allChaptersReady())
        return false;
    V3ScrolledViewport *view = screen->scrolledViewport();
    const QList<V3ImageBlock *> pictures = view->chapterView()->imageBlocks();
    return view->isVisible() && view->extentsKnown() && !view->isAnimating()
        && !view->hasPendingScroll() && pictures.size() == 1
        && !pictures.first()->decodedImage().isNull() && !screen->progressSaver().isPending();
}

// The entry of the chapter's one picture.
int pictureEntry(const V3ScrolledViewport *view)
{
    const QList<ChapterBlockEntry> &entries = view->inputs().entries;
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).block && entries.at(i).block->kind() == BlockKind::Image)
            return i;
    }
    return -1;
}

// How far below the picture's top the reading line crosses it.
double intoPicture(const V3ScrolledViewport *view, int entry)
{
    return view->verticalScrollBar()->value() + view->readingLine()
        - view->chapterView()->blockRects().at(entry).top();
}

} // namespace

class TestEpubReaderPictureDepth : public QObject
{
    Q_OBJECT

private slots:
    void placeInsideAShortPictureIsKept()
    {
        EpubReaderSession session(QStringLiteral("en"), QSize(700, 900));
        session.container.preferences().setString(V3ReadingPrefs::kReaderModeKey,
                                                  QStringLiteral("scrolled"));
        const QString path = session.env.path(QStringLiteral("collage.epub"));
        const QString body = QStringLiteral("<h1>The Mill</h1>") + paragraphs(5)
            + QStringLiteral("<p><img src=\"collage.png\" alt=\"\"/></p>"
                             "<p>A collage of the mill in spring, drawn by the children.</p>")
            + paragraphs(16);
        QVERIFY(EpubFixture::chapterWithPictures(QStringLiteral("Collage"), body,
                                                 {{QStringLiteral("collage.png"),
                                                   solidPng(QColor(30, 150, 60), QSize(500, 500))}})
                    .write(path));
        Book book;
        book.title = QStringLiteral("Collage");
        book.format = QStringLiteral("epub");
        book.filePath = path;
        awaitTask(session.container.repository().saveBook(book));

        EpubV3ReaderScreen *screen = session.open(book);
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return settled(session.screen()); }, TestWait::kLimitMs));
        V3ScrolledViewport *view = screen->scrolledViewport();
        const int entry = pictureEntry(view);
        QVERIFY(entry > 0);
        const QRectF rect = view->chapterView()->blockRects().at(entry);
        QVERIFY2(rect.height() < view->viewport()->height() && rect.height() > 200,
                 qPrintable(QString::number(rect.height())));
        // The reading line two fifths down the picture: its top is nearer
        // the line than the caption's, so the picture is the place.
        view->verticalScrollBar()->setValue(
            int(std::lround(rect.top() + 0.4 * rect.height() - view->readingLine())));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return settled(session.screen())
                    && screen->pageWindow().currentPicture() == std::optional<int>(0);
            },
            TestWait::kLimitMs));
        const double left = intoPicture(view, entry);
        QVERIFY2(std::abs(left - 0.4 * rect.height()) <= 2, qPrintable(QString::number(left)));

        const QPointer<EpubV3ReaderScreen> closing = screen;
        QVERIFY(session.close());
        QVERIFY(QTest::qWaitFor([&] { return !closing; }, TestWait::kLimitMs));
        const std::optional<Book> stored
            = awaitTask(session.container.repository().getBookById(book.id));
        QVERIFY(stored && stored->epubCfi);
        QVERIFY2(stored->epubCfi->contains(QStringLiteral(";picture=0;depth=")),
                 qPrintable(*stored->epubCfi));

        screen = session.open(*stored);
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return settled(session.screen()); }, TestWait::kLimitMs));
        view = screen->scrolledViewport();
        QVERIFY2(std::abs(intoPicture(view, entry) - left) <= 3,
                 qPrintable(QStringLiteral("%1 px down the picture, left %2 px down")
                                .arg(intoPicture(view, entry))
                                .arg(left)));
        QCOMPARE(screen->pageWindow().currentPicture(), std::optional<int>(0));
        QVERIFY(session.close());
    }
};

QTEST_MAIN(TestEpubReaderPictureDepth)
#include "tst_epub_reader_picture_depth.moc"
