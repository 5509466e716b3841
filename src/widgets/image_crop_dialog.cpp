/*
 * Lets the user frame part of a picture and writes that part to a temporary JPEG. ImageCropCanvas
 * keeps the frame in image pixels and converts to widget coordinates only for painting and hit
 * tests, so resizing the dialog never alters the crop. ImageCropDialog keeps the untouched
 * original for reset and steers the canvas through choosePreset, which restarts the frame each
 * time. The static crop() opens the dialog and turns its finish into an awaited path, or none when
 * it is cancelled, destroyed or unable to write.
 */
#include "widgets/image_crop_dialog.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/app_paths.h"
#include "utils/completion.h"

#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr double kHandle = 14; // grab distance of an edge, logical pixels
constexpr double kMinSide = 16; // smallest frame, image pixels
// Room left around the dialog for the window frame and the desktop's panels.
const QSize kScreenMargin(32, 72);

QPointer<ImageCropDialog> &openDialog()
{
    // The QPointer clears itself when the dialog is deleted, so current() gives null afterwards
    // without any bookkeeping.
    static QPointer<ImageCropDialog> dialog;
    return dialog;
}

} // namespace

ImageCropCanvas::ImageCropCanvas(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("imageCropCanvas"));
    // Without tracking, move events arrive only while a button is held, and the cursor could not
    // change on hover.
    setMouseTracking(true);
    setMinimumSize(320, 240);
}

void ImageCropCanvas::setImage(const QImage &image)
{
    m_image = image;
    // The old frame is in pixels of the previous picture and means nothing for the new one. A
    // chosen ratio stays in force.
    resetCrop();
}

void ImageCropCanvas::setCropRect(const QRectF &rect)
{
    // Clips to the picture but enforces neither the ratio nor kMinSide; those are up to the
    // caller. A rectangle wholly outside gives an empty frame, for which writeResult() returns
    // none.
    const QRectF bounds(QPointF(0, 0), QSizeF(m_image.size()));
    m_crop = rect.normalized().intersected(bounds);
    update();
}

void ImageCropCanvas::setAspectRatio(std::optional<double> ratio)
{
    m_ratio = ratio;
    resetCrop();
}

void ImageCropCanvas::resetCrop()
{
    const QSizeF size(m_image.size());
    // Without a ratio the frame is the whole picture, and with no picture it is empty.
    if (!m_ratio || size.isEmpty()) {
        m_crop = QRectF(QPointF(0, 0), size);
    } else {
        // Largest centred frame of the ratio: full width first, full height if that is too tall.
        // For 4000 × 3000, 16:9 gives 4000 × 2250 at y 375; 1:1 would need a height of 4000, so it
        // becomes 3000 × 3000 at x 500. The ratio is a divisor and must be above zero.
        double w = size.width();
        double h = w / *m_ratio;
        if (h > size.height()) {
            h = size.height();
            w = h * *m_ratio;
        }
        m_crop = QRectF((size.width() - w) / 2, (size.height() - h) / 2, w, h);
    }
    update();
}

QRectF ImageCropCanvas::imageArea() const
{
    if (m_image.isNull())
        return {};
    // The margin of 16 is wider than kHandle, so an edge lying on the picture's border can still
    // be grabbed from outside. A 752 × 632 canvas leaves 720 × 600; a 4000 × 3000 picture then
    // fits as 720 × 540 with its top at 46.
    const QRectF area = QRectF(rect()).adjusted(16, 16, -16, -16);
    const QSizeF fitted = QSizeF(m_image.size()).scaled(area.size(), Qt::KeepAspectRatio);
    return QRectF(area.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

QRectF ImageCropCanvas::toWidget(const QRectF &imageRect) const
{
    const QRectF area = imageArea();
    if (m_image.isNull())
        return {};
    // One factor serves both axes because imageArea() keeps the proportions; in the example there
    // it is 0.18.
    const double scale = area.width() / m_image.width();
    return QRectF(area.topLeft() + imageRect.topLeft() * scale, imageRect.size() * scale);
}

QPointF ImageCropCanvas::toImage(const QPointF &widgetPoint) const
{
    const QRectF area = imageArea();
    // A canvas no wider than its margins would make the scale zero and the division below
    // meaningless. The result is not clamped: points beside the picture give coordinates outside
    // it.
    if (m_image.isNull() || area.width() <= 0)
        return {};
    const double scale = area.width() / m_image.width();
    return (widgetPoint - area.topLeft()) / scale;
}

int ImageCropCanvas::edgeAt(const QPointF &point) const
{
    const QRectF frame = toWidget(m_crop);
    if (!frame.adjusted(-kHandle, -kHandle, kHandle, kHandle).contains(point))
        return none;
    int edges = none;
    // Each axis adds at most one flag, so a corner is the sum of two: with the frame's corner at
    // (100, 50), the point (92, 60) is 8 and 10 away and gives left | top. On a frame so narrow
    // that both sides are in reach, left and top win.
    if (std::abs(point.x() - frame.left()) <= kHandle)
        edges |= left;
    else if (std::abs(point.x() - frame.right()) <= kHandle)
        edges |= right;
    if (std::abs(point.y() - frame.top()) <= kHandle)
        edges |= top;
    else if (std::abs(point.y() - frame.bottom()) <= kHandle)
        edges |= bottom;
    // Edges go first, so the frame can be moved only from points more than kHandle away from every
    // side.
    if (edges == none && frame.contains(point))
        edges = inside;
    return edges;
}

void ImageCropCanvas::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0x1E, 0x1E, 0x1E));
    if (m_image.isNull())
        return;
    const QRectF area = imageArea();
    painter.drawImage(area, m_image);
    const QRectF frame = toWidget(m_crop);
    QPainterPath outside;
    outside.addRect(area);
    QPainterPath inner;
    inner.addRect(frame);
    // Subtracting the frame dims only what the crop will cut off.
    painter.fillPath(outside.subtracted(inner), QColor(0, 0, 0, 140));
    painter.setPen(QPen(QColor(255, 255, 255, 120), 1));
    for (int i = 1; i < 3; ++i) {
        const double x = frame.left() + frame.width() * i / 3;
        const double y = frame.top() + frame.height() * i / 3;
        painter.drawLine(QPointF(x, frame.top()), QPointF(x, frame.bottom()));
        painter.drawLine(QPointF(frame.left(), y), QPointF(frame.right(), y));
    }
    painter.setPen(QPen(Qt::white, 2));
    painter.drawRect(frame);
    painter.setPen(QPen(Qt::white, 4));
    // Limiting the marks to a third of the side keeps those of neighbouring corners apart on a
    // small frame: a 30 pixel side gets marks of 10 instead of 18.
    const double c = std::min({18.0, frame.width() / 3, frame.height() / 3});
    for (const QPointF &corner :
         {frame.topLeft(), frame.topRight(), frame.bottomLeft(), frame.bottomRight()}) {
        // Exact comparison works because the corners come from the same rectangle. The sign turns
        // each mark inwards along the frame.
        const double dx = corner.x() == frame.left() ? c : -c;
        const double dy = corner.y() == frame.top() ? c : -c;
        painter.drawLine(corner, corner + QPointF(dx, 0));
        painter.drawLine(corner, corner + QPointF(0, dy));
    }
}

void ImageCropCanvas::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // A press away from the frame yields none, and the following moves then only update the
    // cursor.
    m_dragEdges = edgeAt(event->position());
    m_dragStart = event->position();
    m_cropAtStart = m_crop;
}

void ImageCropCanvas::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || m_dragEdges == none) {
        const int edges = edgeAt(event->position());
        if (edges == inside)
            setCursor(Qt::SizeAllCursor);
        else if (edges == (left | top) || edges == (right | bottom))
            setCursor(Qt::SizeFDiagCursor);
        else if (edges == (right | top) || edges == (left | bottom))
            setCursor(Qt::SizeBDiagCursor);
        else if (edges & (left | right))
            setCursor(Qt::SizeHorCursor);
        else if (edges & (top | bottom))
            setCursor(Qt::SizeVerCursor);
        else
            unsetCursor();
        return;
    }
    // Measured from the press and applied to the frame as it was then, not move by move. A pointer
    // that overshoots the border and returns therefore finds the frame at the same spot under it.
    // At a scale of 0.18, 18 widget pixels are 100 image pixels.
    const QPointF delta = toImage(event->position()) - toImage(m_dragStart);
    const QRectF bounds(QPointF(0, 0), QSizeF(m_image.size()));
    QRectF next = m_cropAtStart;
    if (m_dragEdges == inside) {
        next.translate(delta);
        // Moving stops at the border with the size unchanged, whereas clipping in setCropRect()
        // alone would shrink the frame.
        next.moveLeft(std::clamp(next.left(), 0.0, bounds.width() - next.width()));
        next.moveTop(std::clamp(next.top(), 0.0, bounds.height() - next.height()));
    } else {
        // Each dragged edge stays between the picture's border and kMinSide from the opposite
        // edge, so the frame can't flip over.
        if (m_dragEdges & left)
            next.setLeft(std::clamp(next.left() + delta.x(), 0.0, next.right() - kMinSide));
        if (m_dragEdges & right)
            next.setRight(
                std::clamp(next.right() + delta.x(), next.left() + kMinSide, bounds.width()));
        if (m_dragEdges & top)
            next.setTop(std::clamp(next.top() + delta.y(), 0.0, next.bottom() - kMinSide));
        if (m_dragEdges & bottom)
            next.setBottom(
                std::clamp(next.bottom() + delta.y(), next.top() + kMinSide, bounds.height()));
        // The side opposite the dragged one stays put. Take 4:3 in a 4000 × 3000 picture, a 2000 ×
        // 1500 frame at (500, 500) and the right edge pulled by 1600: the width is clamped to 3500
        // and asks for a height of 2625, but only 2500 fits. The width is then worked out again
        // from that height, about 3333, which restores the ratio.
        if (m_ratio) {
            // Keep the chosen proportions: the height follows the width.
            double height = next.width() / *m_ratio;
            if (m_dragEdges & top)
                next.setTop(std::max(0.0, next.bottom() - height));
            else
                next.setBottom(std::min(bounds.height(), next.top() + height));
            height = next.height();
            const double width = height * *m_ratio;
            if (m_dragEdges & left)
                next.setLeft(next.right() - width);
            else
                next.setRight(next.left() + width);
        }
    }
    setCropRect(next);
}

void ImageCropCanvas::mouseReleaseEvent(QMouseEvent *)
{
    m_dragEdges = none;
}

ImageCropDialog::ImageCropDialog(const QString &imagePath, const AppLocalizations &l10n,
                                 QWidget *parent)
    : QDialog(parent)
    , m_canvas(new ImageCropCanvas(this))
{
    setObjectName(QStringLiteral("imageCropDialog"));
    setWindowTitle(kTitle);
    setModal(true);
    QImageReader reader(imagePath);
    // Applies the orientation stored in the file, so the picture is framed and saved the way
    // viewers show it.
    reader.setAutoTransform(true);
    // An unreadable file gives a null image: the dialog still opens, the canvas stays dark, and
    // Done yields no path.
    m_original = reader.read();
    const ColorScheme &scheme = ActiveTheme::scheme();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("imageCropToolbar"));
    bar->setAutoFillBackground(true);
    bar->setStyleSheet(
        QStringLiteral(
            "#imageCropToolbar { background: %1; }"
            "#imageCropToolbar QLabel { color: white; font-size: 18px;"
            " font-weight: 600; }"
            "#imageCropToolbar QToolButton { color: white; background: transparent;"
            " border: none; border-radius: 18px; padding: 6px; }"
            "#imageCropToolbar QToolButton:hover { background: rgba(255, 255, 255, 40); }")
            .arg(scheme.primary.name()));
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(8, 6, 8, 6);
    auto *cancel = new QToolButton(bar);
    cancel->setObjectName(QStringLiteral("imageCropCancel"));
    cancel->setIcon(MaterialIcons::icon(QStringLiteral("close"), Qt::white, 24));
    cancel->setToolTip(l10n.pick(u"Cancel", u"取消"));
    connect(cancel, &QToolButton::clicked, this, &QDialog::reject);
    barLayout->addWidget(cancel);
    auto *title = new QLabel(kTitle, bar);
    barLayout->addWidget(title, 1);
    const auto toolButton = [&](const QString &icon, const QString &tip, const char *name) {
        auto *button = new QToolButton(bar);
        button->setObjectName(QString::fromLatin1(name));
        button->setIcon(MaterialIcons::icon(icon, Qt::white, 24));
        button->setToolTip(tip);
        barLayout->addWidget(button);
        return button;
    };
    connect(toolButton(QStringLiteral("rotate_right"), l10n.pick(u"Rotate", u"旋转"),
                       "imageCropRotate"),
            &QToolButton::clicked, this, &ImageCropDialog::rotate);
    connect(toolButton(QStringLiteral("refresh"), l10n.pick(u"Reset", u"重置"), "imageCropReset"),
            &QToolButton::clicked, this, &ImageCropDialog::reset);
    // This is the override that writes the file before closing; Cancel goes to QDialog::reject and
    // leaves no result.
    connect(toolButton(QStringLiteral("check"), l10n.pick(u"Done", u"完成"), "imageCropDone"),
            &QToolButton::clicked, this, &ImageCropDialog::accept);
    layout->addWidget(bar);

    layout->addWidget(m_canvas, 1);

    auto *controls = new QWidget(this);
    controls->setObjectName(QStringLiteral("imageCropControls"));
    controls->setStyleSheet(
        QStringLiteral("#imageCropControls { background: #1E1E1E; }"
                       "#imageCropControls QPushButton { background: transparent;"
                       " color: #DDDDDD; border: 1px solid #555555; border-radius: 8px;"
                       " min-height: 30px; padding: 0 12px; font-weight: 500; }"
                       "#imageCropControls QPushButton:checked { color: %1;"
                       " border-color: %1; }")
            .arg(scheme.primary.lighter(140).name()));
    controls->setAutoFillBackground(true);
    auto *controlsLayout = new QHBoxLayout(controls);
    controlsLayout->setContentsMargins(12, 10, 12, 12);
    controlsLayout->setSpacing(8);
    controlsLayout->addStretch();
    // The order is tied to the indices in choosePreset() and has to change together with its
    // switch.
    const QStringList labels = {l10n.pick(u"Original", u"原始比例"),
                                QStringLiteral("1:1"),
                                QStringLiteral("3:2"),
                                QStringLiteral("4:3"),
                                QStringLiteral("16:9"),
                                l10n.pick(u"Free", u"自由")};
    for (int i = 0; i < labels.size(); ++i) {
        auto *button = new QPushButton(labels.at(i), controls);
        button->setObjectName(QStringLiteral("imageCropPreset"));
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        // Only user clicks emit clicked(); the setChecked() calls in choosePreset() don't, so they
        // can't call it again.
        connect(button, &QPushButton::clicked, this, [this, i] { choosePreset(i); });
        m_presets.append(button);
        controlsLayout->addWidget(button);
    }
    controlsLayout->addStretch();
    layout->addWidget(controls);

    // As large as suits the picture, but never beyond the screen (a netbook's
    // 1024 × 600 included): the toolbar and the presets must stay reachable.
    QSize size(720, 640);
    // An available area of 1024 × 600 less the margin is 992 × 528, so the dialog opens at 720 ×
    // 528.
    if (const QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() - kScreenMargin);
    resize(size);
    // The picture goes in first because choosing a preset computes the frame from its size.
    m_canvas->setImage(m_original);
    choosePreset(0);
}

QPushButton *ImageCropDialog::presetButton(int index) const
{
    return index >= 0 && index < m_presets.size() ? m_presets.at(index) : nullptr;
}

void ImageCropDialog::choosePreset(int index)
{
    // Stays empty for both the first and the last preset, which therefore differ only in the
    // button that is marked.
    std::optional<double> ratio;
    switch (index) {
    case 0:
        // The picture's own proportions: the whole picture, resized freely.
        break;
    case 1:
        ratio = 1.0;
        break;
    case 2:
        ratio = 3.0 / 2.0;
        break;
    case 3:
        ratio = 4.0 / 3.0;
        break;
    case 4:
        ratio = 16.0 / 9.0;
        break;
    default:
        break;
    }
    // The buttons form no group, so exclusivity is kept by hand. This also marks a button again
    // when clicking it while checked has just unchecked it.
    for (int i = 0; i < m_presets.size(); ++i)
        m_presets.at(i)->setChecked(i == index);
    m_canvas->setAspectRatio(ratio);
}

void ImageCropDialog::rotate()
{
    // Turns the picture now on the canvas, so turns add up: 4000 × 3000 becomes 3000 × 4000, and
    // the next click puts it upside down. m_original stays as loaded. The first preset follows,
    // dropping any fixed ratio.
    m_canvas->setImage(m_canvas->image().transformed(QTransform().rotate(90)));
    choosePreset(0);
}

void ImageCropDialog::reset()
{
    m_canvas->setImage(m_original);
    choosePreset(0);
}

std::optional<QString> ImageCropDialog::writeResult() const
{
    // Rounds outwards to whole pixels, so a frame from 10.4 to 20.2 keeps columns 10 to 20. The
    // intersection removes whatever that rounding adds beyond the picture.
    const QRect area = m_canvas->cropRect().toAlignedRect().intersected(m_canvas->image().rect());
    if (area.isEmpty())
        return std::nullopt;
    const QImage cropped = m_canvas->image().copy(area);
    // Saving doesn't create missing folders.
    QDir().mkpath(AppPaths::temporaryDir());
    const QString path
        = QDir(AppPaths::temporaryDir())
              .filePath(QStringLiteral("cropped_%1.jpg").arg(QDateTime::currentMSecsSinceEpoch()));
    // JPEG has no alpha channel, so the pixels are converted first. A failed write returns none,
    // which callers of crop() can't tell from a cancel.
    if (!cropped.convertToFormat(QImage::Format_RGB32).save(path, "JPEG", 90))
        return std::nullopt;
    return path;
}

void ImageCropDialog::accept()
{
    // Must come before QDialog::accept(), which emits finished(): the handler in crop() reads the
    // result path at that moment.
    m_result = writeResult();
    QDialog::accept();
}

ImageCropDialog *ImageCropDialog::current()
{
    return openDialog();
}

QCoro::Task<std::optional<QString>> ImageCropDialog::crop(QWidget *parent, QString imagePath,
                                                          const AppLocalizations &l10n)
{
    // `l10n` is needed only while the dialog is being built, before the first suspension, so the
    // reference need not outlive the wait.
    auto *dialog = new ImageCropDialog(imagePath, l10n, parent ? parent->window() : nullptr);
    openDialog() = dialog;
    // The answer is taken the moment the dialog finishes and the dialog is
    // removed afterwards: a wait tied to the dialog itself would be dropped
    // with it before its (queued) resume, and the run would never end.
    auto completion = std::make_shared<Completion>();
    connect(dialog, &QDialog::finished, dialog, [dialog, completion](int code) {
        const std::optional<QString> &path = dialog->resultPath();
        // An invalid QVariant stands for no crop, whether the dialog was rejected or accepted
        // without a written file; the check after the wait relies on it.
        completion->complete(code == QDialog::Accepted && path ? QVariant(*path) : QVariant());
        dialog->deleteLater();
    });
    // Gone unanswered (its window closed): no crop.
    connect(dialog, &QObject::destroyed, completion.get(), [completion] { completion->complete(); });
    dialog->open();
    const QVariant result = co_await completion->wait();
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toString();
}
