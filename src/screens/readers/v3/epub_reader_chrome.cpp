/*
 * Draws the reader's status strip and runs the action buttons of its top bar. The strip keeps the
 * uncut left text beside the shortened one, so a resize or font change can cut it again through
 * setTexts. The button class turns clicks into signals and holds no reading state: apply takes a
 * set of flags, writes them to the buttons and then has the bar redraw its icons.
 */
#include "screens/readers/v3/epub_reader_chrome.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "widgets/app_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextDocument>
#include <QToolButton>

ReaderStatusLine::ReaderStatusLine(QWidget *parent)
    : QWidget(parent), m_left(new QLabel(this)), m_right(new QLabel(this))
{
    setObjectName(QStringLiteral("readerStatusLine"));
    m_left->setObjectName(QStringLiteral("readerStatusChapter"));
    m_left->setTextFormat(Qt::PlainText);
    m_right->setObjectName(QStringLiteral("readerStatusProgress"));
    m_right->setTextFormat(Qt::PlainText);
    m_right->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A long chapter title is cut, never wraps the strip higher.
    m_left->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_right->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Equal stretch and ignored width hints give each label half of the strip, whatever the length
    // of its text.
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 9, 20, 9);
    layout->setSpacing(12);
    layout->addWidget(m_left, 1);
    layout->addWidget(m_right, 1);
    applyColors();
    // Fixed after applyColors, because the style sheet sets the font size that the labels' height
    // follows from. This fixed height also keeps the strip's room while the labels are hidden.
    setFixedHeight(sizeHint().height());
}

void ReaderStatusLine::setTexts(const QString &left, const QString &right)
{
    // The label itself holds the shortened text, so the full one is kept as a property. leftText
    // reads it back; cutting the label's own text again would lose more of the title with each
    // resize.
    m_left->setProperty("fullText", left);
    const QFontMetrics metrics(m_left->font());
    // The floor of 40 pixels leaves some text to show when the label has little or no width yet.
    m_left->setText(metrics.elidedText(left, Qt::ElideRight, std::max(m_left->width(), 40)));
    // Tooltips detect rich text by themselves, so the title is converted first and a "<b>" in it
    // shows as typed.
    m_left->setToolTip(Qt::convertFromPlainText(left));
    m_right->setText(right);
}

void ReaderStatusLine::setContentShown(bool shown)
{
    if (m_contentShown == shown)
        return;
    m_contentShown = shown;
    m_left->setVisible(shown);
    m_right->setVisible(shown);
    update();
}

QString ReaderStatusLine::leftText() const
{
    return m_left->property("fullText").toString();
}

QString ReaderStatusLine::rightText() const
{
    return m_right->text();
}

void ReaderStatusLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const ColorScheme &scheme = ActiveTheme::scheme();
    painter.fillRect(rect(), scheme.surface);
    // The rule is one pixel along the top edge and goes with the labels; the background is filled
    // either way.
    if (m_contentShown)
        painter.fillRect(QRectF(0, 0, width(), 1), scheme.outlineVariant);
}

void ReaderStatusLine::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The style sheets hold the colour as fixed text, so they have to be written again when the
    // theme changes.
    if (event->type() == QEvent::PaletteChange)
        applyColors();
    if (event->type() == QEvent::FontChange)
        setTexts(leftText(), rightText());
}

void ReaderStatusLine::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    setTexts(leftText(), rightText());
}

void ReaderStatusLine::applyColors()
{
    const ColorScheme &scheme = ActiveTheme::scheme();
    const QString style = QStringLiteral("color: %1; font-size: 14px;").arg(scheme.onSurface.name());
    m_left->setStyleSheet(style);
    m_right->setStyleSheet(style);
}

namespace {

QToolButton *makeButton(AppBar *bar, const char *objectName, const QString &icon, const QString &tip)
{
    // The bar receives buttons in the order of these calls.
    QToolButton *button = bar->addAction(icon, tip);
    button->setObjectName(QString::fromLatin1(objectName));
    return button;
}

void setTip(QToolButton *button, const QString &tip)
{
    // Both are set together, so a screen reader announces the same action as the tooltip when a
    // button changes its meaning.
    button->setToolTip(tip);
    button->setAccessibleName(tip);
}

} // namespace

// Members are initialised in the order the header declares them, and each makeButton call adds to
// the bar, so that declaration order is the order of the buttons. Reordering the fields would
// reorder the bar.
EpubReaderTopActions::EpubReaderTopActions(AppBar *bar, const AppLocalizations &l10n)
    : QObject(bar),
      m_bar(bar),
      m_search(makeButton(bar, "readerSearchButton", QStringLiteral("search"),
                          l10n.pick(u"Search in book", u"书内搜索"))),
      m_toc(makeButton(bar, "readerTocButton", QStringLiteral("list"),
                       l10n.pick(u"Table of Contents", u"目录"))),
      m_readAloud(makeButton(bar, "readerReadAloudButton", QStringLiteral("headphones"),
                             l10n.pick(u"Listen", u"听书"))),
      m_settings(makeButton(bar, "readerSettingsButton", QStringLiteral("format_size"),
                            l10n.pick(u"Reading Settings", u"阅读设置"))),
      m_debug(makeButton(bar, "readerDebugButton", QStringLiteral("info_outline"),
                         QStringLiteral("调试信息")))
{
    connect(m_search, &QToolButton::clicked, this, &EpubReaderTopActions::searchRequested);
    connect(m_toc, &QToolButton::clicked, this, &EpubReaderTopActions::tocRequested);
    connect(m_readAloud, &QToolButton::clicked, this, &EpubReaderTopActions::readAloudRequested);
    connect(m_settings, &QToolButton::clicked, this, &EpubReaderTopActions::settingsRequested);
    connect(m_debug, &QToolButton::clicked, this, &EpubReaderTopActions::debugRequested);
}

void EpubReaderTopActions::apply(const ReaderNavigation::ChromeActions &actions,
                                 const AppLocalizations &l10n)
{
    m_search->setEnabled(actions.searchEnabled);
    // The bar paints its icons in its own colour unless a button names one.
    m_search->setProperty("materialIconColor",
                          actions.searchTinted ? QVariant(ActiveTheme::scheme().primary) : QVariant());
    m_toc->setVisible(actions.tocShown);
    m_readAloud->setEnabled(actions.readAloudEnabled);
    // Icon and tip switch together between listen and stop, but the click sends readAloudRequested
    // in both forms; the receiver decides what it means.
    m_readAloud->setProperty("materialIcon", actions.readAloudStops ? QStringLiteral("stop")
                                                                    : QStringLiteral("headphones"));
    setTip(m_readAloud, actions.readAloudStops ? l10n.pick(u"Stop Reading", u"停止朗读")
                                               : l10n.pick(u"Listen", u"听书"));
    m_settings->setEnabled(actions.settingsEnabled);
    m_debug->setVisible(actions.debugShown);
    // Has to come last, as the icon and colour above are just stored as properties until the bar
    // reads them.
    m_bar->refreshActionIcons();
}
