#include "services/epub_search_service.h"

#include <algorithm>

namespace {

constexpr int SnippetContext = 30;

} // namespace

QString EpubSearchService::foldCase(QStringView text)
{
    QString folded(text.size(), Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(folded.data());
    const char16_t *in = text.utf16();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = in[i];
        if (unit < 0x80) {
            out[i] = (unit >= u'A' && unit <= u'Z') ? char16_t(unit + 32) : unit;
            continue;
        }
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(in[i + 1])) {
            const char32_t codePoint = QChar::surrogateToUcs4(unit, in[i + 1]);
            char32_t lower = QChar::toLower(codePoint);
            if (!QChar::requiresSurrogates(lower))
                lower = codePoint; // would change the length: leave it as it is
            out[i] = QChar::highSurrogate(lower);
            out[i + 1] = QChar::lowSurrogate(lower);
            ++i;
            continue;
        }
        // U+0130 is the one letter whose full lower case is longer; QChar leaves
        // it alone, its simple lower case is a plain "i".
        const char32_t lower = unit == 0x0130 ? U'i' : QChar::toLower(char32_t(unit));
        out[i] = QChar::requiresSurrogates(lower) ? unit : char16_t(lower);
    }
    return folded;
}

QList<EpubSearchResult> EpubSearchService::search(const QMap<int, QString> &chapterTexts,
                                                  const QMap<int, QString> &chapterTitles,
                                                  const QString &query)
{
    QList<EpubSearchResult> results;
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return results;
    const QString needle = foldCase(trimmed);
    const int needleLength = int(needle.size());

    // QMap iterates in ascending key order, which is the chapter order.
    for (auto it = chapterTexts.cbegin(); it != chapterTexts.cend(); ++it) {
        const QString &text = it.value();
        if (text.size() < needleLength)
            continue;
        const QString haystack = foldCase(text);
        const int textLength = int(text.size());
        const QString title = chapterTitles.value(it.key());
        qsizetype found = haystack.indexOf(needle, 0);
        while (found >= 0) {
            const int start = int(found);
            const int end = start + needleLength;
            const int snippetStart = std::clamp(start - SnippetContext, 0, textLength);
            const int snippetEnd = std::clamp(end + SnippetContext, 0, textLength);
            results.append({it.key(), start, end, title,
                            text.mid(snippetStart, snippetEnd - snippetStart), start - snippetStart,
                            end - snippetStart});
            // One step on, so overlapping occurrences are all reported.
            found = haystack.indexOf(needle, found + 1);
        }
    }
    return results;
}
