#include "services/epub_search_service.h"

#include <algorithm>

namespace {

constexpr int SnippetContext = 30;

bool isSpace(QChar c)
{
    return c.isSpace() || c == QChar(0xFEFF);
}

// Whether a boundary lies strictly inside [start, end).
bool spansBoundary(const QList<int> &boundaries, int start, int end)
{
    const auto it = std::upper_bound(boundaries.cbegin(), boundaries.cend(), start);
    return it != boundaries.cend() && *it < end;
}

// text[from, to) with a space put in at every boundary inside it where the
// text has none; `matchStart` and `matchEnd` move along with the inserts.
QString snippetWithBreaks(const QString &text, int from, int to, const QList<int> &boundaries,
                          int &matchStart, int &matchEnd)
{
    QString out;
    int copied = from;
    const int originalStart = matchStart;
    const int originalEnd = matchEnd;
    for (auto it = std::upper_bound(boundaries.cbegin(), boundaries.cend(), from);
         it != boundaries.cend() && *it < to; ++it) {
        const int at = *it;
        out += QStringView(text).mid(copied, at - copied);
        copied = at;
        if (isSpace(text.at(at - 1)) || isSpace(text.at(at)))
            continue;
        out += QLatin1Char(' ');
        if (at <= originalStart)
            ++matchStart;
        if (at < originalEnd)
            ++matchEnd;
    }
    out += QStringView(text).mid(copied, to - copied);
    return out;
}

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
                                                  const QString &query,
                                                  const QMap<int, QList<int>> &boundaries)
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
        const QList<int> breaks = boundaries.value(it.key());
        qsizetype found = haystack.indexOf(needle, 0);
        while (found >= 0) {
            const int start = int(found);
            const int end = start + needleLength;
            if (spansBoundary(breaks, start, end)) {
                found = haystack.indexOf(needle, found + 1);
                continue;
            }
            const int snippetStart = std::clamp(start - SnippetContext, 0, textLength);
            const int snippetEnd = std::clamp(end + SnippetContext, 0, textLength);
            int matchStart = start - snippetStart;
            int matchEnd = end - snippetStart;
            // Offsets in the snippet's own text, boundaries included.
            int localStart = start;
            int localEnd = end;
            const QString snippet
                = snippetWithBreaks(text, snippetStart, snippetEnd, breaks, localStart, localEnd);
            matchStart += localStart - start;
            matchEnd += localEnd - end;
            results.append({it.key(), start, end, title, snippet, matchStart, matchEnd});
            // One step on, so overlapping occurrences are all reported.
            found = haystack.indexOf(needle, found + 1);
        }
    }
    return results;
}
