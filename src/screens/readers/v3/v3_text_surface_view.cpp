/*
 * Holds the pointer selection, tap reporting and painting helpers of a text widget. A drag runs
 * through beginSelection, extendSelection and finishSelection in that order, while selectWordAt
 * selects in a single call. Both paths change m_selection, pass the result to m_selectionArea and
 * then emit selectionFinished if there is something selected. The paint helpers take their colours
 * from m_scheme or from the caller and work on the painter they are given.
 */
#include "screens/readers/v3/v3_text_surface_view.h"

#include "theme/ui/active_theme.h"

#include <QPainter>
#include <QPainterPath>

namespace {

constexpr double kQuoteBar = 4;

} // namespace

V3TextSurfaceView::V3TextSurfaceView(const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent), m_l10n(&l10n), m_scheme(ActiveTheme::scheme())
{
    // Without tracking, Qt sends move events only while a button is held down.
    setMouseTracking(true);
}

V3TextSurfaceView::~V3TextSurfaceView() = default;

// Tells the selection area the selected text, or nullopt when nothing is selected; does nothing
// while no area is set.
void V3TextSurfaceView::reportSelection()
{
    if (!m_selectionArea)
        return;
    if (m_selection.hasSelection())
        m_selectionArea->reportSelection(m_selection.selectedText());
    else
        m_selectionArea->reportSelection(std::nullopt);
}

void V3TextSurfaceView::beginSelection(const QPointF &point)
{
    // The shown selection stays until the pointer really moves: a click
    // only asks the screen to clear it.
    m_selecting = false;
    // Kept because the selection itself begins only with the first move, and it has to start where
    // the press was.
    m_selectionAnchor = point;
}

void V3TextSurfaceView::extendSelection(const QPointF &point)
{
    if (!m_selecting) {
        m_selecting = true;
        // Emitted before begin(), so directly connected slots run while the previous selection is
        // still in place.
        emit selectionStarted();
        m_selection.begin(m_selectionAnchor);
    }
    m_selection.extendTo(point);
    update();
}

// Returns true only when a drag ended with something selected. A press without a move returns
// false and leaves an older selection alone; a drag that selected nothing also returns false, but
// reports nullopt first.
bool V3TextSurfaceView::finishSelection()
{
    if (!m_selecting)
        return false;
    m_selecting = false;
    reportSelection();
    update();
    if (!m_selection.hasSelection())
        return false;
    emit selectionFinished();
    return true;
}

bool V3TextSurfaceView::selectWordAt(const QPointF &point)
{
    emit selectionStarted();
    if (!m_selection.selectWordAt(point))
        return false;
    reportSelection();
    update();
    emit selectionFinished();
    return true;
}

void V3TextSurfaceView::clearSelection()
{
    m_selecting = false;
    if (!m_selection.hasSelection())
        return;
    // Cleared before reportSelection(), which asks m_selection again for what to report.
    m_selection.clear();
    update();
    reportSelection();
}

// A link wins over an annotation at the same spot. An annotation index outside the list, negative
// ones included, counts as no hit, and false leaves the tap to the caller.
bool V3TextSurfaceView::reportTap(const TextHit &hit, const QList<PageAnnotationRange> &annotations)
{
    if (!hit.href.isEmpty()) {
        emit linkTapped(hit.href);
        return true;
    }
    if (hit.annotation >= 0 && hit.annotation < annotations.size()) {
        emit annotationTapped(annotations.at(hit.annotation).annotation);
        return true;
    }
    return false;
}

std::optional<TextHit> V3TextSurfaceView::hitIn(const std::vector<PlacedText> &texts,
                                                const QPointF &point)
{
    for (const PlacedText &text : texts) {
        // Blocks are asked in their own coordinates: a point at (50, 130) with an origin of (20,
        // 100) becomes (30, 30). The first block in list order that reports a hit wins.
        if (auto hit = text.block.hitAt(point - text.origin))
            return hit;
    }
    return std::nullopt;
}

TextPaintContext V3TextSurfaceView::textContext(const ChapterStyleMap *styles,
                                                const QList<PageAnnotationRange> *annotations,
                                                const QColor &textColor) const
{
    TextPaintContext context;
    context.styles = styles;
    context.annotations = annotations;
    context.textColor = textColor;
    context.background = m_scheme.surface;
    context.speechColor = ActiveTheme::withAlpha(m_scheme.primary, 0.18);
    return context;
}

// Takes the context by value, so the caller's own keeps the plain surface as its background.
TextPaintContext V3TextSurfaceView::inBox(TextPaintContext context) const
{
    context.background = boxFill();
    return context;
}

QColor V3TextSurfaceView::boxFill() const
{
    // Falls back to the plain surface when the scheme has no valid container colour.
    return m_scheme.surfaceContainerHigh.isValid() ? m_scheme.surfaceContainerHigh : m_scheme.surface;
}

QColor V3TextSurfaceView::selectionColor() const
{
    return ActiveTheme::withAlpha(m_scheme.primary, 0.28);
}

void V3TextSurfaceView::paintQuoteBox(QPainter &painter, const QRectF &box, const QColor &fill) const
{
    QPainterPath path;
    path.addRoundedRect(box, 12, 12);
    painter.fillPath(path, fill);
    painter.save();
    // The bar is a plain rectangle 4 wide, while the corners have a radius of 12; the clip keeps
    // it inside the rounding. The save and restore around it keep the clip from affecting later
    // painting.
    painter.setClipPath(path);
    painter.fillRect(QRectF(box.left(), box.top(), kQuoteBar, box.height()), m_scheme.primary);
    painter.restore();
}

void V3TextSurfaceView::paintTableCells(QPainter &painter, const QList<QRectF> &cells) const
{
    painter.setPen(QPen(m_scheme.outlineVariant, 1));
    // drawRect fills with the current brush, which would cover what is already painted in the
    // cells.
    painter.setBrush(Qt::NoBrush);
    for (const QRectF &cell : cells)
        painter.drawRect(cell);
}

void V3TextSurfaceView::paintDivider(QPainter &painter, const QRectF &rect) const
{
    painter.setPen(QPen(m_scheme.outlineVariant, 1));
    const double middle = rect.center().y();
    painter.drawLine(QPointF(rect.left(), middle), QPointF(rect.right(), middle));
}

void V3TextSurfaceView::paintDebugOutline(QPainter &painter, const QRectF &rect) const
{
    painter.setPen(QPen(ActiveTheme::withAlpha(m_scheme.primary, 0.25), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect, 8, 8);
}

void V3TextSurfaceView::paintMarkers(QPainter &painter, const ListMarkers &markers,
                                     const QFont &font, const QColor &color)
{
    if (markers.isEmpty())
        return;
    painter.setFont(font);
    painter.setPen(color);
    // Markers end a little before the item's text; a number wider than its
    // column ("120." deep in a long list) reaches into the margin on the
    // left instead of being cut or running into the text.
    constexpr double kGapBeforeText = 6;
    // With a column from 0 to 24 the text ends at 18, so a number 30 wide starts at -12.
    for (const auto &marker : markers)
        painter.drawText(marker.first.adjusted(0, 0, -kGapBeforeText, 0),
                         Qt::AlignRight | Qt::AlignVCenter | Qt::TextDontClip, marker.second);
}

// Paints `count` consecutive texts starting at index `first`: 5 and 3 paint 5, 6 and 7. The
// indexes must be those m_selection uses for its texts.
void V3TextSurfaceView::paintSelection(QPainter &painter, int first, int count) const
{
    const QColor color = selectionColor();
    for (int k = 0; k < count; ++k)
        m_selection.paintText(painter, first + k, color);
}
