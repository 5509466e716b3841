/*
 * Runs the chat screen in a navigator window and checks the bottom sheets and confirmation dialogs
 * it opens, in English and Chinese. Tests of plain texts build a sheet directly over a session's
 * container and a made-up memory. Tests of behaviour go through ChatWindow: they open a sheet from
 * the screen, find it with openSheet, trigger an entry or button, and then wait until the
 * notifier's state or the navigator shows the effect. Effects arrive asynchronously, hence the
 * retrying checks, and the answer to a dialog has to be arranged before the step that opens it.
 */
#include "models/pemmo_persona.h"
#include "providers/assistant_provider.h"
#include "providers/pemmo_persona_notifier.h"
#include "screens/home/pemmo_chat_screen.h"
#include "screens/home/pemmo_chat_sheets.h"
#include "screens/settings/pemmo_model_settings_screen.h"
#include "screens/settings/settings_widgets.h"
#include "support/await_task.h"
#include "support/reader_fixtures.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/navigator.h"

#include <QPushButton>
#include <QToolButton>
#include <QtTest/QtTest>

namespace {

// Keywords and patterns are numbered from 0, so a test can tell which ones a sheet kept: the first
// chip has to read 话题0. The time is fixed and has a one-digit month, day, hour and minute, so the
// expected 2024-03-05 09:07 also covers zero padding.
PemmoUserMemory memoryWith(const QString &summary, int keywords, int patterns)
{
    PemmoUserMemory memory;
    memory.learningFocusSummary = summary;
    for (int i = 0; i < keywords; ++i)
        memory.recentTopicKeywords << QStringLiteral("话题%1").arg(i);
    for (int i = 0; i < patterns; ++i)
        memory.difficultyPatterns << QStringLiteral("难点%1").arg(i);
    memory.updatedAt = Timestamp::fromLocal(2024, 3, 5, 9, 7);
    return memory;
}

// The sheet of the given content type that is open in `window`, if any.
template<typename T> T *openSheet(QWidget &window)
{
    for (BottomSheet *sheet : window.findChildren<BottomSheet *>()) {
        // Hidden sheets are passed over, so one that has closed but is still a child of the window
        // does not count. That makes waiting for a null result the way to wait for a sheet to
        // close.
        if (auto *content = qobject_cast<T *>(sheet->content()); content && sheet->isVisible())
            return content;
    }
    return nullptr;
}

// Only arranges the answer, so it has to be called before the dialog is opened. The caller then
// waits for a task that cannot finish until somebody has answered.
void answerDialog(bool confirm)
{
    whenShown<ConfirmDialog>([confirm](ConfirmDialog *dialog) {
        if (confirm)
            dialog->confirmButton()->click();
        else
            dialog->reject(); // Escape or a click beside it
    });
}

class ChatWindow
{
public:
    ChatWindow()
    {
        m_screen = new PemmoChatScreen(container());
        m_navigator.replace(m_screen);
        // The height matters to memorySheetDrags, whose expected panel heights are fractions of
        // these 800 pixels.
        m_navigator.resize(480, 800);
        m_navigator.show();
        // On a timeout the macro records the failure and executes a plain return, which here
        // leaves only the lambda and not the constructor.
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(m_screen->shownBody(), QStringLiteral("chat"),
                                      TestWait::kLimitMs);
        }();
    }
    AppContainer &container() { return m_session.container(); }
    AssistantNotifier &notifier() { return container().assistantController(); }
    Navigator &navigator() { return m_navigator; }
    PemmoChatScreen &screen() { return *m_screen; }

private:
    // Members are destroyed in reverse order, so the session has to stay above the navigator: its
    // container, which the screen was built with, then outlives the window.
    ReaderFixtures::Session m_session;
    Navigator m_navigator;
    PemmoChatScreen *m_screen = nullptr;
};

} // namespace

class TestPemmoChatSheets : public QObject
{
    Q_OBJECT

private slots:
    void memorySheetTexts_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("keywords");
        QTest::addColumn<int>("patterns");
        QTest::addColumn<int>("chips");
        QTest::addColumn<int>("lines");
        // The summary decides: with none, the 4 keywords and 2 patterns that are there give no
        // chips and no lines.
        QTest::newRow("empty summary hides the lists") << QString() << 4 << 2 << 0 << 0;
        // Both lists are cut: 10 keywords give 6 chips and 5 patterns give 3 lines. The next row
        // stays below both limits and keeps everything.
        QTest::newRow("ten keywords, five patterns")
            << QStringLiteral("在读三体") << 10 << 5 << 6 << 3;
        QTest::newRow("few of each") << QStringLiteral("在读三体") << 2 << 1 << 2 << 1;
        QTest::newRow("summary only") << QStringLiteral("在读三体") << 0 << 0 << 0 << 0;
    }

    void memorySheetTexts()
    {
        QFETCH(QString, summary);
        QFETCH(int, keywords);
        QFETCH(int, patterns);
        QFETCH(int, chips);
        QFETCH(int, lines);
        ReaderFixtures::Session session;
        const PemmoUserMemory memory = memoryWith(summary, keywords, patterns);
        // The empty braces stand for the action that clears the memory. This test only reads texts
        // and never triggers it.
        MemoryDetailSheet sheet(session.container(), memory, {});
        QCOMPARE(sheet.showsEmptyText(), summary.isEmpty());
        QCOMPARE(sheet.keywordChips().size(), chips);
        QCOMPARE(sheet.patternLines().size(), lines);
        if (summary.isEmpty()) {
            QCOMPARE(sheet.emptyText(),
                     QStringLiteral("No memory yet. Start reading and taking notes."));
            QVERIFY(sheet.updatedLine().isEmpty());
        } else {
            // The colon after the label is the full-width one in English too, so the literal has
            // to keep it.
            QCOMPARE(sheet.updatedLine(), QStringLiteral("Last updated：2024-03-05 09:07"));
            if (chips > 0)
                QCOMPARE(sheet.keywordChips().first(), QStringLiteral("话题0"));
        }
        QCOMPARE(sheet.clearButton()->text(), QStringLiteral("Clear Memory"));

        PemmoInfoSheet info(session.container(), memory);
        // The info sheet has its own, shorter text for a missing summary; it differs from the one
        // in the memory sheet.
        QCOMPARE(info.summaryText(), summary.isEmpty() ? QStringLiteral("No memory yet") : summary);
        QCOMPARE(info.entries().size(), 3);
    }

    void dateFormat_data()
    {
        QTest::addColumn<Timestamp>("time");
        QTest::addColumn<QString>("text");
        QTest::newRow("padded") << Timestamp::fromLocal(2024, 3, 5, 9, 7)
                                << QStringLiteral("2024-03-05 09:07");
        QTest::newRow("late") << Timestamp::fromLocal(2023, 12, 31, 23, 59)
                              << QStringLiteral("2023-12-31 23:59");
        // Only month, day, hour and minute are padded to two digits. A year below 1000 keeps its
        // three digits and gets no leading zero.
        QTest::newRow("early year")
            << Timestamp::fromLocal(987, 1, 1, 0, 0) << QStringLiteral("987-01-01 00:00");
    }

    void dateFormat()
    {
        QFETCH(Timestamp, time);
        QFETCH(QString, text);
        QCOMPARE(MemoryDetailSheet::formatDate(time), text);
    }

    void chineseTexts()
    {
        ReaderFixtures::Session session;
        // Set before any sheet is built, so the test does not depend on open sheets following a
        // change of language.
        session.container().locale().setLocale(QStringLiteral("zh"));
        MemoryDetailSheet empty(session.container(), memoryWith(QString(), 0, 0), {});
        QCOMPARE(empty.emptyText(), QStringLiteral("暂时还没有记忆，先读几本书、记几条笔记吧。"));
        MemoryDetailSheet full(session.container(), memoryWith(QStringLiteral("在读"), 1, 1), {});
        QCOMPARE(full.updatedLine(), QStringLiteral("上次更新：2024-03-05 09:07"));
        PemmoInfoSheet info(session.container(), memoryWith(QString(), 0, 0));
        QCOMPARE(info.summaryText(), QStringLiteral("还没有记忆"));
        QCOMPARE(info.entries().at(0)->title(), QStringLiteral("选择Pemmo角色"));
        QCOMPARE(info.entries().at(1)->title(), QStringLiteral("使用的模型"));
        QCOMPARE(info.entries().at(2)->title(), QStringLiteral("记忆管理"));
    }

    void personaSheetMarksCurrentAndApplies()
    {
        ChatWindow window;
        // Choosing a persona other than the default makes the tick meaningful: calm_reliable is
        // entry 1, while study_coach, picked below, is entry 2. The refresh comes after the
        // selection so that the chat's context is read again with it.
        awaitTask(window.container().pemmoPersona().selectPersona(QStringLiteral("calm_reliable")));
        awaitTask(window.notifier().refreshHome());
        PemmoChatScreen &screen = window.screen();
        screen.showPersonaSheet();
        PersonaSheet *sheet = nullptr;
        // The assignment is part of the retried expression, so each attempt searches again and the
        // pointer is set once the sheet is visible.
        QTRY_VERIFY((sheet = openSheet<PersonaSheet>(window.navigator())));
        QCOMPARE(sheet->entries().size(), 3);
        QCOMPARE(sheet->checkedIndex(), 1);
        QCOMPARE(sheet->entries().at(2)->title(),
                 PemmoPersonaCatalog::resolveById(QStringLiteral("study_coach")).name);
        // Emitting the signal replaces a mouse click, so the entry's position on the screen does
        // not matter.
        emit sheet->entries().at(2)->clicked();
        QTRY_COMPARE(window.notifier().state().context.personaId,
                     std::optional<QString>(QStringLiteral("study_coach")));
        QCOMPARE(screen.personaBadgeText(),
                 PemmoPersonaCatalog::resolveById(QStringLiteral("study_coach")).name);
        QCOMPARE(screen.promptChips(),
                 PemmoChatScreen::chipsForPersona(QStringLiteral("study_coach")));

        // Dismissed: nothing changes.
        QTRY_VERIFY(!openSheet<PersonaSheet>(window.navigator()));
        screen.showPersonaSheet();
        QTRY_VERIFY((sheet = openSheet<PersonaSheet>(window.navigator())));
        QCOMPARE(sheet->checkedIndex(), 2);
        BottomSheet::of(sheet)->pop();
        // A change that must not happen gives no event to wait for, so the test allows it a short
        // time to show up before checking that the choice is still study_coach.
        QTest::qWait(50);
        QCOMPARE(window.container().pemmoPersona().value()->id, QStringLiteral("study_coach"));
    }

    void infoSheetEntriesOpenTheirSurface()
    {
        ChatWindow window;
        PemmoChatScreen &screen = window.screen();
        QTest::mouseClick(screen.infoButton(), Qt::LeftButton);
        PemmoInfoSheet *info = nullptr;
        QTRY_VERIFY((info = openSheet<PemmoInfoSheet>(window.navigator())));
        QCOMPARE(info->personaName(), PemmoPersonaCatalog::defaultPersona().name);
        // The entries are tried from last to first: 2 opens the memory, 1 the model settings, 0
        // the personas. Each part waits for its surface to close before the info sheet is opened
        // again, or openSheet could find the earlier one.
        emit info->entries().at(2)->clicked();
        QTRY_VERIFY(openSheet<MemoryDetailSheet>(window.navigator()));
        QTRY_VERIFY(!openSheet<PemmoInfoSheet>(window.navigator()));
        BottomSheet::of(openSheet<MemoryDetailSheet>(window.navigator()))->pop();
        QTRY_VERIFY(!openSheet<MemoryDetailSheet>(window.navigator()));

        screen.showInfoSheet();
        QTRY_VERIFY((info = openSheet<PemmoInfoSheet>(window.navigator())));
        emit info->entries().at(1)->clicked();
        // The model settings are a screen and not a sheet, so they add a level to the navigator:
        // the chat is the first, the settings the second.
        QTRY_COMPARE(window.navigator().depth(), 2);
        QVERIFY(qobject_cast<PemmoModelSettingsScreen *>(window.navigator().currentScreen()));
        window.navigator().pop();
        QTRY_VERIFY(!openSheet<PemmoInfoSheet>(window.navigator()));

        screen.showInfoSheet();
        QTRY_VERIFY((info = openSheet<PemmoInfoSheet>(window.navigator())));
        emit info->entries().at(0)->clicked();
        QTRY_VERIFY(openSheet<PersonaSheet>(window.navigator()));
        BottomSheet::of(openSheet<PersonaSheet>(window.navigator()))->pop();
    }

    void clearDialogsClearOnlyOnConfirm_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("dismissed") << false;
        QTest::newRow("confirmed") << true;
    }

    void clearDialogsClearOnlyOnConfirm()
    {
        QFETCH(bool, confirm);
        ChatWindow window;
        PemmoChatScreen &screen = window.screen();
        window.notifier().appendAssistantMessage(QStringLiteral("操作完成"));
        // One message is in the chat from the start and the appended one makes two. Clearing
        // therefore leaves 1 message, not 0.
        QCOMPARE(window.notifier().state().messages.size(), 2);

        answerDialog(confirm);
        awaitTask(screen.confirmClearConversation());
        QCOMPARE(window.notifier().state().messages.size(), confirm ? 1 : 2);

        // The memory: a summary from reading, cleared through the sheet.
        const QString before = window.notifier().state().context.userMemory.learningFocusSummary;
        int cleared = 0;
        // The sheet gets a counting action in place of a real one, so the test sees whether the
        // dialog's answer lets it run. The counter is captured by reference and is declared first,
        // so it outlives the sheet.
        MemoryDetailSheet sheet(window.container(), memoryWith(QStringLiteral("在读"), 1, 1),
                                [&cleared]() -> QCoro::Task<void> {
                                    ++cleared;
                                    co_return;
                                });
        answerDialog(confirm);
        awaitTask(sheet.confirmClear());
        QCOMPARE(cleared, confirm ? 1 : 0);
        Q_UNUSED(before);
    }

    // The memory sheet opens at 60 % and is dragged by its handle between
    // 40 % and 90 % of the window.
    void memorySheetDrags()
    {
        ChatWindow window;
        window.screen().showMemoryDetailSheet();
        MemoryDetailSheet *content = nullptr;
        QTRY_VERIFY((content = openSheet<MemoryDetailSheet>(window.navigator())));
        BottomSheet *sheet = BottomSheet::of(content);
        // The panel's own geometry differs from the target until the sheet has finished opening; a
        // drag started earlier would begin at the wrong place.
        QTRY_COMPARE(sheet->panel()->geometry(), sheet->panelGeometry());
        QCOMPARE(sheet->panel()->height(), 480);
        const auto drag = [sheet](int dy) {
            // The handle is taken 12 px below the panel's top edge, in the middle. The point is
            // worked out anew for each drag because the previous one moved that edge.
            const QPoint grip(sheet->width() / 2, sheet->panel()->geometry().top() + 12);
            QTest::mousePress(sheet, Qt::LeftButton, {}, grip);
            QTest::mouseMove(sheet, grip + QPoint(0, dy));
            QTest::mouseRelease(sheet, Qt::LeftButton, {}, grip + QPoint(0, dy));
        };
        // Up by 500 would make the panel 480 + 500 = 980 px high; it stops at 90 % of 800, which
        // is 720.
        drag(-500);
        QCOMPARE(sheet->panel()->height(), 720);
        grabTo(window.navigator(), QStringLiteral("memory_sheet_dragged_up.png"));
        // Down by 450 would leave 720 - 450 = 270 px; it stops at 40 % of 800, which is 320, and
        // the sheet stays open.
        drag(450);
        QCOMPARE(sheet->panel()->height(), 320);
        QVERIFY(sheet->isVisible());
        grabTo(window.navigator(), QStringLiteral("memory_sheet_dragged_down.png"));
        sheet->pop();
        QTRY_VERIFY(!openSheet<MemoryDetailSheet>(window.navigator()));
    }

    // Cleared from the sheet, the memory stays empty: opened again, the
    // sheet has nothing to show, although the book is still on the shelf.
    void clearMemoryFromTheSheet()
    {
        ChatWindow window;
        Book book;
        book.title = QStringLiteral("三体");
        book.format = QStringLiteral("epub");
        book.filePath = QStringLiteral("santi.epub");
        book.lastReadAt = Timestamp::now();
        awaitTask(window.container().repository().saveBook(book));
        // The memory summary is worked out from the stored books, so the book has to be saved
        // before this refresh.
        awaitTask(window.notifier().refreshHome());
        PemmoChatScreen &screen = window.screen();
        screen.showMemoryDetailSheet();
        MemoryDetailSheet *sheet = nullptr;
        QTRY_VERIFY((sheet = openSheet<MemoryDetailSheet>(window.navigator())));
        // No empty text means the sheet has a memory to show. Without this check the empty sheet
        // at the end would prove nothing.
        QCOMPARE(sheet->emptyText(), QString());
        // Opens at 60 % of the window.
        QCOMPARE(BottomSheet::of(sheet)->options().heightFraction, std::optional<double>(0.6));
        answerDialog(true);
        QTest::mouseClick(sheet->clearButton(), Qt::LeftButton);
        QTRY_VERIFY(!openSheet<MemoryDetailSheet>(window.navigator()));
        // The sheet closing and the state losing its summary are separate effects, so both are
        // awaited before the sheet is opened again.
        QTRY_VERIFY(window.notifier().state().context.userMemory.learningFocusSummary.isEmpty());

        screen.showMemoryDetailSheet();
        QTRY_VERIFY((sheet = openSheet<MemoryDetailSheet>(window.navigator())));
        QCOMPARE(sheet->emptyText(),
                 QStringLiteral("No memory yet. Start reading and taking notes."));
        grabTo(window.navigator(), QStringLiteral("memory_sheet_after_clear.png"));
    }
};

QTEST_MAIN(TestPemmoChatSheets)
#include "tst_pemmo_chat_sheets.moc"
