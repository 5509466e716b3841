/*
 * Custom-painted widgets for text with highlighted matches, wrapped labels, pills, chips with a
 * count badge, and pictures. The two text widgets answer the layout's height questions from a
 * small per-width cache, newest entry first; a change of text, font or measurements must empty it
 * before the next question. HighlightLabel measures and paints from the same cached layout, so the
 * height it reports matches what it draws. The pill and the chip paint their own shape around what
 * their Qt base class draws, and the picture widgets compute a target rectangle at paint time and
 * clip it to rounded corners.
 */
#include "screens/notes/note_widgets.h"

#include "notes/note_presentation.h"
#include "theme/ui/active_theme.h"
#include "widgets/poster_generator.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

#include <algorithm>
#include <memory>

// The result of laying the text out at one width. When the line limit cut the text, `lastLine` is
// drawn in place of line `lines - 1` of `layout`, so readers must stop one line earlier in
// `layout`.
struct HighlightLabel::Laid
{
    std::unique_ptr<QTextLayout> layout;
    std::unique_ptr<QTextLayout> lastLine; // the cut last line, when cut
    // Lines shown, not lines in `layout`: after a cut, `layout` also holds the surplus line that
    // revealed the cut, which never got a width or position.
    int lines = 0;
    // Distance in pixels from one line's top to the next; the total height is `lines * step`.
    qreal step = 0;
};

namespace {

// Clips each match to [start, end) and counts its position from `start`, as a layout holding only
// that part of the text needs. With start 20 and end 40, a match at 18 of length 6 becomes
// position 0, length 4; a match wholly outside gives from >= to and is dropped.
QList<QTextLayout::FormatRange> highlightFormats(const QString &text, const QString &query,
                                                 qsizetype start, qsizetype end)
{
    QList<QTextLayout::FormatRange> formats;
    QTextCharFormat format;
    format.setBackground(QColor(NotePresentation::kHighlightBackground));
    format.setForeground(QColor(NotePresentation::kHighlightText));
    for (const auto &[at, length] : NotePresentation::matchRanges(text, query)) {
        const qsizetype from = qMax(at, start);
        const qsizetype to = qMin(at + length, end);
        if (from < to)
            formats.append({int(from - start), int(to - from), format});
    }
    return formats;
}

} // namespace

HighlightLabel::HighlightLabel(QWidget *parent)
    : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void HighlightLabel::setText(const QString &text, const QString &query)
{
    // A card given a note like the one it showed keeps its laid-out text.
    if (text == m_text && query == m_query)
        return;
    m_text = text;
    m_query = query;
    // The layout goes before updateGeometry(), or the parent's next height question would be
    // answered from the old text.
    dropLayout();
    updateGeometry();
    update();
}

void HighlightLabel::setMaxLines(int lines)
{
    m_maxLines = lines;
    dropLayout();
    updateGeometry();
}

void HighlightLabel::setLineHeight(qreal factor)
{
    m_lineHeight = factor;
    dropLayout();
    updateGeometry();
}

// Needs no new layout: the pen is set at paint time, and the layout holds colours only for the
// highlighted runs.
void HighlightLabel::setTextColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void HighlightLabel::setLeadingBar(const QColor &color, int width, int gap)
{
    if (color == m_barColor && width == m_barWidth && gap == m_barGap)
        return;
    m_barColor = color;
    m_barWidth = width;
    m_barGap = gap;
    // Bar width and gap narrow the text and are part of each line's stored position, so cached
    // layouts no longer fit.
    dropLayout();
    updateGeometry();
    update();
}

// Counts matches in the whole text, including those beyond the line limit, and needs no layout.
int HighlightLabel::highlightCount() const
{
    return int(NotePresentation::matchRanges(m_text, m_query).size());
}

// Destroys the cached layouts, so a reference obtained from layoutAt() must not be used after this
// call.
void HighlightLabel::dropLayout()
{
    m_laid = {};
}

void HighlightLabel::changeEvent(QEvent *event)
{
    // Cached layouts were shaped with the old font. They go before the base class handles the
    // event, so any measuring that follows uses the new one.
    if (event->type() == QEvent::FontChange)
        dropLayout();
    QWidget::changeEvent(event);
}

// Looks the width up in the cache and lays the text out on a miss. The reference stays valid until
// the cache is dropped or enough other widths push the entry out, so use it at once and don't keep
// it.
const HighlightLabel::Laid &HighlightLabel::layoutAt(int width) const
{
    const auto found = std::find_if(m_laid.begin(), m_laid.end(), [width](const LaidAt &entry) {
        return entry.laid && entry.width == width;
    });
    if (found != m_laid.end()) {
        // Moves the hit to the front and shifts the entries before it back by one, which keeps the
        // order latest first.
        std::rotate(m_laid.begin(), found, found + 1);
        return *m_laid.front().laid;
    }
    // Brings the entry unused for longest to the front, where the next line overwrites it.
    std::rotate(m_laid.begin(), m_laid.end() - 1, m_laid.end());
    m_laid.front() = {width, std::make_shared<Laid>()};
    Laid &laid = *m_laid.front().laid;
    // At least 10 pixels, so a widget narrower than its bar and gap still gets a positive line
    // width.
    const qreal textWidth = qMax(10, width - m_barWidth - m_barGap);
    QString text = m_text;
    // QTextLayout breaks lines at the Unicode line separator. It replaces the newline one for one,
    // so offsets found in m_text also hold in `text`.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    laid.layout = std::make_unique<QTextLayout>(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    laid.layout->setTextOption(option);
    laid.layout->setFormats(highlightFormats(m_text, m_query, 0, m_text.size()));
    const QFontMetricsF metrics(font());
    // With factor 1.5 and a 14 pixel font the step is 21. A font sized in points reports a pixel
    // size of -1, which makes the product negative; the check below then falls back to the font's
    // own spacing.
    laid.step = m_lineHeight > 0 ? m_lineHeight * font().pixelSize() : metrics.lineSpacing();
    if (laid.step <= 0)
        laid.step = metrics.lineSpacing();
    laid.layout->beginLayout();
    qreal y = 0;
    bool cut = false;
    for (;;) {
        QTextLine line = laid.layout->createLine();
        if (!line.isValid())
            break;
        // Tested only after a further line was created: with a limit of 3, a text of exactly 3
        // lines gets an invalid fourth line and ends uncut, while a longer one is marked as cut.
        if (m_maxLines > 0 && laid.lines == m_maxLines) {
            cut = true;
            break;
        }
        line.setLineWidth(textWidth);
        // Centres the line in its step: a 17 pixel line in a step of 21 starts 2 pixels down.
        line.setPosition(QPointF(m_barWidth + m_barGap, y + (laid.step - line.height()) / 2));
        y += laid.step;
        ++laid.lines;
    }
    laid.layout->endLayout();
    if (cut && laid.lines > 0) {
        // The last shown line runs on to the end of the text, cut with "…".
        const QTextLine last = laid.layout->lineAt(laid.lines - 1);
        const qsizetype start = last.textStart();
        // Later line breaks become spaces, since all that follows has to run on in a single line.
        const QString rest = text.mid(start).replace(QChar::LineSeparator, QLatin1Char(' '));
        const QString elided = metrics.elidedText(rest, Qt::ElideRight, textWidth);
        // Leaves the ellipsis out of the range, so a match running past the cut doesn't colour it.
        const qsizetype kept = elided.endsWith(QChar(0x2026)) ? elided.size() - 1 : elided.size();
        laid.lastLine = std::make_unique<QTextLayout>(elided, font());
        laid.lastLine->setFormats(highlightFormats(m_text, m_query, start, start + kept));
        laid.lastLine->beginLayout();
        QTextLine line = laid.lastLine->createLine();
        // Only one line is created here, so the extra 50 pixels keep a small difference between
        // the elided width and the shaped width from wrapping the end away.
        line.setLineWidth(textWidth + 50);
        line.setPosition(last.position());
        laid.lastLine->endLayout();
    }
    return laid;
}

int HighlightLabel::heightForWidth(int width) const
{
    if (m_text.isEmpty())
        return 0;
    const Laid &laid = layoutAt(width);
    // Rounded up so the last line isn't clipped: 3 lines of 19.6 give 58.8, so 59.
    return int(std::ceil(laid.lines * laid.step));
}

int HighlightLabel::shownLineCount() const
{
    return layoutAt(width()).lines;
}

QStringList HighlightLabel::shownLines() const
{
    QStringList lines;
    if (m_text.isEmpty())
        return lines;
    const Laid &laid = layoutAt(width());
    const int full = laid.lastLine ? laid.lines - 1 : laid.lines;
    const QString text = laid.layout->text();
    for (int i = 0; i < full; ++i) {
        const QTextLine line = laid.layout->lineAt(i);
        lines << text.mid(line.textStart(), line.textLength());
    }
    if (laid.lastLine)
        lines << laid.lastLine->text();
    return lines;
}

QSize HighlightLabel::sizeHint() const
{
    // Assumes at least 200 pixels, so a label still very narrow doesn't ask for the height of a
    // tall, thin column.
    const int width = qMax(200, this->width());
    return {width, heightForWidth(width)};
}

QSize HighlightLabel::minimumSizeHint() const
{
    return {40, 0};
}

void HighlightLabel::paintEvent(QPaintEvent *)
{
    if (m_text.isEmpty())
        return;
    const Laid &laid = layoutAt(width());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_barWidth > 0)
        painter.fillRect(QRectF(0, 0, m_barWidth, laid.lines * laid.step), m_barColor);
    // Until a valid colour is set, the text follows the palette.
    painter.setPen(m_color.isValid() ? m_color : palette().color(QPalette::WindowText));
    const int full = laid.lastLine ? laid.lines - 1 : laid.lines;
    for (int i = 0; i < full; ++i)
        laid.layout->lineAt(i).draw(&painter, QPointF());
    if (laid.lastLine)
        laid.lastLine->draw(&painter, QPointF());
}

WrapLabel::WrapLabel(QWidget *parent)
    : QLabel(parent)
{
    setWordWrap(true);
}

// Notices a new text by itself, by comparing it with the one last measured, as setText() isn't
// overridden here.
int WrapLabel::heightForWidth(int width) const
{
    const QString shown = text();
    // Strings sharing one buffer are equal, so the usual case skips comparing the characters.
    if (!shown.isSharedWith(m_measured) && shown != m_measured) {
        m_measured = shown;
        m_heights = {};
    }
    const auto found = std::find_if(m_heights.begin(), m_heights.end(),
                                    [width](const Height &entry) { return entry.width == width; });
    if (found != m_heights.end()) {
        std::rotate(m_heights.begin(), found, found + 1);
        return m_heights.front().height;
    }
    std::rotate(m_heights.begin(), m_heights.end() - 1, m_heights.end());
    m_heights.front() = {width, QLabel::heightForWidth(width)};
    return m_heights.front().height;
}

void WrapLabel::changeEvent(QEvent *event)
{
    switch (event->type()) {
    // These change the height while the text stays the same, which the comparison in
    // heightForWidth() can't see.
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
        m_heights = {};
        break;
    default:
        break;
    }
    QLabel::changeEvent(event);
}

TagPill::TagPill(QWidget *parent)
    : QLabel(parent)
{
    // A tag's name that looks like markup is shown as typed.
    setTextFormat(Qt::PlainText);
    QFont font = this->font();
    font.setPixelSize(12);
    setFont(font);
    updateIndent();
}

void TagPill::setPill(const QString &text, const QColor &fill, const QColor &textColor)
{
    setText(text);
    // Setting a palette sends change events, so it is done only for a new colour.
    if (palette().color(QPalette::WindowText) != textColor) {
        QPalette colors = palette();
        colors.setColor(QPalette::WindowText, textColor);
        setPalette(colors);
    }
    // Through the colour's name, as a style sheet takes it: that rounds the
    // alpha to what the pills always had (0.3 comes out as 77, not 76).
    const QColor patch(fill.name(QColor::HexArgb));
    if (m_fill != patch) {
        m_fill = patch;
        update();
    }
}

void TagPill::updateIndent()
{
    // A label with padding counts as framed: Qt then indents its text by
    // half an "x" but sizes it for a whole one. Matching both keeps every
    // pill the size and look it had.
    const int x = fontMetrics().horizontalAdvance(QLatin1Char('x'));
    // With an "x" 7 pixels wide the indent is 3 and the right margin 12: 8 + 3 + 12 = 23, the two
    // paddings of 8 plus one whole "x". Taking `x - x / 2` gives the odd pixel to the right side.
    setContentsMargins(8, 2, 8 + x - x / 2, 2);
    setIndent(x / 2);
}

void TagPill::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        updateIndent();
    QLabel::changeEvent(event);
}

void TagPill::paintEvent(QPaintEvent *event)
{
    {
        // The inner scope ends this painter before QLabel opens its own, as a widget can have only
        // one active painter at a time. The patch comes first so the text lies on top.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 4, 4);
        painter.fillPath(path, m_fill);
    }
    QLabel::paintEvent(event);
}

namespace {

constexpr int kBadgeHeight = 16;
constexpr int kBadgeGap = 6;
constexpr int kChipRightPadding = 10;

} // namespace

TagFilterChip::TagFilterChip(QWidget *parent)
    : QToolButton(parent)
{
}

void TagFilterChip::setBadge(int count)
{
    if (count == m_count)
        return;
    m_count = count;
    update();
}

QString TagFilterChip::badgeText() const
{
    if (m_count <= 0)
        return {};
    // A crowded badge stays small.
    return m_count > 999 ? QStringLiteral("999+") : QString::number(m_count);
}

QFont TagFilterChip::badgeFont() const
{
    QFont font = this->font();
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    return font;
}

// A text 7 pixels wide needs 15, less than the badge's height, so the badge is 16 wide and the
// room 22; a text of 20 gives 28 and 34.
int TagFilterChip::badgeRoom() const
{
    if (m_count <= 0)
        return 0;
    const int text = QFontMetrics(badgeFont()).horizontalAdvance(badgeText());
    return kBadgeGap + qMax(kBadgeHeight, text + 8);
}

// Derives its width from badgeRoom(), so the painted badge and the reserved room agree. In a chip
// of 100 by 24, a badge 16 wide sits at x 74, y 4.
QRect TagFilterChip::badgeRect() const
{
    if (m_count <= 0)
        return {};
    const int width = badgeRoom() - kBadgeGap;
    return QRect(this->width() - kChipRightPadding - width, (height() - kBadgeHeight) / 2, width,
                 kBadgeHeight);
}

void TagFilterChip::paintEvent(QPaintEvent *event)
{
    QToolButton::paintEvent(event);
    if (m_count <= 0)
        return;
    // The look of a Material badge: the error colour, a fully rounded pill.
    const ColorScheme &s = ActiveTheme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF badge(badgeRect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(s.error);
    // Half the height as radius turns the narrowest badge, as wide as it is tall, into a circle.
    painter.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
    painter.setFont(badgeFont());
    painter.setPen(s.onError);
    painter.drawText(badge, Qt::AlignCenter, badgeText());
}

CoverImage::CoverImage(const QImage &image, int height, qreal radius, QWidget *parent)
    : QWidget(parent)
    , m_image(image)
    , m_radius(radius)
{
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize CoverImage::sizeHint() const
{
    return {200, height()};
}

void CoverImage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.setClipPath(clip);
    if (m_image.isNull()) {
        painter.fillRect(rect(), palette().color(QPalette::AlternateBase));
        return;
    }
    const QSizeF target = size();
    // Scales until both sides cover the target: a 400 by 300 picture in a 200 by 100 box becomes
    // 200 by 150 and is drawn from y -25, so the clip trims 25 pixels at the top and bottom.
    const QSizeF scaled = QSizeF(m_image.size()).scaled(target, Qt::KeepAspectRatioByExpanding);
    const QRectF draw((target.width() - scaled.width()) / 2,
                      (target.height() - scaled.height()) / 2, scaled.width(), scaled.height());
    painter.drawImage(draw, m_image);
}

FitImage::FitImage(const QImage &image, qreal radius, QWidget *parent)
    : QWidget(parent)
    , m_image(image)
    , m_radius(radius)
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int FitImage::heightForWidth(int width) const
{
    // Also guards the division below.
    if (m_image.isNull() || m_image.width() == 0)
        return 0;
    // As the share card does: the picture's proportions within bounds, so a
    // strip many times taller than wide does not make a view millions of
    // pixels tall (nor one many times wider a line too thin to see).
    const qreal height = qreal(width) * m_image.height() / m_image.width();
    return qRound(std::clamp(height, NotePoster::kMinPictureHeight, NotePoster::kMaxPictureHeight));
}

QSize FitImage::sizeHint() const
{
    const int width = qMax(200, this->width());
    return {width, heightForWidth(width)};
}

void FitImage::paintEvent(QPaintEvent *)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The whole picture, centred in the box its bounded height gives.
    const QRectF draw = NotePoster::pictureRect(m_image.size(), QRectF(rect()));
    QPainterPath clip;
    // Rounds the corners of the picture's own rectangle rather than the widget's, as the bounded
    // height can leave the box larger than the picture.
    clip.addRoundedRect(draw, m_radius, m_radius);
    painter.setClipPath(clip);
    painter.drawImage(draw, m_image);
}
