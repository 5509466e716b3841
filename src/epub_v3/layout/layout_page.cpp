/*
 * Gives back the text of a laid-out item by its kind, joined without separators so that nothing is
 * added to what the item holds.
 */
#include "epub_v3/layout/layout_page.h"

QString layoutItemText(const LayoutItem &item)
{
    if (const auto *text = std::get_if<LayoutTextItem>(&item))
        return text->text;
    if (const auto *quote = std::get_if<LayoutQuoteItem>(&item))
        return quote->text;
    if (const auto *list = std::get_if<LayoutListItem>(&item))
        return list->items.join(QString());
    if (const auto *table = std::get_if<LayoutTableItem>(&item)) {
        QString out;
        // Starts past the repeated header rows, whose characters lie outside the item's offsets.
        for (qsizetype i = table->repeatedHeaderRows; i < table->rows.size(); ++i)
            out += table->rows.at(i).join(QString());
        return out;
    }
    return QString();
}
