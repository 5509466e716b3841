/*
 * Gives layout tests metrics that can be worked out by hand, and the content to lay out. The
 * builders turn plain strings into the parser's block types, with runs() wrapping the text
 * wherever a block holds some; a test puts the blocks into a chapter and lays it out through a
 * PageLayoutEngine built on the measurer. Line breaks depend on character counts alone, so a test
 * can predict the line count, and from it the height, of a text.
 */
#pragma once

// A text measurer with fixed metrics and small block builders, so that page
// breaks can be asserted to the pixel.

#include "epub_v3/layout/page_layout_engine.h"
#include "epub_v3/parser/chapter_block_model.h"

#include <atomic>
#include <cmath>
#include <memory>

// Every character advances `advance` pixels; every line is fontSize ×
// lineHeight high. Lines break greedily after runs of spaces (which hang past
// the edge), inside a word only when the word alone is wider than the line,
// and always after "\n".
class FixedTextMeasurer final : public TextMeasurer
{
public:
    explicit FixedTextMeasurer(double advance = 10)
        : m_advance(advance)
    {
    }

    TextMeasurement measure(const QString &text, double maxWidth, double fontSize,
                            double lineHeight) const override
    {
        const double perLine = fontSize * lineHeight;
        TextMeasurement result;
        // Adding 1e-9 keeps a quotient that rounding left just under a whole number from costing a
        // character, and the minimum of 1 lets even a very narrow line take something. At advance
        // 10, widths 100 and 101 both give 10.
        const int capacity = std::max(1, int(std::floor(maxWidth / m_advance + 1e-9)));
        const int n = int(text.size());
        int pos = 0;
        while (pos < n) {
            const int lineStart = pos;
            int breakAt = -1;
            int end = n;
            int i = pos;
            while (i < n) {
                const QChar c = text.at(i);
                if (c == QLatin1Char('\n')) {
                    end = i + 1;
                    break;
                }
                if (c == QLatin1Char(' ')) {
                    // Spaces are swallowed without a capacity check; the overflow test waits for
                    // the next other character. With capacity 9, "aaaa bbbb cccc" gives a first
                    // line of "aaaa bbbb ", ten characters with the last one hanging.
                    while (i < n && text.at(i) == QLatin1Char(' '))
                        ++i;
                    breakAt = i;
                    continue;
                }
                if (i + 1 - lineStart > capacity) {
                    // breakAt is still -1 if the line has had no space, so an overlong word is cut
                    // at i, after capacity characters. The end is always past lineStart, without
                    // which the outer loop would not advance.
                    end = breakAt > lineStart ? breakAt : std::max(i, lineStart + 1);
                    break;
                }
                ++i;
            }
            result.lines.append(MeasuredTextLine {lineStart, end, perLine});
            pos = end;
        }
        ++m_calls;
        // Empty text gives no lines but is still one line high.
        result.height = perLine * std::max<qsizetype>(result.lines.size(), 1);
        return result;
    }

    double naturalWidth(const QString &text, double) const override
    {
        // Lengths are UTF-16 units, spaces included, and the font size plays no part: "ab\nabcd"
        // is 40 wide at advance 10.
        qsizetype widest = 0;
        for (const QStringView line : QStringView(text).split(u'\n'))
            widest = std::max(widest, line.size());
        return double(widest) * m_advance;
    }

    // Mutable because measure() is const, atomic because one instance can serve several layout
    // threads at once.
    mutable std::atomic<int> m_calls {0};

private:
    double m_advance;
};

namespace layout_test {

inline RunList runs(const QString &text)
{
    TextRun run;
    run.text = text;
    return {run};
}

inline ContentBlockPtr para(const QString &text, std::optional<QString> anchor = std::nullopt)
{
    auto block = std::make_shared<TextParagraph>();
    block->runs = runs(text);
    block->anchorId = std::move(anchor);
    return block;
}

inline ContentBlockPtr heading(const QString &text, std::optional<QString> anchor = std::nullopt)
{
    auto block = std::make_shared<HeadingBlock>();
    block->runs = runs(text);
    block->anchorId = std::move(anchor);
    return block;
}

inline ContentBlockPtr image(const QString &src = QStringLiteral("img.png"))
{
    auto block = std::make_shared<ImageBlock>();
    block->src = src;
    return block;
}

inline ContentBlockPtr divider()
{
    return DividerBlock::shared();
}

inline ContentBlockPtr list(const QStringList &items, bool ordered = false)
{
    auto block = std::make_shared<ListBlock>();
    block->ordered = ordered;
    for (const QString &item : items)
        block->items.append(ListItem {runs(item)});
    return block;
}

inline ContentBlockPtr quote(const QStringList &paragraphs,
                             std::optional<QString> anchor = std::nullopt)
{
    auto block = std::make_shared<BlockQuoteBlock>();
    for (const QString &text : paragraphs)
        block->children.append(para(text));
    // The anchor belongs to the quote as a whole; its paragraphs are built without one.
    block->anchorId = std::move(anchor);
    return block;
}

inline ContentBlockPtr table(const QList<QStringList> &rows, bool hasHeader)
{
    auto block = std::make_shared<SimpleTable>();
    for (qsizetype r = 0; r < rows.size(); ++r) {
        TableRowBlock row;
        // At most the first row becomes a header row.
        row.isHeader = hasHeader && r == 0;
        for (const QString &cell : rows.at(r))
            row.cells.append(TableCellBlock {runs(cell)});
        block->rows.append(row);
    }
    block->hasHeader = hasHeader;
    return block;
}

// "aaaa bbbb …": `words` words of `length` letters, letters cycling a..z.
inline QString words(int count, int length = 4)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out.append(QString(length, QChar(u'a' + i % 26)));
    // Joining leaves no trailing space: words(10) has 49 characters, 40 letters and 9 spaces.
    return out.join(QLatin1Char(' '));
}

inline const LayoutTextItem &textAt(const LayoutPage &page, int index)
{
    // std::get throws if the item is not text. The reference points into page, so page must
    // outlive it.
    return std::get<LayoutTextItem>(page.items.at(index));
}

} // namespace layout_test
