#include "screens/home/pemmo_chat_screen.h"

#include "models/pemmo_persona.h"
#include "providers/app_container.h"
#include "providers/assistant_provider.h"
#include "providers/pemmo_persona_notifier.h"
#include "repositories/native_llm_repository.h"
#include "screens/home/pemmo_chat_sheets.h"
#include "screens/home/pemmo_message_bubble.h"
#include "screens/home/screen_action_host.h"
#include "screens/readers/reader_router_host.h"
#include "screens/settings/pemmo_model_settings_screen.h"
#include "services/assistant_action_executor.h"
#include "services/assistant_event_logger.h"
#include "services/tts_service.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/logger.h"
#include "widgets/bottom_sheet.h"
#include "widgets/flow_layout.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"
#include "widgets/tool_action_confirm_sheet.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString kToolUnavailable = QStringLiteral("这个操作现在无法执行。");

enum BodyPage { LoadingPage = 0, ErrorPage = 1, ChatPage = 2 };

// The screen that approved each action tool, by call id: the runner carries
// the call out there. Entries of screens that have gone read as none.
QHash<QString, QPointer<PemmoChatScreen>> &approvedCalls()
{
    static QHash<QString, QPointer<PemmoChatScreen>> calls;
    return calls;
}

// The one open tool-call sheet across chat screens (the Home tab and the one
// over the reader listen to the same conversation): its call and its owner.
struct OpenToolSheet
{
    QString callId;
    QPointer<PemmoChatScreen> owner;
};
OpenToolSheet &openToolSheet()
{
    static OpenToolSheet sheet;
    return sheet;
}

// Two visible messages are the same one when role and creation time agree;
// a streamed reply keeps both while its text grows.
bool sameMessage(const AssistantMessage &a, const AssistantMessage &b)
{
    return a.role == b.role && a.createdAt == b.createdAt;
}

QString colorName(const QColor &color)
{
    return color.name(QColor::HexArgb);
}

QToolButton *iconButton(QWidget *parent, const QString &objectName)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setIconSize(QSize(24, 24));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QCoro::Task<void> clearMemoryFrom(QPointer<PemmoChatScreen> screen, AssistantNotifier &notifier,
                                  QPointer<QWidget> sheetContent)
{
    if (!screen)
        co_return;
    if (sheetContent) {
        if (BottomSheet *sheet = BottomSheet::of(sheetContent))
            sheet->pop();
    }
    co_await notifier.clearUserMemory();
}

} // namespace

ChatInputField::ChatInputField(QWidget *parent)
    : PlainTextField(parent)
{
    setObjectName(QStringLiteral("chatInput"));
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(this, &QPlainTextEdit::textChanged, this, &ChatInputField::fitHeight);
    fitHeight();
}

void ChatInputField::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (event->modifiers() & Qt::ShiftModifier) {
            insertPlainText(QStringLiteral("\n"));
        } else {
            emit submitted();
        }
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ChatInputField::fitHeight()
{
    // The style sheet's border and padding decide the room around the text,
    // so measure only once they apply.
    ensurePolished();
    // The plain-text layout measures the document in lines (wrapped ones
    // included).
    const int lines
        = qBound(1, qRound(document()->documentLayout()->documentSize().height()), kMaxLines);
    m_lines = lines;
    // Whatever the style puts around the viewport (frame, border, padding):
    // known for sure once the field is laid out on screen; until then the
    // frame, and the measure is taken again when it shows.
    int chrome = frameWidth() * 2;
    if (isVisible() && viewport()->height() > 0)
        chrome = qMax(chrome, height() - viewport()->height());
    const int wanted
        = lines * fontMetrics().lineSpacing() + qRound(document()->documentMargin() * 2) + chrome;
    if (height() != wanted || minimumHeight() != wanted)
        setFixedHeight(wanted);
}

void ChatInputField::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
        fitHeight();
}

void ChatInputField::showEvent(QShowEvent *event)
{
    QPlainTextEdit::showEvent(event);
    fitHeight();
}

PemmoChatScreen::PemmoChatScreen(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_notifier(container.assistantController())
{
    setObjectName(QStringLiteral("PemmoChatScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildAppBar(layout);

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

    m_scroll = new QScrollArea(chat);
    m_scroll->setObjectName(QStringLiteral("messageList"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listHost = new QWidget;
    m_listHost->setObjectName(QStringLiteral("messageListHost"));
    m_listLayout = new QVBoxLayout(m_listHost);
    m_listLayout->setContentsMargins(16, 12, 16, 12);
    m_listLayout->setSpacing(12);
    m_progressRow = new QWidget(m_listHost);
    m_progressRow->setObjectName(QStringLiteral("sendingRow"));
    auto *progressLayout = new QHBoxLayout(m_progressRow);
    progressLayout->setContentsMargins(4, 0, 0, 0);
    auto *spinner = new BusyIndicator(m_progressRow);
    spinner->setFixedSize(24, 24);
    progressLayout->addWidget(spinner);
    progressLayout->addStretch(1);
    m_progressRow->hide();
    m_listLayout->addWidget(m_progressRow);
    m_listLayout->addStretch(1);
    m_scroll->setWidget(m_listHost);
    chatLayout->addWidget(m_scroll, 1);

    m_scrollAnimation = new QPropertyAnimation(m_scroll->verticalScrollBar(), "value", this);
    m_scrollAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &PemmoChatScreen::onScroll);
    // A list at its bottom stays there while it grows: when it is first laid
    // out (in the frame that shows it), when replies are rendered late or
    // wrap anew at the list's final width, and while it animates there. So
    // a chat opened over the reader shows the newest messages, not older
    // history pushed up by a later layout pass.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (!m_stickToBottom)
            return;
        if (m_scrollAnimation->state() == QAbstractAnimation::Running)
            m_scrollAnimation->setEndValue(max);
        else
            m_scroll->verticalScrollBar()->setValue(max);
    });

    m_chipsRow = new QWidget(chat);
    m_chipsRow->setObjectName(QStringLiteral("promptChips"));
    m_chipsLayout = new FlowLayout(m_chipsRow, 8, 8);
    m_chipsLayout->setContentsMargins(16, 4, 16, 8);
    chatLayout->addWidget(m_chipsRow);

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
    inputLayout->addWidget(m_input, 1, Qt::AlignBottom);
    m_send = new QPushButton(inputBar);
    m_send->setObjectName(QStringLiteral("sendButton"));
    m_send->setFixedSize(44, 44);
    m_send->setIconSize(QSize(22, 22));
    m_send->setCursor(Qt::PointingHandCursor);
    inputLayout->addWidget(m_send, 0, Qt::AlignBottom);
    chatLayout->addWidget(inputBar);
    connect(m_send, &QPushButton::clicked, this, [this] { submitInput(); });
    connect(m_input, &ChatInputField::submitted, this, [this] {
        if (m_input->isEnabled())
            submitInput();
    });
    m_body->addWidget(chat);

    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (m_backButton->isVisible())
            goBack();
    });

    // An approved action tool is carried out on the screen that approved it.
    container.nativeLlmRepository().setActionToolRunner([&container](LlmToolCall call) {
        return PemmoChatScreen::runApprovedToolCall(container, std::move(call));
    });

    connect(&m_notifier, &AssistantNotifier::changed, this, &PemmoChatScreen::onStateChanged);
    connect(&m_container.pemmoPersona(), &PemmoPersonaNotifier::changed, this,
            &PemmoChatScreen::showPersona);
    connect(&m_container.locale(), &LocaleNotifier::changed, this, &PemmoChatScreen::retranslate);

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
    if (openToolSheet().owner == this)
        openToolSheet() = {};
    if (m_toolSheet) {
        BottomSheet *sheet = m_toolSheet;
        m_toolSheet.clear();
        sheet->disconnect(this);
        sheet->pop();
    }
}

void PemmoChatScreen::buildAppBar(QVBoxLayout *layout)
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("chatAppBar"));
    bar->setFixedHeight(64);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(10);

    m_backButton = iconButton(bar, QStringLiteral("chatBackButton"));
    m_backButton->hide();
    connect(m_backButton, &QToolButton::clicked, this, &PemmoChatScreen::goBack);
    row->addWidget(m_backButton);
    row->addSpacing(6);

    m_mark = new QLabel(QStringLiteral("B"), bar);
    m_mark->setObjectName(QStringLiteral("chatMark"));
    m_mark->setFixedSize(30, 30);
    m_mark->setAlignment(Qt::AlignCenter);
    row->addWidget(m_mark);

    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    auto *name = new QLabel(QStringLiteral("Pemmo"), bar);
    name->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 700;"));
    names->addWidget(name);
    m_personaBadge = new QLabel(bar);
    m_personaBadge->setObjectName(QStringLiteral("personaBadge"));
    names->addWidget(m_personaBadge, 0, Qt::AlignLeft);
    row->addLayout(names);
    row->addStretch(1);

    m_infoButton = iconButton(bar, QStringLiteral("chatInfoButton"));
    m_infoButton->setToolTip(QStringLiteral("Pemmo"));
    connect(m_infoButton, &QToolButton::clicked, this, [this] { showInfoSheet(); });
    row->addWidget(m_infoButton);
    m_clearButton = iconButton(bar, QStringLiteral("chatClearButton"));
    connect(m_clearButton, &QToolButton::clicked, this, [this] { confirmClearConversation(); });
    row->addWidget(m_clearButton);
    layout->addWidget(bar);
}

void PemmoChatScreen::setShowsBackButton(bool shows)
{
    m_backButton->setVisible(shows);
}

void PemmoChatScreen::goBack()
{
    if (Navigator *navigator = Navigator::of(this))
        navigator->popScreen(this);
}

void PemmoChatScreen::retranslate()
{
    const AppLocalizations &l10n = m_container.l10n();
    m_clearButton->setToolTip(l10n.pick(u"Clear conversation", u"清空对话"));
    m_backButton->setToolTip(l10n.pick(u"Back", u"返回"));
    m_loadMore->setText(l10n.pick(u"Load earlier messages", u"加载更早的消息"));
    m_input->setPlaceholderText(l10n.pick(u"Ask Pemmo...", u"问Pemmo..."));
    m_waitingHint->setText(l10n.pick(u"Pemmo is answering… You can type again when the reply is "
                                     u"done.",
                                     u"Pemmo正在回答…回答结束后可以继续输入。"));
    if (m_notifier.status() == AssistantNotifier::Status::Error)
        onStateChanged();
}

void PemmoChatScreen::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}

void PemmoChatScreen::restyle()
{
    const ColorScheme &s = ActiveTheme::scheme();
    m_mark->setStyleSheet(
        QStringLiteral("background: %1; color: %2; border-radius: 8px; font-weight: 700; "
                       "font-size: 16px;")
            .arg(colorName(s.primary), colorName(s.onPrimary)));
    m_personaBadge->setStyleSheet(
        QStringLiteral("background: %1; color: %2; border-radius: 8px; padding: 1px 8px; "
                       "font-size: 11px;")
            .arg(colorName(ActiveTheme::withAlpha(s.primary, 0.12)), colorName(s.primary)));
    m_backButton->setIcon(MaterialIcons::icon(QStringLiteral("arrow_back"), s.onSurface));
    m_infoButton->setIcon(MaterialIcons::icon(QStringLiteral("info_outline"), s.onSurface));
    m_clearButton->setIcon(MaterialIcons::icon(QStringLiteral("delete_sweep"), s.onSurface));
    m_send->setIcon(MaterialIcons::icon(QStringLiteral("send"), s.onPrimary, 22));
    m_send->setStyleSheet(
        QStringLiteral(
            "QPushButton#sendButton { background: %1; border-radius: 22px; border: none; }"
            "QPushButton#sendButton:disabled { background: %2; }")
            .arg(colorName(s.primary), colorName(ActiveTheme::withAlpha(s.onSurface, 0.12))));
    m_waitingHint->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px;").arg(colorName(s.onSurfaceVariant)));
    m_input->setStyleSheet(
        QStringLiteral("QPlainTextEdit#chatInput:disabled { color: %1; background: %2; "
                       "border-style: dashed; }")
            .arg(colorName(ActiveTheme::withAlpha(s.onSurface, 0.38)),
                 colorName(ActiveTheme::withAlpha(s.onSurface, 0.06))));
    for (QPushButton *chip : std::as_const(m_chipButtons))
        chip->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid "
                           "%2; border-radius: 16px; padding: 6px 14px; }")
                .arg(colorName(s.primary), colorName(s.outlineVariant)));
}

void PemmoChatScreen::showPersona()
{
    const std::optional<PemmoPersonaProfile> &persona = m_container.pemmoPersona().value();
    m_personaBadge->setText(persona ? persona->name : PemmoPersonaCatalog::defaultPersona().name);
}

QString PemmoChatScreen::personaBadgeText() const
{
    return m_personaBadge->text();
}

QStringList PemmoChatScreen::chipsForPersona(const std::optional<QString> &personaId)
{
    if (personaId == PemmoPersonaCatalog::kStudyCoach)
        return {QStringLiteral("继续上次的阅读"), QStringLiteral("制定今天计划"),
                QStringLiteral("帮我总结最近笔记"), QStringLiteral("复盘最近问题")};
    if (personaId == PemmoPersonaCatalog::kCalmReliable)
        return {QStringLiteral("帮我总结最近笔记"), QStringLiteral("我想复习一下"),
                QStringLiteral("继续上次的阅读"), QStringLiteral("分析一下我的学习情况")};
    return {QStringLiteral("今天怎么样？"), QStringLiteral("帮我总结最近笔记"),
            QStringLiteral("继续上次的阅读"), QStringLiteral("随便聊聊")};
}

QString PemmoChatScreen::messageKeyFor(const AssistantMessage &message)
{
    return message.role + QLatin1Char(':') + QString::number(message.createdAt.microsSinceEpoch())
        + QLatin1Char(':') + QString::number(qHash(message.content));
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
    QList<PemmoMessageBubble *> out;
    for (const Row &row : m_rows)
        out << row.bubble;
    return out;
}

BottomSheet *PemmoChatScreen::toolCallSheet() const
{
    return m_toolSheet.data();
}

bool PemmoChatScreen::showsProgressRow() const
{
    return !m_progressRow->isHidden();
}

QStringList PemmoChatScreen::promptChips() const
{
    return m_chipsRow->isHidden() ? QStringList() : m_chipTexts;
}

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
        // Decided on the list as it is now, before the change is laid out.
        syncScrollWithLatestMessage(state);
        syncMessages(state);
        syncChips(state);
        m_loadMore->setVisible(state.visibleCount < state.messages.size());
        m_progressRow->setVisible(state.isSending);
        m_input->setEnabled(!state.isSending);
        m_send->setEnabled(!state.isSending);
        m_waitingHint->setVisible(state.isSending);
        m_body->setCurrentIndex(ChatPage);
        break;
    }
    }
    followPendingToolCall();
}

PemmoMessageBubble *PemmoChatScreen::makeBubble()
{
    auto *bubble = new PemmoMessageBubble(m_container, m_listHost);
    connect(bubble, &PemmoMessageBubble::actionTapped, this,
            [this](const AssistantAction &action) { handleAction(action); });
    connect(bubble, &PemmoMessageBubble::operationTapped, this,
            [this](const AssistantProposedOperation &operation) { handleOperation(operation); });
    connect(bubble, &PemmoMessageBubble::toggleSpeakRequested, this,
            [this, bubble] { toggleSpeakMessage(bubble->message()); });
    return bubble;
}

// Rendering a page of long replies at once (when a long chat opens, or ten
// earlier messages are loaded) would hold up the frame that shows them for as
// long as they all take. Only the rows that fill the view are rendered at
// once; the ones out of view just after (see renderNextDeferred). The view's
// size is not known before the screen is first laid out: the screen's then
// stands in. Heights are underestimated (text only, at the full width), so
// the rows rendered cover the view.
QSize PemmoChatScreen::expectedViewSize() const
{
    const QWidget *viewport = m_scroll->viewport();
    if (viewport->testAttribute(Qt::WA_Resized) && viewport->height() >= 100)
        return viewport->size();
    const QScreen *shown = screen() ? screen() : QGuiApplication::primaryScreen();
    return shown ? shown->availableSize() : QSize(1280, 1024);
}

// Opening: the chat shows its bottom. The first of the rows rendered at once.
qsizetype PemmoChatScreen::firstRowShownAtOnce(const QList<AssistantMessage> &visible) const
{
    const QSize view = expectedViewSize();
    const int wanted = view.height() * 3 / 2;
    int filled = 0;
    qsizetype first = visible.size();
    while (first > 0 && filled < wanted) {
        --first;
        filled += PemmoMessageBubble::estimatedHeight(visible.at(first), view.width())
            + m_listLayout->spacing();
    }
    return first;
}

// Loaded above the others: the list keeps its place, so the top rows reach as
// far down as the view does. The end of the rows rendered at once.
qsizetype PemmoChatScreen::endOfRowsShownAtOnce(const QList<AssistantMessage> &visible,
                                                qsizetype count) const
{
    const QSize view = expectedViewSize();
    const int wanted = m_scroll->verticalScrollBar()->value() + view.height() * 3 / 2;
    int filled = 0;
    qsizetype end = 0;
    while (end < count && filled < wanted) {
        filled += PemmoMessageBubble::estimatedHeight(visible.at(end), view.width())
            + m_listLayout->spacing();
        ++end;
    }
    return end;
}

void PemmoChatScreen::scheduleDeferredRender()
{
    if (m_deferredRenderQueued)
        return;
    m_deferredRenderQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_deferredRenderQueued = false;
        renderNextDeferred();
    });
}

// One reply per turn of the event loop, the lowest first (the nearest to the
// view when a chat opens at its bottom), so no frame waits for more than one. A reply turns out
// taller or shorter than its estimate: the text in view stays where it is (at the bottom, the list
// stays at its bottom).
void PemmoChatScreen::renderNextDeferred()
{
    auto row = std::find_if(m_rows.crbegin(), m_rows.crend(),
                            [](const Row &r) { return r.bubble->hasDeferredText(); });
    if (row == m_rows.crend())
        return;
    PemmoMessageBubble *bubble = row->bubble;
    QScrollBar *bar = m_scroll->verticalScrollBar();
    const int fromBottom = bar->maximum() - bar->value();
    const bool keepFromBottom = fromBottom <= 0 || bubble->y() < bar->value();
    bubble->renderDeferredText();
    // Laid out now, to measure: the list's layout request, then the one it
    // posts to the scroll area (events posted while posted events are sent
    // wait for the next round).
    for (int round = 0; round < 2; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (keepFromBottom) {
        const int before = bar->value();
        bar->setValue(bar->maximum() - qMax(fromBottom, 0));
        if (m_scrollAnimation->state() == QAbstractAnimation::Running) {
            m_scrollAnimation->setStartValue(m_scrollAnimation->startValue().toInt() + bar->value()
                                             - before);
            m_scrollAnimation->setEndValue(bar->maximum());
        }
    }
    if (std::any_of(m_rows.cbegin(), m_rows.cend(),
                    [](const Row &r) { return r.bubble->hasDeferredText(); }))
        scheduleDeferredRender();
}

void PemmoChatScreen::syncMessages(const AssistantHomeState &state)
{
    const QList<AssistantMessage> visible = state.visibleMessages();
    const bool opening = m_rows.isEmpty();
    qsizetype prepended = 0;

    // Line the new window up with the bubbles there are: messages dropped at
    // the top (the window slid down), loaded above (load more), or none in
    // common (cleared).
    if (!m_rows.isEmpty()) {
        qsizetype dropped = -1;
        if (!visible.isEmpty()) {
            for (qsizetype i = 0; i < m_rows.size(); ++i) {
                if (sameMessage(m_rows.at(i).message, visible.first())) {
                    dropped = i;
                    break;
                }
            }
        }
        qsizetype added = -1;
        if (dropped < 0) {
            for (qsizetype i = 0; i < visible.size(); ++i) {
                if (sameMessage(visible.at(i), m_rows.first().message)) {
                    added = i;
                    break;
                }
            }
        }
        if (dropped < 0 && added < 0)
            dropped = m_rows.size();
        for (qsizetype i = 0; i < qMax<qsizetype>(dropped, 0); ++i)
            delete m_rows.takeFirst().bubble;
        prepended = qMax<qsizetype>(added, 0);
        for (qsizetype i = added - 1; i >= 0; --i) {
            Row row;
            row.bubble = makeBubble();
            m_listLayout->insertWidget(0, row.bubble);
            m_rows.prepend(row);
        }
    }
    while (m_rows.size() > visible.size())
        delete m_rows.takeLast().bubble;
    while (m_rows.size() < visible.size()) {
        Row row;
        row.bubble = makeBubble();
        m_listLayout->insertWidget(int(m_rows.size()), row.bubble);
        m_rows.append(row);
    }

    // Rows in [deferredFrom, deferredTo) are rendered after the frame.
    qsizetype deferredFrom = 0;
    qsizetype deferredTo = 0;
    if (opening) {
        deferredTo = firstRowShownAtOnce(visible);
    } else if (prepended > 0) {
        deferredFrom = endOfRowsShownAtOnce(visible, prepended);
        deferredTo = prepended;
    }
    bool deferred = false;
    for (qsizetype i = 0; i < visible.size(); ++i) {
        Row &row = m_rows[i];
        const AssistantMessage &message = visible.at(i);
        const bool speaking = m_speakingMessageKey == messageKeyFor(message);
        // A streamed merge changes only the last message: only its bubble
        // renders again.
        if (!row.fresh && row.speaking == speaking && row.message == message)
            continue;
        row.fresh = false;
        row.message = message;
        row.speaking = speaking;
        const bool canToggleSpeak = message.role != QLatin1String("user");
        if (i >= deferredFrom && i < deferredTo) {
            row.bubble->setMessageDeferred(message, speaking, canToggleSpeak);
            deferred = deferred || row.bubble->hasDeferredText();
        } else {
            row.bubble->setMessage(message, speaking, canToggleSpeak);
        }
    }
    if (deferred)
        scheduleDeferredRender();
}

void PemmoChatScreen::refreshSpeakingFlags()
{
    for (Row &row : m_rows) {
        const bool speaking = m_speakingMessageKey == messageKeyFor(row.message);
        if (speaking == row.speaking)
            continue;
        row.speaking = speaking;
        row.bubble->setMessage(row.message, speaking, row.message.role != QLatin1String("user"));
    }
}

void PemmoChatScreen::syncChips(const AssistantHomeState &state)
{
    const QList<AssistantMessage> visible = state.visibleMessages();
    const bool userSpoke = std::any_of(visible.cbegin(), visible.cend(), [](const auto &m) {
        return m.role == QLatin1String("user");
    });
    m_chipsRow->setVisible(!userSpoke);
    if (userSpoke)
        return;
    const QStringList texts = chipsForPersona(state.context.personaId);
    if (texts == m_chipTexts)
        return;
    m_chipTexts = texts;
    m_chipsLayout->clear();
    m_chipButtons.clear();
    for (const QString &text : texts) {
        auto *chip = new QPushButton(text, m_chipsRow);
        chip->setCursor(Qt::PointingHandCursor);
        connect(chip, &QPushButton::clicked, this, [this, text] { sendPrompt(text); });
        m_chipsLayout->addWidget(chip);
        m_chipButtons << chip;
    }
    restyle();
}

bool PemmoChatScreen::isNearBottom() const
{
    const QScrollBar *bar = m_scroll->verticalScrollBar();
    return bar->maximum() - bar->value() <= kNearBottomPx;
}

void PemmoChatScreen::syncScrollWithLatestMessage(const AssistantHomeState &state)
{
    const QList<AssistantMessage> visible = state.visibleMessages();
    const std::optional<QString> lastKey
        = visible.isEmpty() ? std::nullopt : std::optional(messageKeyFor(visible.last()));
    const qsizetype count = visible.size();
    bool scroll = false;
    if (lastKey != m_lastMessageKey || count != m_lastVisibleCount
        || state.isSending != m_lastIsSending)
        scroll = !m_hasAutoScrolled || isNearBottom();
    m_lastMessageKey = lastKey;
    m_lastVisibleCount = count;
    m_lastIsSending = state.isSending;
    if (count > 0 || state.isSending) {
        if (scroll) {
            jumpToBottom(m_hasAutoScrolled);
            m_hasAutoScrolled = true;
        }
    } else {
        m_hasAutoScrolled = false;
    }
}

void PemmoChatScreen::jumpToBottom(bool animate)
{
    if (!animate) {
        m_stickToBottom = true;
        QScrollBar *bar = m_scroll->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
    QTimer::singleShot(0, this, [this, animate] {
        if (animate) {
            animateTo(kJumpAnimationMs);
            return;
        }
        // Scrolled away since: the user's place wins.
        if (!m_stickToBottom)
            return;
        m_scrollAnimation->stop();
        // The bubbles just added are laid out first, so the bottom is theirs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QScrollBar *bar = m_scroll->verticalScrollBar();
        bar->setValue(bar->maximum());
    });
}

void PemmoChatScreen::scrollToBottom()
{
    QTimer::singleShot(0, this, [this] { animateTo(kScrollAnimationMs); });
}

void PemmoChatScreen::animateTo(int durationMs)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QScrollBar *bar = m_scroll->verticalScrollBar();
    m_scrollAnimation->stop();
    m_stickToBottom = true;
    if (bar->value() == bar->maximum())
        return;
    m_scrollAnimation->setDuration(durationMs);
    m_scrollAnimation->setStartValue(bar->value());
    m_scrollAnimation->setEndValue(bar->maximum());
    m_scrollAnimation->start();
}

void PemmoChatScreen::onScroll(int value)
{
    // Scrolled away from the bottom (by the user: the list's own growth
    // keeps it there, see rangeChanged): it no longer follows the bottom.
    if (value != m_scroll->verticalScrollBar()->maximum()
        && m_scrollAnimation->state() != QAbstractAnimation::Running)
        m_stickToBottom = false;
    if (value <= m_scroll->verticalScrollBar()->minimum() + kLoadMoreTopPx)
        m_notifier.loadMoreMessages();
}

void PemmoChatScreen::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && m_backButton->isVisible()) {
        event->accept();
        goBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

QCoro::Task<void> PemmoChatScreen::submitInput()
{
    QPointer<PemmoChatScreen> self(this);
    const QString text = m_input->toPlainText().trimmed();
    if (text.isEmpty())
        co_return;
    bool sent = false;
    try {
        sent = co_await sendPrompt(text);
    } catch (const std::exception &error) {
        // The reply shows what went wrong; the question stays in the field.
        Logger::log(QStringLiteral("[Pemmo][Chat] Sending failed: ")
                    + QString::fromUtf8(error.what()));
        co_return;
    }
    if (!self || !sent)
        co_return;
    m_input->clear();
    scrollToBottom();
}

QCoro::Task<bool> PemmoChatScreen::sendPrompt(QString text)
{
    AssistantEventLogger &events = m_container.assistantEventLogger();
    AssistantNotifier &notifier = m_notifier;
    QJsonObject metadata;
    metadata.insert(QStringLiteral("prompt"), text);
    metadata.insert(QStringLiteral("source"), QStringLiteral("chat_home"));
    QCoro::Task<void> logging = events.log(QStringLiteral("assistant.prompt_used"), metadata);
    co_await logging;
    QCoro::Task<void> sending = notifier.sendMessage(text);
    co_await sending;
    co_return true;
}

QCoro::Task<void> PemmoChatScreen::handleOperation(AssistantProposedOperation operation)
{
    QPointer<PemmoChatScreen> self(this);
    AppContainer &container = m_container;
    const AssistantHomeState state = m_notifier.state();
    ScreenActionHost host(this, container);
    AssistantActionExecutionResult result;
    try {
        result = co_await AssistantActionExecutor::executeOperation(
            host, std::move(operation), container.assistantActionContext(), state);
    } catch (const std::exception &error) {
        // A failing repository or page: said like any other failure.
        result = {false, QString::fromUtf8(error.what())};
    }
    if (!self)
        co_return;
    if (result.success)
        m_notifier.appendAssistantMessage(result.message);
    else
        Snackbar::show(this, result.message);
}

QCoro::Task<void> PemmoChatScreen::handleAction(AssistantAction action)
{
    QPointer<PemmoChatScreen> self(this);
    AppContainer &container = m_container;
    AssistantNotifier &notifier = m_notifier;
    const std::optional<AssistantBookContext> &currentBook = notifier.state().payload.currentBook;
    const std::optional<qint64> bookId = currentBook ? currentBook->bookId : std::nullopt;
    QJsonObject metadata;
    metadata.insert(QStringLiteral("action_type"), action.type);
    metadata.insert(QStringLiteral("label"), action.label);
    QCoro::Task<void> logging = container.assistantEventLogger().log(
        QStringLiteral("assistant.action_tapped"), metadata, bookId);
    co_await logging;
    if (!self)
        co_return;

    QString prompt;
    if (action.type == QLatin1String("open_book")) {
        const JsonValue &id = action.payload.value(u"book_id");
        if (!id.isNumber())
            co_return;
        const std::optional<Book> book
            = co_await container.repository().getBookById(id.toTruncatedInteger());
        if (!book || !self)
            co_return;
        co_await openBookFrom(this, container, *book);
        co_return;
    }
    if (action.type == QLatin1String("review_notes")) {
        prompt = QStringLiteral("总结我最近的笔记");
    } else if (action.type == QLatin1String("prefill_prompt")) {
        prompt = action.payload.value(u"prompt").toString();
    }
    if (prompt.isEmpty())
        co_return;
    // One question at a time: a chip tapped while a reply streams says so
    // instead of queueing a second question.
    if (notifier.state().isSending) {
        Snackbar::show(this, AssistantNotifier::kBusyMessage);
        co_return;
    }
    try {
        co_await sendPrompt(prompt);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Pemmo][Chat] Sending failed: ")
                    + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<void> PemmoChatScreen::toggleSpeakMessage(AssistantMessage message)
{
    QPointer<PemmoChatScreen> self(this);
    const QString key = messageKeyFor(message);
    TtsService &tts = m_container.ttsService();
    if (m_speakingMessageKey == key && tts.isSpeaking()) {
        co_await tts.stop();
        if (!self)
            co_return;
        m_speakingMessageKey.reset();
        refreshSpeakingFlags();
        co_return;
    }
    if (tts.isSpeaking()) {
        co_await tts.stop();
        if (!self)
            co_return;
    }
    m_speakingMessageKey = key;
    refreshSpeakingFlags();
    co_await tts.speak(message.content);
    if (!self || m_speakingMessageKey != key)
        co_return;
    m_speakingMessageKey.reset();
    refreshSpeakingFlags();
}

void PemmoChatScreen::followPendingToolCall()
{
    const std::optional<LlmToolCall> next
        = m_notifier.hasData() ? m_notifier.state().pendingToolCall : std::nullopt;
    const std::optional<LlmToolCall> previous = std::exchange(m_lastPendingToolCall, next);
    if (!next || next == previous)
        return;
    // After this turn of the event loop: a screen being built is not in its
    // window yet.
    QTimer::singleShot(0, this, [this, call = *next] { openToolCallSheet(call); });
}

void PemmoChatScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A call still waiting whose sheet went with another chat screen (the
    // one over the reader was closed) is asked here.
    if (m_notifier.hasData() && m_notifier.state().pendingToolCall)
        QTimer::singleShot(0, this, [this, call = *m_notifier.state().pendingToolCall] {
            openToolCallSheet(call);
        });
}

void PemmoChatScreen::openToolCallSheet(const LlmToolCall &call)
{
    if (!m_notifier.hasData() || m_notifier.state().pendingToolCall != call)
        return;
    // The chat under the reader's chat is hidden; the visible one asks.
    if (!isVisible())
        return;
    OpenToolSheet &open = openToolSheet();
    if (open.owner && open.owner->isVisible() && open.callId == call.id)
        return;

    auto *content = new ToolActionConfirmSheet(call);
    BottomSheetOptions options;
    options.scrollControlled = true;
    options.dismissible = true;
    BottomSheet *sheet = BottomSheet::open(this, content, options);
    m_toolSheet = sheet;
    open = {call.id, this};
    auto answered = std::make_shared<bool>(false);
    const auto answer = [this, call, answered](bool approved) {
        if (*answered)
            return;
        *answered = true;
        if (BottomSheet *shown = m_toolSheet) {
            m_toolSheet.clear();
            shown->pop();
        }
        if (openToolSheet().owner == this)
            openToolSheet() = {};
        answerToolCall(call, approved);
    };
    connect(content, &ToolActionConfirmSheet::confirmRequested, this, [answer] { answer(true); });
    connect(content, &ToolActionConfirmSheet::cancelRequested, this, [answer] { answer(false); });
    // Swiping the sheet away or tapping beside it is a no: the tool loop
    // waits for an answer.
    connect(sheet, &BottomSheet::finished, this, [answer] { answer(false); });
}

void PemmoChatScreen::answerToolCall(const LlmToolCall &call, bool approved)
{
    if (approved) {
        QHash<QString, QPointer<PemmoChatScreen>> &calls = approvedCalls();
        calls.removeIf([](const auto &entry) { return entry.value().isNull(); });
        calls.insert(call.id, this);
    }
    m_notifier.confirmToolCall(approved);
}

QCoro::Task<ActionToolOutcome> PemmoChatScreen::runApprovedToolCall(AppContainer &container,
                                                                    LlmToolCall call)
{
    const QPointer<PemmoChatScreen> screen = approvedCalls().take(call.id);
    AssistantNotifier &notifier = container.assistantController();
    if (!screen || !notifier.hasData())
        co_return ActionToolOutcome {false, kToolUnavailable};
    AssistantProposedOperation operation;
    operation.type = call.name;
    operation.label = call.name;
    operation.previewText = QString();
    operation.riskLevel = QStringLiteral("safe");
    operation.requiresConfirmation = false;
    operation.confirmationMessage = QString();
    operation.payload = call.arguments;
    ScreenActionHost host(screen, container);
    // The user said yes on the tool sheet: that was the one confirmation.
    const AssistantActionExecutionResult result = co_await AssistantActionExecutor::executeOperation(
        host, std::move(operation), container.assistantActionContext(), notifier.state(),
        AssistantActionExecutor::Confirmation::AlreadyGiven);
    co_return ActionToolOutcome {result.success, result.message};
}

QCoro::Task<void> PemmoChatScreen::showInfoSheet()
{
    if (!m_notifier.hasData())
        co_return;
    QPointer<PemmoChatScreen> self(this);
    auto *content = new PemmoInfoSheet(m_container, m_notifier.state().context.userMemory);
    const QVariant entry = co_await BottomSheet::show(this, content);
    if (!self || !entry.isValid())
        co_return;
    const QString chosen = entry.toString();
    if (chosen == PemmoInfoSheet::kPersonaEntry)
        co_await showPersonaSheet();
    else if (chosen == PemmoInfoSheet::kModelsEntry)
        co_await PemmoModelSettingsScreen::push(m_container, this);
    else if (chosen == PemmoInfoSheet::kMemoryEntry)
        co_await showMemoryDetailSheet();
}

QCoro::Task<void> PemmoChatScreen::showMemoryDetailSheet()
{
    if (!m_notifier.hasData())
        co_return;
    QPointer<PemmoChatScreen> self(this);
    AssistantNotifier &notifier = m_notifier;
    // The sheet's own clear button closes the sheet it sits in.
    auto holder = std::make_shared<QPointer<QWidget>>();
    auto *content = new MemoryDetailSheet(
        m_container, notifier.state().context.userMemory,
        [self, &notifier, holder] { return clearMemoryFrom(self, notifier, *holder); });
    *holder = content;
    BottomSheetOptions options;
    options.heightFraction = 0.6;
    options.dragRange = BottomSheetOptions::DragRange {0.4, 0.9};
    options.scrollControlled = true;
    co_await BottomSheet::show(this, content, options);
}

QCoro::Task<void> PemmoChatScreen::showPersonaSheet()
{
    QPointer<PemmoChatScreen> self(this);
    PemmoPersonaNotifier &persona = m_container.pemmoPersona();
    AssistantNotifier &notifier = m_notifier;
    const QString current
        = persona.value() ? persona.value()->id : PemmoPersonaCatalog::defaultPersona().id;
    const QVariant chosen
        = co_await BottomSheet::show(this, new PersonaSheet(m_container, current));
    if (!self || !chosen.isValid())
        co_return;
    co_await persona.selectPersona(chosen.toString());
    co_await notifier.refreshHome();
}

QCoro::Task<void> PemmoChatScreen::confirmClearConversation()
{
    QPointer<PemmoChatScreen> self(this);
    const bool confirmed
        = co_await PemmoChatDialogs::confirmClearConversation(this, m_container.l10n());
    if (confirmed && self)
        m_notifier.clearConversation();
}
