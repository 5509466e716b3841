#pragma once

#include "epub_v3/layout/layout_page.h"
#include "epub_v3/parser/epub_package.h"
#include "screens/readers/v3/v3_text_surface_view.h"

#include <QPixmap>
#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

class AppLocalizations;

enum class V3PageSide { single, left, right };

// Everything one page view draws. The screen makes a new one whenever the
// window, the settings, the highlights, the search hit or the spoken passage
// change.
struct V3PageViewInputs
{
    LayoutPage page;
    bool debugLayout = false;
    std::shared_ptr<const ParsedEpub> parsedEpub;
    std::shared_ptr<const ChapterStyleMap> styles; // source styles of the page's chapter
    QColor backgroundColor = Qt::white;
    QColor textColor = Qt::black;
    double fontSize = 17;
    double lineHeight = 1.75;
    double pageWidth = 0; // the width the engine laid the page out for
    QList<PageAnnotationRange> annotationRanges;
    QList<LinkRange> linkRanges; // the whole chapter's links
    V3PageSide side = V3PageSide::single;
    std::optional<ChapterRange> ttsHighlightRange;
    std::optional<ChapterRange> searchHighlightRange;
};

// One laid-out page as a card: the items of the page drawn top to bottom with
// QTextLayout in the engine's metrics, images as V3ImageBlock children. Taps
// on links and highlights are reported; it never moves text between pages.
class V3PageView : public V3TextSurfaceView
{
    Q_OBJECT
public:
    V3PageView(const AppLocalizations &l10n, QWidget *parent = nullptr);
    ~V3PageView() override;

    void setInputs(V3PageViewInputs inputs);
    const V3PageViewInputs &inputs() const { return m_inputs; }
    // Whether the page last set has been drawn yet (on screen or into a grab).
    bool isPageDrawn() const { return m_pageDrawn; }
    void setColorScheme(const ColorScheme &scheme);
    void setAskAboutImageHandler(AskAboutImageHandler handler);

    // Side insets of the items and the card's corner radii.
    static QMarginsF itemInsets(V3PageSide side);
    // The width a view of the given width leaves for the page's text.
    static double contentWidthFor(double viewWidth, V3PageSide side);
    // The card inside the view for the current size.
    QRectF cardRect() const;
    // The background, shadow and card in a view of the given size: painted
    // in full, and drawn as a paint draws them (from a small card, kept).
    static void paintCard(QPainter &painter, const QRectF &view, const QRectF &card,
                          V3PageSide side, const QColor &background);
    static void drawCard(QPainter &painter, const QSize &size, const QRectF &card, V3PageSide side,
                         const QColor &background);
    // Placed items (for tests): the rectangle each item takes, in view coordinates.
    QList<QRectF> itemRects() const;
    QList<V3ImageBlock *> imageBlocks() const;
    // The small pictures drawn in the lines of its texts, in reading order.
    QList<V3ImageBlock *> inlineImageBlocks() const;
    // Hit test in view coordinates.
    std::optional<TextHit> hitAt(const QPointF &point) const;

signals:
    void activated();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    struct PlacedItem
    {
        enum class Kind { text, quote, list, table, divider, image, blank } kind = Kind::blank;
        QRectF rect; // without the gap below
        QRectF outline; // debug outline of a text chunk
        std::vector<PlacedText> texts;
        ListMarkers markers;
        QList<QRectF> cells; // table cells
        QPointer<V3ImageBlock> image;
        QList<QPointer<V3ImageBlock>> inlineImages; // small pictures in its lines
    };

    void relayout();
    TextPaintContext paintContext(bool withLinks) const;

    V3PageViewInputs m_inputs;
    std::vector<PlacedItem> m_items;
    QList<QPointer<V3ImageBlock>> m_imagePool;
    QPointF m_pressPos;
    QPair<int, int> m_selectionPage {-1, -1}; // chapter and start offset it belongs to
    bool m_pageDrawn = false;
    std::optional<QSize> m_laidOutSize; // the size the items were placed for
};
