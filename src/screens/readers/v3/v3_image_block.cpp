#include "screens/readers/v3/v3_image_block.h"

#include "epub_v3/layout/inline_pictures.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "l10n/app_localizations.h"
#include "screens/readers/v3/image_decoding.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/logger.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QBuffer>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

QColor placeholderFill()
{
    const ColorScheme &scheme = ActiveTheme::scheme();
    return scheme.surfaceContainerHigh.isValid() ? scheme.surfaceContainerHigh : scheme.surface;
}

// Why no SVG can be drawn at all, in words; empty when the helper is not
// at fault.
QString helperProblemLine(const AppLocalizations &l10n, SvgDrawing::HelperProblem problem)
{
    switch (problem) {
    case SvgDrawing::HelperProblem::Missing:
        return l10n.pick(u"SVG pictures cannot be drawn: their drawing helper, brindova-svg, is "
                         u"missing beside the program",
                         u"无法绘制 SVG 图片：程序旁缺少绘图助手 brindova-svg");
    case SvgDrawing::HelperProblem::NotExecutable:
        return l10n.pick(u"SVG pictures cannot be drawn: their drawing helper, brindova-svg, is "
                         u"not executable",
                         u"无法绘制 SVG 图片：绘图助手 brindova-svg 不可执行");
    case SvgDrawing::HelperProblem::NotStarted:
        return l10n.pick(u"SVG pictures cannot be drawn: their drawing helper, brindova-svg, "
                         u"could not be started",
                         u"无法绘制 SVG 图片：绘图助手 brindova-svg 无法启动");
    case SvgDrawing::HelperProblem::NoFolder:
        return l10n.pick(u"SVG pictures cannot be drawn: the temporary folder is missing",
                         u"无法绘制 SVG 图片：临时文件夹不存在");
    case SvgDrawing::HelperProblem::None:
        break;
    }
    return {};
}

QString picturesDamagedLine(const AppLocalizations &l10n)
{
    return l10n.pick(u"Not shown: pictures it names are damaged", u"未显示：其中的图片已损坏");
}

// A page refused before it is drawn, or a picture not decoded, in words;
// empty when neither was.
QString refusalLine(const AppLocalizations &l10n, PicturePage::PageRefusal refusal,
                    PicturePage::Picture::Refusal picture)
{
    if (refusal == PicturePage::PageRefusal::BeyondBounds)
        return l10n.pick(u"Not shown: the page is too large or complex to draw",
                         u"未显示：此页过大或过于复杂，无法绘制");
    switch (picture) {
    case PicturePage::Picture::Refusal::TooLarge:
        return l10n.pick(u"Not shown: the picture is too large to draw",
                         u"未显示：图片过大，无法绘制");
    case PicturePage::Picture::Refusal::Damaged:
        return l10n.pick(u"Not shown: the picture is damaged", u"未显示：图片已损坏");
    case PicturePage::Picture::Refusal::KindNotDrawn:
        return l10n.pick(u"Not shown: the picture is of a kind that is not drawn",
                         u"未显示：图片类型无法绘制");
    case PicturePage::Picture::Refusal::None:
        break;
    }
    return {};
}

// Why a picture was not drawn, in words.
QString notDrawnLine(const AppLocalizations &l10n, SvgDrawing::HelperProblem problem,
                     SvgDrawing::Failure failure, PicturePage::PageRefusal refusal,
                     PicturePage::Picture::Refusal picture)
{
    if (const QString refused = refusalLine(l10n, refusal, picture); !refused.isEmpty())
        return refused;
    const QString helper = helperProblemLine(l10n, problem);
    if (!helper.isEmpty())
        return helper;
    switch (failure) {
    case SvgDrawing::Failure::TookTooLong:
        return l10n.pick(u"Not shown: the page takes too long to draw",
                         u"未显示：此页绘制耗时过长");
    case SvgDrawing::Failure::TooLarge:
        return l10n.pick(u"Not shown: the page needs too much memory to draw",
                         u"未显示：此页绘制所需内存过多");
    case SvgDrawing::Failure::Stopped:
        return l10n.pick(u"Not shown: its drawing was stopped before it finished",
                         u"未显示：绘制在完成前被中止");
    case SvgDrawing::Failure::PicturesDamaged:
        return picturesDamagedLine(l10n);
    case SvgDrawing::Failure::None:
    case SvgDrawing::Failure::Failed:
    case SvgDrawing::Failure::NotWanted:
        break;
    }
    return l10n.pick(u"Image decode failed, skipped", u"图片解码失败，已跳过显示");
}

// The start of `text`, at most `most` characters (a character whose two
// halves stand at the cut goes whole), ended with "…" when it is cut.
QString shownPart(const QString &text, qsizetype most)
{
    if (text.size() <= most)
        return text;
    qsizetype end = most;
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QChar(0x2026);
}

} // namespace

V3ImageBlock::V3ImageBlock(const AppLocalizations &l10n, const LayoutImageItem &item,
                           std::shared_ptr<const ParsedEpub> book, double height,
                           bool inScrolledView, QWidget *parent)
    : QWidget(parent),
      m_l10n(&l10n),
      m_item(item),
      m_book(std::move(book)),
      m_height(height),
      m_inScrolledView(inScrolledView),
      m_longPress(new QTimer(this))
{
    m_longPress->setSingleShot(true);
    m_longPress->setInterval(550);
    connect(m_longPress, &QTimer::timeout, this, [this] {
        m_longPressFired = true;
        showImageActions();
    });
    load(++m_token);
}

void V3ImageBlock::setSource(const LayoutImageItem &item, std::shared_ptr<const ParsedEpub> book)
{
    const QString oldFile = m_book ? m_book->filePath : QString();
    const QString newFile = book ? book->filePath : QString();
    const bool same = item.src == m_item.src && oldFile == newFile;
    m_item = item;
    m_book = std::move(book);
    if (same) {
        update(); // the placeholder follows the item's size
        return;
    }
    // The earlier picture is no longer wanted: its drawing ends now.
    m_gone->store(true);
    m_gone = std::make_shared<std::atomic_bool>(false);
    m_bytes.clear();
    m_pictures.clear();
    m_missingPictures = 0;
    m_picturesTooLarge = 0;
    m_picturesTooMany = 0;
    m_picturesOfKindNotDrawn = 0;
    m_picturesDamaged = 0;
    m_refusal = PicturePage::PageRefusal::None;
    m_pictureRefusal = PicturePage::Picture::Refusal::None;
    m_helperProblem = SvgDrawing::HelperProblem::None;
    m_failure = SvgDrawing::Failure::None;
    m_image = QImage();
    m_blank = false;
    m_isSvg = false;
    m_loadFailed = false;
    m_decodeFailed = false;
    m_decodedWidth = 0;
    update();
    load(++m_token);
}

V3ImageBlock::~V3ImageBlock()
{
    m_gone->store(true);
}

QCoro::Task<void> V3ImageBlock::load(quint64 token)
{
    if (!m_book)
        co_return; // no book: the loading placeholder stays
    const ImageDecoding::ClosedBooks::Work counted;
    const ImageDecoding::Cancelled gone = m_gone;
    QPointer<V3ImageBlock> self(this);
    const std::shared_ptr<const ParsedEpub> bookShared = m_book;
    const ParsedEpub book = *m_book;
    const QString src = m_item.src;
    std::optional<QByteArray> bytes;
    try {
        // When the block goes first, this unwinds (OwnedWait::OwnerGone, which
        // the handler below lets pass).
        QCoro::Task<std::optional<QByteArray>> loading
            = EpubAssetResolver::loadBytes(book, src, this);
        bytes = co_await std::move(loading);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Image][Error] Load failed: href=") + src
                    + QStringLiteral(", error=") + QString::fromUtf8(error.what()));
        co_return; // keeps the loading placeholder
    }
    if (!self || token != m_token)
        co_return;
    const bool isSvg = bytes ? ImageDecoding::looksLikeSvg(*bytes, src) : false;
    if (isSvg) {
        // Said to be loading while it is made ready too.
        m_isSvg = true;
        update();
        // The renderer reads only these bytes and the pictures of the book
        // the SVG names, made ready beside it, here and in the viewer.
        const QByteArray svg = *bytes;
        QCoro::Task<std::optional<PicturePage::PreparedSvg>> making
            = ImageDecoding::preparedBookSvgInBackground(this, bookShared, src, svg, gone);
        const std::optional<PicturePage::PreparedSvg> prepared = co_await std::move(making);
        if (!prepared || !self || token != m_token
            || prepared->refusal == PicturePage::PageRefusal::NotWanted)
            co_return; // no longer wanted, or the block is going
        bytes = prepared->bytes;
        m_pictures = prepared->pictures;
        m_missingPictures = prepared->missingPictures;
        m_picturesTooLarge = prepared->picturesTooLarge;
        m_picturesTooMany = prepared->picturesTooMany;
        m_picturesOfKindNotDrawn = prepared->picturesOfKindNotDrawn;
        m_picturesDamaged = prepared->picturesDamaged;
        m_refusal = prepared->refusal;
        // Not drawn: settled as a failure, so nothing waits for it (the
        // preparation said why in the log).
        m_decodeFailed = m_missingPictures > 0 || m_refusal != PicturePage::PageRefusal::None;
        if (m_missingPictures > 0)
            Logger::log(QStringLiteral("[EpubV3][Image][Error] Not drawn: href=") + src
                        + QStringLiteral(", %1 of the pictures it names are not shown (%2 too "
                                         "large, %3 too many together, %4 of a kind not drawn, "
                                         "%5 damaged, the rest not in the book)")
                              .arg(m_missingPictures)
                              .arg(m_picturesTooLarge)
                              .arg(m_picturesTooMany)
                              .arg(m_picturesOfKindNotDrawn)
                              .arg(m_picturesDamaged));
    }
    m_bytes = bytes.value_or(QByteArray());
    m_isSvg = isSvg;
    m_loadFailed = !bytes.has_value() || bytes->isEmpty();
    if (m_loadFailed)
        ImageDecoding::picturesNotShown()->report(book.filePath, src);
    update();
    emit loaded();
    maybeDecode();
}

void V3ImageBlock::maybeDecode()
{
    // A page missing pictures shows the placeholder, not a drawing with
    // holes.
    if (m_bytes.isEmpty() || width() <= 0 || m_missingPictures > 0
        || m_refusal != PicturePage::PageRefusal::None)
        return;
    const int target = ImageDecoding::decodeWidth(width(), devicePixelRatioF());
    if (m_decodedWidth == target)
        return;
    m_decodedWidth = target;
    decode(m_token, target);
}

QCoro::Task<void> V3ImageBlock::decode(quint64 token, int width)
{
    QPointer<V3ImageBlock> self(this);
    const ImageDecoding::Cancelled gone = m_gone;
    QCoro::Task<std::optional<ImageDecoding::Decoded>> decoding
        = ImageDecoding::decodeInBackground(this, m_bytes, m_isSvg, width, gone, m_pictures);
    const std::optional<ImageDecoding::Decoded> done = co_await std::move(decoding);
    if (!done || !self || token != m_token || width != m_decodedWidth)
        co_return; // no longer wanted, or the block is going
    const ImageDecoding::Decoded &result = *done;
    // A picture page with a fallback gives way to it.
    if ((result.image.isNull() || result.blank) && m_book)
        ImageDecoding::picturesNotShown()->report(m_book->filePath, m_item.src);
    if (result.image.isNull()) {
        m_decodeFailed = true;
        m_helperProblem = result.helper;
        m_failure = result.failure;
        m_refusal = result.refusal;
        m_pictureRefusal = result.pictureRefusal;
        Logger::log(QStringLiteral("[EpubV3][Image][Error] Decode failed: href=") + m_item.src
                    + QStringLiteral(", error=") + result.error);
    } else {
        m_decodeFailed = false;
        m_blank = result.blank;
        m_image = result.image;
        m_image.setDevicePixelRatio(devicePixelRatioF());
    }
    update();
    emit decoded();
}

void V3ImageBlock::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    maybeDecode();
}

QStringList V3ImageBlock::placeholderLines() const
{
    QString message;
    if (m_bytes.isEmpty()) {
        if (m_loadFailed)
            message = m_l10n->pick(u"Image load failed", u"图片加载失败");
        else if (m_isSvg || ImageDecoding::looksLikeSvg({}, m_item.src))
            message = m_l10n->pick(u"Loading vector image", u"正在加载矢量图片");
    } else if (m_missingPictures
               > m_picturesTooLarge + m_picturesTooMany + m_picturesOfKindNotDrawn
                   + m_picturesDamaged) {
        message = m_l10n->pick(u"Not shown: pictures it names are missing from the book",
                               u"未显示：其中的图片在书中缺失");
    } else if (m_picturesTooLarge > 0) {
        message = m_l10n->pick(u"Not shown: pictures it names are too large to draw",
                               u"未显示：其中的图片过大，无法绘制");
    } else if (m_picturesTooMany > 0) {
        message = m_l10n->pick(u"Not shown: it names more pictures than a page can draw",
                               u"未显示：其中的图片过多，一页无法全部绘制");
    } else if (m_picturesDamaged > 0) {
        message = picturesDamagedLine(*m_l10n);
    } else if (m_picturesOfKindNotDrawn > 0) {
        message = m_l10n->pick(u"Not shown: pictures it names are of a kind that is not drawn",
                               u"未显示：其中的图片类型无法绘制");
    } else if (m_decodeFailed) {
        message = notDrawnLine(*m_l10n, m_helperProblem, m_failure, m_refusal, m_pictureRefusal);
    } else if (m_image.isNull()) {
        if (!m_isSvg)
            return {QString()}; // decoding a raster: an empty box, briefly
        message = m_l10n->pick(u"Loading vector image", u"正在加载矢量图片");
    } else {
        return {};
    }
    QStringList lines;
    if (!message.isEmpty())
        lines.append(message);
    // An address written into the page ("data:...") or an alt text may run
    // to megabytes: only what a placeholder can show is kept.
    if (!m_item.alt.isEmpty())
        lines.append(shownPart(m_item.alt, kPlaceholderAltChars));
    lines.append(m_l10n->pick(u"Image: ", u"图片：")
                 + shownPart(m_item.src, kPlaceholderAddressChars));
    return lines;
}

void V3ImageBlock::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QStringList lines = placeholderLines();
    const QRectF box = rect();
    if (!lines.isEmpty()) {
        paintPlaceholder(painter, lines);
        return;
    }
    if (m_blank)
        return; // a page with nothing to draw by design
    const QSizeF imageSize = m_image.deviceIndependentSize();
    // Fitted whole, and at least a pixel each way: a strip many thousand
    // times longer than wide shows as a line.
    QSizeF shown = imageSize.scaled(box.size(), Qt::KeepAspectRatio)
                       .expandedTo(QSizeF(1, 1))
                       .boundedTo(box.size());
    QPointF corner(box.left() + (box.width() - shown.width()) / 2,
                   box.top() + (box.height() - shown.height()) / 2);
    // Such a line lies on whole pixels rather than blurred across two.
    if (shown.width() < 2)
        corner.setX(std::floor(corner.x()));
    if (shown.height() < 2)
        corner.setY(std::floor(corner.y()));
    const QRectF target(corner, shown);
    QPainterPath clip;
    // Small pictures (one in a line of text) keep their corners nearly square.
    const double radius
        = m_item.fullPage ? 0 : std::min(12.0, std::min(target.width(), target.height()) / 8);
    clip.addRoundedRect(target, radius, radius);
    painter.setClipPath(clip);
    ImageDecoding::drawPicture(painter, target, m_image);
}

QRectF V3ImageBlock::placeholderRect() const
{
    const QRectF box = rect();
    // The size the book gives the picture, centred where it would stand;
    // without one, the column's width (in the scrolled view a short box:
    // the picture's height is not known).
    if (m_item.width > 0 && m_item.width < box.width())
        return {box.left() + (box.width() - m_item.width) / 2, box.top(), m_item.width,
                box.height()};
    if (m_item.width <= 0 && m_inScrolledView)
        return {box.left(), box.top(), box.width(),
                std::min(kScrolledPlaceholderHeight, box.height())};
    return box;
}

void V3ImageBlock::paintPlaceholder(QPainter &painter, const QStringList &lines) const
{
    const QRectF box = placeholderRect();
    if (box.isEmpty())
        return;
    const double radius = std::min({12.0, box.width() / 4, box.height() / 4});
    painter.setPen(Qt::NoPen);
    painter.setBrush(placeholderFill());
    painter.drawRoundedRect(box, radius, radius);
    // The message and the alt text wrap; the picture's address, which may
    // be one written into the page ("data:..." and thousands of characters
    // more), is cut to one line. Nothing is drawn outside the box: what does
    // not fit below is cut off, the first lines kept.
    QFont font = painter.font();
    font.setPixelSize(14);
    const QFontMetricsF metrics(font);
    const QRectF room = box.adjusted(12, 8, -12, -8);
    if (room.width() < metrics.averageCharWidth() * 3 || room.height() < metrics.height()) {
        // A box too small for them, as one standing in a line of text: a
        // picture that could not be loaded shows what it stands for there.
        if (m_loadFailed)
            paintAltText(painter, box);
        return;
    }
    // Measured once for the lines and the room: a repaint draws what was
    // measured.
    PlaceholderText &measured = m_placeholderText;
    if (measured.lines != lines || measured.room != room.size() || measured.font != font) {
        QStringList shown = lines;
        ++m_placeholderCost.measurements;
        for (const QString &line : lines)
            m_placeholderCost.characters += line.size();
        shown.last() = metrics.elidedText(shown.last(), Qt::ElideRight, room.width());
        measured.lines = lines;
        measured.room = room.size();
        measured.font = font;
        measured.text = shown.join(QLatin1Char('\n'));
        measured.flags = Qt::AlignHCenter | Qt::TextWordWrap;
        measured.flags
            |= metrics.boundingRect(room, measured.flags, measured.text).height() > room.height()
            ? Qt::AlignTop
            : Qt::AlignVCenter;
    }
    painter.save();
    painter.setClipRect(box);
    painter.setPen(ActiveTheme::scheme().onSurfaceVariant);
    painter.setFont(font);
    painter.drawText(room, measured.flags, measured.text);
    painter.restore();
}

void V3ImageBlock::paintAltText(QPainter &painter, const QRectF &box) const
{
    const double padding = InlinePictures::placeholderPadding(box.height());
    const QRectF room = box.adjusted(padding, 0, -padding, 0);
    if (m_item.alt.isEmpty() || room.width() < 1)
        return;
    const QFont font = InlinePictures::placeholderFont(box.height());
    // Cut before it is measured: no more than the box can show.
    const QString text = QFontMetricsF(font).elidedText(m_item.alt.left(kPlaceholderAltLineChars),
                                                        Qt::ElideRight, room.width());
    painter.save();
    painter.setClipRect(box);
    painter.setPen(ActiveTheme::scheme().onSurfaceVariant);
    painter.setFont(font);
    painter.drawText(room, Qt::AlignCenter | Qt::TextSingleLine, text);
    painter.restore();
}

void V3ImageBlock::mousePressEvent(QMouseEvent *event)
{
    event->ignore(); // the page still sees the press (it activates the page)
    if (event->button() != Qt::LeftButton || m_bytes.isEmpty())
        return;
    event->accept();
    m_longPressFired = false;
    m_longPress->start();
}

void V3ImageBlock::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_longPress->isActive()) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_longPress->stop();
    if (!m_longPressFired && rect().contains(event->position().toPoint()))
        openZoom();
}

void V3ImageBlock::openZoom()
{
    if (m_bytes.isEmpty())
        return;
    Navigator *navigator = Navigator::of(this);
    if (!navigator)
        return;
    // What the page shows, shown at once.
    const QImage shown = m_blank ? QImage() : m_image;
    navigator->push(
        new FullScreenImageViewer(*m_l10n, m_bytes, m_isSvg, m_pictures, nullptr, shown));
}

QCoro::Task<void> V3ImageBlock::showImageActions()
{
    if (m_bytes.isEmpty())
        co_return;
    QPointer<V3ImageBlock> self(this);
    const QColor iconColor = ActiveTheme::scheme().onSurface;

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 12, 0, 20);
    layout->setSpacing(0);
    const auto addRow = [&](const QString &icon, const QString &label, int value) {
        auto *button = new QPushButton(MaterialIcons::icon(icon, iconColor), label, content);
        button->setObjectName(value == 0 ? QStringLiteral("viewFullImage")
                                         : QStringLiteral("askAboutImage"));
        button->setFlat(true);
        button->setMinimumHeight(52);
        button->setStyleSheet(QStringLiteral("text-align: left; padding-left: 20px;"));
        QObject::connect(button, &QPushButton::clicked, button, [button, value] {
            if (BottomSheet *sheet = BottomSheet::of(button))
                sheet->pop(value);
        });
        layout->addWidget(button);
    };
    addRow(QStringLiteral("zoom_in"), m_l10n->pick(u"View Full Image", u"查看大图"), 0);
    addRow(QStringLiteral("auto_awesome"),
           m_l10n->pick(u"Ask Pemmo About This Image", u"问Pemmo这张图片"), 1);

    const QVariant choice = co_await BottomSheet::show(this, content);
    if (!self || !choice.isValid())
        co_return;
    if (choice.toInt() == 0) {
        openZoom();
    } else if (m_onAskAboutImage && !m_bytes.isEmpty()) {
        const AskAboutImageHandler handler = m_onAskAboutImage;
        if (!m_isSvg) {
            co_await handler(m_bytes, false, m_item);
        } else if (!m_image.isNull()) {
            // What the reader sees: the SVG as drawn at the size shown. Its
            // markup names the book's pictures by files only its drawing
            // is handed, which the assistant could not resolve.
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            m_image.save(&buffer, "PNG");
            co_await handler(png, false, m_item);
        } else if (m_pictures.isEmpty() && m_missingPictures == 0) {
            // Not drawn (yet, or at all), but whole in itself: its markup.
            co_await handler(m_bytes, true, m_item);
        } else {
            // Not drawn, and the markup alone is not the picture: nothing
            // is sent, the question is refused.
            co_await handler(QByteArray(), true, m_item);
        }
    }
}

FullScreenImageViewer::FullScreenImageViewer(const AppLocalizations &l10n, QByteArray bytes,
                                             bool isSvg, QList<PicturePage::PictureFile> pictures,
                                             QWidget *parent, QImage shown)
    : QWidget(parent)
    , m_l10n(&l10n)
    , m_isSvg(isSvg)
    , m_image(std::move(shown))
{
    if (!m_image.isNull())
        m_loading = false;
    setObjectName(QStringLiteral("fullScreenImageViewer"));
    setFocusPolicy(Qt::StrongFocus);
    auto *back = new QToolButton(this);
    back->setObjectName(QStringLiteral("imageViewerBack"));
    back->setIcon(MaterialIcons::icon(QStringLiteral("arrow_back"), Qt::white));
    back->setAutoRaise(true);
    back->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    back->setGeometry(8, 8, 40, 40);
    connect(back, &QToolButton::clicked, this, &FullScreenImageViewer::close);
    decodeFull(std::move(bytes), isSvg, std::move(pictures));
}

QCoro::Task<void> FullScreenImageViewer::decodeFull(QByteArray bytes, bool isSvg,
                                                    QList<PicturePage::PictureFile> pictures)
{
    QPointer<FullScreenImageViewer> self(this);
    // A vector picture is rendered at a generous size so that zooming stays sharp.
    const ImageDecoding::Cancelled wanted;
    QCoro::Task<std::optional<ImageDecoding::Decoded>> decoding = ImageDecoding::decodeInBackground(
        this, std::move(bytes), isSvg, isSvg ? 2048 : 0, wanted, std::move(pictures));
    const std::optional<ImageDecoding::Decoded> done = co_await std::move(decoding);
    if (!done || !self)
        co_return; // the viewer is going
    const ImageDecoding::Decoded &result = *done;
    m_loading = false;
    if (result.image.isNull())
        Logger::log(QStringLiteral("[EpubV3][Image][Error] Not drawn for the viewer: error=")
                    + result.error);
    // What the page drew stays when the larger drawing fails.
    if (!result.image.isNull() || m_image.isNull()) {
        m_image = result.image;
        m_blank = result.blank;
        m_failed = m_image.isNull();
        m_helperProblem = result.helper;
        m_failure = result.failure;
        m_refusal = result.refusal;
        m_pictureRefusal = result.pictureRefusal;
    }
    update();
    emit drawingEnded();
}

QString FullScreenImageViewer::statusLine() const
{
    if (m_loading)
        return m_isSvg ? m_l10n->pick(u"Loading vector image", u"正在加载矢量图片") : QString();
    if (!m_failed)
        return {};
    return notDrawnLine(*m_l10n, m_helperProblem, m_failure, m_refusal, m_pictureRefusal);
}

void FullScreenImageViewer::close()
{
    if (Navigator *navigator = Navigator::of(this))
        navigator->popScreen(this);
}

void FullScreenImageViewer::setZoom(double zoom)
{
    m_zoom = std::clamp(zoom, 0.5, 8.0);
    update();
}

void FullScreenImageViewer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_image.isNull() || m_blank) {
        const QString line = statusLine();
        if (!line.isEmpty()) {
            painter.setPen(Qt::white);
            painter.drawText(rect().adjusted(24, 0, -24, 0), Qt::AlignCenter | Qt::TextWordWrap,
                             line);
        }
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area = QRectF(rect()).adjusted(0, 56, 0, 0);
    QSizeF base = m_image.size();
    if (base.width() > area.width() || base.height() > area.height())
        base = base.scaled(area.size(), Qt::KeepAspectRatio);
    const QSizeF shown = base * m_zoom;
    const QPointF centre = area.center() + m_pan;
    const QRectF target(centre - QPointF(shown.width() / 2, shown.height() / 2), shown);
    // A picture with transparency lies on the page colour, as on the page,
    // not on the black around it; in a dark theme on the same light backing
    // as on the page.
    QColor backing = ImageDecoding::transparencyBacking(m_image);
    if (!backing.isValid() && m_image.hasAlphaChannel())
        backing = ActiveTheme::scheme().surface;
    if (backing.isValid())
        painter.fillRect(target, backing);
    painter.drawImage(target, m_image);
}

void FullScreenImageViewer::wheelEvent(QWheelEvent *event)
{
    const double steps = event->angleDelta().y() / 120.0;
    setZoom(m_zoom * std::pow(1.2, steps));
    event->accept();
}

void FullScreenImageViewer::mousePressEvent(QMouseEvent *event)
{
    m_dragStart = event->position();
    m_panStart = m_pan;
}

void FullScreenImageViewer::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton) {
        m_pan = m_panStart + (event->position() - m_dragStart);
        update();
    }
}

void FullScreenImageViewer::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Back:
        close();
        return;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        setZoom(m_zoom * 1.25);
        return;
    case Qt::Key_Minus:
        setZoom(m_zoom / 1.25);
        return;
    case Qt::Key_0:
        m_pan = {};
        setZoom(1.0);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
