#include "utils/txt_compile.h"

#include <QSysInfo>

#include <uchardet/uchardet.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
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

// The encodings the detector tells apart well enough to read a file in,
// beside UTF-8 and the GB family: their texts are invalid UTF-8 and nearly
// always read as something else in GBK or Latin-1. The Latin alphabets are
// not among them: the detector names ISO-8859-2 for "café" and Windows-1250
// for an English text with curly quotes, so those stay with the Latin-1
// reading.
struct KnownCharset
{
    const char *detected; // as the detector names it
    const char *converter; // as iconv opens it
    const char *shown; // in notes and logs
};

constexpr KnownCharset kKnownCharsets[] = {
    {"UTF-16", "UTF-16", "UTF-16"},
    {"UTF-16LE", "UTF-16LE", "UTF-16LE"},
    {"UTF-16BE", "UTF-16BE", "UTF-16BE"},
    {"UTF-32", "UTF-32", "UTF-32"},
    {"UTF-32LE", "UTF-32LE", "UTF-32LE"},
    {"UTF-32BE", "UTF-32BE", "UTF-32BE"},
    {"BIG5", "BIG5", "Big5"},
    {"EUC-TW", "EUC-TW", "EUC-TW"},
    // Windows' Shift-JIS: 0x5C and 0x7E are the backslash and the tilde, as
    // Japanese editors save them, not the yen sign and an overline.
    {"SHIFT_JIS", "CP932", "Shift_JIS"},
    {"EUC-JP", "EUC-JP", "EUC-JP"},
    // The detector calls EUC-KR by its Windows extension.
    {"EUC-KR", "CP949", "EUC-KR"},
    {"UHC", "CP949", "EUC-KR"},
    {"WINDOWS-1251", "WINDOWS-1251", "Windows-1251"},
    {"KOI8-R", "KOI8-R", "KOI8-R"},
    {"ISO-8859-5", "ISO-8859-5", "ISO-8859-5"},
    {"IBM866", "IBM866", "IBM866"},
    {"IBM855", "IBM855", "IBM855"},
    {"MAC-CYRILLIC", "MAC-CYRILLIC", "MAC-CYRILLIC"},
    {"ISO-8859-7", "ISO-8859-7", "ISO-8859-7"},
    {"WINDOWS-1253", "WINDOWS-1253", "Windows-1253"},
    {"ISO-8859-8", "ISO-8859-8", "ISO-8859-8"},
    {"WINDOWS-1255", "WINDOWS-1255", "Windows-1255"},
    {"ISO-8859-6", "ISO-8859-6", "ISO-8859-6"},
    {"WINDOWS-1256", "WINDOWS-1256", "Windows-1256"},
    {"TIS-620", "TIS-620", "TIS-620"},
    {"ISO-8859-11", "ISO-8859-11", "ISO-8859-11"},
};

struct Detected
{
    enum class Kind { none, utf8, gb, known };
    Kind kind = Kind::none;
    const KnownCharset *charset = nullptr; // for Kind::known
};

// The detector reads at most this much of a file: the encoding shows long
// before, and a book of 150 MB costs no more to look at than one of 1 MB.
constexpr qsizetype kDetectionBytes = 1024 * 1024;

// What uchardet names `sample` (upper case); empty when it names nothing.
QByteArray detectorName(QByteArrayView sample)
{
    uchardet_t detector = uchardet_new();
    const bool read = uchardet_handle_data(detector, sample.data(), size_t(sample.size())) == 0;
    uchardet_data_end(detector);
    QByteArray name = QByteArray(read ? uchardet_get_charset(detector) : "").toUpper();
    uchardet_delete(detector);
    return name;
}

// The encoding uchardet's `name` stands for, among those read here.
Detected detectedAs(const QByteArray &name)
{
    if (name == "UTF-8")
        return {Detected::Kind::utf8};
    if (name == "GB18030" || name == "GBK" || name == "GB2312")
        return {Detected::Kind::gb};
    for (const KnownCharset &charset : kKnownCharsets) {
        if (name == charset.detected)
            return {Detected::Kind::known, &charset};
    }
    return {};
}

// Whether characters of `detected` take more than one byte, so that one cut
// at the start leaves a byte the detector takes for a fault.
bool isMultiByte(const Detected &detected)
{
    if (detected.kind == Detected::Kind::utf8 || detected.kind == Detected::Kind::gb)
        return true;
    if (detected.kind != Detected::Kind::known)
        return false;
    const QByteArrayView name(detected.charset->detected);
    return name.startsWith("UTF-") || name == "BIG5" || name == "EUC-TW" || name == "SHIFT_JIS"
        || name == "EUC-JP" || name == "EUC-KR" || name == "UHC";
}

// What uchardet makes of the text, read from the start of the line that
// holds its first byte above 0x7F (an English preface tells nothing) to a
// line's end at most kDetectionBytes later.
Detected detectEncoding(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype start = skipAscii(p, 0, n);
    while (start < n && p[start] < 0x80)
        ++start;
    if (start >= n)
        return {};
    const qsizetype lineStart = bytes.first(start).lastIndexOf('\n') + 1;
    QByteArrayView sample = bytes.sliced(lineStart);
    if (sample.size() > kDetectionBytes) {
        sample = sample.first(kDetectionBytes);
        const qsizetype lineEnd = sample.lastIndexOf('\n');
        if (lineEnd > kDetectionBytes / 2)
            sample = sample.first(lineEnd + 1);
    }
    // The detector gives up on a multi-byte encoding that fails in the first
    // few bytes it reads, however well the rest fits, and names another or
    // none: a file cut inside its first character (the second part of a file
    // split by size) or with a byte gone bad at its start. Read on from the
    // next lines then, a few times, for a multi-byte encoding only: one byte
    // per character, a broken start is no fault, and a few lines of a Latin
    // text may look like anything. A multi-byte encoding shows in far less
    // than the first reading's bytes: each of those after reads at most
    // kRetryBytes.
    constexpr int kTries = 4;
    constexpr qsizetype kRetryBytes = 64 * 1024;
    qsizetype from = start - lineStart;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const Detected detected = detectedAs(detectorName(sample));
        if (attempt == 0 ? detected.kind != Detected::Kind::none : isMultiByte(detected))
            return detected;
        const qsizetype nextLine = sample.indexOf('\n', from) + 1;
        if (nextLine <= 0 || nextLine >= sample.size())
            break;
        sample = sample.sliced(nextLine);
        if (sample.size() > kRetryBytes)
            sample = sample.first(kRetryBytes);
        from = 0;
    }
    return {};
}

// Reading on after a byte that starts no character: how far a reading from
// `from` gets before the next such byte (to `end` when it meets none), and,
// for GB text, how many of the pairs it read are in the rows everyday
// Chinese is written in: the 3,755 common characters and the two rows of
// punctuation.
struct TrialRead
{
    const char *reached;
    qsizetype common;
};

TrialRead trialRead(iconv_t converter, const char *from, const char *end, bool gbRows)
{
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    char16_t buffer[2 * 32 + 8];
    char *in = const_cast<char *>(from);
    size_t inLeft = static_cast<size_t>(end - from);
    char *out = reinterpret_cast<char *>(buffer);
    size_t outLeft = sizeof buffer;
    // A character cut by the window's end (EINVAL) is no fault.
    const bool broken = iconv(converter, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)
        && errno == EILSEQ;
    TrialRead trial {broken ? in : end, 0};
    if (!gbRows)
        return trial;
    const auto *p = reinterpret_cast<const unsigned char *>(from);
    const qsizetype n = in - from;
    for (qsizetype i = 0; i + 1 < n; ++i) {
        const unsigned char lead = p[i];
        if (lead < 0x80)
            continue;
        const unsigned char trail = p[++i];
        if (((lead >= 0xB0 && lead <= 0xD7) || lead == 0xA1 || lead == 0xA3) && trail >= 0xA1
            && trail <= 0xFE)
            ++trial.common;
    }
    return trial;
}

// How far ahead the two readings after a broken byte are compared.
constexpr qsizetype kResyncWindow = 32;

// After the byte at `at` turned out to start no character: whether the byte
// after it is the second half of the same broken character (its first half
// gone bad) rather than the first of the next. In GBK, Big5 or Shift-JIS
// most second halves can start a character too; read as one, they pair with
// the next character's first half and turn every character after them into
// another, so both readings are tried a little way and the one that reads
// on without a fault (for GB text: the one that reads more common
// characters) wins.
bool secondHalfLeft(iconv_t converter, const char *at, const char *end, bool gbRows)
{
    const char *windowEnd = std::min(at + 1 + kResyncWindow, end);
    if (windowEnd - at < 3 || static_cast<unsigned char>(at[1]) < 0x80)
        return false;
    const TrialRead asFirst = trialRead(converter, at + 1, windowEnd, gbRows);
    const TrialRead asSecond = trialRead(converter, at + 2, windowEnd, gbRows);
    if (asFirst.reached != asSecond.reached)
        return asSecond.reached > asFirst.reached;
    return asSecond.common > asFirst.common;
}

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
    const QByteArrayView name(charset);
    // UTF-16 and UTF-32 go by whole units: a bad one is skipped whole, and a
    // reading that starts inside one is never right.
    const qsizetype unit = name.startsWith("UTF-16") ? 2 : name.startsWith("UTF-32") ? 4 : 1;
    const bool gbRows = name.startsWith("GB");
    std::optional<IconvHandle> trialConverter;
    // Trying the two readings after a broken byte costs at most as many
    // bytes again as the file holds, however many are broken.
    qsizetype resyncBudget = bytes.size();

    // The legacy encodings spend at least one byte per UTF-16 unit, and a
    // damaged byte becomes one U+FFFD, so one unit per input byte suffices
    // (half that for UTF-16 and UTF-32); pages never written stay unmapped.
    QString out((unit > 1 ? bytes.size() / 2 : bytes.size()) + 8, Qt::Uninitialized);
    char *in = const_cast<char *>(bytes.data());
    const char *const inEnd = bytes.data() + bytes.size();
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
        // A byte that starts no character (EILSEQ), and the second half of
        // its character when that is left, or a character cut off at the
        // end (EINVAL): each byte of it is shown as U+FFFD.
        qsizetype skipped = static_cast<qsizetype>(inLeft);
        if (errno == EILSEQ) {
            skipped = std::min(unit, skipped);
            if (unit == 1 && resyncBudget > 0 && maxDamaged > damaged) {
                if (!trialConverter)
                    trialConverter.emplace(kHostUtf16, charset);
                resyncBudget -= 2 * kResyncWindow;
                if (secondHalfLeft(trialConverter->get(), in, inEnd, gbRows))
                    skipped = 2;
            }
        }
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
    const Detected detected = detectEncoding(legacy);
    const auto readAs = [&](TextDecoding decoded, const char *shown) {
        decoded.encoding = QString::fromLatin1(shown);
        bytes = {};
        return decoded;
    };
    // Big5, EUC-JP or a Cyrillic text is often valid GBK too.
    if (detected.kind == Detected::Kind::known) {
        if (auto decoded = decodeLegacyReplacing(legacy, detected.charset->converter, 0))
            return readAs(*std::move(decoded), detected.charset->shown);
    }
    if (mayBeChinese(fitGbk(legacy))) {
        if (auto text = decodeLegacy(legacy, "GBK"))
            return {*std::move(text), QStringLiteral("GBK"), 0};
    }
    if (auto text = decodeLegacy(legacy, "GB2312"))
        return {*std::move(text), QStringLiteral("GB2312"), 0};

    // A file cut short or with a few bad bytes, in the encoding the detector
    // names: each byte that fits no character is shown as U+FFFD.
    constexpr qsizetype unbounded = std::numeric_limits<qsizetype>::max();
    switch (detected.kind) {
    case Detected::Kind::utf8: {
        // Unless there is more damage than text in it: a few UTF-8
        // characters among Latin-1 letters.
        const Utf8Fit utf8 = fitUtf8(bytes);
        if (utf8.damaged > utf8.characters)
            break;
        QString text = decodeUtf8Replacing(bytes, utf8.units);
        bytes = {};
        return {std::move(text), QStringLiteral("UTF-8"), utf8.damaged};
    }
    case Detected::Kind::gb:
        if (auto text = decodeLegacy(legacy, "GB18030"))
            return {*std::move(text), QStringLiteral("GB18030"), 0};
        if (auto decoded = decodeLegacyReplacing(legacy, "GBK", unbounded))
            return readAs(*std::move(decoded), "GBK");
        break;
    case Detected::Kind::known:
        if (auto decoded = decodeLegacyReplacing(legacy, detected.charset->converter, unbounded))
            return readAs(*std::move(decoded), detected.charset->shown);
        break;
    case Detected::Kind::none:
        break;
    }
    return {decodeLatin1(std::move(bytes)), QStringLiteral("Latin-1"), 0};
}

QString decodeText(QByteArray bytes)
{
    return readText(std::move(bytes)).text;
}

} // namespace TxtCompile
