#include "screens/readers/v3/page_turn_overlay.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTest>

namespace {

// Swaps its page at once on a key, like the reader's paged viewport.
class Pager : public QWidget
{
public:
    int page = 0;
    std::function<void()> turning;
    std::function<void(bool)> turned;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // Must run before the page changes, or the captured picture would already show the new
        // page. Both hooks may be empty, and calling an empty std::function throws.
        if (turning)
            turning();
        const bool forward = event->key() == Qt::Key_Right;
        page += forward ? 1 : -1;
        update();
        if (turned)
            turned(forward);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), page % 2 ? Qt::darkBlue : Qt::white);
    }
};

} // namespace

class TestPageTurnOverlay : public QObject
{
    Q_OBJECT
private slots:
    void playsOverTheViewAndLeaves_data()
    {
        QTest::addColumn<QString>("effect");
        QTest::addColumn<bool>("plays");
        QTest::newRow("off") << QStringLiteral("off") << false;
        QTest::newRow("standard") << QStringLiteral("standard") << true;
        QTest::newRow("physical") << QStringLiteral("physical") << true;
    }
    void playsOverTheViewAndLeaves()
    {
        QFETCH(QString, effect);
        QFETCH(bool, plays);
        Pager pager;
        pager.resize(400, 500);
        PageTurnOverlay overlay(&pager);
        overlay.setEffectName(effect);
        pager.turning = [&] { overlay.captureBefore(); };
        pager.turned = [&](bool forward) { overlay.playTurn(forward); };
        pager.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pager));

        QTest::keyClick(&pager, Qt::Key_Right);
        QCOMPARE(pager.page, 1);
        // keyClick delivers the key synchronously, so this sees the turn just as it starts. With
        // "off" nothing plays and the wait below passes at once.
        QCOMPARE(overlay.isPlaying(), plays);
        QCOMPARE(overlay.view()->isVisible(), plays);
        if (plays)
            QCOMPARE(overlay.view()->geometry(), pager.rect());
        QTRY_VERIFY(!overlay.view()->isVisible());

        QTest::keyClick(&pager, Qt::Key_Left);
        QCOMPARE(overlay.isPlaying(), plays);
        QTRY_VERIFY(!overlay.view()->isVisible());
        // The overlay never takes the input of the view under it.
        QVERIFY(overlay.view()->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
};

QTEST_MAIN(TestPageTurnOverlay)
#include "tst_page_turn_overlay.moc"
