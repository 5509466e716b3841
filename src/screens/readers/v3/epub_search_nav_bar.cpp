/*
 * Draws the hit strip and shows or hides it from the search state given to setState. It keeps no
 * hits and moves nothing itself: clicks leave as signals, and the next setState brings back the
 * outcome. The full query is stored apart from its label, because the label's text is cut again
 * whenever the state or the width changes.
 */
#include "screens/readers/v3/epub_search_nav_bar.h"

#include "l10n/app_localizations.h"
#include "theme/ui/material_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

namespace {

// The first byte is alpha: 0xE6 is 230 of 255, about 90 percent, so the page shows faintly
// through. fromRgba is needed because the plain QRgb constructor of QColor ignores alpha.
const QColor kBarColor = QColor::fromRgba(0xE6141414);
const QColor kForeground(0xF2, 0xF2, 0xF2);

QToolButton *makeButton(QWidget *parent, const char *name, const QString &icon, const QString &tip)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setToolTip(tip);
    // The button has no text, so the tip doubles as its name for screen readers.
    button->setAccessibleName(tip);
    // At 36 pixels the style's corner radius of 18 is half the side, which makes the hover
    // background round.
    button->setMinimumSize(36, 36);
    button->setCursor(Qt::PointingHandCursor);
    QIcon normal = MaterialIcons::icon(icon, kForeground, 22);
    // The disabled look: the same glyph, faint.
    normal.addPixmap(MaterialIcons::pixmap(icon, QColor(255, 255, 255, 70), 22, 2.0),
                     QIcon::Disabled);
    button->setIcon(normal);
    button->setIconSize(QSize(22, 22));
    button->setStyleSheet(
        QStringLiteral("QToolButton { background: transparent; border: none;"
                       " border-radius: 18px; padding: 6px; }"
                       "QToolButton:hover { background: rgba(255,255,255,28); }"));
    return button;
}

} // namespace

EpubSearchNavBar::EpubSearchNavBar(const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent)
    , m_icon(new QLabel(this))
    , m_query(new QLabel(this))
    , m_position(new QLabel(this))
    , m_previous(makeButton(this, "searchNavPrevious", QStringLiteral("keyboard_arrow_up"),
                            l10n.pick(u"Previous result (Shift+F3)", u"上一处 (Shift+F3)")))
    , m_next(makeButton(this, "searchNavNext", QStringLiteral("keyboard_arrow_down"),
                        l10n.pick(u"Next result (F3)", u"下一处 (F3)")))
    , m_close(makeButton(this, "searchNavClose", QStringLiteral("close"),
                         l10n.pick(u"Close (Esc)", u"关闭 (Esc)")))
{
    setObjectName(QStringLiteral("epubSearchNavBar"));
    // The bar sits in no layout, and the code that places it reads this height.
    setFixedHeight(48);
    m_icon->setPixmap(
        MaterialIcons::pixmap(QStringLiteral("search"), kForeground, 18, devicePixelRatioF()));
    const QString text = QStringLiteral("color: %1; font-size: 14px;").arg(kForeground.name());
    m_query->setObjectName(QStringLiteral("searchNavQuery"));
    // The query is typed text; without this the label could take something like "<b>" for markup.
    m_query->setTextFormat(Qt::PlainText);
    m_query->setStyleSheet(text);
    // The label's own wish for width is ignored, so a long query cannot widen the bar or push the
    // buttons out. With stretch 1 it gets whatever the others leave.
    m_query->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_position->setObjectName(QStringLiteral("searchNavPosition"));
    m_position->setStyleSheet(text);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 8, 0);
    layout->setSpacing(8);
    layout->addWidget(m_icon);
    layout->addWidget(m_query, 1);
    layout->addWidget(m_position);
    layout->addWidget(m_previous);
    layout->addWidget(m_next);
    layout->addWidget(m_close);
    connect(m_previous, &QToolButton::clicked, this, &EpubSearchNavBar::previousRequested);
    connect(m_next, &QToolButton::clicked, this, &EpubSearchNavBar::nextRequested);
    connect(m_close, &QToolButton::clicked, this, &EpubSearchNavBar::closeRequested);
    setVisible(false);
}

void EpubSearchNavBar::setState(const EpubSearchState &state)
{
    // An index without results counts as no hit, as there would be no total to show. While hidden
    // the labels keep their old texts, which are set anew before they are next seen.
    const bool active = state.activeIndex.has_value() && !state.results.isEmpty();
    setVisible(active);
    if (!active)
        return;
    const int index = *state.activeIndex;
    const int count = int(state.results.size());
    m_queryText = state.query;
    elideQuery();
    // The index counts from zero and the display from one: index 2 of 12 hits reads "3 / 12".
    m_position->setText(QString::number(index + 1) + QStringLiteral(" / ")
                        + QString::number(count));
    // The buttons do not wrap around. With 12 hits the first is off at index 0 and the second at
    // index 11; with a single hit both are off.
    m_previous->setEnabled(index >= 1);
    m_next->setEnabled(index < count - 1);
}

void EpubSearchNavBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The colour is blended over what lies beneath, so the fill has to be painted here rather than
    // set as an opaque background.
    painter.fillRect(rect(), kBarColor);
}

void EpubSearchNavBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new width changes how much of the query fits, so it is cut again from the full text;
    // cutting the label's text would never bring letters back.
    elideQuery();
}

void EpubSearchNavBar::elideQuery()
{
    // The label can still have no width before its first layout, so at least 40 pixels are
    // assumed. The tooltip keeps the whole query readable.
    const QFontMetrics metrics(m_query->font());
    m_query->setText(
        metrics.elidedText(m_queryText, Qt::ElideRight, std::max(m_query->width(), 40)));
    m_query->setToolTip(m_queryText);
}
