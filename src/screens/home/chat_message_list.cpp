#include "screens/home/chat_message_list.h"

#include "screens/home/pemmo_message_bubble.h"
#include "widgets/progress_dialog.h"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Two visible messages are the same one when role and creation time agree;
// a streamed reply keeps both while its text grows.
bool sameMessage(const AssistantMessage &a, const AssistantMessage &b)
{
    return a.role == b.role && a.createdAt == b.createdAt;
}

} // namespace

ChatMessageList::ChatMessageList(AppContainer &container, QWidget *parent)
    : QScrollArea(parent)
    , m_container(container)
{
    setObjectName(QStringLiteral("messageList"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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
    setWidget(m_listHost);

    m_scrollAnimation = new QPropertyAnimation(verticalScrollBar(), "value", this);
    m_scrollAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatMessageList::onScroll);
    // A list at its bottom stays there while it grows: when it is first laid
    // out (in the frame that shows it), when replies are rendered late or
    // wrap anew at the list's final width, and while it animates there. So
    // a chat opened over the reader shows the newest messages, not older
    // history pushed up by a later layout pass.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (!m_stickToBottom)
            return;
        if (m_scrollAnimation->state() == QAbstractAnimation::Running)
            m_scrollAnimation->setEndValue(max);
        else
            verticalScrollBar()->setValue(max);
    });
}

QString ChatMessageList::messageKeyFor(const AssistantMessage &message)
{
    return message.role + QLatin1Char(':') + QString::number(message.createdAt.microsSinceEpoch())
        + QLatin1Char(':') + QString::number(qHash(message.content));
}

void ChatMessageList::sync(const AssistantHomeState &state)
{
    // Decided on the list as it is now, before the change is laid out.
    syncScrollWithLatestMessage(state);
    syncMessages(state);
    m_progressRow->setVisible(state.isSending);
}

void ChatMessageList::setSpeakingMessageKey(std::optional<QString> key)
{
    m_speakingMessageKey = std::move(key);
    refreshSpeakingFlags();
}

QList<PemmoMessageBubble *> ChatMessageList::bubbles() const
{
    QList<PemmoMessageBubble *> out;
    for (const Row &row : m_rows)
        out << row.bubble;
    return out;
}

bool ChatMessageList::showsProgressRow() const
{
    return !m_progressRow->isHidden();
}

PemmoMessageBubble *ChatMessageList::makeBubble()
{
    auto *bubble = new PemmoMessageBubble(m_container, m_listHost);
    connect(bubble, &PemmoMessageBubble::actionTapped, this, &ChatMessageList::actionTapped);
    connect(bubble, &PemmoMessageBubble::operationTapped, this,
            &ChatMessageList::operationTapped);
    connect(bubble, &PemmoMessageBubble::toggleSpeakRequested, this,
            [this, bubble] { emit speakToggled(bubble->message()); });
    return bubble;
}

// Rendering a page of long replies at once (when a long chat opens, or ten
// earlier messages are loaded) would hold up the frame that shows them for as
// long as they all take. Only the rows that fill the view are rendered at
// once; the ones out of view just after (see renderNextDeferred). The view's
// size is not known before the screen is first laid out: the screen's then
// stands in. Heights are underestimated (text only, at the full width), so
// the rows rendered cover the view.
QSize ChatMessageList::expectedViewSize() const
{
    const QWidget *view = viewport();
    if (view->testAttribute(Qt::WA_Resized) && view->height() >= 100)
        return view->size();
    const QScreen *shown = screen() ? screen() : QGuiApplication::primaryScreen();
    return shown ? shown->availableSize() : QSize(1280, 1024);
}

// Opening: the chat shows its bottom. The first of the rows rendered at once.
qsizetype ChatMessageList::firstRowShownAtOnce(const QList<AssistantMessage> &visible) const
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
qsizetype ChatMessageList::endOfRowsShownAtOnce(const QList<AssistantMessage> &visible,
                                                qsizetype count) const
{
    const QSize view = expectedViewSize();
    const int wanted = verticalScrollBar()->value() + view.height() * 3 / 2;
    int filled = 0;
    qsizetype end = 0;
    while (end < count && filled < wanted) {
        filled += PemmoMessageBubble::estimatedHeight(visible.at(end), view.width())
            + m_listLayout->spacing();
        ++end;
    }
    return end;
}

void ChatMessageList::scheduleDeferredRender()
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
void ChatMessageList::renderNextDeferred()
{
    auto row = std::find_if(m_rows.crbegin(), m_rows.crend(),
                            [](const Row &r) { return r.bubble->hasDeferredText(); });
    if (row == m_rows.crend())
        return;
    PemmoMessageBubble *bubble = row->bubble;
    QScrollBar *bar = verticalScrollBar();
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

void ChatMessageList::syncMessages(const AssistantHomeState &state)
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

void ChatMessageList::refreshSpeakingFlags()
{
    for (Row &row : m_rows) {
        const bool speaking = m_speakingMessageKey == messageKeyFor(row.message);
        if (speaking == row.speaking)
            continue;
        row.speaking = speaking;
        row.bubble->setMessage(row.message, speaking, row.message.role != QLatin1String("user"));
    }
}

bool ChatMessageList::isNearBottom() const
{
    const QScrollBar *bar = verticalScrollBar();
    return bar->maximum() - bar->value() <= kNearBottomPx;
}

void ChatMessageList::syncScrollWithLatestMessage(const AssistantHomeState &state)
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

void ChatMessageList::jumpToBottom(bool animate)
{
    if (!animate) {
        m_stickToBottom = true;
        QScrollBar *bar = verticalScrollBar();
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
        QScrollBar *bar = verticalScrollBar();
        bar->setValue(bar->maximum());
    });
}

void ChatMessageList::scrollToBottom()
{
    QTimer::singleShot(0, this, [this] { animateTo(kScrollAnimationMs); });
}

void ChatMessageList::animateTo(int durationMs)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QScrollBar *bar = verticalScrollBar();
    m_scrollAnimation->stop();
    m_stickToBottom = true;
    if (bar->value() == bar->maximum())
        return;
    m_scrollAnimation->setDuration(durationMs);
    m_scrollAnimation->setStartValue(bar->value());
    m_scrollAnimation->setEndValue(bar->maximum());
    m_scrollAnimation->start();
}

void ChatMessageList::onScroll(int value)
{
    // Scrolled away from the bottom (by the user: the list's own growth
    // keeps it there, see rangeChanged): it no longer follows the bottom.
    if (value != verticalScrollBar()->maximum()
        && m_scrollAnimation->state() != QAbstractAnimation::Running)
        m_stickToBottom = false;
    if (value <= verticalScrollBar()->minimum() + kLoadMoreTopPx)
        emit earlierWanted();
}
