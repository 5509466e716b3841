#include "epub_v3/turn/page_turn_geometry.h"
#include "widgets/page_turn_view.h"

#include <QDir>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

namespace {

QPixmap numberedPage(int index, const QSize &size)
{
    QPixmap pixmap(size);
    pixmap.fill(QColor(0xfb, 0xf8, 0xf1));
    QPainter painter(&pixmap);
    painter.setPen(QColor(0x33, 0x33, 0x33));
    QFont font = painter.font();
    font.setPixelSize(15);
    painter.setFont(font);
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
    void turnsAndReportsOnce_data()
    {
        QTest::addColumn<int>("effect");
        QTest::newRow("off") << int(PageTurnView::Effect::off);
        QTest::newRow("standard") << int(PageTurnView::Effect::standard);
        QTest::newRow("physical") << int(PageTurnView::Effect::physical);
    }
    void turnsAndReportsOnce()
    {
        QFETCH(int, effect);
        auto view = makeView(PageTurnView::Effect(effect), 3);
        QSignalSpy changed(view.get(), &PageTurnView::currentIndexChanged);
        QVERIFY(!view->goPrevious()); // refuses at the first item
        QVERIFY(view->goNext());
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(changed.takeFirst().at(0).toInt(), 1);
        QVERIFY(view->goNext());
        QTRY_COMPARE(view->currentIndex(), 2);
        QTRY_VERIFY(!view->isTurning());
        QVERIFY(!view->goNext()); // at the last item
        QCOMPARE(changed.size(), 1);
        QVERIFY(view->goPrevious());
        QTRY_COMPARE(view->currentIndex(), 1);
    }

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
        QCOMPARE(changed.size(), 1);
    }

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

    void dragBeyondThresholdTurns()
    {
        auto view = makeView(PageTurnView::Effect::physical, 3);
        QSignalSpy changed(view.get(), &PageTurnView::currentIndexChanged);
        // A short drag springs back.
        QTest::mousePress(view.get(), Qt::LeftButton, {}, QPoint(600, 700));
        QTest::mouseMove(view.get(), QPoint(560, 700));
        QTest::mouseMove(view.get(), QPoint(500, 700));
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
        const QString shots = qEnvironmentVariable("BRINDOVA_SHOT_DIR");
        QImage previous;
        for (double t : {0.0, 0.15, 0.3, 0.45, 0.6, 0.8}) {
            const QImage frame = view->renderTurnFrame(t);
            if (!shots.isEmpty())
                frame.save(QDir(shots).filePath(QStringLiteral("curl_%1.png").arg(int(t * 100), 3, 10, QLatin1Char('0'))));
            QVERIFY(frame != previous);
            previous = frame;
        }
        // Half way, near the corner's new place, the sheet's back shows: the
        // overleaf colour, darker than the page.
        const QImage half = view->renderTurnFrame(0.5);
        const QRectF page(QPointF(), view->size());
        const PageTurnGeometry::Curl curl =
            PageTurnGeometry::curlFor(page, PageTurnGeometry::cornerPathPoint(page, 0.5));
        const QPointF probe = curl.foldPoint + (curl.point - curl.foldPoint) * 0.8;
        QVERIFY(curl.back.containsPoint(probe, Qt::OddEvenFill));
        const QColor back = half.pixelColor(probe.toPoint());
        const QColor overleaf = view->overleafColor();
        QVERIFY2(std::abs(back.red() - overleaf.red()) < 30, qPrintable(back.name()));
        QVERIFY(back.lightness() < QColor(0xfb, 0xf8, 0xf1).lightness());
        const QImage standard = [&] {
            view->setEffect(PageTurnView::Effect::standard);
            return view->renderTurnFrame(0.5);
        }();
        if (!shots.isEmpty())
            standard.save(QDir(shots).filePath(QStringLiteral("standard_050.png")));
    }
};

QTEST_MAIN(TestPageTurnView)
#include "tst_page_turn_view.moc"
