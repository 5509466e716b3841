/*
 * Checks a page wrapper that shows a small badge naming the debug views that are switched on. The
 * data-driven test presets both switches in the constructor, shows the overlay and inspects
 * geometry and pixels. The other test starts with both off and flips them through the setters
 * without showing the window. In both, the badge pointer is null while no switch is on.
 */
#include "epub_v3/render/layout_debug_overlay.h"

#include <QLabel>
#include <QtTest/QtTest>

class TestLayoutDebugOverlay : public QObject
{
    Q_OBJECT

private slots:
    void badge_data()
    {
        QTest::addColumn<bool>("layout");
        QTest::addColumn<bool>("selection");
        QTest::addColumn<QString>("text");
        QTest::newRow("both off") << false << false << QString();
        QTest::newRow("layout") << true << false << QStringLiteral("layout");
        QTest::newRow("selection") << false << true << QStringLiteral("selection");
        QTest::newRow("both") << true << true << QStringLiteral("layout + selection");
    }
    void badge()
    {
        QFETCH(bool, layout);
        QFETCH(bool, selection);
        QFETCH(QString, text);
        auto *page = new QLabel(QStringLiteral("Call me Ishmael."));
        LayoutDebugOverlay overlay(page, layout, selection);
        overlay.resize(400, 300);
        overlay.show();
        // The visibility and pixel checks below need a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&overlay));
        QCOMPARE(overlay.child(), page);
        QCOMPARE(page->geometry(), overlay.rect());
        QCOMPARE(overlay.badgeText(), text);
        QCOMPARE(overlay.badge() != nullptr, !text.isEmpty());
        // The "both off" row ends here, as it has no badge to measure.
        if (!overlay.badge())
            return;
        const QRect badge = overlay.badge()->geometry();
        QCOMPARE(badge.top(), 12);
        // QRect::right() is left + width - 1, hence the extra 1: in the 400 wide overlay the
        // badge's last column is 387, and 400 - 387 - 1 = 12.
        QCOMPARE(overlay.width() - badge.right() - 1, 12);
        QVERIFY(overlay.badge()->isVisible());
        QVERIFY(overlay.badge()->testAttribute(Qt::WA_TransparentForMouseEvents));
        // The badge is dark on a light page.
        const QImage shot = overlay.grab().toImage();
        const QColor inside = shot.pixelColor(badge.left() + 3, badge.center().y());
        QVERIFY2(inside.lightness() < 100, qPrintable(inside.name()));
        if (qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR"))
            shot.save(
                qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR") + QStringLiteral("/debug_badge_")
                + QString(QTest::currentDataTag()).replace(u' ', u'_') + QStringLiteral(".png"));
    }

    void switchingUpdatesTheBadge()
    {
        LayoutDebugOverlay overlay(new QLabel(QStringLiteral("page")));
        overlay.resize(300, 200);
        QVERIFY(!overlay.badge());
        overlay.setShowSelection(true);
        QCOMPARE(overlay.badgeText(), QStringLiteral("selection"));
        const int narrow = overlay.badge()->width();
        overlay.setShowLayout(true);
        QVERIFY(overlay.badge()->width() > narrow);
        // A wider badge has to move left to keep its 12 pixel margin, so x is derived from the new
        // width.
        QCOMPARE(overlay.badge()->x(), 300 - 12 - overlay.badge()->width());
        overlay.setShowLayout(false);
        overlay.setShowSelection(false);
        QVERIFY(!overlay.badge());
    }
};

QTEST_MAIN(TestLayoutDebugOverlay)
#include "tst_layout_debug_overlay.moc"
