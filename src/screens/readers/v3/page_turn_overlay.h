#pragma once

#include "widgets/page_turn_view.h"

#include <QPixmap>
#include <QPointer>

// Plays the page-turn effect over a paged view that itself just swaps its
// pages: the picture of the view before a user's turn (taken when the key,
// wheel or press arrives) turns over into the picture after it. The view stays
// the one that takes input; the overlay covers it only while a turn runs.
class PageTurnOverlay : public QObject
{
    Q_OBJECT
public:
    explicit PageTurnOverlay(QWidget *target);

    // "off", "standard" or "physical".
    void setEffectName(const QString &name);
    void setPageColor(const QColor &color);
    // The view moved to another page; forward tells the direction.
    void playTurn(bool forward);
    bool isPlaying() const;
    PageTurnView *view() const { return m_view; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void captureBefore();

    QPointer<QWidget> m_target;
    PageTurnView *m_view;
    QPixmap m_before;
    QPixmap m_after;
    bool m_forward = true;
};
