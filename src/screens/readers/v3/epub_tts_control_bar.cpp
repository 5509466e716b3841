/*
 * Shows the read-aloud state in a rounded panel and turns its buttons into signals; it never
 * changes playback itself. The owner pushes each new state through setState, which updates the
 * text, icon and speed, hides the panel when idle, and restarts the fade only when the key built
 * from status, chapter and paragraph differs. The full status text is kept apart from the label,
 * so a resize can shorten it anew. Colours come from the active theme and are applied again on a
 * palette change.
 */
#include "screens/readers/v3/epub_tts_control_bar.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QToolButton>

#include <cmath>

namespace {

// The buttons show only an icon, so the tip doubles as the accessible name. The 36 px minimum fits
// the 18 px corner radius set in applyColors, which makes a round hover area.
QToolButton *makeButton(QWidget *parent, const char *name, const QString &tip)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setMinimumSize(36, 36);
    button->setIconSize(QSize(22, 22));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

void setIcon(QToolButton *button, const QString &icon)
{
    // The icon is drawn in the theme's current colour, so its name is stored on the button for
    // applyColors to draw it again after a theme change.
    button->setProperty("ttsIcon", icon);
    button->setIcon(MaterialIcons::icon(icon, ActiveTheme::scheme().onSurface, 22));
}

} // namespace

EpubTtsControlBar::EpubTtsControlBar(const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent)
    , m_l10n(l10n)
    , m_label(new QLabel(this))
    , m_previous(makeButton(this, "ttsPreviousButton", l10n.pick(u"Prev", u"上一段")))
    , m_playPause(makeButton(this, "ttsPlayPauseButton", l10n.pick(u"Play", u"播放")))
    , m_next(makeButton(this, "ttsNextButton", l10n.pick(u"Next", u"下一段")))
    , m_speed(new QPushButton(this))
    , m_close(makeButton(this, "ttsCloseButton", l10n.pick(u"Stop Reading", u"停止朗读")))
    , m_opacity(new QGraphicsOpacityEffect(this))
    , m_fade(new QPropertyAnimation(m_opacity, "opacity", this))
{
    setObjectName(QStringLiteral("readerTtsControlBar"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedHeight(56);
    m_label->setObjectName(QStringLiteral("ttsStatusLabel"));
    // With its width hint ignored and the only stretch in the row, the label takes what the
    // buttons leave, and a long chapter title cannot widen the bar.
    m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_speed->setObjectName(QStringLiteral("ttsSpeedButton"));
    m_speed->setCursor(Qt::PointingHandCursor);
    m_speed->setFlat(true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(18, 4, 8, 4);
    layout->setSpacing(2);
    layout->addWidget(m_label, 1);
    layout->addWidget(m_previous);
    layout->addWidget(m_playPause);
    layout->addWidget(m_next);
    layout->addWidget(m_speed);
    layout->addWidget(m_close);
    setIcon(m_previous, QStringLiteral("skip_previous"));
    setIcon(m_playPause, QStringLiteral("play_arrow"));
    setIcon(m_next, QStringLiteral("skip_next"));
    setIcon(m_close, QStringLiteral("close"));
    connect(m_previous, &QToolButton::clicked, this, &EpubTtsControlBar::previousRequested);
    connect(m_playPause, &QToolButton::clicked, this, &EpubTtsControlBar::playPauseRequested);
    connect(m_next, &QToolButton::clicked, this, &EpubTtsControlBar::nextRequested);
    connect(m_speed, &QPushButton::clicked, this, &EpubTtsControlBar::speedRequested);
    connect(m_close, &QToolButton::clicked, this, &EpubTtsControlBar::closeRequested);
    m_opacity->setOpacity(1.0);
    // The effect covers the widget with its children, so one animated opacity fades the panel,
    // text and buttons together.
    setGraphicsEffect(m_opacity);
    m_fade->setDuration(kTransitionMs);
    // A new sentence every few seconds: the bar dips, it does not blink.
    m_fade->setStartValue(0.4);
    m_fade->setEndValue(1.0);
    m_fade->setEasingCurve(QEasingCurve::OutCubic);
    // Must come after the setIcon calls above, because it reads each button's stored icon name.
    applyColors();
    setVisible(false);
}

QString EpubTtsControlBar::speedLabel(double speed)
{
    // Whole speeds drop the decimals and others get two: 2.0 gives "2x", 1.25 gives "1.25x" and
    // 0.5 gives "0.50x".
    if (std::floor(speed) == speed)
        return QString::number(qint64(speed)) + u'x';
    return QString::number(speed, 'f', 2) + u'x';
}

void EpubTtsControlBar::setState(const EpubTtsPlaybackState &state, const QString &chapterLabel)
{
    if (state.status == EpubTtsStatus::idle) {
        // Clearing the key makes the next active state count as new, even at the same paragraph,
        // so the panel fades in again. That also brings the opacity back to 1.0 if the fade was
        // stopped halfway.
        m_key.clear();
        m_fade->stop();
        setVisible(false);
        return;
    }
    // Speed and chapter label are left out of the key: going from paragraph 5 to 6 restarts the
    // fade, while a change from 1x to 1.5x only rewrites the button.
    const QString key = QStringLiteral("tts-%1-%2-%3")
                            .arg(epubTtsStatusName(state.status))
                            .arg(state.chapterIndex)
                            .arg(state.paragraphIndex);
    // Any status that is neither idle nor playing is shown as paused.
    m_playing = state.status == EpubTtsStatus::playing;
    m_labelText
        = (m_playing ? m_l10n.pick(u"Playing", u"正在朗读") : m_l10n.pick(u"Paused", u"已暂停"))
        + QStringLiteral(" · ") + chapterLabel;
    elideLabel();
    const QString tip = m_playing ? m_l10n.pick(u"Pause", u"暂停") : m_l10n.pick(u"Play", u"播放");
    m_playPause->setToolTip(tip);
    m_playPause->setAccessibleName(tip);
    setIcon(m_playPause, m_playing ? QStringLiteral("pause") : QStringLiteral("play_arrow"));
    m_speed->setText(speedLabel(state.speed));
    setVisible(true);
    if (key != m_key) {
        m_key = key;
        // start() does nothing on a running animation, so it is stopped first; the fade then
        // begins again at 0.4 when paragraphs change quickly.
        m_fade->stop();
        m_fade->start();
    }
}

void EpubTtsControlBar::elideLabel()
{
    // Shortens from m_labelText, not from the label's own text, so cut words return when the bar
    // grows. The floor of 40 px covers a label that has no useful width yet, and the tooltip keeps
    // the full text.
    const QFontMetrics metrics(m_label->font());
    m_label->setText(
        metrics.elidedText(m_labelText, Qt::ElideRight, std::max(m_label->width(), 40)));
    m_label->setToolTip(m_labelText);
}

void EpubTtsControlBar::applyColors()
{
    const ColorScheme &scheme = ActiveTheme::scheme();
    m_label->setStyleSheet(
        QStringLiteral("color: %1; font-size: 14px;").arg(scheme.onSurface.name()));
    const QString buttons
        = QStringLiteral("QToolButton { background: transparent; border: none;"
                         " border-radius: 18px; padding: 6px; }"
                         "QToolButton:hover { background: %1; }")
              .arg(ActiveTheme::withAlpha(scheme.onSurface, 0.08).name(QColor::HexArgb));
    for (QToolButton *button : {m_previous, m_playPause, m_next, m_close}) {
        button->setStyleSheet(buttons);
        // Reading the stored name keeps the play or pause icon that is showing and changes only
        // its colour.
        setIcon(button, button->property("ttsIcon").toString());
    }
    m_speed->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; font-size: 14px; font-weight: 600;"
                       " background: transparent; border: none; border-radius: 16px;"
                       " padding: 6px 10px; }"
                       "QPushButton:hover { background: %2; }")
            .arg(scheme.primary.name(),
                 ActiveTheme::withAlpha(scheme.primary, 0.10).name(QColor::HexArgb)));
}

void EpubTtsControlBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Calls the same routine as the constructor, so a theme change while the bar is visible needs
    // no new setState.
    if (event->type() == QEvent::PaletteChange)
        applyColors();
}

void EpubTtsControlBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme &scheme = ActiveTheme::scheme();
    // The uneven inset leaves room for the shadow: at a height of 56 the panel spans 1 to 53, and
    // its shadow, 2 px lower, ends at 55, inside the widget.
    const QRectF panel = QRectF(rect()).adjusted(1, 1, -1, -3);
    // A soft shadow under the panel, then the panel itself.
    QPainterPath shadow;
    shadow.addRoundedRect(panel.translated(0, 2), 16, 16);
    painter.fillPath(shadow, ActiveTheme::withAlpha(scheme.shadow, 0.14));
    QPainterPath path;
    path.addRoundedRect(panel, 16, 16);
    painter.fillPath(path, scheme.surfaceContainerHigh);
    painter.setPen(QPen(scheme.outlineVariant, 1));
    painter.drawPath(path);
}

void EpubTtsControlBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The room for the label changes with the bar's width, so the text is shortened again.
    elideLabel();
}
