/*
 * Checks how one chat message is drawn and what it reports: colours, side, text, chips and
 * read-aloud button. Most tests build a message with the helpers, hand it to a bubble over a fresh
 * container, size the bubble by its own heightForWidth and then look up child widgets by object
 * name or type. Others cover repeated updates, as when a reply is streamed, and text rendered
 * later than the message is set. The active theme is shared by all tests: initTestCase applies
 * one, and a test that switches it puts that one back at its end.
 */
#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/home/pemmo_message_bubble.h"
#include "support/test_env.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "widgets/assistant_markdown_view.h"

#include <QDir>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

// Makes the enum usable as a test data column, which the screenshot rows need.
Q_DECLARE_METATYPE(AppThemeStyle)

namespace {

// The label is also stored in the payload, so two operations with different labels differ in their
// payload as well.
AssistantProposedOperation operation(const QString &type, const QString &label)
{
    AssistantProposedOperation op;
    op.type = type;
    op.label = label;
    op.payload.insert(QStringLiteral("value"), label);
    return op;
}

AssistantAction action(const QString &type, const QString &label)
{
    AssistantAction a;
    a.type = type;
    a.label = label;
    return a;
}

// Puts the same two operations and two actions on the message whatever its role and type. The user
// and error cases thus receive chips too, and the bubble has to decide whether to show them.
AssistantMessage message(const QString &role, const QString &type, const QString &content)
{
    AssistantMessage m;
    m.role = role;
    m.messageType = type;
    m.content = content;
    m.proposedOperations = {operation(QStringLiteral("switch_theme"), QStringLiteral("Dark theme")),
                            operation(QStringLiteral("open_tab"), QStringLiteral("Open notes"))};
    m.suggestedActions = {action(QStringLiteral("open_book"), QStringLiteral("继续阅读")),
                          action(QStringLiteral("review_notes"), QStringLiteral("Review"))};
    return m;
}

// Looks chips up by object name, since operation and action chips are both QToolButtons. The texts
// come in the order of the child widgets, which the callers compare with the order in the message.
QStringList chipTexts(const PemmoMessageBubble &bubble, const QString &name)
{
    QStringList texts;
    for (const QToolButton *chip : bubble.findChildren<QToolButton *>(name))
        texts << chip->text();
    return texts;
}

// Asks whether the widget would be visible if its parent were, so it also works for a bubble that
// was never shown on screen. A widget that does not exist counts as not shown.
bool shown(const QWidget *widget)
{
    return widget && widget->isVisibleTo(widget->parentWidget());
}

// Mixes many kinds of Markdown blocks and two scripts: a table, a code block, nested lists with
// check boxes, a quote, a rule and a footnote. Their heights differ a lot from those of plain
// lines, which makes this a demanding text for the height tests.
const QString kLongReply = QStringLiteral(
    "## 本周阅读计划\n\n"
    "Here is what I suggest for **this week**, based on your notes and the time you usually "
    "read in the evening. 我们可以从第三章开始。\n\n"
    "| Day | Chapter | Minutes |\n|:--|:--:|--:|\n| Mon | 3 · 边界 | 30 |\n"
    "| Wed | 4 | 45 |\n| Sat | Review | 20 |\n\n"
    "```python\nfor day in plan:\n    read(day.chapter, minutes=day.minutes)\n```\n\n"
    "1. Read the chapter\n2. Write one note\n   - [x] highlight\n   - [ ] summary\n\n"
    "> Reading is to the mind what exercise is to the body.\n\n"
    "Inline `code`, ~~old idea~~, a link: https://example.org and a footnote[^1].\n\n"
    "---\n\nThe end.\n\n"
    "[^1]: A footnote.");

} // namespace

class TestPemmoMessageBubble : public QObject
{
    Q_OBJECT

private slots:
    // Expected colours are read from the active theme, so one has to be in place before the first
    // bubble is built.
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    void layoutByRoleAndType_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("fromUser");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("speakButton");

        QTest::newRow("user") << QStringLiteral("user") << QStringLiteral("user") << true << false
                              << false;
        QTest::newRow("reply") << QStringLiteral("assistant") << QStringLiteral("assistant_reply")
                               << false << false << true;
        QTest::newRow("error") << QStringLiteral("assistant") << QStringLiteral("assistant_error")
                               << false << true << false;
        QTest::newRow("operation result")
            << QStringLiteral("assistant") << QStringLiteral("operation_result") << false << false
            << true;
        // The type is neither an error nor one of the general reply types, yet the message must
        // look like an ordinary reply and can be read aloud.
        QTest::newRow("local reply kind")
            << QStringLiteral("assistant") << QStringLiteral("reading_summary") << false << false
            << true;
    }

    void layoutByRoleAndType()
    {
        QFETCH(QString, role);
        QFETCH(QString, type);
        QFETCH(bool, fromUser);
        QFETCH(bool, error);
        QFETCH(bool, speakButton);
        TestEnvironment env;
        // The environment supplies the paths the container works with, so it is declared first and
        // destroyed last.
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        // After the message, setMessage takes whether it is being read aloud now and whether
        // reading aloud is available. It is available in every row here, so a missing button can
        // only come from the role or the type.
        PemmoMessageBubble bubble(container);
        // The user's message carries chips here too: it must not show them.
        bubble.setMessage(message(role, type, QStringLiteral("Hello **there**")), false, true);
        // No layout manages this bubble, so the test gives it the height it asks for at 600 px, as
        // a layout would.
        bubble.resize(600, bubble.heightForWidth(600));
        bubble.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));

        const ColorScheme &s = ActiveTheme::scheme();
        QCOMPARE(bubble.isFromUser(), fromUser);
        QCOMPARE(bubble.isError(), error);
        // Error comes first, then the user's own message, and the card colour is for everything
        // else. The text colour follows the same order, so background and text stay a matching
        // pair.
        const QColor background = error ? s.errorContainer
            : fromUser                  ? s.primary
                                        : ActiveTheme::data().cardColor;
        const QColor text = error ? s.onErrorContainer : fromUser ? s.onPrimary : s.onSurface;
        QCOMPARE(bubble.backgroundColor(), background);
        QCOMPARE(bubble.textColor(), text);
        // The painted bubble has that colour in its middle.
        const QImage picture = bubble.grab().toImage();
        // Taken 6 px in from the top left corner, where only background is expected and no text.
        const QPoint inside = bubble.bubbleRect().topLeft() + QPoint(6, 6);
        QCOMPARE(QColor(picture.pixel(inside)), background);

        auto *markdown = bubble.findChild<AssistantMarkdownView *>();
        auto *plain = bubble.findChild<QTextBrowser *>(QStringLiteral("pemmoBubbleUserText"));
        // Each bubble has one view for Markdown and one for plain text, and exactly one of them
        // shows. The same content tells them apart: the user's text keeps its asterisks as typed,
        // while a reply loses them to formatting.
        QCOMPARE(shown(markdown), !fromUser);
        QCOMPARE(shown(plain), fromUser);
        if (fromUser) {
            QCOMPARE(plain->toPlainText(), QStringLiteral("Hello **there**"));
            QVERIFY(plain->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
            // At the right, without an avatar.
            QCOMPARE(bubble.bubbleRect().right(), bubble.width() - 1 - 4);
        } else {
            QCOMPARE(markdown->toPlainText(), QStringLiteral("Hello there"));
            QVERIFY(markdown->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
            // After the 36 px avatar.
            QVERIFY(bubble.bubbleRect().left() >= 36);
        }
        // Only the role matters for the chips: an error message from the assistant still shows its
        // operations and actions.
        const QStringList operations = fromUser
            ? QStringList()
            : QStringList {QStringLiteral("Dark theme"), QStringLiteral("Open notes")};
        const QStringList actions = fromUser
            ? QStringList()
            : QStringList {QStringLiteral("继续阅读"), QStringLiteral("Review")};
        QCOMPARE(chipTexts(bubble, QStringLiteral("pemmoBubbleOperationChip")), operations);
        QCOMPARE(chipTexts(bubble, QStringLiteral("pemmoBubbleActionChip")), actions);
        auto *speak = bubble.findChild<QPushButton *>(QStringLiteral("pemmoBubbleSpeakButton"));
        QCOMPARE(shown(speak), speakButton);
        // Everything sits inside the bubble.
        for (QWidget *child :
             bubble.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            // Hidden children are skipped, as nothing keeps their geometry up to date. On the left
            // a child may reach up to 6 px beyond the bubble.
            if (shown(child))
                QVERIFY(bubble.bubbleRect().adjusted(-6, 0, 0, 0).contains(child->geometry()));
        }
    }

    // Operations come first, then actions; each chip reports its own item.
    void chipsInOrderReportTheirItem()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        PemmoMessageBubble bubble(container);
        const AssistantMessage reply
            = message(QStringLiteral("assistant"), QStringLiteral("assistant_reply"),
                      QStringLiteral("Some reply"));
        bubble.setMessage(reply, false, true);
        bubble.resize(500, bubble.heightForWidth(500));
        bubble.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));

        auto *operationsRow = bubble.findChild<QWidget *>(QStringLiteral("pemmoBubbleOperations"));
        auto *actionsRow = bubble.findChild<QWidget *>(QStringLiteral("pemmoBubbleActions"));
        auto *text = bubble.findChild<AssistantMarkdownView *>();
        auto *speak = bubble.findChild<QPushButton *>(QStringLiteral("pemmoBubbleSpeakButton"));
        // Strict comparisons from top to bottom: text, operations, actions, button. The rows may
        // not overlap by even one pixel.
        QVERIFY(text->geometry().bottom() < operationsRow->geometry().top());
        QVERIFY(operationsRow->geometry().bottom() < actionsRow->geometry().top());
        QVERIFY(actionsRow->geometry().bottom() < speak->geometry().top());

        QSignalSpy operations(&bubble, &PemmoMessageBubble::operationTapped);
        QSignalSpy actions(&bubble, &PemmoMessageBubble::actionTapped);
        const auto operationChips
            = bubble.findChildren<QToolButton *>(QStringLiteral("pemmoBubbleOperationChip"));
        const auto actionChips
            = bubble.findChildren<QToolButton *>(QStringLiteral("pemmoBubbleActionChip"));
        // The chips are clicked out of order, second operation first, with an action in between. A
        // chip that reported a fixed item or used the wrong signal would upset the recorded
        // sequence.
        QTest::mouseClick(operationChips.at(1), Qt::LeftButton);
        QTest::mouseClick(actionChips.at(0), Qt::LeftButton);
        QTest::mouseClick(operationChips.at(0), Qt::LeftButton);
        QCOMPARE(operations.size(), 2);
        // The first index picks the emission and the second its argument: the first click was on
        // chip 1, so it has to carry operation 1.
        QCOMPARE(operations.at(0).at(0).value<AssistantProposedOperation>(),
                 reply.proposedOperations.at(1));
        QCOMPARE(operations.at(1).at(0).value<AssistantProposedOperation>(),
                 reply.proposedOperations.at(0));
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions.at(0).at(0).value<AssistantAction>(), reply.suggestedActions.at(0));
    }

    void readAloudButton_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("speaking");
        QTest::addColumn<QString>("label");
        QTest::newRow("en idle") << QStringLiteral("en") << false << QStringLiteral("Play");
        QTest::newRow("en speaking")
            << QStringLiteral("en") << true << QStringLiteral("Stop Reading");
        QTest::newRow("zh idle") << QStringLiteral("zh") << false << QStringLiteral("播放");
        QTest::newRow("zh speaking") << QStringLiteral("zh") << true << QStringLiteral("停止朗读");
    }

    void readAloudButton()
    {
        QFETCH(QString, language);
        QFETCH(bool, speaking);
        QFETCH(QString, label);
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        container.locale().setLocale(language);
        PemmoMessageBubble bubble(container);
        AssistantMessage reply = message(QStringLiteral("assistant"),
                                         QStringLiteral("assistant_reply"), QStringLiteral("Hi"));
        bubble.setMessage(reply, speaking, true);
        bubble.resize(400, bubble.heightForWidth(400));
        bubble.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));
        auto *speak = bubble.findChild<QPushButton *>(QStringLiteral("pemmoBubbleSpeakButton"));
        QVERIFY(shown(speak));
        QCOMPARE(speak->text(), label);
        // The label is not enough: the button needs an icon in both states and in both languages.
        QVERIFY(!speak->icon().isNull());
        QSignalSpy toggled(&bubble, &PemmoMessageBubble::toggleSpeakRequested);
        QTest::mouseClick(speak, Qt::LeftButton);
        QCOMPARE(toggled.size(), 1);

        // The other language and state follow at once.
        container.locale().setLocale(language == QLatin1String("en") ? QStringLiteral("zh")
                                                                     : QStringLiteral("en"));
        // Example for the row "en idle": the label was Play and now has to be the Chinese 播放,
        // without setMessage being called again.
        QVERIFY(speak->text() != label);
        // Now the state changes too and the language goes back, so only the state differs from the
        // start. In the row "en idle" the button then reads Stop Reading instead of Play.
        bubble.setMessage(reply, !speaking, true);
        container.locale().setLocale(language);
        QVERIFY(speak->text() != label);
        // Without a read-aloud callback there is no button.
        bubble.setMessage(reply, speaking, false);
        QVERIFY(!shown(speak));
    }

    // A reply that is only white space still shows a bubble, with its button
    // unless it is an error.
    void whitespaceOnlyReply_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("speakButton");
        QTest::newRow("reply") << QStringLiteral("assistant_reply") << true;
        QTest::newRow("error") << QStringLiteral("assistant_error") << false;
    }

    void whitespaceOnlyReply()
    {
        QFETCH(QString, type);
        QFETCH(bool, speakButton);
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        PemmoMessageBubble bubble(container);
        // The role is left at its default, and the message still gets the layout of a reply.
        AssistantMessage reply;
        reply.messageType = type;
        reply.content = QStringLiteral("  \n\t ");
        bubble.setMessage(reply, false, true);
        bubble.resize(400, bubble.heightForWidth(400));
        bubble.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));
        QVERIFY(!shown(bubble.findChild<AssistantMarkdownView *>()));
        // With the text view hidden, nothing in the content gives the bubble a size, so it needs a
        // minimum of its own: at least 40 by 30 px.
        QVERIFY(bubble.bubbleRect().height() >= 30);
        QVERIFY(bubble.bubbleRect().width() >= 40);
        QCOMPARE(shown(bubble.findChild<QPushButton *>(QStringLiteral("pemmoBubbleSpeakButton"))),
                 speakButton);
        // The first streamed text then appears in the same bubble.
        reply.content = QStringLiteral("Now");
        bubble.setMessage(reply, false, true);
        QVERIFY(shown(bubble.findChild<AssistantMarkdownView *>()));
    }

    // A streamed reply: each merge re-renders the text only, the chips stay
    // the same widgets, and an unchanged message costs nothing.
    void streamingKeepsTheChips()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        PemmoMessageBubble bubble(container);
        AssistantMessage reply = message(QStringLiteral("assistant"),
                                         QStringLiteral("assistant_reply"), QStringLiteral("A"));
        bubble.setMessage(reply, false, true);
        bubble.resize(500, bubble.heightForWidth(500));
        bubble.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));
        // The widget pointers are kept, not the texts: the check after the loop is about identity,
        // so chips that were rebuilt with equal labels would fail it.
        const auto chips = bubble.findChildren<QToolButton *>();
        auto *markdown = bubble.findChild<AssistantMarkdownView *>();
        // Counting starts after the first render, so the loop measures only what the updates add.
        int renders = markdown->renderCount();
        const int oneLine = bubble.heightForWidth(500);
        for (int i = 1; i <= 20; ++i) {
            // Appends to the content and keeps the rest of the message, so neither operations nor
            // actions change during the loop.
            reply = reply.copyWith(reply.content + QStringLiteral(" more words to wrap"));
            bubble.setMessage(reply, false, true);
            // Exactly one more render for each changed text: fewer would leave old text on screen,
            // more would be wasted work on every piece of a stream.
            QCOMPARE(markdown->renderCount(), ++renders);
        }
        // The same message again must not render at all.
        bubble.setMessage(reply, false, true);
        QCOMPARE(markdown->renderCount(), renders);
        QCOMPARE(bubble.findChildren<QToolButton *>(), chips);
        QVERIFY(bubble.heightForWidth(500) > oneLine);
        // New chips replace the old ones.
        reply.suggestedActions = {action(QStringLiteral("prefill_prompt"), QStringLiteral("Ask"))};
        bubble.setMessage(reply, false, true);
        // Replaced chips may still be children waiting for deletion, and no event loop runs here
        // to remove them. Delivering the deferred deletions first keeps the old labels out of the
        // list below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(chipTexts(bubble, QStringLiteral("pemmoBubbleActionChip")),
                 QStringList {QStringLiteral("Ask")});
        // A change of chips alone must leave the text untouched, so the count is still that of the
        // loop.
        QCOMPARE(markdown->renderCount(), renders);
    }

    // In a column inside a scroll area, as the chat list holds them, each
    // bubble gets the height its width needs, also after it grows.
    void heightFollowsWidthInAList()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        QScrollArea area;
        // Makes the column follow the width of the visible area; without it, resizing the area
        // would not reach the bubbles.
        area.setWidgetResizable(true);
        auto *column = new QWidget;
        auto *layout = new QVBoxLayout(column);
        auto *question = new PemmoMessageBubble(container);
        // The question is set without reading aloud and the long reply with it, so the column
        // holds a low bubble and a tall one.
        question->setMessage(AssistantMessage::user(QStringLiteral("How do I plan my week?")),
                             false, false);
        auto *reply = new PemmoMessageBubble(container);
        AssistantMessage answer
            = message(QStringLiteral("assistant"), QStringLiteral("assistant_reply"), kLongReply);
        reply->setMessage(answer, false, true);
        layout->addWidget(question);
        layout->addWidget(reply);
        // Takes up spare height at the bottom, so that the bubbles are not stretched beyond what
        // they need.
        layout->addStretch(1);
        // The area takes ownership of the column and with it the bubbles. It was created after the
        // container and is therefore destroyed before it.
        area.setWidget(column);
        area.resize(520, 700);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        // The layout settles through events after the window is shown, so the height is awaited.
        // The question is checked once the reply has its height, since both are placed by the same
        // layout.
        QTRY_COMPARE(reply->height(), reply->heightForWidth(reply->width()));
        QCOMPARE(question->height(), question->heightForWidth(question->width()));
        // A short question makes a narrow bubble at the right.
        QVERIFY(question->bubbleRect().width() < question->width() / 2);
        const int before = reply->height();
        answer = answer.copyWith(answer.content + QStringLiteral("\n\nOne more paragraph."));
        reply->setMessage(answer, false, true);
        QTRY_VERIFY(reply->height() > before);
        // Being taller is not enough: the new height must again be exactly what the current width
        // requires.
        QCOMPARE(reply->height(), reply->heightForWidth(reply->width()));
        // Narrower lines wrap more often, so the same text needs more height. This step changes
        // only the width, whereas the one above changed only the text.
        area.resize(360, 700);
        // The expected width is what the viewport leaves after both side margins; the left one is
        // doubled, which assumes that the right one is equal. The height is compared only after
        // the width has arrived.
        QTRY_COMPARE(reply->width(),
                     area.viewport()->width() - 2 * layout->contentsMargins().left());
        QTRY_COMPARE(reply->height(), reply->heightForWidth(reply->width()));
        QVERIFY(reply->height() > before);
    }

    void deferredTextRendersLikeAtOnce_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("defers");

        QTest::newRow("long reply") << QStringLiteral("assistant") << kLongReply << true;
        // Even a very short reply is deferred: the role decides, not the length.
        QTest::newRow("short reply")
            << QStringLiteral("assistant") << QStringLiteral("好的。") << true;
        // Plain text costs little: set at once.
        QTest::newRow("user") << QStringLiteral("user") << QStringLiteral("How do I plan?")
                              << false;
    }

    // A bubble whose text is rendered late holds its message from the start,
    // has an estimated height meanwhile, and ends up as a bubble given the
    // message at once: same text, chips and height.
    void deferredTextRendersLikeAtOnce()
    {
        QFETCH(QString, role);
        QFETCH(QString, content);
        QFETCH(bool, defers);
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        const AssistantMessage m = message(role, QStringLiteral("assistant_reply"), content);
        // The reference: everything the late bubble ends up with is compared with this one.
        // Neither is ever shown, as the heights can be asked for without a window.
        PemmoMessageBubble atOnce(container);
        atOnce.setMessage(m, false, true);
        PemmoMessageBubble late(container);
        late.setMessageDeferred(m, false, true);

        // The message and the chips are complete at once; only the rendering of the text waits.
        QCOMPARE(late.hasDeferredText(), defers);
        QCOMPARE(late.message(), m);
        QCOMPARE(chipTexts(late, QStringLiteral("pemmoBubbleActionChip")),
                 chipTexts(atOnce, QStringLiteral("pemmoBubbleActionChip")));
        auto *markdown = late.findChild<AssistantMarkdownView *>();
        if (defers) {
            QVERIFY(!shown(markdown));
            QVERIFY(markdown->markdownText().isEmpty());
            // The estimate only has to exceed 36 px, the height of the avatar. It is not compared
            // with the final height, which may differ.
            QVERIFY(late.heightForWidth(480) > 36);
        }

        // In the user row nothing is waiting, so this call has to leave the bubble as it is.
        late.renderDeferredText();
        QVERIFY(!late.hasDeferredText());
        // This width was already asked for while the text was waiting, so an estimate that was
        // kept would show up here. The width of 320 below is new to the late bubble.
        QCOMPARE(late.heightForWidth(480), atOnce.heightForWidth(480));
        QCOMPARE(late.heightForWidth(320), atOnce.heightForWidth(320));
        if (role != QLatin1String("user")) {
            QVERIFY(shown(markdown));
            QCOMPARE(markdown->toPlainText(),
                     atOnce.findChild<AssistantMarkdownView *>()->toPlainText());
        }

        // A message set the usual way on a bubble still waiting is rendered.
        PemmoMessageBubble updated(container);
        updated.setMessageDeferred(m, false, true);
        updated.setMessage(m, false, true);
        // The waiting text is dropped for good: nothing may be left to render afterwards, and the
        // height is the final one without a call to renderDeferredText.
        QVERIFY(!updated.hasDeferredText());
        QCOMPARE(updated.heightForWidth(480), atOnce.heightForWidth(480));
    }

    // Colours follow a change of theme while the bubble is shown.
    void followsTheTheme()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        PemmoMessageBubble bubble(container);
        bubble.setMessage(message(QStringLiteral("assistant"), QStringLiteral("assistant_reply"),
                                  QStringLiteral("Text")),
                          false, true);
        bubble.resize(400, bubble.heightForWidth(400));
        bubble.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));
        // Despite the name of the function, this style gives a dark look, so its colours differ
        // clearly from those set in initTestCase.
        const AppThemeData &dark = AppTheme::lightThemeFor(AppThemeStyle::darkElegant);
        ActiveTheme::apply(dark);
        // Lets the bubble handle whatever the change of theme has posted before its picture is
        // taken.
        QCoreApplication::processEvents();
        const QImage picture = bubble.grab().toImage();
        QCOMPARE(QColor(picture.pixel(bubble.bubbleRect().topLeft() + QPoint(6, 6))),
                 dark.cardColor);
        auto *markdown = bubble.findChild<AssistantMarkdownView *>();
        // The text view takes its colour from a style sheet, so the test looks there for the new
        // colour's name, written as #rrggbb.
        QVERIFY(markdown->styleSheet().contains(dark.scheme.onSurface.name()));
        // Later tests expect the theme from initTestCase.
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // Pictures of a conversation with a long Markdown reply in every style,
    // saved when BRINDOVA_SCREENSHOT_DIR is set (for looking at them).
    void screenshots_data()
    {
        QTest::addColumn<AppThemeStyle>("style");
        // One row for each style, named after it; the same name goes into the file name of the
        // picture.
        for (AppThemeStyle style : AppThemeStyles::all)
            QTest::addRow("%s", qPrintable(AppThemeStyles::name(style))) << style;
    }

    void screenshots()
    {
        QFETCH(AppThemeStyle, style);
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        // An ordinary run has nowhere to save to, so each row is reported as skipped and not as
        // passed.
        if (dir.isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR not set");
        QDir().mkpath(dir);
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        container.locale().setLocale(QStringLiteral("zh"));
        const AppThemeData &theme = AppTheme::lightThemeFor(style);
        // Applied before the widgets are created, so they are built in this style from the start.
        ActiveTheme::apply(theme);

        QWidget page;
        // A plain widget does not fill its background unless told to. With this, the page is
        // painted in the Window colour set below.
        page.setAutoFillBackground(true);
        QPalette palette = page.palette();
        palette.setColor(QPalette::Window, theme.pageBackground);
        page.setPalette(palette);
        auto *layout = new QVBoxLayout(&page);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(12);
        // The page is the parent of each bubble and deletes it. The flags have the same order as
        // in setMessage: being read aloud now, then whether reading aloud is available.
        auto add = [&](const AssistantMessage &m, bool speaking, bool speak) {
            auto *bubble = new PemmoMessageBubble(container, &page);
            bubble->setMessage(m, speaking, speak);
            layout->addWidget(bubble);
        };
        add(AssistantMessage::user(QStringLiteral("帮我制定这周的阅读计划")), false, false);
        // Shown as being read aloud, so the picture includes the button in its Stop state.
        add(message(QStringLiteral("assistant"), QStringLiteral("assistant_reply"), kLongReply),
            true, true);
        AssistantMessage error;
        error.messageType = QStringLiteral("assistant_error");
        error.content = QStringLiteral("对话暂时不可用：network timeout");
        // Reading aloud is offered here, but an error has no button, so the picture shows the
        // bubble without one.
        add(error, false, true);
        // A message without any content, as a reply is before its first text arrives.
        AssistantMessage empty;
        add(empty, false, true);
        layout->addStretch(1);
        // Tall enough to hold the whole conversation, since the page does not scroll and anything
        // below its edge would be missing from the picture.
        page.resize(640, 1500);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTest::qWait(50);
        // The folder was created above, so saving can fail only for other reasons, and a picture
        // that was not written fails the test.
        QVERIFY(page.grab().save(
            QStringLiteral("%1/bubble_%2.png").arg(dir, AppThemeStyles::name(style))));
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }
};

// Supplies main, which runs the private slots as tests. The moc output has to be included after it
// because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestPemmoMessageBubble)
#include "tst_pemmo_message_bubble.moc"
