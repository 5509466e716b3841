#pragma once

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_package.h"
#include "screens/readers/v3/v3_text_surface_view.h"

#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class AppLocalizations;

// One block of a chapter as the scrolled mode lays it out: its range in the
// chapter layout text (end exclusive) and the label that names its view.
struct ChapterBlockEntry
{
    int blockIndex = 0;
    ContentBlockPtr block;
    int startOffset = 0;
    int endOffset = 0;
    QString key; // "chapter-<chapter>-block-<block>"
    // A small picture of a row of them (pictureStandsInRow): it stands
    // beside the one before it (ImageBlock::besidePrevious) where it fits.
    bool inRow = false;
};

// Every block of a chapter in order, each with its layout-text range; empty for
// a chapter that did not load.
QList<ChapterBlockEntry> chapterBlockEntries(int chapterIndex,
                                             const std::optional<NormalizedChapter> &chapter);

// Everything the scrolled chapter view draws. The screen makes a new one when
// the chapter, the type settings, the highlights, the search hit or the
// spoken passage change.
struct ScrolledChapterViewInputs
{
    int chapterIndex = -1;
    QString title;
    QList<ChapterBlockEntry> entries;
    QList<PageAnnotationRange> annotationRanges; // chapter layout-text offsets
    QList<LinkRange> linkRanges;
    std::shared_ptr<const ParsedEpub> parsedEpub;
    std::shared_ptr<const ChapterStyleMap> styles; // source styles of the chapter
    QColor textColor = Qt::black;
    double fontSize = 17;
    double lineHeight = 1.75;
    // The height of the page the column scrolls in: a chapter that is one
    // picture (a picture page of the reading order) is fitted into it.
    double pageHeight = 0;
    bool debugLayout = false;
    std::optional<ChapterRange> ttsHighlightRange;
    std::optional<ChapterRange> searchHighlightRange;
};

// The whole current chapter as one tall column: a title line, then every block
// straight from the chapter's block model (not from laid-out pages). It knows
// where each block stands, so the scroller can find the block at the reading
// line and scroll to a chapter offset. Its height follows from its width; the
// scroller sets both (V3ScrolledViewport).
class ScrolledChapterView : public V3TextSurfaceView
{
    Q_OBJECT
public:
    static constexpr double kMarginH = 20;
    static constexpr double kMarginTop = 16;
    static constexpr double kMarginBottom = 20;
    static constexpr double kTitleGap = 14;
    static constexpr double kHeadingFontSize = 24;
    static constexpr double kHeadingLineHeight = 1.35;
    static constexpr double kImagePlaceholderHeight = 120;
    // A picture stands at most this many times as tall as wide at its full
    // height; beyond, it is fitted into the page (withinScrolledReach),
    // taken as this tall when the page's height is not known.
    static constexpr double kTallestStrip = 100;
    static constexpr double kPictureHeightWithoutPage = 2000;
    // The column stands at most about this tall: beyond, its pictures are
    // made smaller alike (a window cannot be taller than 16.7 million
    // pixels).
    static constexpr double kTallestColumn = 8'000'000;

    ScrolledChapterView(const AppLocalizations &l10n, QWidget *parent = nullptr);
    ~ScrolledChapterView() override;

    void setInputs(ScrolledChapterViewInputs inputs);
    const ScrolledChapterViewInputs &inputs() const { return m_inputs; }
    // Applies with the next setInputs().
    void setColorScheme(const ColorScheme &scheme);
    void setAskAboutImageHandler(AskAboutImageHandler handler);

    // Lays the column out for a width; the height it needs follows.
    void layoutForWidth(int width);
    int layoutWidth() const { return m_layoutWidth; }
    double contentHeight() const { return m_contentHeight; }
    // The view of each entry (outline included, outer insets not), in this
    // widget's coordinates, one per entry in order.
    QList<QRectF> blockRects() const;
    QRectF titleRect() const { return m_titleRect; }
    // The line at height `y` (this widget's coordinates) in entry
    // `entryIndex`, as chapter offsets [start, end); between two of its texts
    // (list items, a quote's margin) the first line of the next one. None
    // when the entry has no text at or below that height.
    std::optional<std::pair<int, int>> lineAt(int entryIndex, double y) const;
    // The band of the line that holds a chapter offset in entry `entryIndex`
    // (this widget's coordinates); none when none of its texts holds it.
    std::optional<QRectF> lineRectOf(int entryIndex, int offset) const;
    QList<V3ImageBlock *> imageBlocks() const;
    // The small pictures drawn in lines of text, by entry and then in order.
    QList<V3ImageBlock *> inlineImageBlocks() const;
    std::optional<TextHit> hitAt(const QPointF &point) const;
    // How many times the layouts so far listed an entry's pictures to keep
    // the views of its small pictures: once per entry that has any.
    int pictureListsBuilt() const { return m_pictureListsBuilt; }
    // Reports a tap at a point (this widget's coordinates): a link or a
    // highlight under it. False when there is none. The scroller drives the
    // taps and the mouse selection alike.
    bool activateAt(const QPointF &point);

signals:
    // Something changed the height the column needs (an image got its size).
    void relayoutRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    struct PlacedBlock
    {
        BlockKind kind = BlockKind::TextParagraph;
        QRectF rect; // the block's view, without its outer insets
        std::vector<PlacedText> texts;
        ListMarkers markers;
        QList<QRectF> cells; // table cells
        QList<QRectF> headerRows; // filled table rows
        int firstText = 0; // index of its first text in the selection's list
    };

    TextPaintContext paintContext() const;
    // Lays the column out at m_layoutWidth with the pictures standing as
    // blocks `pictureScale` times as tall as they would; returns the height
    // they would take at their own size.
    double layOutColumn(double pictureScale);
    // The size a picture shown at `shown` stands at in the column.
    QSizeF withinScrolledReach(QSizeF shown) const;
    // `givenWidth`: the width the book gives the picture (0: none).
    V3ImageBlock *imageFor(int entryIndex, const ChapterBlockEntry &entry, double givenWidth);
    // The view of a small picture of an entry (one in a line, or of a table
    // cell), `index` counting them in the entry.
    V3ImageBlock *smallPicture(int entryIndex, int index, const PictureAt &picture);
    void placeInlinePictures(int entryIndex, const QList<PictureAt> &pictures,
                             const PlacedText &text);

    ScrolledChapterViewInputs m_inputs;
    int m_layoutWidth = 0;
    double m_contentHeight = 0;
    PageTextBlock m_title;
    QRectF m_titleRect;
    std::vector<PlacedBlock> m_blocks;
    std::map<int, QPointer<V3ImageBlock>> m_images; // by entry index
    std::map<std::pair<int, int>, QPointer<V3ImageBlock>> m_inlineImages; // by entry, picture
    bool m_relayoutQueued = false;
    int m_selectionChapter = -1;
    int m_pictureListsBuilt = 0;
};
