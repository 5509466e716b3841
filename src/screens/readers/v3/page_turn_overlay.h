#pragma once

#include "widgets/page_turn_view.h"

#include <QPixmap>
#include <QPointer>

// Plays the page-turn effect over a paged view that itself just swaps its
// pages: the picture of the view before a turn turns over into the picture
// after it. The view stays the one that takes input; the overlay covers it
// only while a turn runs. A drag hands its pointer moves on, so the page
// follows the pointer; the caller makes the change once the turn completes.
class PageTurnOverlay : public QObject
{
    Q_OBJECT
public:
    explicit PageTurnOverlay(QWidget *target);

    // "off", "standard" or "physical".
    void setEffectName(const QString &name);
    bool isOff() const { return m_view->effect() == PageTurnView::Effect::off; }
    void setPageColor(const QColor &color);
    // Takes the picture of the view as it is now, before it changes. A turn
    // still running stands for the page it is heading to.
    void captureBefore();
    // The view now shows the page after the change; forward tells the
    // direction, a jump runs longer.
    void playTurn(bool forward, bool jump = false);
    // Covers the view with the picture taken before the change while the
    // page after it is not ready to be shown (its pictures still decoding);
    // playTurn() then starts the turn from it.
    void holdBefore(bool forward);
    bool isHolding() const;
    bool isPlaying() const;

    // A drag from the view's current page towards the given neighbour picture.
    // False when the effect is off (the caller turns without a picture then).
    bool beginDrag(bool forward, const QPixmap &neighbour, const QPointF &pressPoint);
    void dragTo(const QPointF &point);
    void endDrag();
    bool isDragging() const { return m_dragging; }

    PageTurnView *view() const { return m_view; }

signals:
    // A drag ended: turned is true when the page went over, false when it
    // settled back.
    void dragFinished(bool turned);
    // A drag went past the first or last page.
    void dragEndReached(bool forward);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void show();
    void finishDrag(bool turned);

    QPointer<QWidget> m_target;
    PageTurnView *m_view;
    QPixmap m_before;
    QPixmap m_after;
    bool m_forward = true;
    bool m_dragging = false;
};
