#pragma once

#include "models/note.h"
#include "notes/share_card.h"
#include "services/qr_code.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSizeF>
#include <QWidget>

#include <memory>

class AppLocalizations;
class QPainter;

// The colours of one card style.
struct PosterPalette
{
    QColor gradientStart;
    QColor gradientEnd;
    bool gradientDiagonal = true; // top-left to bottom-right, else top to bottom
    QColor inkColor;
    QColor accentColor;
    QColor textColor;
    QColor mutedTextColor;
    QColor dividerColor;
    QColor borderColor;
    QColor shadowColor;
    QColor imageBackgroundColor;
    QColor qrBackgroundColor;
    QColor qrForegroundColor;

    static const PosterPalette &of(ShareCardStyle style);
};

// The picture card of one note, drawn with QPainter at a fixed width of 420
// whatever the screen: header, picture, quote, comment and a footer with the
// source, the date and a brand block (logo, name, slogan, QR code of the
// product's web address). Everything is derived from the note and the options
// when it is made; it stores nothing.
class NotePoster
{
public:
    static constexpr qreal kCardWidth = 420;
    // Transparent room around the card in a rendered image (its shadow).
    static constexpr qreal kCaptureMargin = 24;
    // The box a note's picture is fitted into: the card's content width
    // less the frame, and a height between these bounds.
    static constexpr qreal kPictureWidth = kCardWidth - 2 * 24 - 20;
    static constexpr qreal kMinPictureHeight = 48;
    static constexpr qreal kMaxPictureHeight = 600;

    // The box a picture of `picture` pixels takes on the card, and where in
    // `box` it is drawn (whole, its proportions kept, centred).
    static QSizeF pictureBox(QSize picture);
    static QRectF pictureRect(QSize picture, const QRectF &box);

    NotePoster(const Note &note, ShareCardOptions options, const AppLocalizations &interfaceTexts,
               QString webAddress);

    const ShareCardOptions &options() const { return m_options; }
    const ShareCard::Texts &texts() const { return m_texts; }
    const AppLocalizations &cardTexts() const { return m_cardTexts; }
    QString webAddress() const { return m_webAddress; }

    // The card's own size (420 wide), without the capture margin.
    QSizeF cardSize() const { return {kCardWidth, m_height}; }
    // The card with the capture margin on every side.
    QSizeF captureSize() const;

    // Draws the card (shadow included) with its top-left corner at `topLeft`.
    void paint(QPainter &painter, QPointF topLeft) const;
    // The card centred on a transparent image of `area` logical pixels (by
    // default, and at least, the capture size: the card is never cut) at
    // `devicePixelRatio` (2: every logical pixel is 2 by 2 image pixels).
    QImage render(qreal devicePixelRatio = 2.0, QSize area = {}) const;
    QByteArray renderPng(qreal devicePixelRatio = 2.0, QSize area = {}) const;

    // Where the QR tile lies in card coordinates (tests decode it).
    QRectF qrRect() const { return m_qrRect; }

private:
    // Measures (painter null) or draws each part from `top`; returns its height.
    qreal header(QPainter *painter, QPointF origin) const;
    qreal picture(QPainter *painter, QPointF origin) const;
    qreal quote(QPainter *painter, QPointF origin) const;
    qreal comment(QPainter *painter, QPointF origin) const;
    qreal footer(QPainter *painter, QPointF origin) const;
    qreal qrTileSide() const;
    QSizeF brandBlockSize() const;
    void brandBlock(QPainter *painter, QPointF origin) const;
    qreal layoutCard(QPainter *painter, QPointF topLeft) const;

    ShareCardOptions m_options;
    const AppLocalizations &m_cardTexts;
    const PosterPalette &m_palette;
    ShareCard::Texts m_texts;
    QImage m_picture;
    QString m_webAddress;
    QrCode m_qrCode;
    QString m_slogan;
    qreal m_height = 0;
    mutable QRectF m_qrRect;
};

// Shows a NotePoster at its own size (the preview dialog).
class NotePosterView : public QWidget
{
    Q_OBJECT
public:
    explicit NotePosterView(QWidget *parent = nullptr);
    void setPoster(std::shared_ptr<const NotePoster> poster);
    const NotePoster *poster() const { return m_poster.get(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::shared_ptr<const NotePoster> m_poster;
};
