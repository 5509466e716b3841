/*
 * Builds the chat page and keeps it in step with the shared notifier. The constructor creates the
 * loading, error and chat pages, connects them, and then fills them once by calling the same
 * update methods that later answer signals. Taps and typing start coroutine handlers that act on
 * the notifier; its changed signal comes back to onStateChanged, which picks the page and syncs
 * the list, chips and input bar. Language, palette and persona changes each have their own update
 * method. The tool-call helper has to exist before the first state update, because each update
 * ends by calling it.
 */
#include "screens/home/pemmo_chat_screen.h"

#include "app/app_container.h"
#include "models/pemmo_persona.h"
#include "providers/assistant_provider.h"
#include "providers/pemmo_persona_notifier.h"
#include "repositories/native_llm_repository.h"
#include "screens/home/chat_app_bar.h"
#include "screens/home/chat_prompt_chips.h"
#include "screens/home/chat_tool_calls.h"
#include "screens/home/pemmo_message_bubble.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// These values are indices into m_body, so the constructor must add the pages in this same order:
// loading, error, chat.
enum BodyPage { LoadingPage = 0, ErrorPage = 1, ChatPage = 2 };

} // namespace

PemmoChatScreen::PemmoChatScreen(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_notifier(container.assistantController())
{
    setObjectName(QStringLiteral("PemmoChatScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_appBar = new ChatAppBar(this);
    connect(m_appBar, &ChatAppBar::backRequested, this, &PemmoChatScreen::goBack);
    // The returned task is dropped here and in the other lambdas. A QCoro task starts at once and
    // runs on without its handle, so each handler has to guard itself against the screen going
    // away.
    connect(m_appBar, &ChatAppBar::infoRequested, this, [this] { showInfoSheet(); });
    connect(m_appBar, &ChatAppBar::clearRequested, this, [this] { confirmClearConversation(); });
    layout->addWidget(m_appBar);

    m_body = new QStackedWidget(this);
    layout->addWidget(m_body, 1);

    auto *loading = new QWidget(m_body);
    auto *loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(new BusyIndicator(loading), 0, Qt::AlignHCenter);
    loadingLayout->addStretch(1);
    m_body->addWidget(loading);

    m_error = new QLabel(m_body);
    m_error->setObjectName(QStringLiteral("chatError"));
    m_error->setAlignment(Qt::AlignCenter);
    m_error->setWordWrap(true);
    // Plain text, so that markup characters in an error message are shown as they are instead of
    // being rendered.
    m_error->setTextFormat(Qt::PlainText);
    m_error->setContentsMargins(24, 24, 24, 24);
    m_body->addWidget(m_error);

    auto *chat = new QWidget(m_body);
    auto *chatLayout = new QVBoxLayout(chat);
    chatLayout->setContentsMargins(0, 0, 0, 0);
    chatLayout->setSpacing(0);
    m_loadMore = new QPushButton(chat);
    m_loadMore->setObjectName(QStringLiteral("loadMoreButton"));
    m_loadMore->setProperty("variant", QStringLiteral("text"));
    m_loadMore->setCursor(Qt::PointingHandCursor);
    connect(m_loadMore, &QPushButton::clicked, this, [this] { m_notifier.loadMoreMessages(); });
    chatLayout->addWidget(m_loadMore, 0, Qt::AlignHCenter);

    m_list = new ChatMessageList(container, chat);
    // The signals pass references that hold only during the emit. The handlers take their argument
    // by value, so the coroutine keeps its own copy across its waits.
    connect(m_list, &ChatMessageList::actionTapped, this,
            [this](const AssistantAction &action) { handleAction(action); });
    connect(m_list, &ChatMessageList::operationTapped, this,
            [this](const AssistantProposedOperation &operation) { handleOperation(operation); });
    connect(m_list, &ChatMessageList::speakToggled, this,
            [this](const AssistantMessage &message) { toggleSpeakMessage(message); });
    // The list can ask for earlier messages itself; this is the same request the button above
    // makes.
    connect(m_list, &ChatMessageList::earlierWanted, this,
            [this] { m_notifier.loadMoreMessages(); });
    chatLayout->addWidget(m_list, 1);

    m_chips = new ChatPromptChips(chat);
    connect(m_chips, &ChatPromptChips::promptChosen, this,
            [this](const QString &text) { sendPrompt(text); });
    chatLayout->addWidget(m_chips);

    // While a reply is awaited the field keeps the question and takes no
    // typing: this line says so, and the field looks disabled.
    m_waitingHint = new QLabel(chat);
    m_waitingHint->setObjectName(QStringLiteral("inputWaitingHint"));
    m_waitingHint->setTextFormat(Qt::PlainText);
    m_waitingHint->setWordWrap(true);
    m_waitingHint->setContentsMargins(16, 4, 16, 0);
    m_waitingHint->hide();
    chatLayout->addWidget(m_waitingHint);

    auto *inputBar = new QWidget(chat);
    inputBar->setObjectName(QStringLiteral("inputBar"));
    auto *inputLayout = new QHBoxLayout(inputBar);
    inputLayout->setContentsMargins(12, 8, 12, 12);
    inputLayout->setSpacing(8);
    m_input = new ChatInputField(inputBar);
    // The field and the button are both aligned to the bottom, so the button stays at the lower
    // edge when the field is the taller of the two.
    inputLayout->addWidget(m_input, 1, Qt::AlignBottom);
    m_send = new QPushButton(inputBar);
    m_send->setObjectName(QStringLiteral("sendButton"));
    m_send->setFixedSize(44, 44);
    m_send->setIconSize(QSize(22, 22));
    m_send->setCursor(Qt::PointingHandCursor);
    inputLayout->addWidget(m_send, 0, Qt::AlignBottom);
    chatLayout->addWidget(inputBar);
    connect(m_send, &QPushButton::clicked, this, [this] { submitInput(); });
    // A disabled send button emits no click, but the field's own signal does not pass through the
    // button, so the waiting state is checked here.
    connect(m_input, &ChatInputField::submitted, this, [this] {
        if (m_input->isEnabled())
            submitInput();
    });
    m_body->addWidget(chat);

    // Must come before the first onStateChanged below, which calls followPendingCall on it.
    m_toolCalls = new ChatToolCalls(this, container, m_notifier);

    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The shortcut works only while the focus is in this screen or one of its children, so Escape
    // elsewhere in the window is not taken.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (m_appBar->backButton()->isVisible())
            goBack();
    });

    // An approved action tool is carried out on the screen that approved it.
    container.nativeLlmRepository().setActionToolRunner([&container](LlmToolCall call) {
        // Captures the container and not the screen, so the runner stays usable after this screen
        // is deleted. Each chat screen installs one that does the same, so it does not matter
        // which came last.
        return PemmoChatScreen::runApprovedToolCall(container, std::move(call));
    });

    // Passing this as the receiver ends the connection when the screen is deleted, although the
    // notifier lives on.
    connect(&m_notifier, &AssistantNotifier::changed, this, &PemmoChatScreen::onStateChanged);
    connect(&m_container.pemmoPersona(), &PemmoPersonaNotifier::changed, this,
            &PemmoChatScreen::showPersona);
    connect(&m_container.locale(), &LocaleNotifier::changed, this, &PemmoChatScreen::retranslate);

    // All widgets and the tool-call helper must exist by now: in the Error status retranslate
    // itself runs onStateChanged. The last call shows the present state without waiting for a
    // signal.
    retranslate();
    restyle();
    showPersona();
    onStateChanged();
}

PemmoChatScreen::~PemmoChatScreen()
{
    // A screen that goes while its tool-call sheet is open (the tabs are
    // rebuilt for the other layout) closes the sheet without answering: the
    // call stays pending and the next chat screen asks again.
    m_toolCalls->dropSheet();
}

// The button's visibility is also the switch for Escape: the shortcut and keyPressEvent both test
// it before going back.
void PemmoChatScreen::setShowsBackButton(bool shows)
{
    m_appBar->backButton()->setVisible(shows);
}

// Without a navigator above the screen this does nothing.
void PemmoChatScreen::goBack()
{
    if (Navigator *navigator = Navigator::of(this))
        navigator->popScreen(this);
}

void PemmoChatScreen::retranslate()
{
    const AppLocalizations &l10n = m_container.l10n();
    m_appBar->retranslate(l10n);
    m_loadMore->setText(l10n.pick(u"Load earlier messages", u"加载更早的消息"));
    m_input->setPlaceholderText(l10n.pick(u"Ask Pemmo...", u"问Pemmo..."));
    m_waitingHint->setText(l10n.pick(u"Pemmo is answering… You can type again when the reply is "
                                     u"done.",
                                     u"Pemmo正在回答…回答结束后可以继续输入。"));
    // The error text is put together in onStateChanged from a translated line and the notifier's
    // message, so it has to be built again for the new language.
    if (m_notifier.status() == AssistantNotifier::Status::Error)
        onStateChanged();
}

// The icon and the style sheets hold fixed colour values and do not follow the palette by
// themselves, so a palette change has to build them again.
void PemmoChatScreen::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}

void PemmoChatScreen::restyle()
{
    const ColorScheme &s = ActiveTheme::scheme();
    m_appBar->restyle();
    m_send->setIcon(MaterialIcons::icon(QStringLiteral("send"), s.onPrimary, 22));
    // The radius of 22 is half of the fixed 44 pixel side, which makes the button a circle; change
    // the two together.
    m_send->setStyleSheet(
        QStringLiteral(
            "QPushButton#sendButton { background: %1; border-radius: 22px; border: none; }"
            "QPushButton#sendButton:disabled { background: %2; }")
            .arg(ActiveTheme::argbName(s.primary),
                 ActiveTheme::argbName(ActiveTheme::withAlpha(s.onSurface, 0.12))));
    m_waitingHint->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;")
                                     .arg(ActiveTheme::argbName(s.onSurfaceVariant)));
    // Styles only the disabled state, and only while the field's object name is chatInput.
    m_input->setStyleSheet(
        QStringLiteral("QPlainTextEdit#chatInput:disabled { color: %1; background: %2; "
                       "border-style: dashed; }")
            .arg(ActiveTheme::argbName(ActiveTheme::withAlpha(s.onSurface, 0.38)),
                 ActiveTheme::argbName(ActiveTheme::withAlpha(s.onSurface, 0.06))));
    m_chips->restyle();
}

void PemmoChatScreen::showPersona()
{
    const std::optional<PemmoPersonaProfile> &persona = m_container.pemmoPersona().value();
    // With no persona chosen yet, the bar shows the catalog's default one.
    m_appBar->setPersonaName(persona ? persona->name
                                     : PemmoPersonaCatalog::defaultPersona().name);
}

QString PemmoChatScreen::personaBadgeText() const
{
    return m_appBar->personaName();
}

QToolButton *PemmoChatScreen::infoButton() const
{
    return m_appBar->infoButton();
}

QToolButton *PemmoChatScreen::clearButton() const
{
    return m_appBar->clearButton();
}

QToolButton *PemmoChatScreen::backButton() const
{
    return m_appBar->backButton();
}

QStringList PemmoChatScreen::chipsForPersona(const std::optional<QString> &personaId)
{
    return ChatPromptChips::chipsForPersona(personaId);
}

// toggleSpeakMessage compares this key with the one the list holds, so both must come from the
// same function.
QString PemmoChatScreen::messageKeyFor(const AssistantMessage &message)
{
    return ChatMessageList::messageKeyFor(message);
}

QString PemmoChatScreen::shownBody() const
{
    switch (m_body->currentIndex()) {
    case LoadingPage:
        return QStringLiteral("loading");
    case ErrorPage:
        return QStringLiteral("error");
    default:
        return QStringLiteral("chat");
    }
}

QString PemmoChatScreen::errorText() const
{
    return m_error->text();
}

QList<PemmoMessageBubble *> PemmoChatScreen::bubbles() const
{
    return m_list->bubbles();
}

BottomSheet *PemmoChatScreen::toolCallSheet() const
{
    return m_toolCalls->sheet();
}

bool PemmoChatScreen::showsProgressRow() const
{
    return m_list->showsProgressRow();
}

QStringList PemmoChatScreen::promptChips() const
{
    return m_chips->texts();
}

QList<QPushButton *> PemmoChatScreen::promptChipButtons() const
{
    return m_chips->buttons();
}

bool PemmoChatScreen::isNearBottom() const
{
    return m_list->isNearBottom();
}

// The only place that switches the page. It reads everything from the notifier again, so it can be
// called at any time, as the constructor and retranslate do. Loading and Error leave the chat
// widgets as they were, hidden behind their own page.
void PemmoChatScreen::onStateChanged()
{
    switch (m_notifier.status()) {
    case AssistantNotifier::Status::Loading:
        m_body->setCurrentIndex(LoadingPage);
        break;
    case AssistantNotifier::Status::Error:
        m_error->setText(
            m_container.l10n().pick(u"Chat is temporarily unavailable", u"对话暂时不可用")
            + QLatin1Char('\n') + m_notifier.errorText());
        m_body->setCurrentIndex(ErrorPage);
        break;
    case AssistantNotifier::Status::Data: {
        const AssistantHomeState &state = m_notifier.state();
        // The list and the chips are brought up to date before the page is switched, so the chat
        // does not appear with old content.
        m_list->sync(state);
        m_chips->sync(state);
        // With 25 messages and 10 visible the button shows; once visibleCount reaches 25 it hides.
        m_loadMore->setVisible(state.visibleCount < state.messages.size());
        // The field, the button and the hint follow the one isSending flag, so they cannot
        // disagree.
        m_input->setEnabled(!state.isSending);
        m_send->setEnabled(!state.isSending);
        m_waitingHint->setVisible(state.isSending);
        m_body->setCurrentIndex(ChatPage);
        break;
    }
    }
    // Stands after the switch, so a pending call is followed in the Loading and Error statuses
    // too.
    m_toolCalls->followPendingCall();
}

void PemmoChatScreen::keyPressEvent(QKeyEvent *event)
{
    // Sees Escape only when it reaches the screen as a key event. Returning here skips the base
    // class, which would ignore the event and let it pass on to the parent widget.
    if (event->key() == Qt::Key_Escape && m_appBar->backButton()->isVisible()) {
        event->accept();
        goBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PemmoChatScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Showing the screen again brings no changed signal, so a call that is already pending would
    // not be noticed through onStateChanged.
    m_toolCalls->askPendingCallAgain();
}

QCoro::Task<ActionToolOutcome> PemmoChatScreen::runApprovedToolCall(AppContainer &container,
                                                                    LlmToolCall call)
{
    // Not a coroutine itself: it hands on the task, and the call is moved into it.
    return ChatToolCalls::runApproved(container, std::move(call));
}
