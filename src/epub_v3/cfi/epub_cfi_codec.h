#pragma once

#include "epub_v3/parser/epub_package.h"
#include "epub_v3/parser/epub_xml.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

// A place in the book: a chapter by reading-order index and an offset in that
// chapter's layout text (UTF-16 code units). Pictures standing as blocks take
// no character, so several may stand at one offset: a place may say how many
// of them come before it (ReadingPlaces), none for a place in the text.
struct ReadingPosition
{
    int chapterIndex = 0;
    int charOffset = 0;
    std::optional<int> picture = std::nullopt;
    // Inside a picture taller than the window (a strip drawn to be
    // scrolled), how far down it the place lies, in ten-thousandths of its
    // height; none at its top, and for any other place. Only with `picture`.
    std::optional<int> depth = std::nullopt;
    // Paged in spreads, the place's page stood on the right of its spread
    // (it came in beside the page before it): it is shown there again.
    bool rightOfSpread = false;

    friend bool operator==(const ReadingPosition &, const ReadingPosition &) = default;
};

// A selection inside one chapter; `end` is exclusive.
struct ReadingSelectionRange
{
    int chapterIndex = 0;
    int start = 0;
    int end = 0;

    friend bool operator==(const ReadingSelectionRange &, const ReadingSelectionRange &) = default;
};

struct ReadingSelectionCfiRange
{
    QString startCfi;
    QString endCfi;

    friend bool operator==(const ReadingSelectionCfiRange &, const ReadingSelectionCfiRange &)
        = default;
};

// One chunk of character data of the chapter body: its step path, its place in
// the body's raw text and the raw text itself. Text nodes that are only
// separated by comments, processing instructions or character-data sections
// share a step path; they form one entry so that every offset inside them
// has its own address.
struct TextNodeEntry
{
    QString path;
    int start = 0;
    int end = 0;
    QString text;

    friend bool operator==(const TextNodeEntry &, const TextNodeEntry &) = default;
};

// What `resolve` finds for a chapter offset: the entry and the offset inside it.
struct TextNodeOffset
{
    TextNodeEntry entry;
    int offset = 0;
};

// The error every codec operation raises; callers treat the location as
// unresolved. `Range` and `Argument` follow the kind of mistake: an index
// outside what exists, or input that does not have the expected form.
class EpubCfiError : public std::exception
{
public:
    enum class Kind { Range, Argument };

    EpubCfiError(Kind kind, const QString &message);

    Kind kind() const { return m_kind; }
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    Kind m_kind;
    QString m_message;
    QByteArray m_what;
};

// The body's non-empty character-data chunks in document order; consecutive
// entries are contiguous and the first starts at 0. Cheap to copy.
//
// An open book keeps one index per chapter, so the entries are held packed
// (their paths back to back in one string) and handed out as values.
class ChapterTextIndex
{
public:
    ChapterTextIndex();
    explicit ChapterTextIndex(const QList<TextNodeEntry> &entries);

    // The entries as values; in an index without texts their texts are empty.
    QList<TextNodeEntry> entries() const;
    bool isEmpty() const;
    // Length of the body's raw text (the end of the last entry).
    int totalLength() const;

    // The entry holding `offset` and the offset inside it. An offset at the
    // very end of one entry belongs to the start of the next; offsets past
    // the text land at the end of the last entry.
    // Throws EpubCfiError(Range, "ChapterTextIndex is empty").
    TextNodeOffset resolve(int offset) const;

    // Chapter offset of `offset` inside the node at `path` (clamped to the node).
    // Throws EpubCfiError(Argument, "CFI xpath not found: " + path).
    int lookup(const QString &path, int offset) const;

    // The same index with every entry's text dropped: paths and extents are
    // all that locating needs, and the texts would be a second copy of the
    // whole book.
    ChapterTextIndex withoutTexts() const;

private:
    // Both defined with the code: the packed form is nobody else's business.
    struct Node;
    struct Data;
    std::string_view pathOf(const Node &node) const;
    TextNodeEntry entryAt(qsizetype index) const;

    std::shared_ptr<const Data> m_data;
};

class ChapterTextIndexer
{
public:
    // Indexes one chapter document (the bytes the chapter parser reads).
    // Throws EpubError, as the chapter parser does, when the document is not
    // well-formed XML, unless `malformed` asks for what can be read of it:
    // then it indexes the tree the chapter parser reads with the same option.
    static ChapterTextIndex build(const QByteArray &bytes,
                                  EpubXml::Malformed malformed = EpubXml::Malformed::Refuse);
};

// Turns reading positions into location strings of the form
// epubcfi(/6/<2*(chapter+1)>[<idref>]!<step path>:<offset>) and back.
// A position that counts the pictures before it carries them as a parameter
// of the offset's assertion, epubcfi(...:<offset>[;picture=<n>]), and one
// inside a tall picture how far down it, [;picture=<n>;depth=<d>]; one
// whose page stood on the right of a spread says so, [...;spread=right]. A
// string without them means what it always has. Every operation throws EpubCfiError
// on failure and never returns a partial result.
class EpubCfiCodec
{
public:
    using IndexForChapter = std::function<ChapterTextIndex(int chapterIndex)>;

    static QString generate(const ParsedEpub &book, const ChapterTextIndex &index,
                            const ReadingPosition &position);
    static ReadingSelectionCfiRange generateRange(const ParsedEpub &book,
                                                  const ChapterTextIndex &index,
                                                  const ReadingSelectionRange &selection);
    static ReadingPosition parse(const QString &location, const ParsedEpub &book,
                                 const IndexForChapter &indexForChapter);

    // The start of a chapter, for one that holds no text at all (pictures
    // alone), which has no text node to point into: the step of the body's
    // first chunk of character data at offset 0. parse() reads it back as
    // offset 0 wherever the chapter has that chunk; in a chapter without any
    // text it finds nothing, and the caller takes the chapter's start.
    // Throws EpubCfiError(Range) for a chapter outside the book.
    static QString generateChapterStart(const ParsedEpub &book, int chapterIndex,
                                        std::optional<int> picture = std::nullopt,
                                        std::optional<int> depth = std::nullopt,
                                        bool rightOfSpread = false);
    // The pictures a location string counts before its place; none when it
    // counts none (every string written before pictures were counted).
    static std::optional<int> pictureOf(const QString &location);
    // How far down its picture a location string places the reader
    // (ReadingPosition::depth); none when it does not say.
    static std::optional<int> depthOf(const QString &location);
    // Whether a location string places its page on the right of a spread.
    static bool rightOfSpreadOf(const QString &location);
    // The chapter a location string names, when the string has the form
    // parse() reads and the chapter lies in the book; the step path is not
    // looked at. None otherwise.
    static std::optional<int> chapterOf(const QString &location, int chapterCount);

    // The same, for callers that know only the spine's idrefs in reading order.
    static QString generate(const QStringList &spineIdrefs, const ChapterTextIndex &index,
                            const ReadingPosition &position);
    static ReadingSelectionCfiRange generateRange(const QStringList &spineIdrefs,
                                                  const ChapterTextIndex &index,
                                                  const ReadingSelectionRange &selection);
    static ReadingPosition parse(const QString &location, int chapterCount,
                                 const IndexForChapter &indexForChapter);
};
