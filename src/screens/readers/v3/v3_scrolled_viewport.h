#pragma once

#include "epub_v3/progress/reader_navigation_rules.h"
#include "epub_v3/progress/reading_places.h"
#include "screens/readers/v3/scrolled_chapter_view.h"

#include <QDateTime>
#include <QScrollArea>
#include <QTimer>

#include <functional>
#include <optional>

class AppLocalizations;
class QVariantAnimation;

// The scrolled body: the current chapter (ScrolledChapterView) in one vertical
// scroll, moved by the wheel (smoothly), by dragging the text, by the scroll
// bar and by keys. It knows the reading line and which block is nearest to it,
// and turns pushes past either end of the chapter (wheel, drag or keys beyond
// the edge) into a request for the neighbouring chapter once they add up to
// more than the threshold within one gesture.
class V3ScrolledViewport : public QScrollArea
{
    Q_OBJECT
public:
    static constexpr int kWheelAnimationMs = 160;
    static constexpr int kScrollIntoViewMs = 260;
    static constexpr double kWheelNotch = 96; // logical pixels per wheel notch
    static constexpr double kArrowStep = 48;
    // The unit of a depth into a picture: ten-thousandths of its height.
    static constexpr int kDepthUnits = 10000;
    // Without wheel or key input for this long a push past the edge is over.
    static constexpr int kGestureEndMs = 400;
    static constexpr int kTransitionBarHeight = 3;

    V3ScrolledViewport(const AppLocalizations &l10n, QWidget *parent = nullptr);

    ScrolledChapterView *chapterView() const { return m_view; }
    // Lays the chapter out; the scroll position stays where it is (callers
    // scroll to the place they want afterwards).
    void setInputs(ScrolledChapterViewInputs inputs);
    const ScrolledChapterViewInputs &inputs() const { return m_view->inputs(); }
    int chapterIndex() const { return m_view->inputs().chapterIndex; }

    // The reading line in viewport coordinates: 56 + 0.3 × the viewport
    // height below the window's top edge, clamped into the viewport.
    double readingLine() const;
    // Tops of the block views in viewport coordinates, one per entry.
    QList<std::optional<double>> blockTops() const;
    // The entry whose top is nearest the reading line (ties keep the
    // earlier); -1 without entries.
    int blockAtReadingLine() const;
    // Inside a block taller than the viewport the place is its text at the
    // reading line rather than its start: the entry the reading line crosses
    // and the line there, [start, end) in chapter offsets. None where the
    // line crosses a block that fits the viewport, or none at all.
    struct TextLine
    {
        int entry = -1;
        int start = 0;
        int end = 0;
    };
    std::optional<TextLine> tallBlockTextAtReadingLine() const;
    // Whether entry `entryIndex` is laid out taller than the viewport.
    bool isTallBlock(int entryIndex) const;
    // The entry the reading line crosses; -1 where it crosses none.
    int blockCrossingReadingLine() const;
    int currentBlockIndex() const { return m_currentBlockIndex; }
    // The block holding the reader's place, and the place itself: a new
    // layout keeps that character at the reading line inside a tall block.
    void setCurrentPlace(int index, int offset)
    {
        m_currentBlockIndex = index;
        m_currentOffset = offset;
    }

    // Brings the entry holding a chapter offset (ends exclusive; past the end
    // the last entry) to the reading line, or as near as the scroll range
    // allows; in a block taller than the viewport the line holding the
    // offset. Returns the entry, -1 without entries. Before the viewport has a
    // size the move waits for it.
    // `picture` counts the pictures at the offset before the place: the
    // place is the next of them (ReadingPlaces); in it, `depth`
    // ten-thousandths of its height down it stand at the reading line
    // (ReadingPosition::depth).
    int scrollToChapterOffset(int charOffset, bool animated,
                              std::optional<int> picture = std::nullopt,
                              std::optional<int> depth = std::nullopt);
    // How far down entry `entryIndex` the reading line crosses it, in
    // ten-thousandths of its height, when it is a picture (of any height: a
    // view on the caption under a picture shorter than the window is a
    // place inside it as well); none otherwise.
    std::optional<int> depthAtReadingLine(int entryIndex) const;
    // The entries as the reading places count them.
    QList<ReadingPlaces::Stretch> stretches() const;
    void scrollToBlock(int entryIndex, bool animated);
    // Jumps without animation to the top or the end of the chapter; false
    // while the scroll extents are not known yet.
    bool jumpToEdge(bool end);
    bool extentsKnown() const;
    // A scroll to an offset waits for the view's size: until it has run, what
    // is at the reading line is not the reader's place.
    bool hasPendingScroll() const { return m_pendingOffset.has_value(); }

    // Chapter switching state (the screen drives it).
    ReaderNavigation::OverscrollTracker &overscroll() { return m_overscroll; }
    void setTransitionInProgress(bool running);
    bool isTransitionInProgress() const { return m_transitionInProgress; }
    // The clock the cool-down is measured with (tests move it).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTimeUtc(); }
    // A mode switch forgets gathered overscroll, cool-down and transition.
    void resetChapterSwitching();

    // Input that tests and the screen share with the real events: a push of
    // `amount` pixels past an edge while resting there (positive: past the
    // end), a movement, and the end of a gesture.
    void addOverscroll(double amount);
    void endGesture();
    bool isAnimating() const;

signals:
    // The scroll position changed (the block at the reading line may have).
    void scrolled();
    // The gathered overscroll passed the threshold.
    void chapterSwitchRequested(bool next);
    // A tap that hit neither a link nor a highlight.
    void tapped();
    void linkTapped(const QString &href);
    void annotationTapped(const ReadingAnnotation &annotation);

protected:
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Lays the chapter out again when the width changed (or when forced).
    void relayout(bool keepAnchor, std::optional<int> valueBefore = std::nullopt, bool force = false);
    void animateTo(double target, int durationMs);
    void stopAnimation();
    // A scroll of `delta` pixels from input: moves within the range, and
    // counts the part past an edge when the view already rests there.
    void scrollBy(double delta, bool animated);
    void checkBoundary();
    void placeTransitionBar();
    void applyPendingScroll();
    // The text line the reading line `line` (viewport coordinates) crosses
    // with the view scrolled to `value`, inside a tall block.
    std::optional<TextLine> tallBlockTextAt(double value, double line) const;
    // Scrolls so that the line holding `offset` in entry `entryIndex` stands
    // `delta` below the reading line (none: the reading line crosses it);
    // false when no line holds it.
    bool placeLine(int entryIndex, int offset, std::optional<double> delta, bool animated = false);
    // Scrolls so that height `top` of the chapter view stands `delta` below
    // the reading line, or as near as the range allows.
    void scrollTopTo(double top, double delta, bool animated);

    ScrolledChapterView *m_view;
    QWidget *m_transitionBar;
    QVariantAnimation *m_animation;
    double m_animationTarget = 0;
    int m_lastValue = 0;
    int m_currentBlockIndex = 0;
    std::optional<int> m_currentOffset;
    ReaderNavigation::OverscrollTracker m_overscroll;
    bool m_transitionInProgress = false;
    std::function<QDateTime()> m_clock;
    QTimer m_gestureEnd;
    std::optional<int> m_pendingOffset;
    std::optional<int> m_pendingPicture;
    std::optional<int> m_pendingDepth;
    std::optional<double> m_lastReadingLine; // at the last layout
    bool m_relayingOut = false;

    // Dragging the text.
    bool m_pressed = false;
    bool m_dragging = false;
    bool m_selecting = false; // the press landed on text
    QPointF m_lastDragPoint;
    QPointF m_pressPoint;
};
