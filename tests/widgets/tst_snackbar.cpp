#include "widgets/snackbar.h"

#include <QPointer>
#include <QPushButton>

class TestSnackbar : public QObject
{
    Q_OBJECT

private slots:
    void showingOneHidesTheCurrent()
    {
        QWidget window;
        window.resize(800, 600);
        auto *child = new QWidget(&window);
        window.show();
        QPointer<Snackbar> first = Snackbar::show(child, QStringLiteral("Saved"));
        QCOMPARE(Snackbar::current(&window), first.data());
        QCOMPARE(first->parentWidget(), &window);
        QPointer<Snackbar> second = Snackbar::show(&window, QStringLiteral("Deleted"));
        QVERIFY(!first || !first->isVisible());
        QCOMPARE(Snackbar::current(child), second.data());
        QCOMPARE(second->text(), QStringLiteral("Deleted"));
        QTRY_VERIFY(first.isNull());
        // Bottom centre of the window.
        QVERIFY(qAbs(second->geometry().center().x() - window.width() / 2) <= 1);
        QVERIFY(second->geometry().bottom() < window.height());
        QVERIFY(second->geometry().bottom() > window.height() - 40);
    }

    void actionRunsAndDismisses()
    {
        QWidget window;
        window.resize(800, 600);
        window.show();
        int undone = 0;
        QPointer<Snackbar> bar = Snackbar::show(&window, QStringLiteral("Note deleted"),
                                                SnackbarAction {QStringLiteral("Undo"), [&] {
                                                                    ++undone;
                                                                }});
        QVERIFY(bar->actionButton());
        QTest::mouseClick(bar->actionButton(), Qt::LeftButton);
        QCOMPARE(undone, 1);
        QVERIFY(!Snackbar::current(&window));
        QTRY_VERIFY(bar.isNull());
    }

    void goesAwayAfterItsDuration()
    {
        QWidget window;
        window.resize(800, 600);
        window.show();
        QPointer<Snackbar> bar = Snackbar::show(&window, QStringLiteral("Hi"), std::nullopt, 50);
        QVERIFY(bar->isVisible());
        QTRY_VERIFY(bar.isNull());
        QVERIFY(!Snackbar::current(&window));
    }
};

QTEST_MAIN(TestSnackbar)
#include "tst_snackbar.moc"
