/*
 * Checks the handshake by which a tap clears a showing text selection. Owners register a clear
 * callback with the controller, which keeps one flag for whether a selection is showing;
 * clearSelectionIfActive runs the callbacks and resets the flag, and its result tells the caller
 * whether the tap was used up. BoundSelectionArea joins the two sides: it registers itself, passes
 * reported text on and updates the flag.
 */
#include "epub_v3/selection/selection_host.h"
#include "support/test_env.h"

namespace {

class FakeSurface : public SelectionSurface
{
public:
    // Counts the call and reports nothing back, so the flag that drops in the tests below is reset
    // by the controller, not by the surface.
    void clearSelection() override { ++clears; }
    int clears = 0;
};

} // namespace

class TestSelectionHost : public QObject
{
    Q_OBJECT

private slots:
    void clearsOnlyAShowingSelection()
    {
        SelectionHostController host;
        QSignalSpy changed(&host, &SelectionHostController::changed);
        QObject first;
        QObject second;
        QStringList calls;
        host.registerClearSelection(&first, [&calls] { calls << "first"; });
        host.registerClearSelection(&second, [&calls] { calls << "second"; });

        // Registered callbacks alone are not enough: while the flag is off the call returns false
        // and runs none of them.
        QVERIFY(!host.clearSelectionIfActive()); // nothing selected
        QVERIFY(calls.isEmpty());

        host.setHasSelection(true);
        host.setHasSelection(true);
        QCOMPARE(changed.count(), 1); // only real changes are told

        // Callbacks run in the order they were registered, and the reset of the flag gives the
        // second changed signal.
        QVERIFY(host.clearSelectionIfActive());
        QCOMPARE(calls, (QStringList {"first", "second"}));
        QVERIFY(!host.hasSelection());
        QCOMPARE(changed.count(), 2);
        QVERIFY(!host.clearSelectionIfActive());
    }

    void noCallbackMeansNothingCleared()
    {
        SelectionHostController host;
        host.setHasSelection(true);
        // With nobody to do the clearing the flag must stay set, as the selection is still on
        // screen.
        QVERIFY(!host.clearSelectionIfActive());
        QVERIFY(host.hasSelection());
    }

    void registrationIsPerOwner()
    {
        SelectionHostController host;
        int calls = 0;
        auto owner = std::make_unique<QObject>();
        host.registerClearSelection(owner.get(), [&calls] { calls += 1; });
        host.registerClearSelection(owner.get(), [&calls] { calls += 10; }); // replaces
        host.setHasSelection(true);
        QVERIFY(host.clearSelectionIfActive());
        // 10 and not 11: the second registration took the place of the first.
        QCOMPARE(calls, 10);

        owner.reset(); // a destroyed owner drops out by itself
        // The flag was reset by the clear above. It is set again so that the missing callback is
        // the reason for the false below.
        host.setHasSelection(true);
        QVERIFY(!host.clearSelectionIfActive());
    }

    void callbacksMayChangeRegistrationsWhileClearing()
    {
        SelectionHostController host;
        QObject first;
        auto second = std::make_unique<QObject>();
        QObject late;
        int secondCalls = 0;
        // This callback destroys another owner and adds a new one in the middle of the loop, which
        // would upset a loop over the live registrations.
        host.registerClearSelection(&first, [&] {
            second.reset();
            host.registerClearSelection(&late, [] {});
        });
        // Captures the counter and not its owner, because it still runs after the owner is gone.
        host.registerClearSelection(second.get(), [&secondCalls] { ++secondCalls; });
        host.setHasSelection(true);
        QVERIFY(host.clearSelectionIfActive());
        // The loop ran over the callbacks as they were when it started.
        QCOMPARE(secondCalls, 1);
        QVERIFY(host.isRegistered(&late));
        QVERIFY(!host.hasSelection());
    }

    void boundAreaReportsAndClears()
    {
        SelectionHostController host;
        FakeSurface surface;
        QList<std::optional<QString>> reports;
        auto area = std::make_unique<BoundSelectionArea>(
            &surface, &host, [&reports](const std::optional<QString> &text) { reports << text; });
        // The area registers in its constructor, with itself as the owner.
        QVERIFY(host.isRegistered(area.get()));

        area->reportSelection(QStringLiteral("  some words \n"));
        QCOMPARE(reports.last(), std::optional<QString>(QStringLiteral("some words")));
        QVERIFY(host.hasSelection());

        // A tap on the page: the selection is cleared and the tap consumed.
        QVERIFY(host.clearSelectionIfActive());
        QCOMPARE(surface.clears, 1);
        QVERIFY(!host.hasSelection());

        area->reportSelection(QStringLiteral("x"));
        area->reportSelection(std::nullopt); // collapsed to nothing
        QCOMPARE(reports.last(), std::optional<QString>());
        QVERIFY(!host.hasSelection());
        // White space alone is reported as an empty string, a collapsed selection as nullopt;
        // neither counts as a selection.
        area->reportSelection(QStringLiteral("   "));
        QCOMPARE(reports.last(), std::optional<QString>(QString()));
        QVERIFY(!host.hasSelection());

        area.reset();
        QVERIFY(!host.isRegistered(nullptr));
        // Set by hand, as the area that would have reported a selection no longer exists.
        host.setHasSelection(true);
        QVERIFY(!host.clearSelectionIfActive()); // the disposed area left no handler
    }

    void boundAreaFollowsItsController()
    {
        SelectionHostController oldHost;
        SelectionHostController newHost;
        FakeSurface surface;
        // No report callback is given, so reportSelection must cope with an empty one.
        BoundSelectionArea area(&surface, &oldHost, {});
        area.setController(&newHost);
        QVERIFY(!oldHost.isRegistered(&area));
        QVERIFY(newHost.isRegistered(&area));

        area.reportSelection(QStringLiteral("word"));
        QVERIFY(newHost.hasSelection());
        QVERIFY(!oldHost.hasSelection());

        // Without a selection area, clearing has nothing to clear but still
        // counts as handled, since a selection was showing.
        area.setSurface(nullptr);
        QVERIFY(newHost.clearSelectionIfActive());
        QCOMPARE(surface.clears, 0);
    }
};

QTEST_GUILESS_MAIN(TestSelectionHost)
#include "tst_selection_host.moc"
