/*
 * Exercises a view that turns pages by calls, keys and mouse drags, and checks the frames it
 * paints while turning. The first tests follow the current index and the signals, which have to
 * agree whichever effect is in use. The later ones render a turn at a fixed progress from 0 to 1
 * without waiting for an animation and read single pixels. For the curl they ask
 * `PageTurnGeometry` where the fold lies at that progress and pick their sample points from its
 * answer, so view and geometry have to use the same corner path.
 */
#include "epub_v3/turn/page_turn_geometry.h"
#include "widgets/page_turn_view.h"

#include <QDir>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

namespace {

// Draws a page whose number is readable in saved frames. The index counts from 0 and the printed
// number from 1.
QPixmap numberedPage(int index, const QSize &size)
{
    QPixmap pixmap(size);
    pixmap.fill(QColor(0xfb, 0xf8, 0xf1));
    QPainter painter(&pixmap);
    painter.setPen(QColor(0x33, 0x33, 0x33));
    QFont font = painter.font();
    font.setPixelSize(15);
    painter.setFont(font);
    // Leaves room for the large number at the bottom. For a height of 900 this gives 34 - 4 = 30
    // lines, the last with its baseline at 834. Below a height of 130 no line is drawn.
    for (int line = 0; line < size.height() / 26 - 4; ++line)
        painter.drawText(QPointF(48, 80 + line * 26),
                         QStringLiteral("Page %1 — a line of text that fills the page, line %2")
                             .arg(index + 1)
                             .arg(line + 1));
    font.setPixelSize(40);
    painter.setFont(font);
    painter.drawText(QRect(QPoint(), size), Qt::AlignHCenter | Qt::AlignBottom,
                     QString::number(index + 1));
    return pixmap;
}

// A page in one strong colour, drawn at the given pixel ratio, with a patch
// of stripes one device pixel wide at the top left.
QPixmap colouredPage(int index, const QSize &size, double dpr)
{
    // The image is sized in device pixels: 700 x 900 at a ratio of 1.5 becomes 1050 x 1350.
    QImage image(size * dpr, QImage::Format_RGB32);
    image.fill(index == 0 ? QColor(220, 40, 40) : QColor(40, 40, 220));
    QPainter painter(&image);
    // Black falls on the even columns from 20 to 58, and the odd ones between keep the page's
    // colour. Any scaling or half-pixel shift in the view would blend the two.
    for (int x = 0; x < 40; x += 2)
        painter.fillRect(QRect(20 + x, 20, 1, 40), Qt::black);
    painter.end();
    // Set only after painting. Set earlier, the painter would work in logical units and the
    // stripes would be wider than one device pixel at higher ratios.
    image.setDevicePixelRatio(dpr);
    return QPixmap::fromImage(image);
}

// Makes a shown view of 700 x 900 that stands at item 0. The drag distances and sample points in
// the tests below are chosen for this size.
std::unique_ptr<PageTurnView> makeView(PageTurnView::Effect effect, int count)
{
    auto view = std::make_unique<PageTurnView>();
    view->resize(700, 900);
    view->setPageColor(QColor(0xfb, 0xf8, 0xf1));
    view->setPixmapProvider(numberedPage);
    view->setEffect(effect);
    view->setItemCount(count);
    view->show();
    return view;
}

} // namespace

class TestPageTurnView : public QObject
{
    Q_OBJECT
private slots:
    // The effect travels as an int and is cast back in the test, so the enum needs no registration
    // as a metatype.
    void turnsAndReportsOnce_data()
    {
        QTest::addColumn<int>("effect");
        QTest::newRow("off") << int(PageTurnView::Effect::off);
        QTest::newRow("standard") << int(PageTurnView::Effect::standard);
        QTest::newRow("physical") << int(PageTurnView::Effect::physical);
    }
    // Walks through three items, 0 to 2 and back to 1, with a refused turn at either end. Turns
    // may be animated, so the results are polled for.
    void turnsAndReportsOnce()
    {
        QFETCH(int, effect);
        auto view = makeView(PageTurnView::Effect(effect), 3);
        QSignalSpy changed(view.get(), &PageTurnView::currentIndexChanged);
        QVERIFY(!view->goPrevious()); // refuses at the first item
        QVERIFY(view->goNext());
        QTRY_COMPARE(changed.size(), 1);
        // Taking the signal out leaves the spy empty, so the count further down covers only what
        // follows.
        QCOMPARE(changed.takeFirst().at(0).toInt(), 1);
        QVERIFY(view->goNext());
        QTRY_COMPARE(view->currentIndex(), 2);
        // Lets the second turn finish first, so the refusal below can only come from standing at
        // the last item.
        QTRY_VERIFY(!view->isTurning());
        QVERIFY(!view->goNext()); // at the last item
        // This one is the second turn's signal; the refused turn added none.
        QCOMPARE(changed.size(), 1);
        QVERIFY(view->goPrevious());
        QTRY_COMPARE(view->currentIndex(), 1);
    }

    // Ten items have the indices 0 to 9, so 10 and -1 are the nearest values outside. Both have to
    // be refused without a signal.
    void jumpsReportAtOnce()
    {
        auto view = makeView(PageTurnView::Effect::physical, 10);
        QSignalSpy changed(view.get(), &PageTurnView::currentIndexChanged);
        QVERIFY(!view->jumpToPage(10));
        QVERIFY(!view->jumpToPage(-1));
        QCOMPARE(changed.size(), 0);
        QVERIFY(view->jumpToPage(7));
        QCOMPARE(changed.size(), 1); // reported before the animation ends
        QCOMPARE(changed.first().at(0).toInt(), 7);
        QTRY_VERIFY(!view->isTurning());
        QCOMPARE(view->currentIndex(), 7);
        // The end of the animation must not report the jump a second time.
        QCOMPARE(changed.size(), 1);
    }

    // With the effect off a turn is complete when the key event returns, so the index can be
    // compared directly. The four items are walked as 3, 2, 1, 0 and 1. A key that would go past
    // an end leaves the index alone and emits `endReached`, with true for the last item and false
    // for the first.
    void keysTurnAndReachTheEnds()
    {
        auto view = makeView(PageTurnView::Effect::off, 4);
        QSignalSpy ends(view.get(), &PageTurnView::endReached);
        QTest::keyClick(view.get(), Qt::Key_End);
        QCOMPARE(view->currentIndex(), 3);
        QTest::keyClick(view.get(), Qt::Key_Space);
        QCOMPARE(ends.size(), 1);
        QCOMPARE(ends.first().at(0).toBool(), true);
        QTest::keyClick(view.get(), Qt::Key_PageUp);
        QCOMPARE(view->currentIndex(), 2);
        QTest::keyClick(view.get(), Qt::Key_Space, Qt::ShiftModifier);
        QCOMPARE(view->currentIndex(), 1);
        QTest::keyClick(view.get(), Qt::Key_Home);
        QCOMPARE(view->currentIndex(), 0);
        QTest::keyClick(view.get(), Qt::Key_Left);
        QCOMPARE(ends.size(), 2);
        QCOMPARE(ends.last().at(0).toBool(), false);
        QTest::keyClick(view.get(), Qt::Key_Right);
        QCOMPARE(view->currentIndex(), 1);
    }

    // Both drags start at x = 600 on a view 700 wide. The first ends at 500, a seventh of the
    // width, and is undone without a signal. The second ends at 300, three sevenths of the width,
    // and turns the page.
    void dragBeyondThresholdTurns()
    {
        auto view = makeView(PageTurnView::Effect::physical, 3);
        QSignalSpy changed(view.get(), &PageTurnView::currentIndexChanged);
        // A short drag springs back.
        QTest::mousePress(view.get(), Qt::LeftButton, {}, QPoint(600, 700));
        QTest::mouseMove(view.get(), QPoint(560, 700));
        QTest::mouseMove(view.get(), QPoint(500, 700));
        // The drag itself already counts as a turn, before the button is released.
        QVERIFY(view->isTurning());
        QTest::mouseRelease(view.get(), Qt::LeftButton, {}, QPoint(500, 700));
        QTRY_VERIFY(!view->isTurning());
        QCOMPARE(view->currentIndex(), 0);
        QCOMPARE(changed.size(), 0);
        // A long one completes the turn.
        QTest::mousePress(view.get(), Qt::LeftButton, {}, QPoint(600, 700));
        QTest::mouseMove(view.get(), QPoint(560, 700));
        QTest::mouseMove(view.get(), QPoint(300, 700));
        QTest::mouseRelease(view.get(), Qt::LeftButton, {}, QPoint(300, 700));
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(view->currentIndex(), 1);
    }

    void curlFramesShowTheBackOfThePage()
    {
        auto view = makeView(PageTurnView::Effect::physical, 3);
        // The frames are written to disk only if this variable names a directory. The checks run
        // either way.
        const QString shots = qEnvironmentVariable("BRINDOVA_SHOT_DIR");
        QImage previous;
        for (double t : {0.0, 0.15, 0.3, 0.45, 0.6, 0.8}) {
            const QImage frame = view->renderTurnFrame(t);
            // The progress becomes a percentage padded to three digits, so the files sort in
            // order: 0.15 gives curl_015.png.
            if (!shots.isEmpty())
                frame.save(QDir(shots).filePath(
                    QStringLiteral("curl_%1.png").arg(int(t * 100), 3, 10, QLatin1Char('0'))));
            // The first frame is compared with a null image and so differs in any case. The five
            // later ones have to differ from the frame before, which shows that the curl moves on.
            QVERIFY(frame != previous);
            previous = frame;
        }
        // Half way, near the corner's new place, the sheet's back shows: the
        // overleaf colour, darker than the page.
        const QImage half = view->renderTurnFrame(0.5);
        const QRectF page(QPointF(), view->size());
        const PageTurnGeometry::Curl curl
            = PageTurnGeometry::curlFor(page, PageTurnGeometry::cornerPathPoint(page, 0.5));
        // Four fifths of the way from the fold to the lifted corner, far enough from both that
        // neither edge decides the colour. The check below confirms that the point does lie on the
        // back.
        const QPointF probe = curl.foldPoint + (curl.point - curl.foldPoint) * 0.8;
        QVERIFY(curl.back.containsPoint(probe, Qt::OddEvenFill));
        const QColor back = half.pixelColor(probe.toPoint());
        const QColor overleaf = view->overleafColor();
        // The back is shaded, so its colour is only compared within a tolerance.
        QVERIFY2(std::abs(back.red() - overleaf.red()) < 30, qPrintable(back.name()));
        QVERIFY(back.lightness() < QColor(0xfb, 0xf8, 0xf1).lightness());
        // Switches the same view over to the sliding effect before rendering, and leaves it that
        // way.
        const QImage standard = [&] {
            view->setEffect(PageTurnView::Effect::standard);
            return view->renderTurnFrame(0.5);
        }();
        if (!shots.isEmpty())
            standard.save(QDir(shots).filePath(QStringLiteral("standard_050.png")));
    }
    // The ratio of 1.5 is the hard case, since an odd logical coordinate then falls between two
    // device pixels.
    void framesShowTheRightPagesAtEachPixelRatio_data()
    {
        QTest::addColumn<bool>("curl");
        QTest::addColumn<double>("dpr");
        QTest::newRow("slide, dpr 1") << false << 1.0;
        QTest::newRow("slide, dpr 2") << false << 2.0;
        QTest::newRow("curl, dpr 1") << true << 1.0;
        QTest::newRow("curl, dpr 2") << true << 2.0;
        QTest::newRow("curl, dpr 1.5") << true << 1.5;
    }

    void framesShowTheRightPagesAtEachPixelRatio()
    {
        QFETCH(bool, curl);
        QFETCH(double, dpr);
        auto view
            = makeView(curl ? PageTurnView::Effect::physical : PageTurnView::Effect::standard, 2);
        // Replaces the provider set by `makeView`. The ratio is captured by value, so the function
        // does not depend on this test's locals.
        view->setPixmapProvider(
            [dpr](int index, const QSize &size) { return colouredPage(index, size, dpr); });
        // The caller supplies the image, and the same one is used again for the end of the turn,
        // so the second rendering has to cover what the first one left.
        QImage frame(view->size() * dpr, QImage::Format_RGB32);
        frame.setDevicePixelRatio(dpr);
        // Converts a logical point to a device pixel: (550, 450) at 1.5 reads the pixel (825,
        // 675).
        const auto at = [&](QPointF logical) {
            return frame.pixelColor((logical * dpr).toPoint());
        };
        // Compares channels by ratio, not by value, so shadows do not matter. The red page has 220
        // against 40, and at half brightness 110 against 20 still passes.
        const auto isPage = [](const QColor &c, int index) {
            return index == 0 ? c.red() > 2 * c.blue() : c.blue() > 2 * c.red();
        };

        view->renderTurnFrame(curl ? 0.2 : 0.5, frame);
        if (curl) {
            const QRectF page(QPointF(), view->size());
            const PageTurnGeometry::Curl c
                = PageTurnGeometry::curlFor(page, PageTurnGeometry::cornerPathPoint(page, 0.2));
            // The flat part shows the leaving page, the corner lifted off it
            // the next one, and the back lies between them.
            const QPointF revealed(page.right() - 3, page.bottom() - 3);
            QVERIFY(c.lifted.containsPoint(revealed, Qt::OddEvenFill));
            QVERIFY(!c.back.containsPoint(revealed, Qt::OddEvenFill));
            QVERIFY2(isPage(at(revealed), 1), qPrintable(at(revealed).name()));
            QVERIFY2(isPage(at(QPointF(300, 400)), 0), qPrintable(at(QPointF(300, 400)).name()));
            const QPointF onBack = c.foldPoint + (c.point - c.foldPoint) * 0.8;
            QVERIFY(std::abs(at(onBack).red() - view->overleafColor().red()) < 30);
            // Down lines across the back, each row follows on from the one
            // above: the sheet has no gaps or seams anywhere.
            const auto wellInside = [&](const QPointF &p) {
                for (const QPointF &d :
                     {QPointF(4, 0), QPointF(-4, 0), QPointF(0, 4), QPointF(0, -4)})
                    if (!c.back.containsPoint(p + d, Qt::OddEvenFill))
                        return false;
                return true;
            };
            // The outline is in logical units and may reach beyond the page, so it is scaled to
            // device pixels and clipped to the frame before its pixels are read.
            const QRect across = (QTransform::fromScale(dpr, dpr).mapRect(c.back.boundingRect()))
                                     .toAlignedRect()
                                     .intersected(frame.rect());
            int checked = 0;
            for (int x = across.left(); x <= across.right(); x += 5) {
                QColor above;
                for (int y = across.top(); y <= across.bottom(); ++y) {
                    if (!wellInside(QPointF(x, y) / dpr)) {
                        // An invalid colour marks a break in the column, so the next row on the
                        // back is not compared with one from before the break.
                        above = QColor();
                        continue;
                    }
                    const QColor here = frame.pixelColor(x, y);
                    if (above.isValid()) {
                        // The largest change in any one channel decides. Smooth shading alters
                        // neighbouring rows only a little, while a line of another colour would
                        // stand out.
                        const int step = std::max({std::abs(here.red() - above.red()),
                                                   std::abs(here.green() - above.green()),
                                                   std::abs(here.blue() - above.blue())});
                        QVERIFY2(step <= 12,
                                 qPrintable(QStringLiteral("(%1, %2): %3 after %4")
                                                .arg(x)
                                                .arg(y)
                                                .arg(here.name(), above.name())));
                        ++checked;
                    }
                    above = here;
                }
            }
            // Guards against a loop that passes because it compared nothing, as it would if the
            // back were empty or lay outside the frame.
            QVERIFY2(checked > 1000, qPrintable(QString::number(checked)));
            // The untouched part is the page's own picture, pixel for pixel.
            for (int x = 20; x < 60; ++x)
                QCOMPARE(frame.pixelColor(x, 30),
                         x % 2 == 0 ? QColor(Qt::black) : QColor(220, 40, 40));
        } else {
            // Half way the leaving page is on the left, the arriving one on
            // the right, both whole in their pixels' colours.
            QVERIFY2(isPage(at(QPointF(150, 450)), 0), qPrintable(at(QPointF(150, 450)).name()));
            QVERIFY2(isPage(at(QPointF(550, 450)), 1), qPrintable(at(QPointF(550, 450)).name()));
        }
        // At the end of the turn only the next page shows.
        view->renderTurnFrame(1, frame);
        if (!curl) {
            // Under the slide's light gradient, still every device pixel.
            QVERIFY(isPage(at(QPointF(350, 450)), 1));
            for (int x = 20; x < 60; ++x) {
                const QColor c = frame.pixelColor(x, 30);
                // The gradient tints both colours a little, so black is accepted by its lightness
                // and blue by its channel ratio, not by exact values.
                QVERIFY2(x % 2 == 0 ? c.lightness() < 30 : isPage(c, 1), qPrintable(c.name()));
            }
        } else {
            QVERIFY(isPage(at(QPointF(650, 450)), 1));
        }
    }
};

QTEST_MAIN(TestPageTurnView)
#include "tst_page_turn_view.moc"
