/*
 * Tests, trims and collapses white space in UTF-16 text. The other functions all ask isWhiteSpace,
 * so they agree on what counts as blank.
 */
#include "utils/text_utils.h"

namespace TextUtils {

bool isWhiteSpace(char16_t c)
{
    // Of the control characters here only tab to carriage return count; a NUL does not.
    if (c <= 0x20)
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QString trimmed(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isWhiteSpace(text.at(start).unicode()))
        ++start;
    while (end > start && isWhiteSpace(text.at(end - 1).unicode()))
        --end;
    return text.mid(start, end - start).toString();
}

bool isBlank(QStringView text)
{
    for (const QChar c : text) {
        if (!isWhiteSpace(c.unicode()))
            return false;
    }
    // Empty text counts as blank too.
    return true;
}

QString collapseWhiteSpace(QStringView text)
{
    QString out;
    out.reserve(text.size());
    bool pendingBlank = false;
    for (const QChar c : text) {
        if (isWhiteSpace(c.unicode())) {
            // A run is only remembered and written before the next visible character, so leading
            // and trailing runs vanish: "  a  b " gives "a b".
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank) {
            out += QLatin1Char(' ');
            pendingBlank = false;
        }
        out += c;
    }
    return out;
}

} // namespace TextUtils
