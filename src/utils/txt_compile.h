#pragma once

#include "utils/epub_package.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// Plain-text decoding, chapter splitting and paragraph building shared by the
// text, word-processor and PDF compilers. Everything here is synchronous and
// free of shared state, so the large-file task can run it in a worker thread.
namespace TxtCompile {

inline constexpr qint64 kBackgroundThreshold = 1024 * 1024; // bytes
inline constexpr qsizetype kPieceLength = 4000; // UTF-16 units

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF and
// no sequence cut off at the end.
bool isStrictUtf8(QByteArrayView bytes);

// How a text file was read.
struct TextDecoding
{
    QString text;
    QString encoding; // "UTF-8", "GBK", "GB2312", "GB18030", "Big5", "Shift_JIS", … or "Latin-1"
    // Bytes that fit no character of the encoding (a file cut short inside
    // a character, a byte gone bad, the half left of a broken character);
    // each is shown as U+FFFD.
    qsizetype damagedBytes = 0;
};

// Decodes `bytes` through iconv from `charset` ("GBK", "GB2312", "BIG5", …);
// none when the bytes are not valid in it or give no text.
std::optional<QString> decodeLegacy(QByteArrayView bytes, const char *charset);
// The same, with up to `maxDamaged` bytes that fit no character (each shown
// as U+FFFD); none when more are, which ends the work at once. After a
// broken byte, the second half of its character, when it is left and would
// otherwise start the next character wrongly, counts as damaged too.
std::optional<TextDecoding> decodeLegacyReplacing(QByteArrayView bytes, const char *charset,
                                                  qsizetype maxDamaged);

// Strict UTF-8; else, after a leading UTF-8 mark, the encoding uchardet
// names when it is one of the East Asian, Unicode or non-Latin ones it tells
// apart (Big5, Shift-JIS, EUC-JP, EUC-KR, UTF-16, Windows-1251, …) and the
// whole file is valid in it; else GBK (unless its pairs are plainly not
// Chinese, as in Shift-JIS), else GB2312. A damaged file is read in the
// encoding uchardet names (UTF-8 unless it holds more damaged bytes than
// characters of two bytes or more; GB18030 or GBK for the GB family), each
// byte that fits no character shown as U+FFFD. Anything else is Latin-1,
// with 0x80 to 0x9F read as in Windows-1252. Never fails. The detector sees
// at most 1 MiB; the bytes are released as soon as they are decoded, which
// keeps large books small.
TextDecoding readText(QByteArray bytes);
// readText's text.
QString decodeText(QByteArray bytes);

// "\r\n" and then lone "\r" become "\n", in place.
void normalizeLineEnds(QString &text);

// What goes between two lines of one paragraph: "" between two CJK
// characters and after a hyphen ("exam-" "ple"), " " anywhere else.
QString paragraphJoiner(QStringView nextLine, QStringView paragraphSoFar);
// Blank lines separate paragraphs; other lines are joined.
QStringList textToParagraphs(QStringView text);
// "<p>…</p>" per non-empty paragraph, cleaned and escaped, joined by "\n".
QString paragraphsToHtml(const QStringList &paragraphs);

// Whether a trimmed line opens a chapter ("第三章 雨夜", "Chapter 12: Home").
bool isChapterHeading(QStringView trimmedLine);

// The chapters of a text, worked out once and built one at a time, so a long
// book needs only one chapter's HTML in memory at once.
class TxtChapterPlan
{
public:
    explicit TxtChapterPlan(QString text);

    int count() const;
    EpubChapter chapter(int index) const; // 0-based

private:
    struct Range
    {
        QString title;
        qsizetype start;
        qsizetype end;
    };

    QString m_text;
    qsizetype m_begin = 0; // the trimmed text within m_text
    qsizetype m_end = 0;
    QList<Range> m_ranges; // headed chapters, when there are two or more
    QList<qsizetype> m_pieces; // otherwise the start of each piece, plus the end
};

// Never empty.
QList<EpubChapter> splitTxtIntoChapters(const QString &text);

// What the large-file task built.
struct LargeTxtBuild
{
    QString name;
    QString encoding; // as TextDecoding
    qsizetype damagedBytes = 0;
};

// The large-file task: reads "sourcePath", builds the book in a work folder
// under "tempDirPath" and renames it into "libraryPath" as the stamp, "_",
// the sanitised base name of "title" and ".epub". Returns that name and how
// the text was read. Throws EpubCompileError; the work folder is removed on
// every path.
LargeTxtBuild compileLargeTxtTask(const QMap<QString, QString> &input);

} // namespace TxtCompile
