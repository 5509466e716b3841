/*
 * Shows a message bar as a child of a window and keeps track of the current one for each window.
 * show() dismisses the bar already there, then creates, registers, places and raises the new one.
 * The timer, the action button and hideCurrent() all end in dismiss(), which unregisters the bar,
 * hides it and schedules its deletion. An event filter on the window calls place() again after a
 * resize.
 */
#include "widgets/snackbar.h"

#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>

namespace {
constexpr int kMinWidth = 288;
constexpr int kMaxWidth = 560;
constexpr int kBottomMargin = 24;
// One snackbar per window; UI thread only.
QHash<const QWidget *, QPointer<Snackbar>> &currentByWindow()
{
    static QHash<const QWidget *, QPointer<Snackbar>> map;
    return map;
}
} // namespace

Snackbar::Snackbar(QWidget *window, const QString &text, std::optional<SnackbarAction> action,
                   int durationMs)
    : QWidget(window)
    , m_label(new QLabel(text, this))
    , m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("Snackbar"));
    setAttribute(Qt::WA_DeleteOnClose);
    const ColorScheme &s = ActiveTheme::scheme();
    // Messages often carry a server's reply (an HTML error page): shown as
    // the text it is, never rendered.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    m_label->setStyleSheet(QStringLiteral("color: %1;").arg(s.onInverseSurface.name()));
    m_label->setTextInteractionFlags(Qt::NoTextInteraction);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 6, 8, 6);
    layout->setSpacing(8);
    layout->addWidget(m_label, 1);
    if (action) {
        m_action = new QPushButton(action->label, this);
        m_action->setProperty("variant", QStringLiteral("text"));
        m_action->setCursor(Qt::PointingHandCursor);
        m_action->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; }").arg(s.inversePrimary.name()));
        // dismiss() goes first so that a callback showing another snackbar finds this one already
        // unregistered. It only schedules the deletion, so the captured callback is still alive
        // when called.
        connect(m_action, &QPushButton::clicked, this, [this, callback = action->onPressed] {
            dismiss();
            if (callback)
                callback();
        });
        layout->addWidget(m_action);
    }
    setMinimumHeight(48);

    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &Snackbar::dismiss);
    // With zero or a negative duration the bar stays until it is dismissed or replaced.
    if (durationMs > 0)
        m_timer->start(durationMs);
    window->installEventFilter(this);
}

Snackbar *Snackbar::show(QWidget *parent, const QString &text, std::optional<SnackbarAction> action,
                         int durationMs)
{
    Q_ASSERT(parent);
    QWidget *window = parent->window();
    hideCurrent(window);
    auto *bar = new Snackbar(window, text, std::move(action), durationMs);
    currentByWindow().insert(window, bar);
    bar->place();
    bar->raise();
    // Qualified because the static show() above hides the one from QWidget.
    bar->QWidget::show();
    return bar;
}

Snackbar *Snackbar::current(const QWidget *widget)
{
    if (!widget)
        return nullptr;
    return currentByWindow().value(widget->window()).data();
}

void Snackbar::hideCurrent(const QWidget *widget)
{
    if (Snackbar *bar = current(widget))
        bar->dismiss();
}

QString Snackbar::text() const
{
    return m_label->text();
}

void Snackbar::dismiss()
{
    // Only this bar's own entry is removed; a repeated dismiss() must not unregister a newer bar.
    if (QWidget *window = parentWidget(); window && current(window) == this)
        currentByWindow().remove(window);
    hide();
    // Not a plain delete: the call may come from a signal of the button or the timer, which are
    // children of this bar.
    deleteLater();
}

void Snackbar::place()
{
    QWidget *window = parentWidget();
    // The bottom margin also serves as the least margin at the sides. A 1000 wide window leaves
    // 952, so the width stays within 288 to 560; a 300 wide one leaves 252, which becomes both
    // bounds, and the bar is 252 wide.
    const int available = window->width() - 2 * kBottomMargin;
    const int w
        = qBound(qMin(kMinWidth, available), sizeHint().width(), qMin(kMaxWidth, available));
    // The wrapped label makes the height depend on the width; the size hint stands in when the
    // layout gives no such height.
    const int h
        = qMax(minimumHeight(), heightForWidth(w) > 0 ? heightForWidth(w) : sizeHint().height());
    // Float above an open sheet rather than over its buttons.
    int bottom = window->height() - kBottomMargin;
    // (A sheet belongs to a screen inside the window.)
    for (const BottomSheet *sheet : window->findChildren<BottomSheet *>()) {
        // In an 800 high window the bar ends at 776; a panel starting at 500 moves that up to 488.
        // With several sheets the highest one counts.
        if (sheet->isVisible())
            bottom = qMin(bottom, sheet->mapTo(window, sheet->panelGeometry().topLeft()).y() - 12);
    }
    // The top never goes above 24, even for a bar taller than the room left.
    setGeometry((window->width() - w) / 2, qMax(kBottomMargin, bottom - h), w, h);
}

bool Snackbar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

void Snackbar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, ActiveTheme::scheme().inverseSurface);
}
