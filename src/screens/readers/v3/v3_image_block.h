#pragma once

#include "epub_v3/layout/layout_page.h"
#include "epub_v3/parser/epub_package.h"
#include "epub_v3/parser/picture_page.h"
#include "screens/readers/v3/svg_drawing.h"

#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <atomic>
#include <memory>

class AppLocalizations;
class QPainter;
class QTimer;

// Asks the assistant about an image (bytes, isSvg, the item); awaited. An
// SVG comes as it is drawn (PNG bytes, isSvg false) once it is; before, its
// markup, or no bytes when the markup names pictures of the book (then the
// question cannot be asked).
using AskAboutImageHandler = std::function<QCoro::Task<void>(QByteArray, bool, LayoutImageItem)>;

// One image of a chapter in the reading views. Loads the bytes through the
// book's resource cache (an SVG with the book's pictures it names made ready
// beside it), decodes them on the thread pool at the width shown, and shows
// a placeholder with the reference while loading and on failure (an SVG
// naming pictures the book lacks shows it too, rather than their empty
// places). A tap opens the full-screen viewer, a long press the
// actions sheet. Each load and decode carries a token so a late result for an
// earlier source never replaces the current one.
class V3ImageBlock : public QWidget
{
    Q_OBJECT
public:
    V3ImageBlock(const AppLocalizations &l10n, const LayoutImageItem &item,
                 std::shared_ptr<const ParsedEpub> book, double height, bool inScrolledView,
                 QWidget *parent = nullptr);
    ~V3ImageBlock() override;

    // Same src and book file: nothing happens; otherwise back to loading.
    void setSource(const LayoutImageItem &item, std::shared_ptr<const ParsedEpub> book);
    void setAskAboutImageHandler(AskAboutImageHandler handler) { m_onAskAboutImage = std::move(handler); }

    const LayoutImageItem &item() const { return m_item; }
    bool hasBytes() const { return !m_bytes.isEmpty(); }
    bool isSvg() const { return m_isSvg; }
    bool loadFailed() const { return m_loadFailed; }
    bool decodeFailed() const { return m_decodeFailed; }
    // An SVG naming pictures the book lacks (or that cannot be shown): not
    // drawn, and decodeFailed() too.
    bool missesPictures() const { return m_missingPictures > 0; }
    // The picture has nothing to draw by design: the box stays empty.
    bool isBlank() const { return m_blank; }
    const QImage &decodedImage() const { return m_image; }
    // The lines of the placeholder currently shown (empty when the picture is).
    QStringList placeholderLines() const;
    // Where the placeholder is drawn (its text stays inside).
    QRectF placeholderRect() const;
    static constexpr double kScrolledPlaceholderHeight = 120;
    // The most characters of the picture's address and of its alt text a
    // placeholder shows: more than its box holds; the rest is cut off
    // before anything is measured.
    static constexpr qsizetype kPlaceholderAddressChars = 1024;
    static constexpr qsizetype kPlaceholderAltChars = 4096;
    // The most a small box shows of it on its one line.
    static constexpr qsizetype kPlaceholderAltLineChars = 256;
    // What drawing the placeholder has measured so far: how many times its
    // lines were laid out, and how many characters they held in all.
    struct PlaceholderCost
    {
        int measurements = 0;
        qsizetype characters = 0;
    };
    PlaceholderCost placeholderCost() const { return m_placeholderCost; }

    void openZoom();
    QCoro::Task<void> showImageActions();

signals:
    void loaded();
    void decoded();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void paintPlaceholder(QPainter &painter, const QStringList &lines) const;
    // The alt text on one line in a small box (InlinePictures::placeholderFont).
    void paintAltText(QPainter &painter, const QRectF &box) const;

    QCoro::Task<void> load(quint64 token);
    QCoro::Task<void> decode(quint64 token, int width);
    void maybeDecode();

    const AppLocalizations *m_l10n;
    LayoutImageItem m_item;
    std::shared_ptr<const ParsedEpub> m_book;
    double m_height;
    bool m_inScrolledView;
    AskAboutImageHandler m_onAskAboutImage;

    QByteArray m_bytes;
    // An SVG's pictures of the book, handed to its drawing beside it.
    QList<PicturePage::PictureFile> m_pictures;
    int m_missingPictures = 0;
    int m_picturesTooLarge = 0;
    int m_picturesTooMany = 0;
    int m_picturesOfKindNotDrawn = 0;
    int m_picturesDamaged = 0;
    // Why the page was refused before it was drawn, if it was.
    PicturePage::PageRefusal m_refusal = PicturePage::PageRefusal::None;
    // Why a picture (not an SVG) was not decoded.
    PicturePage::Picture::Refusal m_pictureRefusal = PicturePage::Picture::Refusal::None;
    SvgDrawing::HelperProblem m_helperProblem = SvgDrawing::HelperProblem::None;
    SvgDrawing::Failure m_failure = SvgDrawing::Failure::None;
    bool m_isSvg = false;
    bool m_loadFailed = false;
    bool m_decodeFailed = false;
    QImage m_image;
    bool m_blank = false;
    int m_decodedWidth = 0;
    quint64 m_token = 0;
    // Set when the block goes or shows another picture: work for the
    // picture it showed is skipped, a drawing of it ended.
    std::shared_ptr<std::atomic_bool> m_gone = std::make_shared<std::atomic_bool>(false);
    QTimer *m_longPress;
    bool m_longPressFired = false;
    // The placeholder's lines as last measured for a room, ready to draw.
    struct PlaceholderText
    {
        QStringList lines;
        QSizeF room;
        QFont font;
        QString text;
        int flags = 0;
    };
    mutable PlaceholderText m_placeholderText;
    mutable PlaceholderCost m_placeholderCost;
};

// A black full-screen page that shows one image with zoom (0.5× to 8×, wheel
// or +/-) and panning (drag), a picture with transparency on the page
// colour (on a light backing in a dark theme), a line saying so while an SVG
// draws; Escape or the back button closes it. An SVG the page has drawn
// (`shown`) shows at once, and gives way to a larger drawing of it once
// that is done (it stays when that fails).
class FullScreenImageViewer : public QWidget
{
    Q_OBJECT
public:
    FullScreenImageViewer(const AppLocalizations &l10n, QByteArray bytes, bool isSvg,
                          QList<PicturePage::PictureFile> pictures = {}, QWidget *parent = nullptr,
                          QImage shown = {});

    double zoom() const { return m_zoom; }
    void setZoom(double zoom);
    QPointF panOffset() const { return m_pan; }
    bool hasImage() const { return !m_image.isNull(); }
    // The picture shown (null while there is none).
    const QImage &image() const { return m_image; }
    // The line shown instead of the picture (loading, or why it failed);
    // empty once it is shown.
    QString statusLine() const;

signals:
    // Its own drawing of the picture is over, drawn or not.
    void drawingEnded();

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QCoro::Task<void> decodeFull(QByteArray bytes, bool isSvg,
                                 QList<PicturePage::PictureFile> pictures);
    void close();

    const AppLocalizations *m_l10n;
    bool m_isSvg = false;
    bool m_loading = true;
    SvgDrawing::HelperProblem m_helperProblem = SvgDrawing::HelperProblem::None;
    SvgDrawing::Failure m_failure = SvgDrawing::Failure::None;
    PicturePage::PageRefusal m_refusal = PicturePage::PageRefusal::None;
    PicturePage::Picture::Refusal m_pictureRefusal = PicturePage::Picture::Refusal::None;
    QImage m_image;
    bool m_blank = false;
    bool m_failed = false;
    double m_zoom = 1.0;
    QPointF m_pan;
    QPointF m_dragStart;
    QPointF m_panStart;
};
