#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <array>
#include <memory>

// Small views of the notes tab: a text with highlighted search matches and a
// line limit, and pictures that fill or fit the width.

// Plain text with every match of a query highlighted (near-black on yellow),
// at most `maxLines` lines (0: no limit), the last one cut with an ellipsis.
// The text is never read as markup.
class HighlightLabel : public QWidget
{
    Q_OBJECT
public:
    explicit HighlightLabel(QWidget *parent = nullptr);

    void setText(const QString &text, const QString &query);
    QString text() const { return m_text; }
    QString query() const { return m_query; }
    void setMaxLines(int lines);
    // A multiple of the font's pixel size; 0 keeps the font's own.
    void setLineHeight(qreal factor);
    void setTextColor(const QColor &color);
    // Left bar in `color`, `width` wide, `gap` before the text (0: none).
    void setLeadingBar(const QColor &color, int width, int gap);
    // The number of highlighted runs.
    int highlightCount() const;
    // The lines shown at the current width (after the line limit).
    int shownLineCount() const;
    // Their texts, the last one cut with "…" when the limit cut the text.
    QStringList shownLines() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Laid;
    // The text laid out at `width`, kept for the last few widths until the
    // text or look changes: measuring, the layout passes and painting all
    // ask for it, and shaping a long note each time is what made lists of
    // cards slow. A few, because a scroll area deciding on its scroll bar
    // asks at the width with and without it on every pass, and the size hint
    // at yet another.
    const Laid &layoutAt(int width) const;
    void dropLayout();

    QString m_text;
    QString m_query;
    int m_maxLines = 0;
    qreal m_lineHeight = 0;
    QColor m_color;
    QColor m_barColor;
    int m_barWidth = 0;
    int m_barGap = 0;
    struct LaidAt
    {
        int width = -1;
        std::shared_ptr<Laid> laid;
    };
    mutable std::array<LaidAt, 3> m_laid; // the latest first
};

// A word-wrapped label that remembers its height at the last few widths. A
// rich-text QLabel lays its text out anew for every height asked, and the
// layouts ask for each card's labels many times in every pass: for the notes
// list that was most of what a search cost the UI thread.
class WrapLabel : public QLabel
{
    Q_OBJECT
public:
    explicit WrapLabel(QWidget *parent = nullptr);
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent *event) override;

private:
    struct Height
    {
        int width = -1;
        int height = 0;
    };
    // For this text; a new one asks again.
    mutable QString m_measured;
    mutable std::array<Height, 3> m_heights; // the latest first
};

// A tag's name on a rounded patch of the tag's colour, in the look of a
// label styled with "border-radius: 4px; padding: 2px 8px; font-size: 12px"
// but without a style sheet of its own: a sheet per pill made Qt parse and
// apply it for every card shown, a large part of what a card cost.
class TagPill : public QLabel
{
    Q_OBJECT
public:
    explicit TagPill(QWidget *parent = nullptr);
    void setPill(const QString &text, const QColor &fill, const QColor &textColor);
    QColor fill() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateIndent();

    QColor m_fill;
};

// A tag filter chip of the notes tab: the tag's name and, when its count is
// above 0, a small badge with the count at the chip's end. The chip's style
// sheet leaves room for the badge (badgeRoom()) in its right padding.
class TagFilterChip : public QToolButton
{
    Q_OBJECT
public:
    explicit TagFilterChip(QWidget *parent = nullptr);

    void setBadge(int count);
    int badgeCount() const { return m_count; }
    // The badge's text, empty without a badge.
    QString badgeText() const;
    // Width the badge and its gap take at the chip's end (0 without one).
    int badgeRoom() const;
    QRect badgeRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont badgeFont() const;

    int m_count = 0;
};

// A picture across the full width at a fixed height, cropped to fill, with
// rounded corners.
class CoverImage : public QWidget
{
    Q_OBJECT
public:
    CoverImage(const QImage &image, int height, qreal radius, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    qreal m_radius;
};

// A picture across the full width, scaled to show all of it, in a box as tall
// as its proportions ask within the share card's bounds (NotePoster).
class FitImage : public QWidget
{
    Q_OBJECT
public:
    FitImage(const QImage &image, qreal radius, QWidget *parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    qreal m_radius;
};
