/*
 * Translates between a reading position, a chapter index with a character offset, and an EPUB CFI
 * string such as epubcfi(/6/4[c2]!/2/1:1). ChapterTextIndexer walks a chapter's body and gives
 * each run of text a step path and a range of offsets, and ChapterTextIndex stores these in packed
 * form. Generating a location goes from offset to path through resolve(), and parsing goes back
 * through lookup(). Stored locations hold the paths, so a change to the step numbering would make
 * old ones miss or point elsewhere. An index's data is not changed once built, so copies share it.
 * Failures are thrown as EpubCfiError, of kind Range or Argument.
 */
#include "epub_v3/cfi/epub_cfi_codec.h"

#include "epub_v3/parser/epub_xml.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string_view>

EpubCfiError::EpubCfiError(Kind kind, const QString &message)
    : m_kind(kind)
    , m_message(message)
    , m_what(message.toUtf8())
{
}

// ---------------------------------------------------------------------------
// ChapterTextIndex

struct ChapterTextIndex::Node
{
    int pathStart = 0; // bytes in Data::paths
    int pathLength = 0;
    // Counted in UTF-16 code units from the start of the chapter's text. The end is exclusive and
    // equals the next node's start.
    int start = 0;
    int end = 0;
};

namespace {

// A path packed a byte per character for the digits and slashes it is made
// of (an open book keeps one for every text node): each UTF-16 code unit as
// UTF-8 writes a code point, on its own, so any text comes back as it was
// (a lone surrogate too) and the packed forms sort as the texts do.
void appendPacked(QByteArray &out, QStringView path)
{
    for (const QChar c : path) {
        const char16_t unit = c.unicode();
        if (unit < 0x80) {
            out += char(unit);
        } else if (unit < 0x800) {
            // For example U+00E9 becomes the bytes C3 A9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
            out += char(0xC0 | (unit >> 6));
            out += char(0x80 | (unit & 0x3F));
        } else {
            // Both halves of a surrogate pair come through here, so a pair takes six bytes where
            // real UTF-8 takes four. Such bytes must be read back with unpacked(), not with
            // QString::fromUtf8().
            out += char(0xE0 | (unit >> 12));
            out += char(0x80 | ((unit >> 6) & 0x3F));
            out += char(0x80 | (unit & 0x3F));
        }
    }
}

QByteArray packed(QStringView path)
{
    QByteArray out;
    out.reserve(path.size());
    appendPacked(out, path);
    return out;
}

// Expects whole output of appendPacked(): the first byte of a group tells how many follow, and
// these are read without a check of the length.
QString unpacked(std::string_view bytes)
{
    QString out;
    out.reserve(qsizetype(bytes.size()));
    for (size_t i = 0; i < bytes.size();) {
        const auto byte = [&bytes](size_t at) {
            return char16_t(uchar(bytes[at]));
        };
        char16_t unit = byte(i);
        if (unit < 0x80) {
            i += 1;
        } else if (unit < 0xE0) {
            // C3 A9 gives 3 << 6 | 0x29, which is 0xE9 again.
            unit = char16_t((unit & 0x1F) << 6 | (byte(i + 1) & 0x3F));
            i += 2;
        } else {
            unit = char16_t((unit & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F));
            i += 3;
        }
        out += QChar(unit);
    }
    return out;
}

// Byte order of packed paths is the code-unit order of the paths.
bool packedLess(std::string_view a, std::string_view b)
{
    // char may be signed, and then a byte such as 0xE4 would sort before '/'. The order is that of
    // text, not of the document: "/10/1" comes before "/2/1". That is enough for the bisection in
    // lookup(), which needs only one consistent order.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return uchar(x) < uchar(y); });
}

} // namespace

// Shared by all copies of an index. The nodes stand in document order, which resolve() needs, and
// byPath is a second order over the same nodes for lookup().
struct ChapterTextIndex::Data
{
    QByteArray paths; // every entry's path, packed, back to back
    QList<Node> nodes;
    QList<int> byPath; // node indexes ordered by path, then by index
    QStringList texts; // one per node, or none at all
};

// Goes through the other constructor so that an empty index has a Data object too, and the methods
// can use m_data without a null check.
ChapterTextIndex::ChapterTextIndex()
    : ChapterTextIndex(QList<TextNodeEntry>())
{
}

// The entries must come as build() makes them: in document order, none empty, each starting where
// the one before ends. This is not checked here.
ChapterTextIndex::ChapterTextIndex(const QList<TextNodeEntry> &entries)
{
    auto data = std::make_shared<Data>();
    data->nodes.reserve(entries.size());
    data->texts.reserve(entries.size());
    for (const TextNodeEntry &entry : entries) {
        // Taken before the append, so the growth of the buffer gives the length. With "/2/1" and
        // then "/4/1", the starts are 0 and 4 and both lengths are 4.
        const qsizetype pathStart = data->paths.size();
        appendPacked(data->paths, entry.path);
        data->nodes.append(
            {int(pathStart), int(data->paths.size() - pathStart), entry.start, entry.end});
        data->texts.append(entry.text);
    }
    data->paths.squeeze();
    data->byPath.resize(data->nodes.size());
    std::iota(data->byPath.begin(), data->byPath.end(), 0);
    // These views point into the paths buffer, which may move while it grows, so the sort has to
    // wait until the last path is in and the buffer is squeezed.
    const auto pathAt = [&data](int i) {
        const Node &node = data->nodes.at(i);
        return std::string_view(data->paths.constData() + node.pathStart, node.pathLength);
    };
    std::stable_sort(data->byPath.begin(), data->byPath.end(),
                     [&pathAt](int a, int b) { return packedLess(pathAt(a), pathAt(b)); });
    m_data = std::move(data);
}

// The view points into the shared buffer and is valid only while some index still holds this data.
std::string_view ChapterTextIndex::pathOf(const Node &node) const
{
    return std::string_view(m_data->paths.constData() + node.pathStart, node.pathLength);
}

TextNodeEntry ChapterTextIndex::entryAt(qsizetype index) const
{
    const Node &node = m_data->nodes.at(index);
    // value() gives an empty string when the index was stripped of its texts, where at() would be
    // out of range.
    return {unpacked(pathOf(node)), node.start, node.end, m_data->texts.value(index)};
}

QList<TextNodeEntry> ChapterTextIndex::entries() const
{
    QList<TextNodeEntry> entries;
    entries.reserve(m_data->nodes.size());
    for (qsizetype i = 0; i < m_data->nodes.size(); ++i)
        entries.append(entryAt(i));
    return entries;
}

bool ChapterTextIndex::isEmpty() const
{
    return m_data->nodes.isEmpty();
}

ChapterTextIndex ChapterTextIndex::withoutTexts() const
{
    ChapterTextIndex index = *this;
    if (!m_data->texts.isEmpty()) {
        // Other copies may share the old data, so a new object is made instead of clearing the
        // texts in place. The containers copied into it are implicitly shared by Qt, so paths and
        // nodes are not duplicated in memory.
        auto data = std::make_shared<Data>();
        data->paths = m_data->paths;
        data->nodes = m_data->nodes;
        data->byPath = m_data->byPath;
        index.m_data = std::move(data);
    }
    return index;
}

int ChapterTextIndex::totalLength() const
{
    return m_data->nodes.isEmpty() ? 0 : m_data->nodes.constLast().end;
}

// An offset on a border belongs to the node that starts there. With nodes 0 to 5 and 5 to 9,
// offset 5 gives the second node at 0. Offset 12 lies past the text and gives the second node at
// 4, its end, and a negative offset gives the first node at 0. An empty index throws.
TextNodeOffset ChapterTextIndex::resolve(int offset) const
{
    const QList<Node> &nodes = m_data->nodes;
    if (nodes.isEmpty())
        throw EpubCfiError(EpubCfiError::Kind::Range, QStringLiteral("ChapterTextIndex is empty"));

    // Entries are contiguous and non-empty, so their ends rise strictly and the
    // first entry ending after the offset can be found by bisection.
    const auto it = std::upper_bound(nodes.cbegin(), nodes.cend(), offset,
                                     [](int value, const Node &n) { return value < n.end; });
    if (it == nodes.cend()) {
        const Node &last = nodes.constLast();
        return {entryAt(nodes.size() - 1), last.end - last.start};
    }
    return {entryAt(it - nodes.cbegin()), std::clamp(offset - it->start, 0, it->end - it->start)};
}

int ChapterTextIndex::lookup(const QString &path, int offset) const
{
    // The first entry with the path wins: the order keeps equal paths in
    // document order.
    const QList<int> &byPath = m_data->byPath;
    const QByteArray packedPath = packed(path);
    const std::string_view wanted(packedPath.constData(), size_t(packedPath.size()));
    const auto it = std::lower_bound(byPath.cbegin(), byPath.cend(), wanted,
                                     [this](int index, std::string_view value) {
                                         return packedLess(pathOf(m_data->nodes.at(index)), value);
                                     });
    // lower_bound stops at the first path that is not less than the wanted one, which may be a
    // greater one, so equality has to be tested as well.
    if (it == byPath.cend() || pathOf(m_data->nodes.at(*it)) != wanted)
        throw EpubCfiError(EpubCfiError::Kind::Argument,
                           QStringLiteral("CFI xpath not found: ") + path);
    const Node &node = m_data->nodes.at(*it);
    // The offset is held inside the node: in one from 5 to 9, offset 20 gives 9 and a negative one
    // gives 5.
    return node.start + std::clamp(offset, 0, node.end - node.start);
}

// ---------------------------------------------------------------------------
// ChapterTextIndexer

namespace {

// Returns the first body element in document order, or a null node when there is none.
pugi::xml_node findBody(const pugi::xml_node &root)
{
    // Document order, without recursion.
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element && EpubXml::localName(node) == u"body")
            return node;
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbs from a finished branch to the nearest ancestor that has a next sibling. From the
        // last node inside head this reaches head, whose sibling may be the body. Stopping at the
        // root ends the walk.
        while (node && !node.next_sibling() && node != root)
            node = node.parent();
        if (!node || node == root)
            break;
        node = node.next_sibling();
    }
    return {};
}

} // namespace

ChapterTextIndex ChapterTextIndexer::build(const QByteArray &bytes, EpubXml::Malformed malformed)
{
    pugi::xml_document document;
    EpubXml::load(document, bytes, QStringLiteral("chapter"), malformed);

    const pugi::xml_node body = findBody(document);
    // A chapter without a body gives an empty index. resolve() and lookup() then throw on it.
    if (!body)
        return ChapterTextIndex();

    // One level of the walk. The levels are kept in a list instead of in recursive calls, so deep
    // nesting can't exhaust the call stack.
    struct Frame
    {
        pugi::xml_node next; // next child of this element to visit
        // Elements take the even steps and text the odd ones between them. In a body
        // "ab<p>cd</p>ef" the texts get "/1" from 0 to 2, "/2/1" from 2 to 4 and "/3" from 4 to 6.
        int elementsSeen = 0;
        QString path;
    };
    QList<TextNodeEntry> entries;
    QList<Frame> stack;
    // The path starts empty, so steps are counted from the body's children and the body itself
    // does not appear in a location.
    stack.append({body.first_child(), 0, QString()});
    int running = 0;
    while (!stack.isEmpty()) {
        Frame &frame = stack.last();
        const pugi::xml_node child = frame.next;
        if (!child) {
            stack.removeLast();
            continue;
        }
        // The step to the next sibling has to be stored before a child level is appended: the
        // append may move the list's storage, and the frame reference is then no longer valid.
        frame.next = child.next_sibling();
        if (child.type() == pugi::node_element) {
            frame.elementsSeen += 1;
            const QString childPath = frame.path + u'/' + QString::number(2 * frame.elementsSeen);
            stack.append({child.first_child(), 0, childPath});
            continue;
        }
        // Nodes other than elements and plain character data change neither the offsets nor the
        // step numbers.
        if (child.type() != pugi::node_pcdata)
            continue;
        const QString text = QString::fromUtf8(child.value());
        // An empty run would make an entry whose start equals its end, and the bisection in
        // resolve() relies on ends that rise strictly.
        if (text.isEmpty())
            continue;
        const QString path = frame.path + u'/' + QString::number(2 * frame.elementsSeen + 1);
        // Paths are equal only when no element came between. "ab", a comment and "cd" make one
        // entry "/1" from 0 to 4, while an empty element in place of the comment gives "/1" and
        // "/3".
        if (!entries.isEmpty() && entries.constLast().path == path) {
            // Same step as the previous chunk: only a comment or the like lay
            // between them, so they are one chunk of character data.
            TextNodeEntry &last = entries.last();
            last.text += text;
            last.end += int(text.size());
        } else {
            entries.append({path, running, running + int(text.size()), text});
        }
        // Advances for merged and new entries alike, which keeps the ranges free of gaps.
        running += int(text.size());
    }
    // fromUtf8 reserves a code unit per byte: three times the text for CJK
    // and Indic scripts. An index that keeps its texts may live as long as
    // the book is open.
    for (TextNodeEntry &entry : entries)
        entry.text.squeeze();
    return ChapterTextIndex(entries);
}

// ---------------------------------------------------------------------------
// EpubCfiCodec

namespace {

constexpr int kDepthUnits = 10000; // ReadingPosition::depth

// The assertion after an offset that counts the pictures before the place,
// how far down the picture the place lies, and that its page stood on the
// right of a spread.
QString pictureAssertion(std::optional<int> picture, std::optional<int> depth = std::nullopt,
                         bool rightOfSpread = false)
{
    QString assertion;
    if (picture) {
        // Picture 3 at depth 2500 on the right of a spread gives
        // "[;picture=3;depth=2500;spread=right]". The parts must keep this order, since the
        // pattern in offsetWithAssertion() accepts no other.
        assertion = QStringLiteral(";picture=") + QString::number(std::max(*picture, 0));
        // A depth is written only together with a picture. Depth 0 is left out and so reads back
        // as no depth, and the upper limit of 9999 stays within the four digits the pattern
        // allows.
        if (depth && *depth > 0)
            assertion += QStringLiteral(";depth=")
                + QString::number(std::clamp(*depth, 0, kDepthUnits - 1));
    }
    if (rightOfSpread)
        assertion += QStringLiteral(";spread=right");
    return assertion.isEmpty() ? assertion : u'[' + assertion + u']';
}

// An offset followed by that assertion; other forms (an empty one too) do
// not match, and are read as before.
QRegularExpressionMatch offsetWithAssertion(const QString &text)
{
    // The groups are 1 the offset, 2 the picture, 3 the depth and 4 the spread; the helpers below
    // read them by these numbers.
    static const QRegularExpression form(
        QStringLiteral("^\\s*(-?[0-9]+)\\[(?:;picture=([0-9]{1,9})(?:;depth=([0-9]{1,4}))?)?"
                       "(;spread=right)?\\]\\s*$"));
    QRegularExpressionMatch match = form.match(text);
    // Both parts inside the brackets are optional, so the pattern alone would also accept "5[]".
    // That is turned into no match here.
    if (match.hasMatch() && match.captured(2).isEmpty() && match.captured(4).isEmpty())
        return {};
    return match;
}

std::optional<int> pictureIn(const QRegularExpressionMatch &match)
{
    if (!match.hasMatch() || match.captured(2).isEmpty())
        return std::nullopt;
    // The pattern allows at most nine digits, so the number fits an int.
    return match.captured(2).toInt();
}

std::optional<int> depthIn(const QRegularExpressionMatch &match)
{
    if (!match.hasMatch() || match.captured(3).isEmpty())
        return std::nullopt;
    return std::clamp(match.captured(3).toInt(), 0, kDepthUnits - 1);
}

bool rightOfSpreadIn(const QRegularExpressionMatch &match)
{
    return match.hasMatch() && !match.captured(4).isEmpty();
}

// The spine as the codec needs it: how many chapters, and the idref of one.
template<typename IdrefAt>
QString generateIn(int chapterCount, IdrefAt idrefAt, const ChapterTextIndex &index,
                   const ReadingPosition &position)
{
    // Checked first, because idrefAt goes on to use the number as a list index.
    if (position.chapterIndex < 0 || position.chapterIndex >= chapterCount) {
        throw EpubCfiError(
            EpubCfiError::Kind::Range,
            QStringLiteral("Chapter index out of range for CFI: %1").arg(position.chapterIndex));
    }
    // The index must be that of the position's own chapter, which nothing here can check. Chapter
    // index 1 with idref "c2" and offset 3, in the body "ab<p>cd</p>ef", resolves to "/2/1" at 1
    // and gives epubcfi(/6/4[c2]!/2/1:1).
    const TextNodeOffset at = index.resolve(position.charOffset);
    // Plain concatenation: an idref may hold '%', which arg() would treat as a marker.
    return QStringLiteral("epubcfi(/6/") + QString::number(2 * (position.chapterIndex + 1)) + u'['
        + idrefAt(position.chapterIndex) + QStringLiteral("]!") + at.entry.path + u':'
        + QString::number(at.offset)
        + pictureAssertion(position.picture, position.depth, position.rightOfSpread) + u')';
}

template<typename IdrefAt>
ReadingSelectionCfiRange generateRangeIn(int chapterCount, IdrefAt idrefAt,
                                         const ChapterTextIndex &index,
                                         const ReadingSelectionRange &selection)
{
    // Equal ends are allowed and give the same location twice.
    if (selection.end < selection.start) {
        throw EpubCfiError(EpubCfiError::Kind::Argument,
                           QStringLiteral("Selection end must be >= start"));
    }
    if (selection.chapterIndex < 0 || selection.chapterIndex >= chapterCount) {
        throw EpubCfiError(EpubCfiError::Kind::Range,
                           QStringLiteral("Chapter index out of range for selection CFI range"));
    }
    // An end that falls on a border between nodes is written as the start of the next node, as
    // resolve() decides. lookup() turns that back into the same offset.
    return {generateIn(chapterCount, idrefAt, index, {selection.chapterIndex, selection.start}),
            generateIn(chapterCount, idrefAt, index, {selection.chapterIndex, selection.end})};
}

} // namespace

QString EpubCfiCodec::generate(const QStringList &spineIdrefs, const ChapterTextIndex &index,
                               const ReadingPosition &position)
{
    return generateIn(
        int(spineIdrefs.size()), [&](int i) { return spineIdrefs[i]; }, index, position);
}

ReadingSelectionCfiRange EpubCfiCodec::generateRange(const QStringList &spineIdrefs,
                                                     const ChapterTextIndex &index,
                                                     const ReadingSelectionRange &selection)
{
    return generateRangeIn(
        int(spineIdrefs.size()), [&](int i) { return spineIdrefs[i]; }, index, selection);
}

ReadingPosition EpubCfiCodec::parse(const QString &location, int chapterCount,
                                    const IndexForChapter &indexForChapter)
{
    const QString trimmed = location.trimmed();
    const QLatin1StringView prefix("epubcfi(");
    if (!trimmed.startsWith(prefix) || !trimmed.endsWith(u')'))
        throw EpubCfiError(EpubCfiError::Kind::Argument,
                           QStringLiteral("Invalid CFI: ") + location);

    // "epubcfi()" is both prefix and suffix at once; guard the slice.
    const qsizetype innerLength = std::max<qsizetype>(0, trimmed.size() - prefix.size() - 1);
    const QString inner = trimmed.mid(prefix.size(), innerLength);
    // There must be exactly one "!": the package path stands before it and the path inside the
    // chapter after it.
    const QStringList parts = inner.split(u'!');
    if (parts.size() != 2) {
        throw EpubCfiError(EpubCfiError::Kind::Argument,
                           QStringLiteral("Unsupported CFI body: ") + location);
    }

    // Only the number is taken. The idref in brackets is not compared with the book, so the
    // chapter follows from its place in the spine alone.
    static const QRegularExpression packageStep(QStringLiteral("/6/([0-9]+)"));
    const QRegularExpressionMatch match = packageStep.match(parts[0]);
    if (!match.hasMatch()) {
        throw EpubCfiError(EpubCfiError::Kind::Argument,
                           QStringLiteral("Unsupported package path: ") + parts[0]);
    }
    bool stepFits = false;
    const qlonglong step = match.captured(1).toLongLong(&stepFits);
    // Step 4 gives chapter 4 / 2 - 1 = 1. Steps 0 and 1 give -1, which passes here and is refused
    // by the range check further down.
    if (!stepFits || step / 2 - 1 > std::numeric_limits<int>::max()) {
        throw EpubCfiError(EpubCfiError::Kind::Range,
                           QStringLiteral("Chapter index out of range for CFI: ")
                               + match.captured(1));
    }
    const int chapterIndex = int(step / 2 - 1);

    const QStringList content = parts[1].split(u':');
    if (content.size() != 2) {
        throw EpubCfiError(EpubCfiError::Kind::Argument,
                           QStringLiteral("Unsupported content path: ") + parts[1]);
    }
    const QString &stepPath = content[0];
    const QRegularExpressionMatch withPicture = offsetWithAssertion(content[1]);
    const std::optional<int> picture = pictureIn(withPicture);
    const std::optional<int> depth = depthIn(withPicture);
    bool isNumber = false;
    // Without a recognised assertion the whole text has to be a number. "5[x]" is not, so the
    // offset becomes 0, the start of the text node, and no error is raised.
    const qlonglong rawOffset = (withPicture.hasMatch() ? withPicture.captured(1) : content[1])
                                    .trimmed()
                                    .toLongLong(&isNumber);
    // Narrowed before the cast, so 3000000000 becomes the largest int and lookup() then moves it
    // to the end of the node.
    const int offset = isNumber
        ? int(std::clamp<qlonglong>(rawOffset, std::numeric_limits<int>::min(),
                                    std::numeric_limits<int>::max()))
        : 0;

    // The chapter's index is asked for before the chapter number is checked against the count, so
    // the callback may be given -1 or a number past the last chapter. chapterOf() relies on being
    // called at this point.
    const int charOffset = indexForChapter(chapterIndex).lookup(stepPath, offset);
    if (chapterIndex < 0 || chapterIndex >= chapterCount) {
        throw EpubCfiError(
            EpubCfiError::Kind::Range,
            QStringLiteral("Chapter index out of range for CFI: %1").arg(chapterIndex));
    }
    return {chapterIndex, charOffset, picture, depth, rightOfSpreadIn(withPicture)};
}

QString EpubCfiCodec::generate(const ParsedEpub &book, const ChapterTextIndex &index,
                               const ReadingPosition &position)
{
    return generateIn(
        int(book.chapters.size()), [&](int i) { return book.chapters[i].idref; }, index, position);
}

ReadingSelectionCfiRange EpubCfiCodec::generateRange(const ParsedEpub &book,
                                                     const ChapterTextIndex &index,
                                                     const ReadingSelectionRange &selection)
{
    return generateRangeIn(
        int(book.chapters.size()), [&](int i) { return book.chapters[i].idref; }, index, selection);
}

ReadingPosition EpubCfiCodec::parse(const QString &location, const ParsedEpub &book,
                                    const IndexForChapter &indexForChapter)
{
    return parse(location, int(book.chapters.size()), indexForChapter);
}

// Needs no text index, so it also works for a chapter without text, where generate() would throw.
// Chapter 0 with idref "c1" and picture 2 gives epubcfi(/6/2[c1]!/1:0[;picture=2]). chapterOf()
// and pictureOf() read this back without an index, while parse() needs an entry "/1" in it.
QString EpubCfiCodec::generateChapterStart(const ParsedEpub &book, int chapterIndex,
                                           std::optional<int> picture, std::optional<int> depth,
                                           bool rightOfSpread)
{
    if (chapterIndex < 0 || chapterIndex >= book.chapters.size()) {
        throw EpubCfiError(
            EpubCfiError::Kind::Range,
            QStringLiteral("Chapter index out of range for CFI: %1").arg(chapterIndex));
    }
    return QStringLiteral("epubcfi(/6/") + QString::number(2 * (chapterIndex + 1)) + u'['
        + book.chapters[chapterIndex].idref + QStringLiteral("]!/1:0")
        + pictureAssertion(picture, depth, rightOfSpread) + u')';
}

namespace {

QRegularExpressionMatch offsetAssertionOf(const QString &location)
{
    const QString trimmed = location.trimmed();
    // The assertion holds no colon, so the last one stands before the offset even when the idref
    // contains a colon.
    const qsizetype colon = trimmed.lastIndexOf(u':');
    if (!trimmed.endsWith(u')') || colon < 0)
        return {};
    // The length leaves out the closing parenthesis: in ":5)" the size is 3 and the colon is at 0,
    // which leaves one character, "5".
    return offsetWithAssertion(trimmed.mid(colon + 1, trimmed.size() - colon - 2));
}

} // namespace

// No value covers both a location without a picture and text that does not have the expected
// ending. Nothing is thrown, and the part before the last colon is not checked.
std::optional<int> EpubCfiCodec::pictureOf(const QString &location)
{
    return pictureIn(offsetAssertionOf(location));
}

std::optional<int> EpubCfiCodec::depthOf(const QString &location)
{
    return depthIn(offsetAssertionOf(location));
}

bool EpubCfiCodec::rightOfSpreadOf(const QString &location)
{
    return rightOfSpreadIn(offsetAssertionOf(location));
}

std::optional<int> EpubCfiCodec::chapterOf(const QString &location, int chapterCount)
{
    // parse() asks for the chapter's index once the form is checked; the
    // answer is not needed.
    struct Named
    {
        int chapter;
    };
    try {
        // parse() does not catch Named, so the throw leaves it before any path is looked up. The
        // chapter is therefore found even when the text node the location names no longer exists.
        parse(location, chapterCount,
              [](int chapter) -> ChapterTextIndex { throw Named {chapter}; });
    } catch (const Named &named) {
        // The range check in parse() comes after the callback and is not reached, so it is
        // repeated here. With 3 chapters, step 4 gives 1, while step 10 gives 4 and so no value.
        if (named.chapter >= 0 && named.chapter < chapterCount)
            return named.chapter;
    } catch (const EpubCfiError &) {
    }
    return std::nullopt;
}
