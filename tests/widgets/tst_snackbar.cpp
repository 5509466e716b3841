/*
 * Shows snackbars on real top-level windows and follows them through QPointer, which turns null
 * once the bar object is deleted. Each test builds its own window on the stack, so no bar carries
 * over to the next test. A replaced or used bar has to stop being current at once, while its
 * deletion is waited for with QTRY_VERIFY, which keeps the event loop running.
 */
#include "widgets/snackbar.h"

#include <QAccessible>
#include <QLabel>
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
        // The bar is requested for a child but must attach to its top-level window, so looking it
        // up through either widget finds the same bar.
        QPointer<Snackbar> first = Snackbar::show(child, QStringLiteral("Saved"));
        QCOMPARE(Snackbar::current(&window), first.data());
        QCOMPARE(first->parentWidget(), &window);
        QPointer<Snackbar> second = Snackbar::show(&window, QStringLiteral("Deleted"));
        // Both outcomes pass: already deleted, or alive but hidden. Testing the pointer first
        // keeps a null one from being dereferenced.
        QVERIFY(!first || !first->isVisible());
        QCOMPARE(Snackbar::current(child), second.data());
        QCOMPARE(second->text(), QStringLiteral("Deleted"));
        QTRY_VERIFY(first.isNull());
        // Bottom centre of the window.
        QVERIFY(qAbs(second->geometry().center().x() - window.width() / 2) <= 1);
        // At a height of 600 the bottom edge has to fall between 561 and 599.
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
        // mouseClick delivers the click synchronously, so the callback has already run here
        // without spinning the event loop.
        QCOMPARE(undone, 1);
        QVERIFY(!Snackbar::current(&window));
        QTRY_VERIFY(bar.isNull());
    }

    // A server's HTML error page is shown as the text it is, not rendered
    // (no giant heading, no links, no markup read as layout).
    void showsMarkupAsPlainText()
    {
        QWidget window;
        window.resize(800, 600);
        window.show();
        const QString page = QStringLiteral(
            "<html><head><title>502</title></head><body><h1>502 Bad Gateway</h1>"
            "<a href=\"https://example.org\">nginx</a></body></html>");
        QPointer<Snackbar> bar = Snackbar::show(&window, QStringLiteral("Failed: ") + page);
        auto *label = bar->findChild<QLabel *>();
        QVERIFY(label);
        // QLabel defaults to Qt::AutoText, which can take a string like this for rich text, so the
        // format must be set explicitly.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QAccessibleInterface *shown = QAccessible::queryAccessibleInterface(label);
        QVERIFY(shown);
        QCOMPARE(shown->text(QAccessible::Name), QStringLiteral("Failed: ") + page);
    }

    void goesAwayAfterItsDuration()
    {
        QWidget window;
        window.resize(800, 600);
        window.show();
        // No action is given. The short duration ends well within the default timeout of
        // QTRY_VERIFY.
        QPointer<Snackbar> bar = Snackbar::show(&window, QStringLiteral("Hi"), std::nullopt, 50);
        QVERIFY(bar->isVisible());
        QTRY_VERIFY(bar.isNull());
        QVERIFY(!Snackbar::current(&window));
    }
};

QTEST_MAIN(TestSnackbar)
#include "tst_snackbar.moc"
