/*
 * Draws a note as a share card in one of three styles, for a widget on screen or for an image. The
 * same functions measure and draw: given a null painter they return the height they need, given a
 * real one they also paint and return the same height. The NotePoster constructor runs the layout
 * once to fix the card's height, and paint() runs it again at the place asked for, so a change to
 * a size must hold in both passes. Each layout run also records where the QR tile lies in
 * m_qrRect, which paint() then shifts back to card coordinates.
 */
#include "widgets/poster_generator.h"

#include "l10n/app_localizations.h"
#include "services/qr_code.h"
#include "theme/ui/material_icons.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

// Distances here are logical pixels; the device pixel ratio comes in only through the painter's
// device, so the layout is the same at any ratio.
constexpr qreal kPadding = 24;
constexpr qreal kContentWidth = NotePoster::kCardWidth - 2 * kPadding;
constexpr qreal kGap = 20;
constexpr qreal kFooterGap = 28;
// picture() insets the frame by 10 on the left and right and uses what is left as the picture's
// box. Were this equality broken, the box from pictureBox() would no longer match the area painted
// inside the frame.
static_assert(NotePoster::kPictureWidth == kContentWidth - 20);
// A module of the QR code is 3 pixels at pixel ratio 1 (the saved picture on
// most screens), whole device pixels at any ratio; with 2 modules of quiet
// zone on the light tile, readers (zbar, phone cameras) take it as it is.
constexpr qreal kQrModule = 3;
constexpr int kQrQuietModules = 2;

// Takes 0xAARRGGBB and keeps the alpha, which QColor's own QRgb constructor ignores; the shadow
// colours need it, 0x33 being an alpha of 0.2.
QColor rgba(quint32 argb)
{
    return QColor::fromRgba(QRgb(argb));
}

QColor whiteAt(double opacity)
{
    QColor c(Qt::white);
    c.setAlphaF(float(opacity));
    return c;
}

// One run of text laid out at a width: wrapped, with a fixed line height
// (a multiple of the font size; 0 keeps the font's own).
struct TextSpec
{
    // The specs below are filled by position, so changing the order of these fields changes the
    // meaning of each braced list in this file.
    QString text;
    int pixelSize = 14;
    int weight = 400;
    qreal lineHeight = 0;
    QColor color;
    bool italic = false;
    qreal letterSpacing = 0;
    Qt::Alignment align = Qt::AlignLeft;
    bool serif = false;

    QFont font() const
    {
        QFont f;
        if (serif)
            f.setFamilies({QStringLiteral("Noto Serif"), QStringLiteral("DejaVu Serif"),
                           QStringLiteral("Noto Serif CJK SC")});
        else
            f.setFamilies({QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans CJK SC")});
        // The size is in pixels, not points, so the screen's DPI doesn't change the card.
        f.setPixelSize(pixelSize);
        f.setWeight(QFont::Weight(weight));
        f.setItalic(italic);
        if (letterSpacing > 0)
            f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
        // Hinted advances can differ from one pixel ratio to another. Without hinting, lines break
        // in the same places when measured without a painter and when drawn, and the measured
        // heights stay valid.
        f.setHintingPreference(QFont::PreferNoHinting);
        return f;
    }
};

// Lays out `spec` within `width`; draws it at `origin` when a painter is
// given. Returns the height taken.
qreal layoutText(QPainter *painter, const TextSpec &spec, QPointF origin, qreal width)
{
    // Empty text takes no height, but gaps that a caller adds around it remain: an empty source
    // line in the footer still costs its 4 or 5 pixels.
    if (spec.text.isEmpty())
        return 0;
    QString text = spec.text;
    // QTextLayout handles a single paragraph and doesn't break at a plain newline; the line
    // separator forces the break inside it.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, spec.font());
    QTextOption option;
    // Breaks between words where possible and inside a word otherwise, so a long address or an
    // unspaced run can't stick out of the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setAlignment(spec.align);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    const qreal natural = QFontMetricsF(spec.font()).height();
    // For example, 22 pixels at a line height of 1.65 give a step of 36.3, so three lines take
    // 108.9, whatever the font's own height is.
    const qreal step = spec.lineHeight > 0 ? spec.lineHeight * spec.pixelSize : natural;
    qreal y = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width must be set before the position is worked out, since it decides which
        // characters fall on this line and so how high the line is. If a line is taller than the
        // step, as with a fallback font, the offset turns negative and the line spreads evenly
        // above and below its box.
        line.setLineWidth(width);
        // Each line sits in the middle of its line box, as the line height asks.
        line.setPosition(QPointF(0, y + (step - line.height()) / 2));
        y += step;
    }
    layout.endLayout();
    if (painter) {
        painter->save();
        painter->setPen(spec.color);
        layout.draw(painter, origin);
        painter->restore();
    }
    return y;
}

// The width the text takes on one line (unwrapped).
qreal naturalWidth(const TextSpec &spec)
{
    // Measures with the same font, letter spacing included, that layoutText() uses; text with
    // newlines counts as wide as its widest line.
    const QFontMetricsF metrics(spec.font());
    qreal widest = 0;
    for (const QString &line : spec.text.split(QLatin1Char('\n')))
        widest = qMax(widest, metrics.horizontalAdvance(line));
    // Rounding up and adding one leaves slack between the font metrics and the text layout, so
    // text laid out at this width isn't wrapped by a fraction of a pixel. Empty text gives 1.
    return std::ceil(widest) + 1;
}

// The icon font turns the name into a glyph by ligature, so the name is drawn as ordinary text.
// With a null painter nothing happens, which lets the layout code call this in a measuring pass.
void drawIcon(QPainter *painter, const QString &name, const QRectF &box, const QColor &color,
              int pixelSize)
{
    if (!painter)
        return;
    painter->save();
    painter->setFont(MaterialIcons::font(pixelSize));
    painter->setPen(color);
    painter->drawText(box, Qt::AlignCenter, name);
    painter->restore();
}

// Does nothing without a painter, as drawIcon() does. Smooth corners depend on the antialiasing
// hint that paint() sets beforehand.
void fillRounded(QPainter *painter, const QRectF &rect, qreal radius, const QBrush &brush)
{
    if (!painter)
        return;
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter->fillPath(path, brush);
}

// The product logo: the asset when the build carries one, else the app's
// mark in the card's colours.
void drawLogo(QPainter *painter, const QRectF &box, const PosterPalette &palette)
{
    if (!painter)
        return;
    painter->save();
    QPainterPath clip;
    clip.addRoundedRect(box, 6, 6);
    painter->setClipPath(clip);
    const QImage asset(QStringLiteral(":/assets/logo.png"));
    if (!asset.isNull()) {
        // The asset is scaled to device pixels, not to the logical box, so it stays sharp: a box
        // of 32 at ratio 2 asks for 64 by 64.
        const QSize target = (box.size() * painter->device()->devicePixelRatioF()).toSize();
        const QImage scaled
            = asset.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        // The scaled image covers the target and may exceed it one way, so the middle is cut out.
        // A 200 by 100 asset for a 64 by 64 target becomes 128 by 64, and the source starts at x =
        // 32.
        const QRectF source((scaled.width() - target.width()) / 2.0,
                            (scaled.height() - target.height()) / 2.0, target.width(),
                            target.height());
        painter->drawImage(box, scaled, source);
    } else {
        painter->fillRect(box, palette.inkColor);
        drawIcon(painter, QStringLiteral("auto_stories"), box, Qt::white, 20);
    }
    painter->restore();
}

} // namespace

// The returned reference stays valid until the program ends, because the palettes are function
// statics built on the first call. Their values are given by position and must follow the order of
// the fields in PosterPalette.
const PosterPalette &PosterPalette::of(ShareCardStyle style)
{
    static const PosterPalette classic {rgba(0xFFF8F1DE), rgba(0xFFECDCC0), true,
                                        rgba(0xFF3E5C55), rgba(0xFF5A766D), rgba(0xFF2F2A22),
                                        rgba(0xFF75695B), rgba(0xFFD4C1A5), rgba(0xFFE4D5BB),
                                        rgba(0x33251407), rgba(0xFFF4EFE5), rgba(0xFFECDCC0),
                                        rgba(0xFF5A766D)};
    static const PosterPalette focus {rgba(0xFFF4F7FF), rgba(0xFFDCE7FF), false,
                                      rgba(0xFF183A6B), rgba(0xFF2A6EF0), rgba(0xFF10223D),
                                      rgba(0xFF546782), rgba(0xFFAEC5F4), rgba(0xFFC8D8FB),
                                      rgba(0x1A173B70), rgba(0xFFEEF3FF), rgba(0xFFFFFFFF),
                                      rgba(0xFF183A6B)};
    static const PosterPalette magazine {rgba(0xFFFCFBF7), rgba(0xFFF0EEE7), true,
                                         rgba(0xFF111111), rgba(0xFFB45A2C), rgba(0xFF171717),
                                         rgba(0xFF66625C), rgba(0xFFD8D2C8), rgba(0xFFE9E2D7),
                                         rgba(0x1A000000), rgba(0xFFF6F3EC), rgba(0xFFF0EEE7),
                                         rgba(0xFF66625C)};
    switch (style) {
    case ShareCardStyle::focus:
        return focus;
    case ShareCardStyle::magazine:
        return magazine;
    case ShareCardStyle::classic:
        break;
    }
    return classic;
}

// Members are initialised in the order the class declares them, not in the order of this list.
// m_cardTexts has to be declared before m_texts and m_slogan, and m_webAddress before m_qrCode,
// because the later ones read the earlier. The QR code is made from the member, as the parameter
// has been moved from by then.
NotePoster::NotePoster(const Note &note, ShareCardOptions options,
                       const AppLocalizations &interfaceTexts, QString webAddress)
    : m_options(options)
    , m_cardTexts(shareCardL10n(interfaceTexts, options.language))
    , m_palette(PosterPalette::of(options.style))
    , m_texts(ShareCard::textsFor(note, m_cardTexts))
    , m_webAddress(std::move(webAddress))
    , m_qrCode(QrCode::encode(m_webAddress, QrCode::ErrorCorrection::low))
    , m_slogan(ShareCard::slogan(m_cardTexts))
{
    if (m_texts.hasPicture) {
        // Missing image data becomes an empty array, which decodes to a null image and so ends in
        // the same case as bytes that are no picture.
        m_picture = QImage::fromData(note.imageData().value_or(QByteArray()));
        // Bytes that decode from Base64 but are no picture leave the frame out.
        m_texts.hasPicture = !m_picture.isNull();
    }
    // Must come last: the layout reads the texts, the picture, the palette and the QR code. With
    // an origin of zero, this pass also leaves m_qrRect in card coordinates before anything is
    // painted.
    m_height = layoutCard(nullptr, QPointF());
}

QSizeF NotePoster::captureSize() const
{
    return cardSize() + QSizeF(2 * kCaptureMargin, 2 * kCaptureMargin);
}

// Stacks the blocks downwards, with y as the height used so far below the top padding. An absent
// block takes its gap with it, so no double space appears. With a header of 44, a footer of 96 and
// nothing between, the result is 44 + 28 + 96 + 48 = 216.
qreal NotePoster::layoutCard(QPainter *painter, QPointF topLeft) const
{
    const QPointF content = topLeft + QPointF(kPadding, kPadding);
    qreal y = header(painter, content);
    if (m_texts.hasPicture)
        y += kGap + picture(painter, content + QPointF(0, y + kGap));
    if (!m_texts.quote.isEmpty())
        y += kGap + quote(painter, content + QPointF(0, y + kGap));
    if (!m_texts.comment.isEmpty())
        y += kGap + comment(painter, content + QPointF(0, y + kGap));
    y += kFooterGap + footer(painter, content + QPointF(0, y + kFooterGap));
    return std::ceil(y + 2 * kPadding);
}

qreal NotePoster::header(QPainter *painter, QPointF origin) const
{
    const PosterPalette &p = m_palette;
    switch (m_options.style) {
    case ShareCardStyle::classic: {
        const QRectF tile(origin, QSizeF(44, 44));
        QColor tint = p.accentColor;
        tint.setAlphaF(0.14f);
        fillRounded(painter, tile, 14, tint);
        drawIcon(painter, QStringLiteral("menu_book"), tile, p.accentColor, 24);
        const TextSpec label {QStringLiteral("NOTE"), 11, 700, 0, p.mutedTextColor, false, 1.8};
        // The pill hugs its label, with 12 pixels at each side and 7 above and below, and is
        // centred against the 44 pixel tile: a label 15 high gives a pill of 29, placed 7.5 down.
        const qreal textWidth = naturalWidth(label);
        const qreal textHeight = layoutText(nullptr, label, {}, textWidth);
        const QSizeF pill(textWidth + 24, textHeight + 14);
        const QRectF pillRect(origin.x() + kContentWidth - pill.width(),
                              origin.y() + (44 - pill.height()) / 2, pill.width(), pill.height());
        fillRounded(painter, pillRect, pill.height() / 2, whiteAt(0.65));
        layoutText(painter, label, pillRect.topLeft() + QPointF(12, 7), textWidth);
        return 44;
    }
    case ShareCardStyle::focus: {
        const TextSpec label {QStringLiteral("STUDY SNAPSHOT"), 12, 800, 0, Qt::white, false, 1.6};
        // What remains of the bar after 18 of padding at each end, the dot of 12, the icon of 24
        // and a gap of 12 after the dot and before the icon.
        const qreal textWidth = kContentWidth - 36 - 12 - 12 - 24 - 12;
        const qreal textHeight = layoutText(nullptr, label, {}, textWidth);
        // The icon sets the least height, so the bar is at least 60 high and grows if the label
        // wraps.
        const qreal inner = qMax<qreal>(24, textHeight);
        const QRectF bar(origin, QSizeF(kContentWidth, inner + 36));
        fillRounded(painter, bar, 20, p.inkColor);
        const qreal mid = bar.top() + bar.height() / 2;
        if (painter) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(p.accentColor);
            painter->drawEllipse(QRectF(bar.left() + 18, mid - 6, 12, 12));
            painter->restore();
        }
        layoutText(painter, label, QPointF(bar.left() + 18 + 12 + 12, mid - textHeight / 2),
                   textWidth);
        drawIcon(painter, QStringLiteral("auto_stories"),
                 QRectF(bar.right() - 18 - 24, mid - 12, 24, 24), Qt::white, 24);
        return bar.height();
    }
    case ShareCardStyle::magazine: {
        const TextSpec label {QStringLiteral("QUOTE"), 13, 800, 0, p.accentColor, false, 3};
        // The label keeps clear of the 46 pixel tile and a gap of 12. If it wraps to more than the
        // tile's height, the header grows with it.
        const qreal textHeight = layoutText(painter, label, origin, kContentWidth - 46 - 12);
        const QRectF tile(origin.x() + kContentWidth - 46, origin.y(), 46, 46);
        fillRounded(painter, tile, 16, p.inkColor);
        drawIcon(painter, QStringLiteral("north_east"), tile, Qt::white, 24);
        return qMax<qreal>(46, textHeight);
    }
    }
    return 0;
}

qreal NotePoster::picture(QPainter *painter, QPointF origin) const
{
    const QSizeF box = pictureBox(m_picture.size());
    // The 20 extra pixels are the rim of 10 above and below, so the inner rectangle has exactly
    // the size pictureBox() returned.
    const QRectF frame(origin, QSizeF(kContentWidth, box.height() + 20));
    if (painter) {
        fillRounded(painter, frame, 24, whiteAt(0.66));
        const QRectF inner = frame.adjusted(10, 10, -10, -10);
        painter->save();
        QPainterPath clip;
        clip.addRoundedRect(inner, 18, 18);
        painter->setClipPath(clip);
        // Shows beside or above and below the picture when the bounds on the box's height keep it
        // from having the picture's proportions, and through transparent parts of the picture.
        painter->fillRect(inner, m_palette.imageBackgroundColor);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(pictureRect(m_picture.size(), inner), m_picture);
        painter->restore();
    }
    return frame.height();
}

// An 800 by 400 picture asks for a height of half kPictureWidth, before the bounds apply. An empty
// size is answered first, as its width would be divided by.
QSizeF NotePoster::pictureBox(QSize picture)
{
    if (picture.isEmpty())
        return {kPictureWidth, 0};
    // As wide as the card allows and as tall as the picture's proportions
    // ask, within bounds: a strip many times taller than wide would make a
    // card taller than any image can be, one many times wider a box too
    // thin to see.
    const qreal height = kPictureWidth * picture.height() / picture.width();
    return {kPictureWidth, std::clamp(height, kMinPictureHeight, kMaxPictureHeight)};
}

QRectF NotePoster::pictureRect(QSize picture, const QRectF &box)
{
    if (picture.isEmpty())
        return {};
    // The whole picture, its proportions kept, centred in the box; at least
    // a pixel each way, so a hair-thin strip still shows as a line.
    const QSizeF fitted = QSizeF(picture).scaled(box.size(), Qt::KeepAspectRatio);
    const QSizeF size(std::max<qreal>(1, fitted.width()), std::max<qreal>(1, fitted.height()));
    return {box.center() - QPointF(size.width() / 2, size.height() / 2), size};
}

qreal NotePoster::quote(QPainter *painter, QPointF origin) const
{
    const PosterPalette &p = m_palette;
    switch (m_options.style) {
    case ShareCardStyle::classic: {
        TextSpec mark {QStringLiteral("\u201C"), 44, 400, 0.95, p.accentColor};
        mark.serif = true;
        const qreal markWidth = naturalWidth(mark);
        const qreal markHeight = layoutText(painter, mark, origin, markWidth);
        const TextSpec text {m_texts.quote, 22, 500, 1.65, p.textColor};
        const qreal textHeight = layoutText(painter, text, origin + QPointF(markWidth + 10, 12),
                                            kContentWidth - markWidth - 10);
        // The mark and the text stand side by side, so the taller one counts. The mark takes 44 ×
        // 0.95 = 41.8; a single line of text takes 12 + 36.3 = 48.3 and already exceeds it.
        return qMax(markHeight, 12 + textHeight);
    }
    case ShareCardStyle::focus: {
        const TextSpec text {m_texts.quote, 20, 600, 1.6, p.textColor};
        // The text is measured first because the box behind it must be painted before it and needs
        // its height. Two lines of 32 give a box of 64 + 44 = 108. The width here and in the
        // drawing call must agree, or the text could wrap differently and leave its box.
        const qreal textHeight = layoutText(nullptr, text, {}, kContentWidth - 40);
        const QRectF box(origin, QSizeF(kContentWidth, textHeight + 44));
        fillRounded(painter, box, 24, whiteAt(0.78));
        layoutText(painter, text, origin + QPointF(20, 22), kContentWidth - 40);
        return box.height();
    }
    case ShareCardStyle::magazine: {
        const TextSpec text {m_texts.quote, 28, 800, 1.35, p.textColor};
        return layoutText(painter, text, origin, kContentWidth);
    }
    }
    return 0;
}

qreal NotePoster::comment(QPainter *painter, QPointF origin) const
{
    const PosterPalette &p = m_palette;
    switch (m_options.style) {
    case ShareCardStyle::classic: {
        if (painter)
            painter->fillRect(QRectF(origin, QSizeF(kContentWidth, 1)), p.dividerColor);
        const TextSpec text {m_texts.comment, 16, 400, 1.6, p.mutedTextColor, true};
        // The 15 pixels span the divider and the space under it, so one line of comment takes 15 +
        // 25.6 = 40.6.
        return 15 + layoutText(painter, text, origin + QPointF(0, 15), kContentWidth);
    }
    case ShareCardStyle::focus: {
        const TextSpec text {m_texts.comment, 15, 400, 1.55, Qt::white};
        const qreal textHeight = layoutText(nullptr, text, {}, kContentWidth - 36);
        const QRectF box(origin, QSizeF(kContentWidth, textHeight + 36));
        fillRounded(painter, box, 22, p.inkColor);
        layoutText(painter, text, origin + QPointF(18, 18), kContentWidth - 36);
        return box.height();
    }
    case ShareCardStyle::magazine: {
        const TextSpec text {m_texts.comment, 16, 400, 1.65, p.mutedTextColor, true};
        const qreal textHeight
            = layoutText(painter, text, origin + QPointF(19, 0), kContentWidth - 19);
        // The bar is as tall as the text, so it can be drawn only once the text's height is known.
        // It is 3 wide and the text starts at 19, so it covers none of it.
        if (painter)
            painter->fillRect(QRectF(origin, QSizeF(3, textHeight)), p.accentColor);
        return textHeight;
    }
    }
    return 0;
}

// A code of 25 modules a side gives (25 + 4) × 3 = 87 pixels; a longer address can need more
// modules, and the tile and the footer grow with it.
qreal NotePoster::qrTileSide() const
{
    return (m_qrCode.size() + 2 * kQrQuietModules) * kQrModule;
}

// The size of the QR tile and the column beside it, which footer() needs to divide its width
// before drawing. brandBlock() repeats the same measures, so fonts, gaps and the slogan's limit of
// 144 must be changed in both places.
QSizeF NotePoster::brandBlockSize() const
{
    const TextSpec name {ShareCard::kBrandName, 20, 900, 0, m_palette.textColor, false, 1.2};
    const TextSpec slogan {m_slogan, 11, 400,           1.35, m_palette.mutedTextColor,
                           false,    0,  Qt::AlignRight};
    const qreal sloganWidth = qMin<qreal>(144, naturalWidth(slogan));
    // The column is at least as wide as the logo, and as wide as the name on one line. The slogan
    // wraps beyond 144 instead of widening the column and squeezing the source and date.
    const qreal columnWidth = std::max({qreal(32), naturalWidth(name), sloganWidth});
    const qreal columnHeight = 32 + 4 + layoutText(nullptr, name, {}, columnWidth) + 2
        + layoutText(nullptr, slogan, {}, sloganWidth);
    const qreal tile = qrTileSide();
    return {tile + 10 + columnWidth, qMax(tile, columnHeight)};
}

void NotePoster::brandBlock(QPainter *painter, QPointF origin) const
{
    const QSizeF size = brandBlockSize();
    const qreal tile = qrTileSide();
    const QRectF qrTile(origin.x(), origin.y() + (size.height() - tile) / 2, tile, tile);
    // Set before the painter is checked, so a measuring pass records the tile too. The rectangle
    // is in the coordinates of the current pass.
    m_qrRect = qrTile;
    if (!painter)
        return;
    fillRounded(painter, qrTile, 8, m_palette.qrBackgroundColor);
    // The square of the code and its quiet zone stays inside the rounded corners.
    const qreal inset = kQrModule;
    // The inset of 3 and the quiet zone of 3 passed along add up to the 6 pixels, or 2 modules,
    // that qrTileSide() allowed on each side.
    m_qrCode.paint(*painter, qrTile.adjusted(inset, inset, -inset, -inset),
                   kQrQuietModules * kQrModule - inset, m_palette.qrForegroundColor,
                   m_palette.qrBackgroundColor);

    const qreal columnLeft = qrTile.right() + 10;
    // Gives back the column width that brandBlockSize() chose, since the tile and the gap of 10
    // are taken off again.
    const qreal columnWidth = origin.x() + size.width() - columnLeft;
    const TextSpec name {ShareCard::kBrandName, 20,    900, 0,
                         m_palette.textColor,   false, 1.2, Qt::AlignRight};
    const TextSpec slogan {m_slogan, 11, 400,           1.35, m_palette.mutedTextColor,
                           false,    0,  Qt::AlignRight};
    const qreal sloganWidth = qMin<qreal>(144, naturalWidth(slogan));
    const qreal columnHeight = 32 + 4 + layoutText(nullptr, name, {}, columnWidth) + 2
        + layoutText(nullptr, slogan, {}, sloganWidth);
    // Centres the column in the block when the tile is the taller of the two; the tile is centred
    // likewise when the column is.
    qreal y = origin.y() + (size.height() - columnHeight) / 2;
    drawLogo(painter, QRectF(columnLeft + columnWidth - 32, y, 32, 32), m_palette);
    y += 36;
    y += layoutText(painter, name, QPointF(columnLeft, y), columnWidth) + 2;
    layoutText(painter, slogan, QPointF(columnLeft + columnWidth - sloganWidth, y), sloganWidth);
}

qreal NotePoster::footer(QPainter *painter, QPointF origin) const
{
    const PosterPalette &p = m_palette;
    const QSizeF brand = brandBlockSize();
    const TextSpec date {m_texts.date, 12, 400, 0, p.mutedTextColor};
    switch (m_options.style) {
    case ShareCardStyle::classic: {
        const TextSpec source {m_texts.sourceLine, 15, 700, 0, p.textColor};
        const qreal width = kContentWidth - brand.width() - 12;
        const qreal columnHeight
            = layoutText(nullptr, source, {}, width) + 5 + layoutText(nullptr, date, {}, width);
        const qreal height = qMax(columnHeight, brand.height());
        // Bottom-aligned row.
        qreal y = origin.y() + height - columnHeight;
        y += layoutText(painter, source, QPointF(origin.x(), y), width) + 5;
        layoutText(painter, date, QPointF(origin.x(), y), width);
        brandBlock(painter,
                   QPointF(origin.x() + kContentWidth - brand.width(),
                           origin.y() + height - brand.height()));
        return height;
    }
    case ShareCardStyle::focus: {
        const TextSpec source {m_texts.sourceLine, 15, 800, 0, p.textColor};
        // Takes off 18 of padding at each side, a gap of 16 and the brand block; the source line
        // and date wrap within the rest.
        const qreal width = kContentWidth - 36 - 16 - brand.width();
        const qreal columnHeight
            = layoutText(nullptr, source, {}, width) + 4 + layoutText(nullptr, date, {}, width);
        const qreal inner = qMax(columnHeight, brand.height());
        const QRectF box(origin, QSizeF(kContentWidth, inner + 36));
        fillRounded(painter, box, 20, whiteAt(0.82));
        // Unlike the classic row, the text column and the brand block are both centred vertically
        // inside the padding.
        qreal y = box.top() + 18 + (inner - columnHeight) / 2;
        y += layoutText(painter, source, QPointF(box.left() + 18, y), width) + 4;
        layoutText(painter, date, QPointF(box.left() + 18, y), width);
        brandBlock(painter,
                   QPointF(box.right() - 18 - brand.width(),
                           box.top() + 18 + (inner - brand.height()) / 2));
        return box.height();
    }
    case ShareCardStyle::magazine: {
        if (painter)
            painter->fillRect(QRectF(origin, QSizeF(kContentWidth, 1)), p.dividerColor);
        qreal y = origin.y() + 15;
        const TextSpec source {m_texts.sourceLine, 15, 700, 0, p.textColor};
        // The source line has the full width to itself, above the row that the date shares with
        // the brand block.
        y += layoutText(painter, source, QPointF(origin.x(), y), kContentWidth) + 4;
        const qreal dateWidth = kContentWidth - brand.width() - 12;
        const qreal dateHeight = layoutText(nullptr, date, {}, dateWidth);
        const qreal row = qMax(dateHeight, brand.height());
        layoutText(painter, date, QPointF(origin.x(), y + row - dateHeight), dateWidth);
        brandBlock(painter, QPointF(origin.x() + kContentWidth - brand.width(), y));
        // y is absolute here, so the origin is taken off to return a height: 15, the source line,
        // 4 and the row.
        return y + row - origin.y();
    }
    }
    return 0;
}

// Draws the card with its top left corner at topLeft. The shadow reaches 12 pixels beyond the
// sides and 24 below the bottom, so the caller must leave room for it, which the callers here do
// with kCaptureMargin.
void NotePoster::paint(QPainter &painter, QPointF topLeft) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF card(topLeft, cardSize());

    // A soft shadow 12 below, blurred over about 24: rings of falling alpha.
    const QColor shadow = m_palette.shadowColor;
    constexpr int steps = 12;
    for (int i = steps; i >= 1; --i) {
        const qreal spread = 12.0 * i / steps;
        QColor ring = shadow;
        // The rings are filled shapes lying on one another, so their alphas build up towards the
        // middle. The outermost has 1/72 of the shadow's alpha and the innermost 1/6; together
        // they come to about 1.08 times it. Changing the number of steps keeps that sum near 1.
        ring.setAlphaF(float(shadow.alphaF() * 2.0 / steps * (1.0 - qreal(i - 1) / steps)));
        QPainterPath path;
        path.addRoundedRect(card.translated(0, 12).adjusted(-spread, -spread, spread, spread),
                            28 + spread, 28 + spread);
        painter.fillPath(path, ring);
    }

    QLinearGradient gradient(card.topLeft(),
                             m_palette.gradientDiagonal ? card.bottomRight() : card.bottomLeft());
    gradient.setColorAt(0, m_palette.gradientStart);
    gradient.setColorAt(1, m_palette.gradientEnd);
    QPainterPath outline;
    // The inset is half of the 1.2 pen, so the border's outer edge falls on the card's edge.
    outline.addRoundedRect(card.adjusted(0.6, 0.6, -0.6, -0.6), 28, 28);
    painter.fillPath(outline, gradient);
    painter.setPen(QPen(m_palette.borderColor, 1.2));
    painter.drawPath(outline);
    painter.setPen(Qt::NoPen);

    layoutCard(&painter, topLeft);
    // The layout has just recorded the tile in the painter's coordinates; this makes it relative
    // to the card again. As each layout run sets the rectangle anew, repeated painting doesn't
    // shift it further.
    m_qrRect.translate(-topLeft);
    painter.restore();
}

QImage NotePoster::render(qreal devicePixelRatio, QSize area) const
{
    const QSizeF capture = captureSize();
    // The area is in logical pixels and can enlarge the image but not crop the card. A capture of
    // 480 by 700 in an area of 600 by 600 gives 600 by 700, with the capture starting at x = 60;
    // at ratio 2 the image has 1200 by 1400 pixels.
    const QSizeF logical = QSizeF(area).expandedTo(capture);
    const QSize pixels = (logical * devicePixelRatio).toSize();
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    // Must be set before the painter is opened, so that painting in logical units fills the larger
    // pixel grid.
    image.setDevicePixelRatio(devicePixelRatio);
    // A new QImage holds undefined pixels, and the area around the card is meant to stay
    // see-through.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const QPointF corner((logical.width() - capture.width()) / 2,
                         (logical.height() - capture.height()) / 2);
    paint(painter, corner + QPointF(kCaptureMargin, kCaptureMargin));
    painter.end();
    return image;
}

QByteArray NotePoster::renderPng(qreal devicePixelRatio, QSize area) const
{
    QByteArray bytes;
    // The buffer writes straight into bytes, which is declared first and so outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    render(devicePixelRatio, area).save(&buffer, "PNG");
    return bytes;
}

NotePosterView::NotePosterView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("notePosterView"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Shares ownership of the poster; a null pointer is allowed and leaves the view blank.
void NotePosterView::setPoster(std::shared_ptr<const NotePoster> poster)
{
    m_poster = std::move(poster);
    // sizeHint() reads m_poster, so the new poster has to be in place before the fixed size is
    // taken from it.
    setFixedSize(sizeHint());
    updateGeometry();
    update();
}

QSize NotePosterView::sizeHint() const
{
    if (!m_poster)
        return {int(NotePoster::kCardWidth), 200};
    return m_poster->captureSize().toSize();
}

void NotePosterView::paintEvent(QPaintEvent *)
{
    if (!m_poster)
        return;
    QPainter painter(this);
    // The same margin as in render(), so the view shows what is saved when no larger area is asked
    // for.
    m_poster->paint(painter, QPointF(NotePoster::kCaptureMargin, NotePoster::kCaptureMargin));
}
