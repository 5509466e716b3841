#pragma once

#include <QColor>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

#include <functional>
#include <optional>

// A pager over display items drawn as pictures, with the reader's page-turn
// effects: "off" (the page changes at once), "standard" (items slide, shrink
// and fade as they leave) and "physical" (the page curls along a moving fold,
// showing its back). Turns are animated on next/previous, jumped on
// jumpToPage, and follow the pointer while dragging. The items themselves are
// the caller's: a provider paints item d at the view's size.
class PageTurnView : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double turnProgress READ turnProgress WRITE setTurnProgress)
public:
    enum class Effect { off, standard, physical };
    using PixmapProvider = std::function<QPixmap(int index, const QSize &size)>;

    static constexpr int kTurnMs = 180; // standard turns
    static constexpr int kJumpMs = 280;
    static constexpr int kPhysicalTurnMs = 260;
    static constexpr double kDragThreshold = 0.3;

    explicit PageTurnView(QWidget *parent = nullptr);

    void setPixmapProvider(PixmapProvider provider);
    void setEffect(Effect effect);
    Effect effect() const { return m_effect; }
    static Effect effectFromName(const QString &name); // "off", "standard", "physical"
    void setItemCount(int count);
    int itemCount() const { return m_itemCount; }
    int currentIndex() const { return m_current; }
    // Shows an index without animation or report (the caller already knows).
    void setCurrentIndex(int index);
    void setDragEnabled(bool enabled) { m_dragEnabled = enabled; }
    void setPageColor(const QColor &color);
    // The back of a turning page: black at 7 % over the page colour, and its
    // edge line black at 9 %, 0.45 px wide.
    QColor overleafColor() const;
    // Drops cached pictures (the items changed).
    void invalidate();

    // True when the view makes the move; false at an end or for an index out
    // of range, and nothing changes then.
    bool goNext();
    bool goPrevious();
    bool jumpToPage(int index);

    // Drags driven from outside (a view that takes the pointer itself hands
    // its moves on): the press, each move, the release. A move of 12 px
    // starts the turn; released past the threshold the turn completes, else
    // the page settles back.
    void beginDrag(const QPointF &pressPoint);
    void dragTo(const QPointF &point);
    void endDrag();
    bool isDragging() const { return m_dragging; }

    bool isTurning() const { return m_turning; }
    double turnProgress() const { return m_progress; }
    void setTurnProgress(double progress);
    // Paints a frame of a forward turn from the current item at progress t
    // (used to look at the effect and to time it).
    QImage renderTurnFrame(double t);
    // The same into an image of the view's size that the caller keeps, as a
    // window keeps its back buffer from frame to frame.
    void renderTurnFrame(double t, QImage &image);

signals:
    // The item on screen changed (after a turn finished, or at once on a jump).
    void currentIndexChanged(int index);
    void turnStarted();
    void turnFinished();
    // A drag released short of the threshold has settled back.
    void turnCancelled();
    // A key or drag asked to go past the first or last item; the reader
    // crosses into the neighbouring chapter then.
    void endReached(bool forward);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    enum class Direction { forward, backward };
    QPixmap pixmapFor(int index);
    void startTurn(Direction direction, int target, int durationMs);
    void animateTo(double end, int durationMs);
    void finishTurn();
    void paintTurn(QPainter &painter);
    void paintStandard(QPainter &painter);
    void paintCurl(QPainter &painter, int turningIndex, int underIndex, double t,
                   double lift);
    void paintItem(QPainter &painter, int index, double x);

    PixmapProvider m_provider;
    QHash<int, QPixmap> m_cache;
    Effect m_effect = Effect::standard;
    QColor m_pageColor = Qt::white;
    int m_itemCount = 0;
    int m_current = 0;
    bool m_dragEnabled = true;

    // A turn in progress: it shows m_from turning towards m_target.
    bool m_turning = false;
    Direction m_direction = Direction::forward;
    int m_from = 0;
    int m_target = 0;
    double m_progress = 0; // 0 = at m_from, 1 = at m_target
    QPropertyAnimation m_animation;
    bool m_completing = false; // the running animation ends at the target
    bool m_jumping = false; // reported when it started

    std::optional<QPointF> m_pressPoint;
    // How far a drag carried the corner above (negative) or below the path
    // of a plain turn; kept while the released page finishes its turn.
    double m_lift = 0;
    bool m_dragging = false;
};
