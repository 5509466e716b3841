/*
 * Checks how a tool call is put into words for the user and how the sheet reports the answer. A
 * data table sends each call through the static description function and then through a
 * constructed sheet, so the label must agree with the function. The last test opens a sheet inside
 * a BottomSheet: the buttons answer through signals, and dismissal is seen through the finished
 * signal of the BottomSheet.
 */
#include "widgets/tool_action_confirm_sheet.h"

#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QtTest>

namespace {

// Builds a call from a JSON text that must parse to an object. Anything else is a mistake in the
// test data, so qFatal aborts the run instead of recording a failed comparison.
LlmToolCall call(const QString &name, const char *arguments)
{
    const std::optional<JsonValue> value = JsonValue::parse(QString::fromUtf8(arguments));
    if (!value || !value->isObject())
        qFatal("bad test JSON: %s", arguments);
    return LlmToolCall {QStringLiteral("call_1"), name, value->objectRef()};
}

} // namespace

class TestToolActionConfirmSheet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Qt Test runs initTestCase before the other tests, so the sheets are all built under the
        // same theme.
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // Qt Test pairs this with descriptions() by name and runs that function once for each row. The
    // values of a row must be streamed in the order and with the types of the columns declared
    // here.
    void descriptions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("description");

        auto row = [](const char *tag, const char *name, const char *arguments,
                      const QString &description) {
            // Both texts are converted to QString because the type streamed has to match the
            // column type.
            QTest::newRow(tag) << QString::fromUtf8(name) << QString::fromUtf8(arguments)
                               << description;
        };
        row("open_book", "open_book", R"({"book_id": 12})", QStringLiteral("打开书籍（ID: 12）"));
        // A missing id is written out as "null" and the sentence keeps its form.
        row("open_book without id", "open_book", "{}", QStringLiteral("打开书籍（ID: null）"));
        row("search_books", "search_books", R"({"query": "三体"})",
            QStringLiteral("在书架搜索：三体"));
        row("search_notes", "search_notes", R"({"query": "句子"})",
            QStringLiteral("在笔记搜索：句子"));
        row("search_notes without query", "search_notes", "{}", QStringLiteral("在笔记搜索：null"));
        row("paginated", "switch_reader_mode", R"({"mode": "paginated"})",
            QStringLiteral("切换阅读模式为翻页模式"));
        row("scrolled", "switch_reader_mode", R"({"mode": "scrolled"})",
            QStringLiteral("切换阅读模式为滚动模式"));
        // Only "paginated" selects page turning. With no mode at all the text falls back to
        // scrolling.
        row("any other mode", "switch_reader_mode", "{}", QStringLiteral("切换阅读模式为滚动模式"));
        row("switch_app_theme", "switch_app_theme", R"({"theme": "darkElegant"})",
            QStringLiteral("切换应用主题为：darkElegant"));
        row("draft_note short", "draft_note", R"({"content": "一句话"})",
            QStringLiteral("创建笔记草稿：一句话"));
        // Exactly 30 characters is the longest content shown whole, without an ellipsis.
        row("draft_note of 30", "draft_note", R"({"content": "012345678901234567890123456789"})",
            QStringLiteral("创建笔记草稿：012345678901234567890123456789"));
        // Of 40 characters the first 30 are kept and "…" is added. The limit counts characters,
        // not bytes: 30 of these take 90 bytes in UTF-8.
        row("draft_note of 40", "draft_note",
            R"({"content": "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"})",
            QStringLiteral(
                "创建笔记草稿：一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…"));
        row("draft_note without content", "draft_note", "{}", QStringLiteral("创建笔记草稿：null"));
        row("open_tab home", "open_tab", R"({"tab": "home"})", QStringLiteral("跳转到主页"));
        row("open_tab library", "open_tab", R"({"tab": "library"})", QStringLiteral("跳转到书架"));
        row("open_tab notes", "open_tab", R"({"tab": "notes"})", QStringLiteral("跳转到笔记"));
        row("open_tab settings", "open_tab", R"({"tab": "settings"})",
            QStringLiteral("跳转到设置"));
        // A tab without a translated name is shown by its raw value.
        row("open_tab other", "open_tab", R"({"tab": "profile"})", QStringLiteral("跳转到profile"));
        row("create_tag with group", "create_tag", R"({"name": "科幻", "category": "类型"})",
            QStringLiteral("创建标签「科幻」（分组：类型）"));
        // An empty category drops the whole bracketed group part, not just the name inside it.
        row("create_tag empty group", "create_tag", R"({"name": "科幻", "category": ""})",
            QStringLiteral("创建标签「科幻」"));
        // Unlike the ids and queries above, a missing name leaves the quotes empty and does not
        // print "null".
        row("create_tag without name", "create_tag", "{}", QStringLiteral("创建标签「」"));
        row("set_book_tags", "set_book_tags", R"({"book_id": 3, "tag_names": ["科幻", "经典"]})",
            QStringLiteral("为书籍（ID: 3）设置标签：科幻、经典"));
        row("set_note_tags", "set_note_tags", R"({"note_id": 8, "tag_names": ["red"]})",
            QStringLiteral("为笔记（ID: 8）设置标签：red"));
        // Without a list of names nothing follows the colon; with several, as for the book above,
        // they are joined by "、".
        row("set_note_tags without names", "set_note_tags", R"({"note_id": 8})",
            QStringLiteral("为笔记（ID: 8）设置标签："));
        // A tool with no wording of its own is described by its bare name, and its arguments are
        // left out.
        row("other tool", "get_reading_stats", R"({"x": 1})", QStringLiteral("get_reading_stats"));
    }

    void descriptions()
    {
        QFETCH(QString, name);
        QFETCH(QString, arguments);
        QFETCH(QString, description);
        // The temporary byte array lives until the end of this full expression, so the pointer
        // stays valid throughout call().
        const LlmToolCall toolCall = call(name, arguments.toUtf8().constData());
        QCOMPARE(ToolActionConfirmSheet::humanReadableDescription(toolCall), description);

        ToolActionConfirmSheet sheet(toolCall);
        QCOMPARE(sheet.descriptionLabel()->text(), description);
    }

    void buttonsReportTheAnswer()
    {
        QWidget window;
        window.resize(420, 720);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        auto *sheet = new ToolActionConfirmSheet(
            call(QStringLiteral("create_tag"), R"({"name": "科幻", "category": "类型"})"));
        // Both spies are attached before the sheet opens, so an answer emitted during opening
        // would be counted too.
        QSignalSpy confirmed(sheet, &ToolActionConfirmSheet::confirmRequested);
        QSignalSpy cancelled(sheet, &ToolActionConfirmSheet::cancelRequested);
        BottomSheet *bottom = BottomSheet::open(&window, sheet);
        QTRY_VERIFY(sheet->isVisible());
        grabTo(window, QStringLiteral("tool_action_confirm_sheet.png"));

        QCOMPARE(sheet->cancelButton()->text(), QStringLiteral("取消"));
        QCOMPARE(sheet->confirmButton()->text(), QStringLiteral("确认执行"));
        QCOMPARE(sheet->findChild<QLabel *>(QStringLiteral("toolActionTitle"))->text(),
                 QStringLiteral("Pemmo想执行以下操作"));
        QCOMPARE(sheet->findChild<QLabel *>(QStringLiteral("toolActionFunction"))->text(),
                 QStringLiteral("create_tag"));
        // Equal widths, cancel first.
        QCOMPARE(sheet->cancelButton()->width(), sheet->confirmButton()->width());
        QVERIFY(sheet->cancelButton()->x() < sheet->confirmButton()->x());

        QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
        QCOMPARE(cancelled.count(), 1);
        QCOMPARE(confirmed.count(), 0);
        // The confirm button must still work after cancel was clicked, so an answer neither closes
        // nor disables the sheet by itself. Each click raises only its own count.
        QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
        QCOMPARE(confirmed.count(), 1);
        QCOMPARE(cancelled.count(), 1);

        // Dismissing the sheet answers nothing itself; the opener sees it finish.
        QSignalSpy finished(bottom, &BottomSheet::finished);
        // The point lies near the top-left corner of the BottomSheet, clear of the content, so the
        // click counts as a dismissal.
        QTest::mouseClick(bottom, Qt::LeftButton, {}, QPoint(20, 20));
        QTRY_COMPARE(finished.count(), 1);
        // Both counts stay at one from the earlier clicks, so closing has not been reported as a
        // cancel.
        QCOMPARE(confirmed.count(), 1);
        QCOMPARE(cancelled.count(), 1);
    }
};

// The moc output is included after this because the Q_OBJECT class is defined in a .cpp file;
// without it the meta-object code would be missing at link time.
QTEST_MAIN(TestToolActionConfirmSheet)
#include "tst_tool_action_confirm_sheet.moc"
