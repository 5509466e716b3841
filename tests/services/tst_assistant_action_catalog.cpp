/*
 * Checks the assistant's action whitelist from both sides: what a listed operation type promises,
 * and what a type off the list gets. A data table holds type, risk, confirmation flag and message;
 * one test body looks the type up with specFor(), builds an operation with buildOperation(), and
 * compares both with the row. The last test pins the length of the list, so a change to the
 * catalog shows up there even when the table was not touched.
 */
#include "services/assistant_action_catalog.h"

#include <QtTest/QtTest>

class TestAssistantActionCatalog : public QObject
{
    Q_OBJECT
private slots:
    void whitelistEntries_data();
    void whitelistEntries();
    void operationsOffTheListAreCautiousAndUnconfirmed();
};

void TestAssistantActionCatalog::whitelistEntries_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("risk");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QString>("message");

    // A null QString compares equal to an empty one, so these rows mean "no confirmation text"
    // whichever of the two the catalog holds.
    const QString none;
    QTest::newRow("open_book") << "open_book"
                               << "safe" << false << none;
    QTest::newRow("open_tab") << "open_tab"
                              << "safe" << false << none;
    // The one cautious row that asks first: the confirmation flag cannot be derived from the risk
    // level.
    QTest::newRow("create_tag") << "create_tag"
                                << "cautious" << true << "将创建一个新的标签。";
    QTest::newRow("set_book_tags") << "set_book_tags"
                                   << "cautious" << false << none;
    QTest::newRow("set_note_tags") << "set_note_tags"
                                   << "cautious" << false << none;
    QTest::newRow("draft_note") << "draft_note"
                                << "cautious" << false << none;
    QTest::newRow("open_feedback") << "open_feedback"
                                   << "safe" << false << none;
    QTest::newRow("draft_feedback") << "draft_feedback"
                                    << "cautious" << false << none;
    QTest::newRow("switch_reader_mode") << "switch_reader_mode"
                                        << "cautious" << false << none;
    QTest::newRow("open_auto_scan_settings") << "open_auto_scan_settings"
                                             << "safe" << false << none;
    QTest::newRow("search_books") << "search_books"
                                  << "safe" << false << none;
    QTest::newRow("search_notes") << "search_notes"
                                  << "safe" << false << none;
    QTest::newRow("switch_app_theme") << "switch_app_theme"
                                      << "cautious" << false << none;
    QTest::newRow("delete_book") << "delete_book"
                                 << "dangerous" << true
                                 << "这是删除操作，需要你再次确认具体要删除的书籍。";
    QTest::newRow("delete_note") << "delete_note"
                                 << "dangerous" << true
                                 << "这是删除操作，需要你再次确认具体要删除的笔记。";
}

void TestAssistantActionCatalog::whitelistEntries()
{
    QFETCH(QString, type);
    QFETCH(QString, risk);
    QFETCH(bool, confirm);
    QFETCH(QString, message);

    const std::optional<AssistantActionSpec> spec = AssistantActionCatalog::specFor(type);
    // Leaves the test when the type is unknown, so the dereference below has a value.
    QVERIFY(spec);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    QCOMPARE(*spec, (AssistantActionSpec {type, risk, confirm, message}));

    // The same payload goes with every type, even those that need no book: it must come through
    // unchanged and unchecked.
    const JsonObject payload {{QStringLiteral("book_id"), 3}, {QStringLiteral("book_title"), "书"}};
    const AssistantProposedOperation operation = AssistantActionCatalog::buildOperation(
        QStringLiteral("标签"), QStringLiteral("预览"), type, payload);
    QCOMPARE(operation.type, type);
    QCOMPARE(operation.label, QStringLiteral("标签"));
    QCOMPARE(operation.previewText, QStringLiteral("预览"));
    QCOMPARE(operation.riskLevel, risk);
    QCOMPARE(operation.requiresConfirmation, confirm);
    QCOMPARE(operation.confirmationMessage, message);
    QCOMPARE(operation.payload, payload);
    QVERIFY(AssistantActionCatalog::types().contains(type));
}

void TestAssistantActionCatalog::operationsOffTheListAreCautiousAndUnconfirmed()
{
    QCOMPARE(AssistantActionCatalog::types().size(), 15);
    // "Open_Book" differs from a listed type only in case, so the lookup has to be case-sensitive.
    for (const QString &type :
         {QStringLiteral("delete_all"), QStringLiteral("Open_Book"), QString()}) {
        QVERIFY(!AssistantActionCatalog::specFor(type));
        const AssistantProposedOperation operation
            = AssistantActionCatalog::buildOperation(QStringLiteral("l"), QString(), type);
        // An unknown type still yields an operation, without a confirmation flag; the empty
        // specFor() is what tells it apart.
        QCOMPARE(operation.riskLevel, QStringLiteral("cautious"));
        QVERIFY(!operation.requiresConfirmation);
        QVERIFY(operation.confirmationMessage.isEmpty());
        QVERIFY(operation.payload.isEmpty());
    }
}

// A core application is enough here, as no test touches a window.
QTEST_GUILESS_MAIN(TestAssistantActionCatalog)
#include "tst_assistant_action_catalog.moc"
