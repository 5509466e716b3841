#pragma once

#include "epub_v3/selection/selection_host.h"
#include "screens/readers/v3/page_text_block.h"
#include "screens/readers/v3/page_text_runs.h"
#include "screens/readers/v3/page_text_selection.h"
#include "screens/readers/v3/v3_image_block.h"
#include "theme/color_scheme.h"

#include <QList>
#include <QPair>
#include <QWidget>

#include <optional>
#include <vector>

class AppLocalizations;
class QPainter;

// What a reading view that draws chapter text shares, be it one laid-out page
// (V3PageView) or the whole chapter as a column (ScrolledChapterView): the
// mouse selection over its placed texts, the taps on links and highlights,
// and the pieces both paint blocks with. The views place their texts and
// decide what to paint; this base knows nothing about pages or chapters.
class V3TextSurfaceView
    : public QWidget
    , public SelectionSurface
{
    Q_OBJECT
public:
    ~V3TextSurfaceView() override;

    // Text selection with the mouse (view coordinates). The viewport
    // forwards a press that lands on text and the moves after it; the view
    // reports every change to its selection area.
    void setSelectionArea(BoundSelectionArea *area) { m_selectionArea = area; }
    const PageTextSelection &textSelection() const { return m_selection; }
    bool isOverText(const QPointF &point) const { return m_selection.isOverText(point); }
    void beginSelection(const QPointF &point);
    void extendSelection(const QPointF &point);
    // Ends a drag; true when it left a selection.
    bool finishSelection();
    bool selectWordAt(const QPointF &point);
    void clearSelection() override;

signals:
    void linkTapped(const QString &href);
    void annotationTapped(const ReadingAnnotation &annotation);
    // A new selection starts here (others on screen give theirs up).
    void selectionStarted();
    // A selection was made (drag released or a word chosen).
    void selectionFinished();

protected:
    using ListMarkers = QList<QPair<QRectF, QString>>;

    struct PlacedText
    {
        PageTextBlock block;
        QPointF origin;
        // The text's own chapter offset; the room that is the text's (its
        // table cell or quote box; empty: its lines).
        int startOffset = 0;
        QRectF area;
    };

    V3TextSurfaceView(const AppLocalizations &l10n, QWidget *parent);

    // Passes the selection on to the selection area (none when empty).
    void reportSelection();
    // Reports a tap on a link or a highlight; false when the hit is neither.
    bool reportTap(const TextHit &hit, const QList<PageAnnotationRange> &annotations);
    // The first text of `texts` under a point.
    static std::optional<TextHit> hitIn(const std::vector<PlacedText> &texts, const QPointF &point);

    // The colours and context both views lay their text out with.
    TextPaintContext textContext(const ChapterStyleMap *styles,
                                 const QList<PageAnnotationRange> *annotations,
                                 const QColor &textColor) const;
    // The same for text drawn in a filled box (boxFill()).
    TextPaintContext inBox(TextPaintContext context) const;
    QColor boxFill() const;
    QColor selectionColor() const;

    // Block decorations, drawn beneath the text.
    void paintQuoteBox(QPainter &painter, const QRectF &box, const QColor &fill) const;
    void paintTableCells(QPainter &painter, const QList<QRectF> &cells) const;
    void paintDivider(QPainter &painter, const QRectF &rect) const;
    void paintDebugOutline(QPainter &painter, const QRectF &rect) const;
    static void paintMarkers(QPainter &painter, const ListMarkers &markers, const QFont &font,
                             const QColor &color);
    // The selection over `count` texts from `first` on.
    void paintSelection(QPainter &painter, int first, int count) const;

    const AppLocalizations *m_l10n;
    ColorScheme m_scheme;
    AskAboutImageHandler m_onAskAboutImage;
    PageTextSelection m_selection;

private:
    BoundSelectionArea *m_selectionArea = nullptr;
    bool m_selecting = false;
    QPointF m_selectionAnchor;
};
