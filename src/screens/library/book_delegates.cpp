/*
 * Paints the books of the shelf as grid cells or as list cards. Both delegates fetch a book
 * pointer from the model, draw a shadow, let paintBookCover() fill the cover box, and then add
 * title and progress. A cover that is not available yet is replaced by a drawn placeholder, so
 * painting does not wait for a file. Titles go through wrapLines() and drawLines(), and the list
 * delegate also wraps them in sizeHint() to find the row height. The helpers that change clip or
 * fonts save and restore the painter around their work.
 */
#include "screens/library/book_delegates.h"

#include "app/app_container.h"
#include "library/shelf_rules.h"
#include "screens/library/book_cover_cache.h"
#include "screens/library/book_list_model.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/cover_palette.h"
#include "utils/reading_progress.h"

#include <QAbstractItemView>
#include <QPainterPath>
#include <QTextLayout>

namespace {

constexpr int kCardGap = 12; // below every list card
constexpr int kListCoverW = 48;
constexpr int kListCoverH = 64;

QFont pixelFont(int pixelSize, int weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    return font;
}

void paintShadow(QPainter &painter, const QRectF &box, qreal radius)
{
    // A soft drop shadow: a few widening translucent outlines below the box.
    painter.setPen(Qt::NoPen);
    // For i = 3 and radius 8 the shape reaches 3 pixels past the shifted box at the sides and
    // bottom, 2 at the top, with radius 11. The shapes overlap, so the shadow is darkest near the
    // box.
    for (int i = 3; i >= 1; --i) {
        painter.setBrush(QColor(0, 0, 0, 8));
        painter.drawRoundedRect(box.translated(0, 3).adjusted(-i, -i + 1, i, i), radius + i,
                                radius + i);
    }
}

// Lines of `text` wrapped to `width`, at most `maxLines` (0: no limit), the
// last one elided when text is left over.
QStringList wrapLines(const QString &text, const QFont &font, qreal width, int maxLines)
{
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width has to be set before the next createLine(), since it decides where this line
        // ends and the next one starts.
        line.setLineWidth(width);
        // With maxLines 2 this is true once one line is stored. The second line then takes the
        // whole remaining text, not just its wrapped part, so that eliding can tell whether
        // anything is left over. With maxLines 0 it is never reached.
        if (maxLines > 0 && lines.size() == maxLines - 1) {
            const QString rest = text.mid(line.textStart());
            lines << QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
            break;
        }
        // Drops the space left at a break, which would otherwise shift centred lines.
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

void drawLines(QPainter &painter, const QStringList &lines, const QRectF &area, qreal lineHeight,
               Qt::Alignment align)
{
    // Only the left, top and width of the area are used, which is why callers can pass a height of
    // 0.
    qreal y = area.top();
    for (const QString &line : lines) {
        painter.drawText(QRectF(area.left(), y, area.width(), lineHeight), align | Qt::AlignVCenter,
                         line);
        y += lineHeight;
    }
}

} // namespace

void paintPlaceholderCover(QPainter &painter, const QRectF &box, const QString &title,
                           const QString &format)
{
    const QString display = CoverPalette::titleWithoutExtension(title);
    const auto m = ShelfRules::placeholderCoverMetrics(box.height());
    painter.save();
    painter.fillRect(box, CoverPalette::bookColorFor(display));

    painter.setPen(QColor(255, 255, 255, qRound(0.28 * 255)));
    // A pixel size must be above zero, so very small boxes are held at 1.
    QFont glyphFont = pixelFont(qMax(1, qRound(m.glyphSize)), QFont::Bold);
    painter.setFont(glyphFont);
    painter.drawText(box, Qt::AlignCenter, CoverPalette::glyphFor(display));

    QFont titleFont = pixelFont(qMax(1, qRound(m.titleSize)), QFont::DemiBold);
    const qreal lineHeight = 1.2 * m.titleSize;
    const QRectF titleArea(box.left() + 4, 0, box.width() - 8, 0);
    const QStringList lines = wrapLines(display, titleFont, titleArea.width(), 2);
    // Measured up from the bottom edge, so a second line pushes the title upwards and the space
    // below it stays the same. With a titleSize of 10 a line takes 12, and two lines start 24
    // above the title's lower edge.
    const qreal titleTop = box.bottom() - m.titleBottom - lineHeight * lines.size();
    painter.setFont(titleFont);
    painter.setPen(Qt::white);
    drawLines(painter, lines, QRectF(titleArea.left(), titleTop, titleArea.width(), 0), lineHeight,
              Qt::AlignHCenter);

    const int iconSize = qMax(1, qRound(m.iconSize));
    // Rendered at the device's pixel ratio to stay sharp; a painter without a device counts as
    // 1.0.
    const QPixmap icon = MaterialIcons::pixmap(CoverPalette::formatIconName(format),
                                               QColor(255, 255, 255, qRound(0.7 * 255)), iconSize,
                                               painter.device() ? painter.device()->devicePixelRatioF()
                                                                : 1.0);
    painter.drawPixmap(QPointF(box.center().x() - iconSize / 2.0,
                               box.bottom() - m.iconBottom - iconSize),
                       icon);
    painter.restore();
}

void paintBookCover(QPainter &painter, const QRectF &box, qreal radius, const Book &book,
                    BookCoverCache &covers, qreal devicePixelRatio)
{
    painter.save();
    QPainterPath clip;
    clip.addRoundedRect(box, radius, radius);
    // Applies to the placeholder as well, which draws a plain rectangle and gets its rounded
    // corners from here. The restore() at the end removes the clip.
    painter.setClipPath(clip);
    // Shows through wherever a cover image is transparent.
    painter.fillRect(box, ActiveTheme::scheme().surfaceContainerHighest);
    const QString stored = book.coverPath.value_or(QString());
    // The cache works in device pixels: a 48x64 box at ratio 2 asks for 96x128.
    const QSize pixels = (box.size() * devicePixelRatio).toSize();
    QImage image = stored.isEmpty() ? QImage() : covers.cover(stored, pixels);
    if (image.isNull()) {
        paintPlaceholderCover(painter, box, book.title, book.format);
    } else {
        // Makes the 96x128 image draw at 48x64 again. It changes this local copy only, because
        // QImage detaches from the cached one on write.
        image.setDevicePixelRatio(devicePixelRatio);
        painter.drawImage(box.topLeft(), image);
    }
    painter.restore();
}

// ---- Grid

BookGridDelegate::BookGridDelegate(BookCoverCache &covers, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_covers(covers)
{
}

QSize BookGridDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    // The size does not depend on the title, so paint() has to fit cover and title into whatever
    // it is given.
    return m_cellSize;
}

void BookGridDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                             const QModelIndex &index) const
{
    const auto *book = index.data(BookListModel::BookRole).value<const Book *>();
    if (!book)
        return;
    const ColorScheme &s = ActiveTheme::scheme();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF cell = QRectF(option.rect).adjusted(0, 0, 0, 0);
    const QFont titleFont = pixelFont(12, QFont::Bold);
    const qreal lineHeight = QFontMetricsF(titleFont).lineSpacing();
    // Room for two title lines is kept even when the title needs one, so covers in a row have
    // equal heights. With a line spacing of 15 this is 38: in a cell 200 high the cover spans 2 to
    // 162 and the title 170 to 200.
    const qreal titleArea = 8 + 2 * lineHeight;
    const QRectF box(cell.left(), cell.top() + 2, cell.width(),
                     qMax<qreal>(20, cell.height() - titleArea - 2));

    paintShadow(*painter, box, 8);
    paintBookCover(*painter, box, 8, *book, m_covers, painter->device()->devicePixelRatioF());

    if (book->progress > 0) {
        QPainterPath clip;
        clip.addRoundedRect(box, 8, 8);
        // Rounds the lower ends of the progress strip to follow the cover's corners. It must be
        // switched off again before the hover and focus shapes are drawn.
        painter->setClipPath(clip);
        const QRectF track(box.left(), box.bottom() - 4, box.width(), 4);
        painter->fillRect(track, QColor(0, 0, 0, qRound(0.3 * 255)));
        QRectF filled = track;
        filled.setWidth(track.width() * normalizeReadingProgress(book->progress));
        painter->fillRect(filled, s.primary);
        painter->setClipping(false);
    }
    if (option.state & QStyle::State_MouseOver) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(ActiveTheme::withAlpha(s.onSurface, 0.08));
        painter->drawRoundedRect(box, 8, 8);
    }
    if (option.state & QStyle::State_HasFocus) {
        painter->setPen(QPen(s.primary, 2));
        painter->setBrush(Qt::NoBrush);
        // Moved in by 1 so that the 2 pixel pen stays inside the cover box.
        painter->drawRoundedRect(box.adjusted(1, 1, -1, -1), 8, 8);
    }

    painter->setFont(titleFont);
    painter->setPen(s.onSurface);
    const QString title = CoverPalette::titleWithoutExtension(book->title);
    drawLines(*painter, wrapLines(title, titleFont, cell.width(), 2),
              QRectF(cell.left(), box.bottom() + 8, cell.width(), 0), lineHeight,
              Qt::AlignLeft);
    painter->restore();
}

// ---- List

BookListDelegate::BookListDelegate(AppContainer &container, BookCoverCache &covers,
                                   QObject *parent)
    : QStyledItemDelegate(parent)
    , m_container(container)
    , m_covers(covers)
{
}

int BookListDelegate::titleHeight(const QString &title, int width) const
{
    const QFont font = pixelFont(16, QFont::Bold);
    // Counts at least one line, so a row keeps room for a title. Three lines of 19.2 make 57.6 and
    // round up to 58, as rounding down could cut the last line.
    const int lines = int(qMax<qsizetype>(1, wrapLines(title, font, width, 0).size()));
    return qCeil(lines * QFontMetricsF(font).lineSpacing());
}

QSize BookListDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *book = index.data(BookListModel::BookRole).value<const Book *>();
    if (!book)
        return {};
    // The option may come without a rectangle; then the view's width less 32 stands in, or 400
    // when there is no widget either.
    const int width = option.rect.width() > 0
                          ? option.rect.width()
                          : (option.widget ? option.widget->width() - 32 : 400);
    // Takes off the padding, cover, gap and chevron: a width of 400 leaves 280. The floor of 80
    // keeps wrapping workable in a very narrow view.
    const int textWidth = qMax(80, width - 16 - kListCoverW - 16 - 24 - 16);
    int text = titleHeight(CoverPalette::titleWithoutExtension(book->title), textWidth) + 4 + 16;
    if (book->progress > 0)
        text += 8 + 14;
    // The taller of cover and text decides. A 20 pixel title with progress needs 62, so the
    // cover's 64 wins and the row is 64 + 16 + 12 = 92. With a 40 pixel title the text needs 82
    // and the row becomes 110.
    const int content = qMax(kListCoverH, text) + 16;
    return {width, content + kCardGap};
}

void BookListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                             const QModelIndex &index) const
{
    const auto *book = index.data(BookListModel::BookRole).value<const Book *>();
    if (!book)
        return;
    const ColorScheme &s = ActiveTheme::scheme();
    const AppLocalizations &l10n = m_container.l10n();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The gap between cards is part of the row, so it is left unpainted at the bottom here.
    const QRectF card = QRectF(option.rect).adjusted(1, 1, -1, -kCardGap);
    paintShadow(*painter, card, 12);
    painter->setPen(Qt::NoPen);
    // Hover is mixed into the card colour instead of laid over it, because the cover and text are
    // drawn afterwards.
    painter->setBrush(option.state & QStyle::State_MouseOver
                          ? ActiveTheme::blend(s.surfaceContainerLow, s.onSurface, 0.06)
                          : s.surfaceContainerLow);
    painter->drawRoundedRect(card, 12, 12);

    const QRectF inner = card.adjusted(16, 8, -16, -8);
    const QRectF cover(inner.left(), inner.center().y() - kListCoverH / 2.0, kListCoverW,
                       kListCoverH);
    paintShadow(*painter, cover, 6);
    paintBookCover(*painter, cover, 6, *book, m_covers, painter->device()->devicePixelRatioF());

    const qreal textLeft = cover.right() + 16;
    const qreal textWidth = inner.right() - 24 - 8 - textLeft;
    const QString title = CoverPalette::titleWithoutExtension(book->title);
    const QFont titleFont = pixelFont(16, QFont::Bold);
    const qreal titleLine = QFontMetricsF(titleFont).lineSpacing();
    const QStringList lines = wrapLines(title, titleFont, textWidth, 0);
    // The whole text block is measured first so it can be centred beside the cover. These amounts
    // must match the steps by which y advances below. Two title lines of 20 with progress give 82,
    // so the block starts 41 above the centre.
    qreal blockHeight = lines.size() * titleLine + 4 + 16;
    if (book->progress > 0)
        blockHeight += 8 + 14;
    qreal y = inner.center().y() - blockHeight / 2;
    painter->setFont(titleFont);
    painter->setPen(s.onSurface);
    drawLines(*painter, lines, QRectF(textLeft, y, textWidth, 0), titleLine, Qt::AlignLeft);
    y += lines.size() * titleLine + 4;

    painter->setFont(pixelFont(12));
    painter->setPen(s.onSurfaceVariant);
    painter->drawText(QRectF(textLeft, y, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
                      l10n.pick(u"Last read: ", u"上次阅读：")
                          + ShelfRules::formatDate(book->lastReadAt));
    y += 16;

    if (book->progress > 0) {
        y += 8;
        const QString percent = formatReadingProgressPercent(book->progress);
        painter->setFont(pixelFont(10));
        // Measured with the 10 pixel font set just above, so that call has to come first.
        const qreal percentWidth = QFontMetricsF(painter->font()).horizontalAdvance(percent);
        // The bar gets what the percentage and an 8 pixel gap leave over: 240 of 270 when the text
        // is 22 wide, and never under 10. The offset of 5 centres the 4 pixel bar in the 14 pixel
        // line.
        const QRectF track(textLeft, y + 5, qMax<qreal>(10, textWidth - 8 - percentWidth), 4);
        painter->setPen(Qt::NoPen);
        painter->setBrush(s.surfaceContainerHighest);
        painter->drawRoundedRect(track, 2, 2);
        QRectF filled = track;
        filled.setWidth(track.width() * normalizeReadingProgress(book->progress));
        painter->setBrush(s.primary);
        painter->drawRoundedRect(filled, 2, 2);
        painter->setPen(s.onSurfaceVariant);
        // Two spare pixels keep rounding from clipping the last character.
        painter->drawText(QRectF(track.right() + 8, y, percentWidth + 2, 14),
                          Qt::AlignLeft | Qt::AlignVCenter, percent);
    }

    const QPixmap chevron = MaterialIcons::pixmap(QStringLiteral("chevron_right"),
                                                  s.onSurfaceVariant, 24,
                                                  painter->device()->devicePixelRatioF());
    // Half of the icon's 24 pixels is taken off to centre it vertically, in the strip that
    // textWidth left free.
    painter->drawPixmap(QPointF(inner.right() - 24, inner.center().y() - 12), chevron);
    painter->restore();
}
