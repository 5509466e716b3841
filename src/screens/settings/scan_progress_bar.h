#pragma once

#include <QWidget>

class QVariantAnimation;

// The scan card's bar: 8 px high, fully rounded, moving to a new value over
// 220 ms.
class ScanProgressBar : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 220;

    explicit ScanProgressBar(QWidget *parent = nullptr);

    // Target value in 0..1.
    void setProgress(double progress);
    double targetProgress() const { return m_target; }
    double shownProgress() const { return m_shown; }

    QSize sizeHint() const override { return QSize(200, 8); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVariantAnimation *m_animation;
    double m_target = 0.0;
    double m_shown = 0.0;
};
