/*
 * Draws a ring that either spins or shows a percentage, and puts it beside a message in a modal
 * dialog that stays up until code ends it. Progress passes through the dialog to the ring, which
 * repaints itself. One flag, set by finish(), decides whether reject() and close events take
 * effect.
 */
#include "widgets/progress_dialog.h"

#include "theme/ui/active_theme.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

BusyIndicator::BusyIndicator(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(40, 40);
    m_timer = startTimer(16);
}

void BusyIndicator::setProgress(int percent)
{
    // Any negative value becomes -1, the spinning state, and 130 becomes 100.
    m_progress = percent < 0 ? -1 : qMin(percent, 100);
    update();
}

void BusyIndicator::timerEvent(QTimerEvent *)
{
    // 8 degrees per 16 ms tick is 45 ticks, roughly 0.7 seconds a turn.
    m_angle = (m_angle + 8) % 360;
    if (m_progress < 0 && isVisible())
        update();
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    const ColorScheme &s = ActiveTheme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen reaches 2 pixels outside its path, so without the inset the ring would be clipped at
    // the widget's edge.
    const QRectF arc = QRectF(rect()).adjusted(4, 4, -4, -4);
    painter.setPen(QPen(s.surfaceContainerHighest, 4, Qt::SolidLine, Qt::RoundCap));
    painter.drawEllipse(arc);
    painter.setPen(QPen(s.primary, 4, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, negative being clockwise: 50 percent spans -2880,
    // a half turn from twelve o'clock.
    if (m_progress >= 0)
        painter.drawArc(arc, 90 * 16, -m_progress * 360 * 16 / 100);
    else
        painter.drawArc(arc, -m_angle * 16, 100 * 16);
}

BlockingProgressDialog::BlockingProgressDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , m_message(new QLabel(this))
    , m_indicator(new BusyIndicator(this))
{
    setObjectName(QStringLiteral("ProgressDialog"));
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose);
    m_message->setWordWrap(true);
    m_message->setMinimumWidth(220);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(24, 24, 28, 24);
    layout->setSpacing(20);
    layout->addWidget(m_indicator, 0, Qt::AlignVCenter);
    layout->addWidget(m_message, 1);
}

BlockingProgressDialog *BlockingProgressDialog::open(QWidget *parent, const QString &message)
{
    auto *dialog = new BlockingProgressDialog(parent ? parent->window() : nullptr);
    dialog->setWindowTitle(QStringLiteral("Brindova"));
    dialog->setMessage(message);
    // Qualified because the static open() hides the base method; it returns at once.
    dialog->QDialog::open();
    return dialog;
}

void BlockingProgressDialog::setMessage(const QString &message)
{
    m_message->setText(message);
    // Without a message the indicator stands alone in the middle.
    m_message->setVisible(!message.isEmpty());
}

QString BlockingProgressDialog::message() const
{
    return m_message->text();
}

void BlockingProgressDialog::setProgress(int percent)
{
    m_indicator->setProgress(percent);
}

void BlockingProgressDialog::finish()
{
    if (m_finished)
        return;
    // Set before done(), so that a reject() or close event during closing gets through;
    // WA_DeleteOnClose then deletes the dialog, so callers must drop their pointer.
    m_finished = true;
    done(QDialog::Accepted);
}

void BlockingProgressDialog::reject()
{
    // Escape and the window manager's close land here; only finish() ends it.
    if (m_finished)
        QDialog::reject();
}

void BlockingProgressDialog::closeEvent(QCloseEvent *event)
{
    if (m_finished)
        QDialog::closeEvent(event);
    else
        event->ignore();
}
