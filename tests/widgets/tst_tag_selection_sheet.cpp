/*
 * Drives TagSelectionSheet on an AppContainer whose paths come from a TestEnvironment, with tags
 * created and read through the repository. The first test takes one sheet from loading through
 * adding and toggling tags to applying; its steps build on each other, so the selection and field
 * texts left by one step are what the next expects. The second awaits the coroutine form of show
 * and dismisses it with Escape, which must end it without a tag list.
 */
#include "app/app_container.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "widgets/tag_selection_sheet.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QtTest>

namespace {

// Keeps the list order, so comparisons on the result check the order of selection as well as its
// members.
QStringList names(const TagList &tags)
{
    QStringList out;
    for (const Tag &tag : tags)
        out << tag.name;
    return out;
}

} // namespace

class TestTagSelectionSheet : public QObject
{
    Q_OBJECT

private slots:
    void groupsAndCreation()
    {
        TestEnvironment env;
        AppContainer container({env.documentsDir(), env.preferencesFile()});
        awaitTask(container.repository().init());
        awaitTask(container.repository().initBuiltInTags());
        // Fixes the language, because the display name of the category is compared with English
        // text below.
        container.locale().setLocale(QStringLiteral("en"));
        const Tag math = awaitTask(
            container.repository().getOrCreateTag(QStringLiteral("Math"), QStringLiteral("zeta")));
        const TagList all = awaitTask(container.repository().getAllTags());
        const Tag red = *std::find_if(all.cbegin(), all.cend(),
                                      [](const Tag &t) { return t.name == QLatin1String("red"); });

        TagList initial{math};
        TagSelectionSheet sheet(container, initial, QStringLiteral("Book Tags"));
        QSignalSpy shown(&sheet, &TagSelectionSheet::tagsShown);
        // Tags load asynchronously, so the groups can be read only after loading has ended.
        QTRY_VERIFY(!sheet.isLoading());
        QCOMPARE(sheet.tagsByCategory().first().first, QStringLiteral("colors"));
        QCOMPARE(sheet.tagsByCategory().first().second.size(), 7);
        QCOMPARE(TagSelectionSheet::categoryDisplayName(QStringLiteral("colors"), container.l10n()),
                 QStringLiteral("Colors"));

        // A blank name does nothing, whatever the category holds.
        sheet.categoryField()->setText(QStringLiteral("Alpha"));
        sheet.nameField()->setText(QStringLiteral("   "));
        // Three spaces count as blank, so the selection still holds just Math. The category text
        // stays in its field for the next step.
        awaitTask(sheet.addCustomTag());
        QCOMPARE(sheet.selectedTags().size(), 1);

        // A new name in a new category: stored, chosen, a new section in sorted place.
        sheet.nameField()->setText(QStringLiteral(" Physics "));
        // The spaces around the name are trimmed: " Physics " is stored as "Physics".
        awaitTask(sheet.addCustomTag());
        QCOMPARE(names(sheet.selectedTags()), (QStringList{"Math", "Physics"}));
        // Adding clears the name but keeps the category, so another tag can go into the same group
        // straight away.
        QVERIFY(sheet.nameField()->text().isEmpty());
        QCOMPARE(sheet.categoryField()->text(), QStringLiteral("Alpha"));
        QStringList categories;
        for (const auto &group : sheet.tagsByCategory())
            categories << group.first;
        // The colors group is pinned to the front: plain sorting would put Alpha before it. The
        // other groups follow in order.
        QCOMPARE(categories, (QStringList{"colors", "Alpha", "zeta"}));

        // An existing name (same case) chooses that tag and keeps its category.
        sheet.nameField()->setText(QStringLiteral("Math"));
        // The category field still reads Alpha while Math belongs to zeta. Math is also chosen
        // already, and adding it again must neither duplicate nor unchoose it.
        awaitTask(sheet.addCustomTag());
        QCOMPARE(names(sheet.selectedTags()), (QStringList{"Math", "Physics"}));
        // A name differing in case is a new tag; no category gives "自定义".
        sheet.categoryField()->clear();
        sheet.nameField()->setText(QStringLiteral("math"));
        awaitTask(sheet.addCustomTag());
        const Tag created = sheet.selectedTags().last();
        QCOMPARE(created.name, QStringLiteral("math"));
        QCOMPARE(created.category, QStringLiteral("自定义"));
        QCOMPARE(created.colorCode, 0xFFE0E0E0);

        // Unchoosing and choosing again moves a tag to the end.
        sheet.toggleTag(math);
        // The variable math holds the tag "Math", not the lower-case one just created. From Math,
        // Physics, math the first toggle removes Math, red is appended, and the last toggle puts
        // Math back after it.
        sheet.toggleTag(red);
        sheet.toggleTag(math);
        QCOMPARE(names(sheet.selectedTags()), (QStringList{"Physics", "math", "red", "Math"}));
        QCOMPARE(names(initial), QStringList{"Math"}); // the caller's list stays

        QSignalSpy applied(&sheet, &TagSelectionSheet::applied);
        sheet.applyButton()->click();
        QCOMPARE(applied.count(), 1);
        QCOMPARE(names(applied.first().first().value<TagList>()),
                 (QStringList{"Physics", "math", "red", "Math"}));
    }

    void dismissReturnsNone()
    {
        TestEnvironment env;
        AppContainer container({env.documentsDir(), env.preferencesFile()});
        awaitTask(container.repository().init());
        QWidget window;
        window.resize(400, 700);
        window.show();
        // The outer optional tells whether the coroutine has finished, the inner one whether it
        // returned tags. A single optional could not tell a dismissed sheet from one still open.
        std::optional<std::optional<TagList>> result;
        // Arguments, not captures: the lambda object is gone once it suspends.
        auto task = [](QWidget *parent, AppContainer *c,
                       std::optional<std::optional<TagList>> *out) -> QCoro::Task<void> {
            *out = co_await TagSelectionSheet::show(parent, *c, {}, QStringLiteral("Note Tags"));
        }(&window, &container, &result);
        // A QCoro task starts running as soon as it is called, so by now it has reached its first
        // suspension and the sheet exists under the window.
        auto *sheet = window.findChild<TagSelectionSheet *>();
        QVERIFY(sheet);
        QTest::keyClick(sheet, Qt::Key_Escape);
        // Waiting here also keeps the window, container and result alive until the coroutine has
        // written through its pointers.
        QTRY_VERIFY(result.has_value());
        QVERIFY(!result->has_value());
    }
};

QTEST_MAIN(TestTagSelectionSheet)
#include "tst_tag_selection_sheet.moc"
