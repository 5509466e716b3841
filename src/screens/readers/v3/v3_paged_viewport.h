#pragma once

#include "screens/readers/v3/v3_page_view.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppLocalizations;
class PageTurnOverlay;
class QTimer;
class V3ImageBlock;

// The paginated body: the current page, or two pages side by side when a
// spread is used. A display index d shows page d, or pages 2d and 2d + 1 in a
// spread (2d - 1 and 2d with a spread offset of 1, the first spread showing
// page 0 alone on its right). Page turns play the chosen effect over it (PageTurnOverlay); a
// horizontal drag turns the page under the pointer. It decides nothing about
// chapters: taps, wheel turns and drags past its ends go to the screen.
class V3PagedViewport : public QWidget
{
    Q_OBJECT
public:
    // Makes the inputs of the page at a global page index for a side.
    using InputsProvider = std::function<V3PageViewInputs(int globalPageIndex, V3PageSide side)>;

    // A move of this many pixels, more sideways than up or down, is a drag.
    static constexpr int kDragStartDistance = 12;
    // A press on text that moves this far starts a selection.
    static constexpr int kSelectStartDistance = 4;

    V3PagedViewport(const AppLocalizations &l10n, QWidget *parent = nullptr);
    ~V3PagedViewport() override;

    void setInputsProvider(InputsProvider provider) { m_provider = std::move(provider); }
    void setPageCount(int count);
    int pageCount() const { return m_pageCount; }
    void setSpread(bool spread);
    bool isSpread() const { return m_spread; }
    // How spreads pair the pages (ReadingProgress::displayIndexFor); applies
    // with the next refresh or jump.
    void setSpreadOffset(int offset) { m_spreadOffset = offset & 1; }
    int spreadOffset() const { return m_spreadOffset; }
    int displayIndex() const { return m_displayIndex; }
    int displayCount() const;
    // Shows a display index without animation.
    void jumpToDisplayIndex(int index);
    // Rebuilds the shown page views from the provider.
    void refresh();
    QList<V3PageView *> pageViews() const;
    // Whether the pages now shown have been drawn; a hidden viewport draws
    // nothing and counts as drawn.
    bool arePagesDrawn() const;

    // "off", "standard" or "physical".
    void setTurnEffect(const QString &name);
    QString turnEffect() const { return m_effect; }
    void setPageColor(const QColor &color);
    // While off (a selection is shown) a drag does not turn the page.
    void setSwipeEnabled(bool enabled) { m_swipeEnabled = enabled; }
    bool swipeEnabled() const { return m_swipeEnabled; }
    PageTurnOverlay *turnOverlay() const { return m_overlay; }
    // How long a turn waits at most for the pictures of the page it turns to
    // (kPictureWaitMs unless set): a test of what a turn shows sets it to
    // its own limit, so that a busy machine's slow decoding cannot pass it.
    void setPictureWait(int ms);

    // Moves to a display index with the turn effect; a jump (not to a
    // neighbour) runs longer. Reports nothing: the caller knows.
    void turnToDisplayIndex(int index, bool jump = false);
    // For a change made elsewhere (a neighbouring chapter loads into the
    // window): the picture now, and the turn once the change is shown.
    void captureBeforeChange();
    void playChange(bool forward);

    // The widest text a page can take in a viewport of this width: the
    // layout must not lay pages out wider than they are drawn.
    static double pageContentWidth(double viewportWidth, bool spread);

    // Display item d drawn at the viewport's size, off screen.
    QPixmap renderDisplayItem(int index);

signals:
    // A drag moved to another display index.
    void displayIndexChanged(int index);
    // A page of a spread was pressed (its global page index).
    void pageActivated(int globalPageIndex);
    // A press and release without a drag, not on a link or highlight.
    void tapped(const QPointF &position);
    // A drag or the wheel asked for the next (forward) or previous page; at
    // the viewport's ends the screen crosses into the neighbouring chapter.
    void turnRequested(bool forward);
    void linkTapped(const QString &href);
    void annotationTapped(const ReadingAnnotation &annotation);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // The page colour under the pages: the empty half beside a lone page of
    // a spread is part of the page area.
    void paintEvent(QPaintEvent *event) override;

private:
    void placeViews();
    void pointerPressed(const QPointF &position);
    void pointerMoved(const QPointF &position);
    // True when the release ended a drag (it is no tap then).
    bool pointerReleased(const QPointF &position);
    void finishDrag(bool turned);

    const AppLocalizations *m_l10n;
    InputsProvider m_provider;
    V3PageView *m_first;
    V3PageView *m_second;
    PageTurnOverlay *m_overlay;
    QString m_effect = QStringLiteral("standard");
    QColor m_pageColor;
    int m_pageCount = 0;
    int m_displayIndex = 0;
    bool m_spread = false;
    int m_spreadOffset = 0;
    bool m_swipeEnabled = true;
    int m_wheelDelta = 0;

    // The pointer: pressed at, and the drag it turned into.
    std::optional<QPointF> m_pressPoint;
    bool m_dragging = false;
    bool m_dragForward = true;
    bool m_dragPast = false; // a drag past an end asked the screen already
    int m_pressDisplayIndex = -1;
    // The page on whose text the pointer went down: it selects, no turn.
    QPointer<V3PageView> m_selectingView;

    // Draws neighbouring items for drags; never shown on screen.
    std::unique_ptr<V3PagedViewport> m_renderer;

    // A turn waits, the page being left still shown, until the pictures of
    // the page it turns to are decoded (at most this long): it never turns
    // to an empty card.
    static constexpr int kPictureWaitMs = 400;
    struct PendingTurn
    {
        bool forward = true;
        bool jump = false;
    };
    void playWhenDrawn(bool forward, bool jump);
    void playPendingTurn();
    // Pictures of the shown pages still loading or decoding.
    QList<V3ImageBlock *> picturesPending() const;
    std::optional<PendingTurn> m_pendingTurn;
    QTimer *m_turnWait;
};
