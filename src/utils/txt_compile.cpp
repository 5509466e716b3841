#include "utils/txt_compile.h"

#include "utils/epub_compiler_support.h"
#include "utils/storage_helper.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace TxtCompile {

namespace {

// Owns one iconv conversion descriptor.
class IconvHandle
{
public:
    IconvHandle(const char *to, const char *from)
        : m_handle(iconv_open(to, from))
    {
    }
    ~IconvHandle()
    {
        if (isValid())
            iconv_close(m_handle);
    }
    IconvHandle(const IconvHandle &) = delete;
    IconvHandle &operator=(const IconvHandle &) = delete;

    bool isValid() const { return m_handle != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_handle; }

private:
    iconv_t m_handle;
};

constexpr const char *kHostUtf16
    = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE";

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

// The length of the well-formed UTF-8 sequence at p[i] (1 to 4), or 0 when
// none starts there: a stray or missing continuation byte, an overlong form,
// a surrogate, a value above U+10FFFF or a sequence cut off at the end.
int utf8SequenceAt(const unsigned char *p, qsizetype i, qsizetype n)
{
    const unsigned char c = p[i];
    if (c < 0x80)
        return 1;
    int extra;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        if (c == 0xE0)
            low = 0xA0; // overlong
        else if (c == 0xED)
            high = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (i + extra >= n)
        return 0; // cut off at the end
    if (p[i + 1] < low || p[i + 1] > high)
        return 0;
    for (int k = 2; k <= extra; ++k) {
        if (p[i + k] < 0x80 || p[i + k] > 0xBF)
            return 0;
    }
    return extra + 1;
}

// Skips ASCII from p[i] eight bytes at a time; most text is mostly ASCII or
// mostly multi-byte, and the former should cost next to nothing.
qsizetype skipAscii(const unsigned char *p, qsizetype i, qsizetype n)
{
    while (i + 8 <= n) {
        quint64 word;
        memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull)
            break;
        i += 8;
    }
    return i;
}

// A damaged text is read in an encoding when, for each byte that does not fit
// it, at least this many characters of more than one byte do. Text in another
// encoding fits far worse: Latin-1 letters are almost never well-formed UTF-8,
// and GBK read as UTF-8 breaks on most of its characters.
constexpr qsizetype kCharactersPerDamagedByte = 32;

struct Utf8Fit
{
    qsizetype characters = 0; // well-formed sequences of two bytes or more
    qsizetype damaged = 0; // bytes that start no well-formed sequence
    qsizetype units = 0; // UTF-16 units of the text, each damaged byte one
};

Utf8Fit fitUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    Utf8Fit fit;
    qsizetype i = 0;
    qsizetype ascii = 0;
    for (;;) {
        const qsizetype next = skipAscii(p, i, n);
        ascii += next - i;
        i = next;
        if (i >= n)
            break;
        const int length = utf8SequenceAt(p, i, n);
        if (length == 0) {
            ++fit.damaged;
            ++i;
        } else {
            if (length == 1) {
                ++ascii;
            } else {
                ++fit.characters;
                fit.units += length == 4 ? 2 : 1; // a surrogate pair above the BMP
            }
            i += length;
        }
    }
    fit.units += ascii + fit.damaged;
    return fit;
}

// UTF-8 with each byte that starts no well-formed sequence shown as U+FFFD;
// `units` is the length of the result (Utf8Fit::units).
QString decodeUtf8Replacing(QByteArrayView bytes, qsizetype units)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    QString text;
    text.reserve(units);
    qsizetype runStart = 0;
    qsizetype i = 0;
    while ((i = skipAscii(p, i, n)) < n) {
        const int length = utf8SequenceAt(p, i, n);
        if (length > 0) {
            i += length;
            continue;
        }
        text += QString::fromUtf8(bytes.sliced(runStart, i - runStart));
        text += QChar(QChar::ReplacementCharacter);
        runStart = ++i;
    }
    text += QString::fromUtf8(bytes.sliced(runStart));
    return text;
}

struct GbkFit
{
    qsizetype pairs = 0; // a lead byte and a byte that may follow it
    qsizetype common = 0; // pairs in the GB2312 rows (both bytes 0xA1 and up)
};

// The shape of GBK, without asking iconv which pairs it maps. Chinese text is
// nearly all GB2312 characters; Latin-1 letters followed by ASCII also form
// GBK pairs, but hardly ever ones of those rows.
GbkFit fitGbk(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    GbkFit fit;
    qsizetype i = 0;
    while ((i = skipAscii(p, i, n)) < n) {
        const unsigned char lead = p[i];
        if (lead >= 0x81 && lead <= 0xFE && i + 1 < n) {
            const unsigned char trail = p[i + 1];
            if (trail >= 0x40 && trail <= 0xFE && trail != 0x7F) {
                ++fit.pairs;
                if (lead >= 0xA1 && trail >= 0xA1)
                    ++fit.common;
                i += 2;
                continue;
            }
        }
        ++i;
    }
    return fit;
}

// Whether valid GBK may be Chinese: at least a quarter of its pairs in the
// GB2312 rows (a text in traditional characters has about half there, its
// punctuation included). A Japanese Shift-JIS text, or an English
// Windows-1252 one whose apostrophes and dashes each stand before a letter,
// is valid GBK too, with next to no pair of those rows.
bool mayBeChinese(const GbkFit &fit)
{
    return fit.common * 4 >= fit.pairs;
}

// The last resort: each byte one character, as Latin-1, except that 0x80 to
// 0x9F, control codes no text uses, take their Windows-1252 meaning (curly
// quotes, dashes, the euro sign) as in the English and European texts that
// hold them; the five bytes it leaves unassigned stay as they are.
QString decodeLatin1(QByteArray bytes)
{
    static constexpr char16_t kWindows1252[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98
    };
    QString text = QString::fromLatin1(std::exchange(bytes, {}));
    QChar *data = text.data();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = data[i].unicode();
        if (u >= 0x80 && u <= 0x9F)
            data[i] = QChar(kWindows1252[u - 0x80]);
    }
    return text;
}

constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

} // namespace

bool isStrictUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while ((i = skipAscii(p, i, n)) < n) {
        const int length = utf8SequenceAt(p, i, n);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::optional<QString> decodeLegacy(QByteArrayView bytes, const char *charset)
{
    std::optional<TextDecoding> decoded = decodeLegacyReplacing(bytes, charset, 0);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded->text);
}

std::optional<TextDecoding> decodeLegacyReplacing(QByteArrayView bytes, const char *charset,
                                                  qsizetype maxDamaged)
{
    if (bytes.isEmpty())
        return std::nullopt;
    IconvHandle converter(kHostUtf16, charset);
    if (!converter.isValid())
        return std::nullopt;

    // GBK and GB2312 spend at least one byte per BMP character, and a damaged
    // byte becomes one U+FFFD, so one UTF-16 unit per input byte always
    // suffices; pages never written stay unmapped.
    QString out(bytes.size() + 8, Qt::Uninitialized);
    char *in = const_cast<char *>(bytes.data());
    size_t inLeft = static_cast<size_t>(bytes.size());
    char *outStart = reinterpret_cast<char *>(out.data());
    char *outPtr = outStart;
    size_t outLeft = static_cast<size_t>(out.size()) * 2;
    const auto grow = [&] {
        const qsizetype written = (outPtr - outStart) / 2;
        out.resize(out.size() * 2);
        outStart = reinterpret_cast<char *>(out.data());
        outPtr = outStart + written * 2;
        outLeft = static_cast<size_t>(out.size() - written) * 2;
    };
    qsizetype damaged = 0;
    while (inLeft > 0) {
        if (iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1))
            continue;
        if (errno == E2BIG) {
            grow();
            continue;
        }
        // A byte that starts no character (EILSEQ), or a character cut off at
        // the end (EINVAL): each byte of it is shown as U+FFFD.
        const qsizetype skipped = errno == EILSEQ ? 1 : static_cast<qsizetype>(inLeft);
        damaged += skipped;
        if (damaged > maxDamaged)
            return std::nullopt;
        for (qsizetype k = 0; k < skipped; ++k) {
            if (outLeft < 2)
                grow();
            const char16_t mark = QChar::ReplacementCharacter;
            memcpy(outPtr, &mark, 2);
            outPtr += 2;
            outLeft -= 2;
        }
        in += skipped;
        inLeft -= static_cast<size_t>(skipped);
    }
    if (iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return std::nullopt;
    out.truncate((outPtr - outStart) / 2);
    if (out.isEmpty())
        return std::nullopt;
    return TextDecoding {std::move(out), QString::fromLatin1(charset), damaged};
}

TextDecoding readText(QByteArray bytes)
{
    if (isStrictUtf8(bytes))
        return {QString::fromUtf8(std::exchange(bytes, {})), QStringLiteral("UTF-8"), 0};
    // Some editors put the UTF-8 mark before any text they save, GBK too;
    // read as GBK, it would join the first character and shift the whole
    // first line by a byte.
    QByteArrayView legacy = bytes;
    if (legacy.startsWith(QByteArrayView(kUtf8Mark)))
        legacy = legacy.sliced(3);
    const GbkFit gbk = fitGbk(legacy);
    if (mayBeChinese(gbk)) {
        if (auto text = decodeLegacy(legacy, "GBK"))
            return {*std::move(text), QStringLiteral("GBK"), 0};
    }
    if (auto text = decodeLegacy(legacy, "GB2312"))
        return {*std::move(text), QStringLiteral("GB2312"), 0};

    // A file cut short or with a few bad bytes: the encoding that fits nearly
    // all of it, each damaged byte shown as U+FFFD.
    const Utf8Fit utf8 = fitUtf8(bytes);
    if (utf8.damaged * kCharactersPerDamagedByte <= utf8.characters) {
        QString text = decodeUtf8Replacing(bytes, utf8.units);
        bytes = {};
        return {std::move(text), QStringLiteral("UTF-8"), utf8.damaged};
    }
    if (gbk.common * 2 >= gbk.pairs) {
        // iconv gives up as soon as more bytes are damaged than that.
        const qsizetype allowed = gbk.common / kCharactersPerDamagedByte;
        if (allowed > 0) {
            if (auto decoded = decodeLegacyReplacing(legacy, "GBK", allowed))
                return *std::move(decoded);
        }
    }
    return {decodeLatin1(std::move(bytes)), QStringLiteral("Latin-1"), 0};
}

QString decodeText(QByteArray bytes)
{
    return readText(std::move(bytes)).text;
}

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
