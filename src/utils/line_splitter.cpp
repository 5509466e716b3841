#include "utils/line_splitter.h"

LineSplitter::LineSplitter() = default;

QStringList LineSplitter::feed(const QByteArray &chunk)
{
    // Decoded a line at a time ("\n" is never part of a longer character), so
    // the lines before a malformed one still come out when both arrive in one
    // chunk, as they do when they arrive apart.
    QStringList lines;
    if (m_error)
        return lines;
    const QByteArrayView bytes(chunk);
    qsizetype from = 0;
    while (from < bytes.size()) {
        const qsizetype newline = bytes.indexOf('\n', from);
        const qsizetype end = newline < 0 ? bytes.size() : newline + 1;
        const QString text = m_decoder.decode(bytes.sliced(from, end - from));
        if (m_decoder.hasError()) {
            m_error = true;
            return lines;
        }
        lines += split(text);
        from = end;
    }
    return lines;
}

QStringList LineSplitter::finish()
{
    // An incomplete character at the very end is malformed input.
    const QString rest = m_decoder.decode(QByteArray());
    if (m_decoder.hasError() || m_decoder.hasIncompleteCharacter())
        m_error = true;
    QStringList lines = split(rest);
    if (!m_pending.isEmpty())
        lines.append(std::exchange(m_pending, QString()));
    return lines;
}

QStringList LineSplitter::split(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype size = text.size();
    if (m_skipNextNewline && size > 0) {
        m_skipNextNewline = false;
        if (text.at(0) == QLatin1Char('\n'))
            start = 1;
    }
    for (qsizetype i = start; i < size; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            continue;
        if (m_pending.isEmpty()) {
            lines.append(text.mid(start, i - start));
        } else {
            m_pending.append(QStringView(text).mid(start, i - start));
            lines.append(std::exchange(m_pending, QString()));
        }
        if (c == QLatin1Char('\r')) {
            if (i + 1 < size) {
                if (text.at(i + 1) == QLatin1Char('\n'))
                    ++i;
            } else {
                m_skipNextNewline = true;
            }
        }
        start = i + 1;
    }
    if (start < size)
        m_pending.append(QStringView(text).mid(start));
    return lines;
}
