#pragma once

#include "epub_v3/layout/inline_pictures.h"
#include "epub_v3/layout/layout_page.h"
#include "screens/readers/v3/page_text_runs.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

class QPainter;
class QTextLayout;

// What colours and ranges a text is painted with.
struct TextPaintContext
{
    const ChapterStyleMap *styles = nullptr;
    const QList<PageAnnotationRange> *annotations = nullptr;
    const QList<LinkRange> *links = nullptr; // none: links are not drawn as links
    std::optional<ChapterRange> search;
    std::optional<ChapterRange> speech;
    bool cutAlways = false;
    QColor textColor = Qt::black;
    // What the text is drawn on (the page, a quote's box): the book's own
    // colours are drawn where they read on it, else made readable.
    QColor background = Qt::white;
    QColor speechColor = QColor(0, 0, 0, 46);
};

// Where a tap on the text leads.
struct TextHit
{
    int start = 0; // local offsets
    int end = 0;
    QString href; // non-empty: a link
    int annotation = -1; // index into the annotation ranges, or -1
};

// One paragraph of styled text laid out with QTextLayout in the same font and
// at the same line pitch (fontSize × lineHeight) that the page layout engine
// measured with. When the source styles (bold, larger runs) would need
// more lines than the engine reserved, the engine's own line breaks are used,
// so the text always stays inside the height it was given.
class PageTextBlock
{
public:
    struct Options
    {
        double fontSize = 17;
        double lineHeight = 1.75;
        bool bold = false;
        bool italic = false;
        Qt::Alignment alignment = Qt::AlignLeft;
        double firstLineIndent = 0;
        double width = 100; // width to draw in
        // The width the engine measured at (its first line `firstLineIndent`
        // narrower, as it is drawn).
        double engineWidth = 100;
        // Off for text that flows freely (the scrolled view): no page height
        // to stay inside, so the text's own breaks always win.
        bool keepEngineHeight = true;
        // Room kept in the lines for small pictures: each before the
        // character at its (local) offset (InlinePictures).
        QList<std::pair<int, QSizeF>> inlineObjects;
        // The text each of them stands for (a picture's alt text: the
        // character a picture draws), in the same order; none or empty ones
        // for pictures that stand for no text.
        QStringList inlineObjectTexts;
    };

    PageTextBlock();
    ~PageTextBlock();
    PageTextBlock(PageTextBlock &&) noexcept;
    PageTextBlock &operator=(PageTextBlock &&) noexcept;

    void build(const QString &text, int startOffset, const Options &options,
               const TextPaintContext &context);

    double height() const { return m_lineCount * m_pitch; }
    // Where each of Options::inlineObjects stands (local coordinates), in
    // their order, centred in its line.
    QList<QRectF> inlineObjectRects() const;
    // The width the text was laid out in.
    double width() const { return m_width; }
    int lineCount() const { return m_lineCount; }
    bool usedEngineBreaks() const { return m_usedEngineBreaks; }
    void draw(QPainter &painter, const QPointF &topLeft) const;
    std::optional<TextHit> hitAt(const QPointF &local) const;
    bool isEmpty() const { return m_lineCount == 0; }

    // Text selection (local coordinates, local offsets).
    const QString &text() const { return m_text; }
    // The text of [start, end) as the reader sees it: with the text of each
    // small picture standing among it (Options::inlineObjectTexts). A
    // picture stands between the characters before and at its offset: one
    // at `start` or at `end` belongs to the range only when the range is
    // said to take it (the selection began or ended on the picture itself).
    QString shownText(int start, int end, bool pictureAtStart = false,
                      bool pictureAtEnd = false) const;
    // The offset of the small picture whose room in its line lies under the
    // point; none where no picture stands.
    std::optional<int> pictureAt(const QPointF &local) const;
    // Whether a character of the text lies under the point: the point is
    // within a line's height and the span its glyphs are painted over.
    bool isOverText(const QPointF &local) const;
    // The character painted under the point, [start, end), or none.
    std::optional<std::pair<int, int>> characterAt(const QPointF &local) const;
    // The cursor position nearest to the point (0 .. length).
    int cursorAt(const QPointF &local) const;
    // The word (or the run of one script) around a position, [start, end).
    std::pair<int, int> wordAt(int position) const;
    // The rectangles the lines of [start, end) take.
    QList<QRectF> rangeRects(int start, int end) const;
    // Draws with [start, end) marked as selected in `color`.
    void drawSelected(QPainter &painter, const QPointF &topLeft, int start, int end,
                      const QColor &color) const;

private:
    std::unique_ptr<QTextLayout> m_layout;
    QList<InlinePictures::Room> m_rooms; // in offset order
    QList<double> m_roomHeights;
    QList<std::pair<int, QString>> m_objectTexts; // in offset order
    QString m_text;
    QList<TextHit> m_hits;
    double m_pitch = 0;
    double m_width = 0;
    int m_lineCount = 0;
    bool m_usedEngineBreaks = false;
};

// The item a view of a small picture in a line is made from.
LayoutImageItem inlinePictureItem(const PictureAt &picture);

// "center", "right", "justify" (any case, trimmed); anything else left.
Qt::Alignment mapTextAlign(const std::optional<QString> &align);
