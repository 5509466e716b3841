/*
 * Paints and assembles the pieces of the catalog's result list and of a book's table of contents.
 * A tile is built once from a copy of its card; afterwards only its download state and its colours
 * change, both ending in restyle, which pushes the current scheme into the child labels and the
 * button. The custom paint handlers read the active scheme at paint time, so a repaint is enough
 * for them to follow a theme change. Table-of-contents entries build their subtrees recursively in
 * their constructor.
 */
#include "screens/library/remote_epub/remote_epub_widgets.h"

#include "library/remote_epub_presentation.h"
#include "screens/notes/note_widgets.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/cover_palette.h"
#include "widgets/flow_layout.h"
#include "widgets/progress_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// One line, cut with an ellipsis at the label's width.
class ElidedLabel : public QLabel
{
public:
    using QLabel::QLabel;
    // A zero minimum width lets a layout squeeze the label below its text length, where paintEvent
    // then elides; the height is kept so the line is not clipped.
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        // The text is shortened at paint time only, so text() keeps the full string and the cut
        // follows each resize.
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()));
    }
};

} // namespace

RoundIconButton::RoundIconButton(QWidget *parent)
    : QToolButton(parent)
{
    // Has Qt repaint the button when the pointer enters or leaves, which the hover tint in
    // paintEvent depends on.
    setAttribute(Qt::WA_Hover);
}

// Draws the whole button itself without calling the base class, so style features such as the
// button text or a pressed look do not appear.
void RoundIconButton::paintEvent(QPaintEvent *)
{
    const ColorScheme &s = ActiveTheme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill = isEnabled() ? s.secondaryContainer : ActiveTheme::withAlpha(s.onSurface, 0.12);
    if (isEnabled() && underMouse())
        fill = ActiveTheme::blend(fill, s.onSecondaryContainer, 0.08);
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    // The tile sets a null icon while it downloads; then only the disc is drawn and the ring shows
    // on top of it.
    if (!icon().isNull()) {
        const QSize size(22, 22);
        icon().paint(
            &painter,
            QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
    }
}

// Works out the glyph once from the title; neither it nor the colour changes afterwards.
RemoteEpubCover::RemoteEpubCover(const QString &title, const QColor &color, QWidget *parent)
    : QWidget(parent)
    , m_glyph(CoverPalette::glyphFor(title))
    , m_color(color)
{
    setFixedSize(58, 84);
}

void RemoteEpubCover::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(path, m_color);
    QFont font = this->font();
    font.setPixelSize(30);
    font.setWeight(QFont::ExtraBold);
    painter.setFont(font);
    // White in every theme, because the card's colour comes from the caller and not from the
    // scheme.
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, m_glyph);
}

SmallMetaChip::SmallMetaChip(const QString &label, QWidget *parent)
    : QLabel(label, parent)
{
    setObjectName(QStringLiteral("smallMetaChip"));
    // Labels are catalog data, so characters that look like markup are to be shown literally;
    // paintEvent draws them as plain text too.
    setTextFormat(Qt::PlainText);
    QFont small = font();
    small.setPixelSize(11);
    setFont(small);
    // QLabel counts these margins in its size hint, which gives the chip its padding: the
    // background fills rect() while the text is centred in the smaller contentsRect().
    setContentsMargins(7, 3, 7, 3);
}

void SmallMetaChip::paintEvent(QPaintEvent *)
{
    // Painted rather than styled: a page of tiles holds hundreds of chips,
    // and a style sheet per chip costs more than the rest of the page.
    const ColorScheme &s = ActiveTheme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(s.surfaceContainerHighest);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
    painter.setPen(s.onSurfaceVariant);
    painter.drawText(contentsRect(), Qt::AlignCenter, text());
}

// Depends on the title alone. Being static, it gives the cover colour of a card without needing a
// tile.
QColor RemoteEpubBookTile::coverColor(const RemoteEpubBookCard &card)
{
    return CoverPalette::catalogColorFor(card.title);
}

// Lays out cover, text column and download button in a row. The labels, the button and the ring
// must all exist before setDownloading is called at the end, because it and restyle use them
// without null checks; only the subtitle may be missing.
RemoteEpubBookTile::RemoteEpubBookTile(const RemoteEpubBookCard &card, bool downloading,
                                       const QString &downloadTip, QWidget *parent)
    : QFrame(parent)
    , m_card(card)
{
    setObjectName(QStringLiteral("remoteEpubTile"));
    setCursor(Qt::PointingHandCursor);
    // Needed for the HoverEnter and HoverLeave events that event() turns into repaints.
    setAttribute(Qt::WA_Hover);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(0);
    row->addWidget(new RemoteEpubCover(card.title, coverColor(card), this), 0, Qt::AlignTop);
    row->addSpacing(12);

    auto *column = new QVBoxLayout;
    column->setSpacing(0);
    // Title and subtitle take two lines at most, the second cut with "…".
    m_title = new HighlightLabel(this);
    m_title->setObjectName(QStringLiteral("tileTitle"));
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(16);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setMaxLines(2);
    m_title->setText(card.title, QString());
    column->addWidget(m_title);
    // An absent or empty subtitle creates no label and no gap, and m_subtitle stays null.
    if (card.subtitle && !card.subtitle->isEmpty()) {
        column->addSpacing(4);
        m_subtitle = new HighlightLabel(this);
        m_subtitle->setObjectName(QStringLiteral("tileSubtitle"));
        QFont subtitleFont = m_subtitle->font();
        subtitleFont.setPixelSize(13);
        m_subtitle->setFont(subtitleFont);
        m_subtitle->setMaxLines(2);
        m_subtitle->setText(*card.subtitle, QString());
        column->addWidget(m_subtitle);
    }
    // mid() copes with shorter lists: seven labels are cut to five, three stay three.
    const QStringList labels = RemoteEpubPresentation::metaLabels(card).mid(0, kTileLabels);
    if (!labels.isEmpty()) {
        column->addSpacing(8);
        auto *chips = new QWidget(this);
        auto *flow = new FlowLayout(chips, 6, 4);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const QString &label : labels)
            flow->addWidget(new SmallMetaChip(label, chips));
        column->addWidget(chips);
    }
    column->addStretch(1);
    row->addLayout(column, 1);
    row->addSpacing(8);

    m_download = new RoundIconButton(this);
    m_download->setObjectName(QStringLiteral("tileDownload"));
    m_download->setToolTip(downloadTip);
    m_download->setAccessibleName(downloadTip);
    m_download->setFixedSize(40, 40);
    m_download->setCursor(Qt::PointingHandCursor);
    m_ring = new BusyIndicator(m_download);
    m_ring->setFixedSize(18, 18);
    // Centres the ring by hand, as the button has no layout: (40 - 18) / 2 = 11. Changing either
    // size means changing this offset.
    m_ring->move(11, 11);
    connect(m_download, &QToolButton::clicked, this, &RemoteEpubBookTile::downloadRequested);
    row->addWidget(m_download, 0, Qt::AlignTop);
    setDownloading(downloading);
    restyle();
}

// Disabling the button stops a second request for the book while one is running. When the download
// ends, the ring goes back to -1, so the next one does not start out showing the old percentage.
void RemoteEpubBookTile::setDownloading(bool downloading)
{
    m_downloading = downloading;
    m_download->setEnabled(!downloading);
    m_ring->setVisible(downloading);
    if (!downloading)
        m_ring->setProgress(-1);
    restyle();
}

void RemoteEpubBookTile::setDownloadProgress(int percent)
{
    m_ring->setProgress(percent);
}

// Applies the scheme's colours to the children and schedules a repaint for the tile's own
// background. It runs on every download change and palette change, so it has to stay cheap for
// long lists.
void RemoteEpubBookTile::restyle()
{
    const ColorScheme &s = ActiveTheme::scheme();
    // One drawn icon for every tile of a theme.
    static QIcon icon;
    // The colour the shared icon was drawn in. When the scheme's colour differs, the first tile
    // restyled redraws the icon and the others reuse it.
    static QRgb iconColor = 0;
    if (icon.isNull() || iconColor != s.onSecondaryContainer.rgba()) {
        icon = MaterialIcons::icon(QStringLiteral("download"), s.onSecondaryContainer, 22);
        iconColor = s.onSecondaryContainer.rgba();
    }
    // The icon is removed during a download so that it does not show through the ring.
    m_download->setIcon(m_downloading ? QIcon() : icon);
    m_title->setTextColor(s.onSurface);
    if (m_subtitle)
        m_subtitle->setTextColor(s.onSurfaceVariant);
    update();
}

void RemoteEpubBookTile::paintEvent(QPaintEvent *)
{
    const ColorScheme &s = ActiveTheme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(s.outlineVariant, 1));
    painter.setBrush(underMouse() ? ActiveTheme::blend(s.surface, s.onSurface, 0.05) : s.surface);
    // The half-pixel inset puts the 1 px border on pixel centres, which keeps it crisp and inside
    // the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// Opens on release rather than on press, and only with the pointer still over the tile, so
// dragging off cancels the click. The base handler runs after the signal, so a slot connected
// directly must not delete the tile at once; deleteLater is the way.
void RemoteEpubBookTile::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit openRequested();
    QFrame::mouseReleaseEvent(event);
}

void RemoteEpubBookTile::changeEvent(QEvent *event)
{
    // A palette change is taken as the sign of a new theme. The labels and the icon hold colours
    // set earlier and would otherwise keep the old ones.
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QFrame::changeEvent(event);
}

bool RemoteEpubBookTile::event(QEvent *event)
{
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave)
        update();
    return QFrame::event(event);
}

// Builds the entry and, through its own constructor, the views of its children, each owned by its
// parent view. The child limit holds per node; depth is bounded only by the data.
TocNodeView::TocNodeView(const RemoteEpubTocNode &node, int depth, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("tocNodeView"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kIndent * depth, 0, 0, 6);
    column->setSpacing(0);
    auto *title = new ElidedLabel(this);
    title->setObjectName(QStringLiteral("tocTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setText(node.title);
    // Tooltips switch to rich text when the string looks like markup; converting first makes a
    // title containing tags appear as written.
    title->setToolTip(Qt::convertFromPlainText(node.title));
    title->setMinimumWidth(0);
    // Ignoring the width hint keeps a long title from widening the page; the label takes the width
    // it is given and elides.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(title);
    // With twelve children the first eight are built; the other four are left out together with
    // everything beneath them.
    for (qsizetype i = 0; i < node.children.size() && i < kMaxChildren; ++i)
        column->addWidget(new TocNodeView(node.children.at(i), depth + 1, this));
}
