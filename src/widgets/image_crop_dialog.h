#pragma once

#include <QDialog>
#include <QImage>
#include <QRectF>

#include <qcoro/qcorotask.h>

#include <optional>

class AppLocalizations;
class QPushButton;

// The canvas of the crop dialog: the picture fitted into the widget with a
// crop frame that is moved by dragging inside it and resized by its corners
// and edges; outside the frame the picture is dimmed, inside a 3 × 3 grid.
class ImageCropCanvas : public QWidget
{
    Q_OBJECT
public:
    explicit ImageCropCanvas(QWidget *parent = nullptr);

    void setImage(const QImage &image);
    const QImage &image() const { return m_image; }
    // The frame in image pixels.
    QRectF cropRect() const { return m_crop; }
    void setCropRect(const QRectF &rect);
    // Width / height the frame keeps while resized; none: free.
    void setAspectRatio(std::optional<double> ratio);
    std::optional<double> aspectRatio() const { return m_ratio; }
    // The largest frame of the ratio, centred (the whole picture when free).
    void resetCrop();
    QRectF imageArea() const; // where the picture is drawn

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    enum Edge { none = 0, left = 1, right = 2, top = 4, bottom = 8, inside = 16 };
    int edgeAt(const QPointF &point) const;
    QRectF toWidget(const QRectF &imageRect) const;
    QPointF toImage(const QPointF &widgetPoint) const;

    QImage m_image;
    QRectF m_crop;
    std::optional<double> m_ratio;
    int m_dragEdges = none;
    QPointF m_dragStart;
    QRectF m_cropAtStart;
};

// Our own image cropper ("框选提取内容"): presets for the picture's own
// proportions, square, 3:2, 4:3 and 16:9, a grid, rotate and reset. It starts
// on the whole picture (its own proportions) and resizes freely; square to
// 16:9 keep theirs while the frame is resized. Done writes the
// cropped picture as JPEG at quality 90 into the temporary folder. It never
// grows beyond the screen.
class ImageCropDialog : public QDialog
{
    Q_OBJECT
public:
    static inline const QString kTitle = QStringLiteral("框选提取内容");

    ImageCropDialog(const QString &imagePath, const AppLocalizations &l10n,
                    QWidget *parent = nullptr);

    // Opens the dialog on the file; the path of the cropped picture, or
    // none when the user cancels (or the file cannot be read).
    static QCoro::Task<std::optional<QString>> crop(QWidget *parent, QString imagePath,
                                                    const AppLocalizations &l10n);
    // The dialog that is open, if any (tests).
    static ImageCropDialog *current();

    ImageCropCanvas *canvas() const { return m_canvas; }
    QPushButton *presetButton(int index) const; // 0 own, 1 square, 2 3:2, 3 4:3, 4 16:9, 5 free
    void rotate();
    void reset();
    // Writes the cropped picture; its path, or none when writing failed.
    std::optional<QString> writeResult() const;
    const std::optional<QString> &resultPath() const { return m_result; }

    void accept() override;

private:
    void choosePreset(int index);

    ImageCropCanvas *m_canvas;
    QImage m_original;
    QList<QPushButton *> m_presets;
    std::optional<QString> m_result;
};
