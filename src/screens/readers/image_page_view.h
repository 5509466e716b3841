#pragma once

#include <QScrollArea>

class QLabel;

// One picture of the image reader: fit to the width of the area, centred
// vertically when shorter, scrolled vertically when taller; zoom from 1x to
// 5x with Ctrl + wheel, a pinch, or a double click (which toggles 2x).
class ImagePageView : public QScrollArea
{
    Q_OBJECT
public:
    static constexpr double kMinScale = 1.0;
    static constexpr double kMaxScale = 5.0;

    explicit ImagePageView(QWidget *parent = nullptr);

    // Loads the picture; an unreadable file shows a broken-image mark.
    void setImagePath(const QString &path);
    QString imagePath() const { return m_path; }
    bool hasImage() const { return !m_image.isNull(); }

    double scale() const { return m_scale; }
    void setScale(double scale);

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    void relayout();

    QString m_path;
    QImage m_image;
    double m_scale = kMinScale;
    QLabel *m_label;
};
