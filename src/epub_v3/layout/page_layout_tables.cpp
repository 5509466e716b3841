// Tables of the page layout engine: their rows' heights, a row split over
// pages, the pictures in their cells and their columns' widths.

#include "epub_v3/layout/page_layout_walk_p.h"

#include <algorithm>
#include <stdexcept>

namespace page_layout_detail {

// The key is the cell count raised to at least 1, matching how placeTable stores the widths, so a
// row without cells finds the one-column entry. A count with no entry gives an empty list, and
// callers then fall back to the minimum column width.
QList<double> ChapterWalk::tableCellWidths(qsizetype cellCount) const
{
    return m_tableWidths.value(std::max<qsizetype>(cellCount, 1));
}

// Offsets are made local to the cell's text for CellPictures, but the result keeps the given
// pictures with their chapter offsets. Later steps subtract the cell's start again, so the two
// kinds must not be mixed. Sizes follow the table's type size, one less than the body's, and the
// height limit is the page height less four cell insets.
QList<CellPicture> ChapterWalk::cellPictures(const QString &text, int start,
                                             const QList<PictureAt> &pictures, double width) const
{
    QList<PictureAt> local;
    for (const PictureAt &picture : pictures)
        local.append(picture.at(picture.offset - start));
    const double pitch = (m_fontSize - 1) * m_lineHeight;
    const QList<CellPictures::Shown> shown
        = CellPictures::shown(text, local, width, m_fontSize - 1, pitch,
                              m_pageHeight - 4 * PageLayoutEngine::kTableCellInset);
    QList<CellPicture> out;
    for (qsizetype i = 0; i < pictures.size() && i < shown.size(); ++i)
        out.append(CellPicture {pictures.at(i), shown.at(i).size, shown.at(i).inLine});
    return out;
}

// Only pictures standing in a line get a room here. The others take height above or below the
// text, which callers add from CellPictures::groups, so including them here would count them
// twice.
QList<InlinePictures::Room> ChapterWalk::inlineRooms(const QString &text, int start,
                                                     const QList<CellPicture> &pictures,
                                                     double fontSize) const
{
    QList<std::pair<int, QSizeF>> inLine;
    for (const CellPicture &picture : pictures) {
        if (picture.inLine)
            inLine.append({picture.picture.offset - start, picture.size});
    }
    return InlinePictures::rooms(text, inLine, fontSize);
}

namespace {

// The local pictures of a cell and how they are shown, for CellPictures.
std::pair<QList<PictureAt>, QList<CellPictures::Shown>>
cellShown(const QList<CellPicture> &pictures, int start)
{
    // The two lists run in parallel: entry i of each describes the same picture, in the order
    // given.
    QList<PictureAt> local;
    QList<CellPictures::Shown> shown;
    for (const CellPicture &picture : pictures) {
        local.append(picture.picture.at(picture.picture.offset - start));
        shown.append(CellPictures::Shown {picture.size, picture.inLine});
    }
    return {local, shown};
}

} // namespace

// A row is as high as its tallest cell plus the inset, and no lower than the minimum row height.
// The inset is also taken from each column's width before measuring, because text and pictures get
// only what is left inside it.
double ChapterWalk::tableRowHeight(const TableLayoutRow &row) const
{
    const QList<double> widths = tableCellWidths(row.cells.size());
    double tallest = 0;
    for (qsizetype c = 0; c < row.cells.size(); ++c) {
        const QString &cell = row.cells.at(c);
        const double width
            = (c < widths.size() ? widths.at(c) : PageLayoutEngine::kTableMinColumnWidth)
            - PageLayoutEngine::kTableCellInset;
        const QList<CellPicture> pictures
            = c < row.pictures.size() ? row.pictures.at(c) : QList<CellPicture>();
        if (pictures.isEmpty()) {
            // An empty cell is measured as a single space, so that it counts as a line of text.
            const QString text = cell.isEmpty() ? QStringLiteral(" ") : cell;
            tallest = std::max(tallest,
                               m_measurer.measureHeight(text, width, m_fontSize - 1, m_lineHeight));
            continue;
        }
        const int start = c < row.starts.size() ? row.starts.at(c) : 0;
        const auto [local, shown] = cellShown(pictures, start);
        const CellPictures::Groups groups = CellPictures::groups(cell, local, shown, width);
        double text = 0;
        // A cell holding only pictures adds no text height; measuring its blank text would put an
        // empty line beside the pictures.
        if (!trimText(cell).isEmpty())
            text = m_measurer
                       .measureWithRoom(cell, width, m_fontSize - 1, m_lineHeight,
                                        inlineRooms(cell, start, pictures, m_fontSize - 1))
                       .height;
        tallest = std::max(tallest, groups.aboveHeight + text + groups.belowHeight);
    }
    return std::max(tallest + PageLayoutEngine::kTableCellInset,
                    PageLayoutEngine::kTableMinRowHeight);
}

// The minimum table height applies to the whole list passed in. Called with one row, as placeTable
// does for its estimates, a row of 28 counts as 44, while two such rows passed together count as
// 56. Estimates of single rows therefore need not add up to the estimate of the group.
double ChapterWalk::estimateTableHeight(const QList<TableLayoutRow> &rows) const
{
    if (m_pageWidth < PageLayoutEngine::kTableMinColumnWidth)
        throw std::invalid_argument("page width below the minimum table column width");
    double total = 0;
    for (const TableLayoutRow &row : rows)
        total += tableRowHeight(row);
    // No upper bound: a row taller than a page goes on over the next page
    // rather than being cut at its foot.
    return std::max(total, PageLayoutEngine::kTableMinHeight);
}

// Each cell is cut on its own, at the last line that fits, so one cell may end while its neighbour
// goes on. Both parts start as copies of the row and keep its number of cells, which keeps them on
// the same column widths. When nothing is left over, `rest.cells` comes back empty, and that is
// how placeTable knows the row is finished.
std::optional<double> ChapterWalk::splitTableRow(const TableLayoutRow &row, double available,
                                                 bool force, TableLayoutRow &shown,
                                                 TableLayoutRow &rest) const
{
    const QList<double> widths = tableCellWidths(row.cells.size());
    // The inset is taken off here because the returned height adds it back.
    const double textRoom = available - PageLayoutEngine::kTableCellInset;
    shown = row;
    rest = row;
    double tallest = 0;
    bool anyLine = false;
    bool anyRest = false;
    for (qsizetype c = 0; c < row.cells.size(); ++c) {
        const QString &cell = row.cells.at(c);
        const QList<CellPicture> pictures
            = c < row.pictures.size() ? row.pictures.at(c) : QList<CellPicture>();
        shown.cells[c].clear();
        rest.cells[c].clear();
        if (c < shown.pictures.size()) {
            shown.pictures[c].clear();
            rest.pictures[c].clear();
        }
        if (cell.isEmpty()) {
            // Pictures alone: shown with the row's first part.
            if (!pictures.isEmpty()) {
                shown.pictures[c] = pictures;
                const auto [local, sizes] = cellShown(pictures, row.starts.at(c));
                const double width
                    = (c < widths.size() ? widths.at(c) : PageLayoutEngine::kTableMinColumnWidth)
                    - PageLayoutEngine::kTableCellInset;
                tallest = std::max(tallest,
                                   CellPictures::groups(cell, local, sizes, width).aboveHeight);
                anyLine = true;
            }
            continue;
        }
        const double width
            = (c < widths.size() ? widths.at(c) : PageLayoutEngine::kTableMinColumnWidth)
            - PageLayoutEngine::kTableCellInset;
        const auto [local, sizes] = cellShown(pictures, row.starts.at(c));
        const CellPictures::Groups groups = CellPictures::groups(cell, local, sizes, width);
        const QList<MeasuredLine> lines
            = measureParagraphLines(cell, m_fontSize - 1, m_lineHeight, width,
                                    inlineRooms(cell, row.starts.at(c), pictures, m_fontSize - 1));
        // Pictures above the text use up room before the first line does, since they are shown
        // with the first part.
        double height = groups.aboveHeight;
        int count = 0;
        for (const MeasuredLine &line : lines) {
            // Lines are taken while they fit: with 50 of room, nothing above and lines of 20, two
            // are taken, because a third would reach 60. With `force` the first line is taken
            // whatever its height, so that an empty page still makes progress.
            if (height + line.height > textRoom && !(force && count == 0))
                break;
            height += line.height;
            ++count;
        }
        // Not one line fits, so the whole cell moves on with its pictures. Its start needs no
        // change, as `rest` still has the one copied from the row.
        if (count == 0) {
            rest.cells[c] = cell;
            if (c < rest.pictures.size())
                rest.pictures[c] = pictures;
            anyRest = true;
            continue;
        }
        anyLine = true;
        // The shown text stops at the end of the last line taken, and the rest begins at the next
        // character that is not white space. For a cell starting at 100 with the text "one two
        // three" broken after "two", the first part shows "one two" and the rest is "three",
        // starting at 108.
        const int cut = count < lines.size() ? lines.at(count).start : int(cell.size());
        shown.cells[c] = trimTrailingSpace(cell.left(lines.at(count - 1).end));
        int from = cut;
        while (from < cell.size() && isTrimmableSpace(cell.at(from)))
            ++from;
        // The pictures before the cut go with the first part, the others
        // (those below the text among them) with the rest.
        for (const CellPicture &picture : pictures) {
            const int local = picture.picture.offset - row.starts.at(c);
            // A picture that is not in a line and lies past the cell's start counts as below the
            // text. It waits for the part in which the text ends, even when its offset is before
            // the cut.
            const bool below = !picture.inLine && local > 0;
            if (from < cell.size() && (local >= from || below))
                rest.pictures[c].append(picture);
            else
                shown.pictures[c].append(picture);
        }
        // The height of the pictures below is added only when the text ends in this part;
        // otherwise they have gone to `rest`.
        if (from >= cell.size())
            height += groups.belowHeight;
        tallest = std::max(tallest, height);
        if (from < cell.size()) {
            rest.cells[c] = cell.mid(from);
            // The start moves along with the text, so that subtracting it from a picture's chapter
            // offset still gives the position within the remaining text.
            rest.starts[c] = row.starts.at(c) + from;
            anyRest = true;
        }
    }
    if (!anyLine)
        return std::nullopt;
    if (!anyRest)
        rest.cells.clear();
    return std::max(tallest + PageLayoutEngine::kTableCellInset,
                    PageLayoutEngine::kTableMinRowHeight);
}

// Works in a fixed order: cell texts and offsets, column widths, picture sizes, row heights, and
// then one table item per page. Each step reads what the one before stored, and the measuring
// helpers depend on m_tableWidths, which is filled only while a table is being placed.
void ChapterWalk::placeTable(const SimpleTable &table)
{
    if (m_pageWidth < PageLayoutEngine::kTableMinColumnWidth)
        throw std::invalid_argument("page width below the minimum table column width");
    QList<TableLayoutRow> rows;
    rows.reserve(table.rows.size());
    // Runs over the trimmed cell texts laid end to end with nothing between them. From offset 50,
    // cells "ab" and "cde" start at 50 and 52, and the row ends at 55, where the next row starts.
    int at = m_offset;
    const double inner = m_pageWidth - PageLayoutEngine::kTableWidthMargin;
    // The cells' pictures at their chapter offsets, and the widest of each.
    QList<QList<QList<PictureAt>>> rowPictures;
    QHash<qsizetype, QList<QList<double>>> pictureWidths;
    bool anyPicture = false;
    for (const TableRowBlock &row : table.rows) {
        TableLayoutRow prepared;
        prepared.isHeader = row.isHeader;
        QList<QList<PictureAt>> pictures;
        QList<double> widest;
        for (const TableCellBlock &cell : row.cells) {
            const QString text = runsText(cell.runs);
            const QString trimmed = trimText(text);
            // Picture offsets count from the untrimmed text, so the leading white space is
            // subtracted and the result is held within the trimmed text. In "  ab " a picture at 5
            // becomes 3 and is then held to 2, the end of "ab".
            int lead = 0;
            while (lead < text.size() && isTrimmableSpace(text.at(lead)))
                ++lead;
            QList<PictureAt> placed;
            for (const PictureAt &picture : cell.pictures)
                placed.append(
                    picture.at(at + std::clamp(picture.offset - lead, 0, int(trimmed.size()))));
            anyPicture = anyPicture || !placed.isEmpty();
            // Measured against the table's whole inner width, because the columns, which depend on
            // this value, have no widths yet.
            widest.append(
                PageLayoutEngine::widestCellPicture(cell.pictures, inner, m_fontSize - 1));
            pictures.append(placed);
            prepared.cells.append(trimmed);
            prepared.starts.append(at);
            at += int(trimmed.size());
        }
        prepared.end = at;
        pictureWidths[std::max<qsizetype>(row.cells.size(), 1)].append(widest);
        rowPictures.append(pictures);
        rows.append(std::move(prepared));
    }
    if (rows.isEmpty())
        return;

    m_tableWidths.clear();
    QHash<qsizetype, QList<QStringList>> shapes;
    for (const TableLayoutRow &row : std::as_const(rows))
        shapes[std::max<qsizetype>(row.cells.size(), 1)].append(row.cells);
    for (auto it = shapes.cbegin(); it != shapes.cend(); ++it)
        m_tableWidths.insert(
            it.key(),
            PageLayoutEngine::tableColumnWidths(
                it.value(), it.key(), inner, m_fontSize - 1, m_measurer,
                anyPicture ? pictureWidths.value(it.key()) : QList<QList<double>>()));
    // How each picture is shown, now that the columns' widths are known.
    if (anyPicture) {
        // This has to come before the row heights are estimated, since tableRowHeight reads the
        // pictures stored here. In a table without pictures `row.pictures` stays empty, which is
        // why its readers check the index first.
        for (qsizetype r = 0; r < rows.size(); ++r) {
            TableLayoutRow &row = rows[r];
            const QList<double> widths = tableCellWidths(row.cells.size());
            for (qsizetype c = 0; c < row.cells.size(); ++c) {
                const double width
                    = (c < widths.size() ? widths.at(c) : PageLayoutEngine::kTableMinColumnWidth)
                    - PageLayoutEngine::kTableCellInset;
                row.pictures.append(cellPictures(row.cells.at(c), row.starts.at(c),
                                                 rowPictures.at(r).at(c), width));
            }
        }
    }
    // Items carry column widths as fractions of the row's total, not in pixels: 100 and 300 become
    // 0.25 and 0.75. The final cut gives a row without cells no widths, although it is looked up
    // as one column.
    const auto shares = [this](const TableLayoutRow &row) {
        QList<double> widths = tableCellWidths(row.cells.size());
        double sum = 0;
        for (double width : std::as_const(widths))
            sum += width;
        for (double &width : widths)
            width = sum > 0 ? width / sum : 0;
        return widths.mid(0, row.cells.size());
    };

    QList<TableLayoutRow> headerRows;
    if (table.hasHeader) {
        for (const TableLayoutRow &row : std::as_const(rows)) {
            if (row.isHeader)
                headerRows.append(row);
        }
    }
    const double headerEstimate = headerRows.isEmpty() ? 0 : estimateTableHeight(headerRows);
    QList<double> rowEstimates;
    rowEstimates.reserve(rows.size());
    for (const TableLayoutRow &row : std::as_const(rows))
        rowEstimates.append(estimateTableHeight({row}));
    // A row is split over pages only when even a page of its own cannot hold
    // it; it starts on the current page when at least this much room is left.
    const double splitRoom
        = 3 * (m_fontSize - 1) * m_lineHeight + PageLayoutEngine::kTableCellInset;

    bool firstChunk = true;
    qsizetype next = 0;
    // Each pass builds the part of the table for one page. `next` moves on only when a row is
    // finished; a row that was split is replaced by its remainder and taken up again by the next
    // pass.
    while (next < rows.size()) {
        LayoutTableItem item;
        double chunkHeight = 0;
        if (next > 0 && !headerRows.isEmpty() && !rows.at(next).isHeader) {
            // A header is repeated only if the start of a row fits below it. At font size 17 and
            // line height 1.5, `splitRoom` is 3 * 16 * 1.5 + 16 = 88, so a header of 44 above a
            // row of 300 needs 44 + 88 + 16 = 148. If even a page without items lacks that room,
            // the header is left out and the rows go on without it.
            const double need = headerEstimate + std::min(rowEstimates.at(next), splitRoom)
                + PageLayoutEngine::kTableGap;
            if (need > m_remaining && pageHasItems()) {
                flushPage();
                continue;
            }
            if (need <= m_remaining) {
                for (const TableLayoutRow &header : std::as_const(headerRows)) {
                    item.rows.append(header.cells);
                    item.cellStarts.append(header.starts);
                    item.columnWidths.append(shares(header));
                    item.cellPictures.append(header.pictures);
                }
                item.repeatedHeaderRows = int(headerRows.size());
                chunkHeight = headerEstimate;
            }
        }
        int end = m_offset;
        // Set when the page was flushed before a row was placed. The item built so far, repeated
        // header included, is then dropped, and the next pass decides afresh for the new page.
        bool restart = false;
        // Repeated header rows are not counted here and do not move `end`: they show text whose
        // offsets were already covered.
        int placedRows = 0;
        while (next < rows.size()) {
            const TableLayoutRow row = rows.at(next);
            const double need = chunkHeight + rowEstimates.at(next) + PageLayoutEngine::kTableGap;
            const bool fitsAPage
                = rowEstimates.at(next) + PageLayoutEngine::kTableGap <= m_pageHeight - chunkHeight;
            if (need > m_remaining && (fitsAPage || m_remaining - chunkHeight < splitRoom)) {
                // With no row placed yet, the page is closed and the row tried again; with rows
                // placed, this part ends before it. On a page without items neither applies, and
                // the code goes on so that the row is placed there after all.
                if (placedRows == 0 && pageHasItems()) {
                    flushPage();
                    restart = true;
                    break;
                }
                if (placedRows > 0)
                    break;
            }
            if (need > m_remaining && !fitsAPage) {
                // Taller than any page: what fits here, the rest goes on.
                TableLayoutRow shown;
                TableLayoutRow rest;
                const bool force = placedRows == 0 && !pageHasItems();
                const std::optional<double> height
                    = splitTableRow(row, m_remaining - chunkHeight - PageLayoutEngine::kTableGap,
                                    force, shown, rest);
                if (!height && !force) {
                    // No row placed and `force` unset means that the page holds earlier items, so
                    // this flush does not produce an empty page.
                    if (placedRows == 0) {
                        flushPage();
                        restart = true;
                    }
                    break;
                }
                if (height) {
                    item.rows.append(shown.cells);
                    item.cellStarts.append(shown.starts);
                    item.columnWidths.append(shares(shown));
                    item.cellPictures.append(shown.pictures);
                    chunkHeight += *height;
                    ++placedRows;
                    if (!rest.cells.isEmpty()) {
                        // The page ends where the first cell still
                        // unfinished goes on.
                        int boundary = row.end;
                        for (qsizetype c = 0; c < rest.cells.size(); ++c)
                            if (!rest.cells.at(c).isEmpty())
                                boundary = std::min(boundary, rest.starts.at(c));
                        end = boundary;
                        rows[next] = rest;
                        // The remainder has less text than the row had, so its height is estimated
                        // again before the next pass compares it with the room on the page.
                        rowEstimates[next] = estimateTableHeight({rest});
                        break;
                    }
                    end = row.end;
                    ++next;
                    break;
                }
                // Nothing to measure in it: placed whole below.
            }
            item.rows.append(row.cells);
            item.cellStarts.append(row.starts);
            item.columnWidths.append(shares(row));
            item.cellPictures.append(row.pictures);
            chunkHeight += rowEstimates.at(next);
            end = row.end;
            ++placedRows;
            ++next;
            // The row was placed although it overfills the page, so no other row may follow it
            // here.
            if (need > m_remaining)
                break;
        }
        if (restart)
            continue;
        if (placedRows == 0) {
            if (!pageHasItems())
                break; // nothing would ever fit (not reached: an empty page takes a row)
            flushPage();
            continue;
        }

        item.height = chunkHeight;
        item.startOffset = m_offset;
        item.endOffset = std::max(end, m_offset);
        // Only the first part carries the table's anchor, so a link to it leads to the table's
        // start and not to a later page.
        if (firstChunk)
            item.anchorId = table.anchorId;
        m_offset = item.endOffset;
        // A page that ends inside the table ends where its part does: pages
        // of one tall row would otherwise all share the table's start, and
        // a place on the third of them would reopen on the first.
        m_pageEnd = item.endOffset;
        m_items.append(std::move(item));
        firstChunk = false;
        // After the last part the page stays open for the blocks that follow, so the part's height
        // and the gap are taken from the room left.
        if (next < rows.size())
            flushPage();
        else
            m_remaining -= chunkHeight + PageLayoutEngine::kTableGap;
    }
    // The widths belong to this table alone; left in place, they would be found for rows of the
    // same cell count elsewhere.
    m_tableWidths.clear();
}

} // namespace page_layout_detail

// Pictures without an image or without a known shown size are passed over. The result is 0 when
// none counts, which tableColumnWidths takes as no demand on the column.
double PageLayoutEngine::widestCellPicture(const QList<PictureAt> &pictures, double innerWidth,
                                           double fontSize)
{
    double widest = 0;
    for (const PictureAt &picture : pictures) {
        if (!picture.image)
            continue;
        if (const std::optional<QSizeF> size
            = pictureShownSize(*picture.image, fontSize, innerWidth))
            widest = std::max(widest, size->width());
    }
    return widest;
}

QList<double> PageLayoutEngine::tableColumnWidths(const QList<QStringList> &rows, qsizetype columns,
                                                  double innerWidth, double fontSize,
                                                  const TextMeasurer &measurer,
                                                  const QList<QList<double>> &pictureWidths)
{
    const double minimum = kTableMinColumnWidth;
    const qsizetype n = std::max<qsizetype>(columns, 1);
    // The upper bound is raised to the minimum because std::clamp needs its bounds in order, even
    // when the inner width is below that minimum. Five columns in 300 would get 60 each and are
    // raised to 72, so the columns may together be wider than the table.
    const double equal = std::clamp(innerWidth / double(n), minimum, std::max(innerWidth, minimum));
    if (double(n) * minimum >= innerWidth)
        return QList<double>(n, equal);
    // What each column would take unbroken, and its longest word.
    QList<double> most(n, minimum);
    QList<double> least(n, minimum);
    for (const QList<double> &row : pictureWidths) {
        for (qsizetype c = 0; c < std::min(row.size(), n); ++c) {
            if (row.at(c) <= 0)
                continue;
            // a picture does not break: its column holds it whole
            most[c] = std::max(most[c], row.at(c) + kTableCellInset);
            least[c] = std::max(least[c], row.at(c) + kTableCellInset);
        }
    }
    for (const QStringList &row : rows) {
        for (qsizetype c = 0; c < std::min(row.size(), n); ++c) {
            const QString &text = row.at(c);
            if (text.isEmpty())
                continue;
            most[c] = std::max(most[c], measurer.naturalWidth(text, fontSize) + kTableCellInset);
            QStringView longest;
            // Words are split at spaces only and compared by character count, so just one word per
            // cell has to be measured.
            for (const QStringView word : QStringView(text).split(u' ', Qt::SkipEmptyParts))
                if (word.size() > longest.size())
                    longest = word;
            least[c] = std::max(
                least[c], measurer.naturalWidth(longest.toString(), fontSize) + kTableCellInset);
        }
    }
    double mostSum = 0;
    double leastSum = 0;
    for (qsizetype c = 0; c < n; ++c) {
        // A single long word cannot ask for more than the table's inner width. Raising `most` to
        // `least` afterwards keeps their difference from going negative in the sharing below.
        least[c] = std::min(least[c], innerWidth);
        most[c] = std::max(most[c], least[c]);
        mostSum += most[c];
        leastSum += least[c];
    }
    QList<double> widths(n, 0);
    // If all text fits unbroken, spare width is shared in proportion to it. If even the longest
    // words do not fit, they are scaled down, but not below the minimum, so the sum may exceed the
    // inner width. Otherwise each column gets its longest word plus a share of the remainder: in
    // 400, with `least` 80 and 120 and `most` 100 and 600, the widths are 88 and 312. The divisor
    // there is above zero, because `mostSum` exceeds the inner width and `leastSum` is below it.
    for (qsizetype c = 0; c < n; ++c) {
        if (mostSum <= innerWidth)
            widths[c] = most[c] + (innerWidth - mostSum) * most[c] / mostSum;
        else if (leastSum >= innerWidth)
            widths[c] = std::max(minimum, innerWidth * least[c] / leastSum);
        else
            widths[c]
                = least[c] + (innerWidth - leastSum) * (most[c] - least[c]) / (mostSum - leastSum);
    }
    return widths;
}
