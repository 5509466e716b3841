#include "utils/txt_compile.h"

#include "utils/epub_compiler_support.h"
#include "utils/storage_helper.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <utility>

namespace TxtCompile {

namespace {

// Scripts written without spaces between words: a line break between two of
// their characters is no word break. Hangul is left out on purpose: Korean
// puts spaces between words, so its lines break where a space was.
bool isCjk(char32_t u)
{
    return (u >= 0x2E80 && u <= 0x2FFF) // radicals, ideographic description
        || (u >= 0x3001 && u <= 0x303F) // CJK punctuation (not the ideographic space)
        || (u >= 0x3040 && u <= 0x312F) // kana, Bopomofo
        || (u >= 0x3190 && u <= 0x31FF) // kanbun, strokes, kana extension
        || (u >= 0x3200 && u <= 0x4DBF) // enclosed and compatibility forms, extension A
        || (u >= 0x4E00 && u <= 0x9FFF) // unified ideographs
        || (u >= 0xF900 && u <= 0xFAFF) // compatibility ideographs
        || (u >= 0xFE30 && u <= 0xFE4F) // vertical forms
        || (u >= 0xFF01 && u <= 0xFF9F) // full-width forms, half-width kana
        || (u >= 0xFFE0 && u <= 0xFFE6) // full-width signs
        || (u >= 0x20000 && u <= 0x3FFFF); // supplementary ideographic planes
}

// Marks that both scripts use (quotes, ellipses, dashes, the middle dot):
// they take the script of the letter they stand next to.
bool isSharedMark(char32_t u)
{
    switch (u) {
    case u'"':
    case u'\'':
    case 0x00B7: // ·
    case 0x2014: // —
    case 0x2015: // ―
    case 0x2018: // ‘
    case 0x2019: // ’
    case 0x201C: // “
    case 0x201D: // ”
    case 0x2026: // …
    case 0x22EF: // ⋯
        return true;
    default:
        return false;
    }
}

enum class Side { cjk, other, marksOnly };

// The script at one end of a line, looking through shared marks.
Side sideOf(QStringView text, bool atEnd)
{
    const qsizetype n = text.size();
    for (qsizetype k = 0; k < n; ++k) {
        qsizetype i = atEnd ? n - 1 - k : k;
        char32_t u = text[i].unicode();
        if (atEnd && text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate()) {
            u = QChar::surrogateToUcs4(text[i - 1], text[i]);
            ++k;
        } else if (!atEnd && text[i].isHighSurrogate() && i + 1 < n
                   && text[i + 1].isLowSurrogate()) {
            u = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++k;
        }
        if (isSharedMark(u))
            continue;
        return isCjk(u) ? Side::cjk : Side::other;
    }
    return Side::marksOnly;
}

} // namespace

void normalizeLineEnds(QString &text)
{
    if (!text.contains(u'\r'))
        return;
    QChar *data = text.data();
    const qsizetype n = text.size();
    qsizetype write = 0;
    for (qsizetype read = 0; read < n; ++read) {
        const QChar c = data[read];
        if (c == u'\r') {
            data[write++] = u'\n';
            if (read + 1 < n && data[read + 1] == u'\n')
                ++read;
        } else {
            data[write++] = c;
        }
    }
    text.truncate(write);
}

QString paragraphJoiner(QStringView nextLine, QStringView paragraphSoFar)
{
    if (nextLine.isEmpty() || paragraphSoFar.isEmpty())
        return {};
    if (paragraphSoFar.back() == u'-')
        return {};
    // Joined directly only between two CJK characters (a shared mark next to
    // one counts as CJK); anywhere else a line break is a word break.
    const Side before = sideOf(paragraphSoFar, true);
    const Side after = sideOf(nextLine, false);
    const bool direct = before != Side::other && after != Side::other
        && (before == Side::cjk || after == Side::cjk);
    return direct ? QString() : QStringLiteral(" ");
}

QStringList textToParagraphs(QStringView text)
{
    QStringList paragraphs;
    QString current;
    const auto addCurrent = [&] {
        const QStringView t = EpubText::trimmedView(current);
        if (!t.isEmpty())
            paragraphs.append(t.toString());
        current.clear();
    };
    qsizetype start = 0;
    const qsizetype n = text.size();
    while (start <= n) {
        qsizetype end = start;
        while (end < n && text[end] != u'\n' && text[end] != u'\r')
            ++end;
        const QStringView line = EpubText::trimmedView(text.sliced(start, end - start));
        if (line.isEmpty()) {
            addCurrent();
        } else {
            if (!current.isEmpty())
                current += paragraphJoiner(line, current);
            current += line;
        }
        if (end < n && text[end] == u'\r' && end + 1 < n && text[end + 1] == u'\n')
            ++end;
        start = end + 1;
    }
    addCurrent();
    return paragraphs;
}

QString paragraphsToHtml(const QStringList &paragraphs)
{
    QString html;
    for (const QString &paragraph : paragraphs) {
        const QString clean = EpubText::sanitizeForXml(EpubText::trimmedView(paragraph));
        if (EpubText::trimmedView(clean).isEmpty())
            continue;
        if (!html.isEmpty())
            html += u'\n';
        html += QStringLiteral("<p>") + EpubText::escapeHtml(clean) + QStringLiteral("</p>");
    }
    return html;
}

bool isChapterHeading(QStringView trimmedLine)
{
    if (trimmedLine.isEmpty())
        return false;
    // Almost no line can be a heading; skip the expression for those.
    const char16_t first = trimmedLine.front().unicode();
    if (first != u'第' && first != u'c' && first != u'C' && first != u's' && first != u'S')
        return false;
    static const QRegularExpression heading(
        QStringLiteral("^\\s*(第[0-9一二三四五六七八九十百千零两〇]+[章节回卷部篇])"
                       "|^\\s*(chapter\\s+[0-9]+)|^\\s*(section\\s+[0-9]+)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return heading.match(trimmedLine).hasMatch();
}

TxtChapterPlan::TxtChapterPlan(QString text)
    : m_text(std::move(text))
{
    normalizeLineEnds(m_text);
    const QStringView all(m_text);
    const QStringView body = EpubText::trimmedView(all);
    m_begin = body.data() - all.data();
    m_end = m_begin + body.size();
    if (body.isEmpty())
        return;

    // A heading-like line opens a chapter only once the current one holds some
    // text; before that it is text itself. So no line is ever dropped: a
    // heading followed by blank lines and then a line that merely looks like
    // a heading ("第四回中既将…" right under "第五回 …") keeps its title and
    // gets that line as its first paragraph.
    QString title = QStringLiteral("正文");
    bool bufferHasText = false;
    qsizetype rangeStart = m_begin;

    qsizetype lineStart = m_begin;
    while (lineStart <= m_end) {
        qsizetype lineEnd = m_text.indexOf(u'\n', lineStart);
        if (lineEnd < 0 || lineEnd > m_end)
            lineEnd = m_end;
        const QStringView line = EpubText::trimmedView(all.sliced(lineStart, lineEnd - lineStart));
        if (bufferHasText && isChapterHeading(line)) {
            m_ranges.append({title, rangeStart, lineStart});
            bufferHasText = false;
            title = line.toString();
            rangeStart = std::min(lineEnd + 1, m_end);
        } else if (!line.isEmpty()) {
            bufferHasText = true;
        }
        lineStart = lineEnd + 1;
    }
    // A heading on the last line has no text under it; it still becomes a
    // chapter, so its title is not lost.
    m_ranges.append({title, rangeStart, bufferHasText ? m_end : rangeStart});

    if (m_ranges.size() >= 2)
        return;
    m_ranges.clear();
    for (qsizetype at = m_begin; at < m_end;) {
        m_pieces.append(at);
        qsizetype next = std::min(at + kPieceLength, m_end);
        // Never cut a surrogate pair in two: both halves would be lost.
        if (next < m_end && m_text[next - 1].isHighSurrogate() && m_text[next].isLowSurrogate())
            ++next;
        at = next;
    }
    m_pieces.append(m_end);
}

int TxtChapterPlan::count() const
{
    if (m_begin == m_end)
        return 1;
    if (!m_ranges.isEmpty())
        return static_cast<int>(m_ranges.size());
    return static_cast<int>(m_pieces.size() - 1);
}

EpubChapter TxtChapterPlan::chapter(int index) const
{
    const QString fileName = EpubPackage::chapterFileName(index + 1);
    if (m_begin == m_end)
        return {QStringLiteral("正文"), fileName, QStringLiteral("<p>内容为空</p>")};
    const QStringView all(m_text);
    if (!m_ranges.isEmpty()) {
        const Range &range = m_ranges.at(index);
        const QStringView text
            = EpubText::trimmedView(all.sliced(range.start, range.end - range.start));
        return {range.title, fileName, paragraphsToHtml(textToParagraphs(text))};
    }
    const qsizetype start = m_pieces.at(index);
    const qsizetype end = m_pieces.at(index + 1);
    return {QStringLiteral("第 ") + QString::number(index + 1) + QStringLiteral(" 章"), fileName,
            paragraphsToHtml(textToParagraphs(all.sliced(start, end - start)))};
}

QList<EpubChapter> splitTxtIntoChapters(const QString &text)
{
    const TxtChapterPlan plan(text);
    QList<EpubChapter> chapters;
    const int n = plan.count();
    chapters.reserve(n);
    for (int i = 0; i < n; ++i)
        chapters.append(plan.chapter(i));
    return chapters;
}

namespace {

QString requiredEntry(const QMap<QString, QString> &input, const QString &key)
{
    const auto it = input.constFind(key);
    if (it == input.constEnd())
        throw EpubCompileError(QStringLiteral("后台编译缺少参数: ") + key);
    return *it;
}

// The rename's fallback when the temporary and library folders sit on
// different file systems: stream the file into the claimed name.
void copyInto(const QString &source, const QString &target)
{
    QFile in(source);
    QFile out(target);
    if (!in.open(QIODevice::ReadOnly))
        throw EpubCompileError(QStringLiteral("无法读取文件: ") + source + QStringLiteral(" (")
                               + in.errorString() + u')');
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EpubCompileError(QStringLiteral("无法写入文件: ") + target + QStringLiteral(" (")
                               + out.errorString() + u')');
    while (!in.atEnd()) {
        const QByteArray block = in.read(1 << 20);
        if ((block.isEmpty() && in.error() != QFileDevice::NoError)
            || out.write(block) != block.size())
            throw EpubCompileError(QStringLiteral("复制文件失败: ") + target);
    }
    if (!out.flush())
        throw EpubCompileError(QStringLiteral("复制文件失败: ") + target);
}

} // namespace

LargeTxtBuild compileLargeTxtTask(const QMap<QString, QString> &input)
{
    const QString sourcePath = requiredEntry(input, QStringLiteral("sourcePath"));
    const QString title = requiredEntry(input, QStringLiteral("title"));
    const QString author = requiredEntry(input, QStringLiteral("author"));
    const QString tempDirPath = requiredEntry(input, QStringLiteral("tempDirPath"));
    const QString libraryPath = requiredEntry(input, QStringLiteral("libraryPath"));

    QByteArray bytes = EpubCompilerSupport::readWholeFile(sourcePath);
    TextDecoding decoded = readText(std::move(bytes));
    const QString encoding = decoded.encoding;
    const qsizetype damagedBytes = decoded.damagedBytes;
    const TxtChapterPlan plan(std::move(decoded.text));

    EpubDirectoryWriter writer(tempDirPath, title, author);
    try {
        const int count = plan.count();
        for (int i = 0; i < count; ++i)
            writer.addChapter(plan.chapter(i));
        const QString output = writer.finish();

        QString base = StorageHelper::sanitizeFileName(EpubPackage::titleBaseName(title));
        if (base.isEmpty())
            base = QStringLiteral("publication");
        // The claimed empty file holds the name; rename(2) replaces it.
        const QString target = StorageHelper::claimFreeFile(
            libraryPath, StorageHelper::stamp() + u'_' + base, QStringLiteral(".epub"));
        if (std::rename(QFile::encodeName(output).constData(),
                        QFile::encodeName(target).constData())
            != 0) {
            try {
                copyInto(output, target);
            } catch (...) {
                QFile::remove(target);
                throw;
            }
        }
        writer.removeWorkDir();
        return {QFileInfo(target).fileName(), encoding, damagedBytes};
    } catch (...) {
        writer.removeWorkDir();
        throw;
    }
}

} // namespace TxtCompile
