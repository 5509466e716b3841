/*
 * Turns the bytes of a book's XML documents into pugixml trees and answers questions about the
 * names, namespaces and text in them. The strict load() cleans the encoding, parses, and throws
 * EpubError for a document that is malformed, declares entities or nests too deep.
 * loadRecovering() tries that first and, on EpubError, hands the same bytes to LenientReader, a
 * single forward pass that builds the tree with a stack of open elements. The name and text
 * helpers only read the tree; the recursive one relies on the depth limits that both ways of
 * loading enforce.
 */
#include "epub_v3/parser/epub_xml.h"

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"

#include <QUrl>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace EpubXml {

namespace {
// Counted in steps below a top-level node, text included: in "<a><b>x</b></a>" the text is at 2.
constexpr int kMaxDepth = 1000;
// No book nests this deep; an element left open at every paragraph of a
// long chapter would.
constexpr int kMaxLenientDepth = 200;
} // namespace

// Returns only for a document with one root element, no visible text outside it, no entity
// declarations and bounded nesting. After a throw `doc` may still hold what was parsed, so a
// caller that goes on must reset it.
void load(pugi::xml_document &doc, const QByteArray &bytes, const QString &documentName)
{
    // Round-trip through QString so malformed sequences become U+FFFD
    // instead of a parse failure.
    const QByteArray clean = QString::fromUtf8(bytes).toUtf8();
    // As a fragment, pugixml keeps text outside the root element, so the
    // checks below can refuse it.
    // The document type is kept only to see whether it declares entities.
    const unsigned int options
        = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment | pugi::parse_doctype;
    // load_buffer() copies its input, so the tree stays valid after `clean` is gone.
    const pugi::xml_parse_result result
        = doc.load_buffer(clean.constData(), size_t(clean.size()), options, pugi::encoding_utf8);
    if (!result) {
        throw EpubError(QStringLiteral("Malformed XML in %1: %2 at offset %3")
                            .arg(documentName, QString::fromUtf8(result.description()),
                                 QString::number(result.offset)));
    }
    // pugixml accepts several top-level elements and stray text; XML does not.
    int elements = 0;
    // XML has one at most, but pugixml reads as many as a document writes:
    // every one is looked at and dropped, so none is written out again.
    for (pugi::xml_node child = doc.first_child(); child;) {
        // Fetched before the removal below: a removed node no longer leads to its sibling.
        const pugi::xml_node next = child.next_sibling();
        if (child.type() == pugi::node_doctype) {
            // pugixml never expands declared entities, so a document built on
            // them ("a billion laughs") would be read as its raw references;
            // refuse it with a reason instead.
            if (std::strstr(child.value(), "<!ENTITY")) {
                throw EpubError(QStringLiteral("Refused XML in %1: it uses entity declarations "
                                               "(<!ENTITY>), which are not read")
                                    .arg(documentName));
            }
            doc.remove_child(child);
        }
        child = next;
    }
    for (const pugi::xml_node &child : doc.children()) {
        if (child.type() == pugi::node_element) {
            ++elements;
        } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            // Blank text around the root is legal, so only what is left after trimming counts.
            if (!trimText(str(child.value())).isEmpty()) {
                throw EpubError(QStringLiteral("Malformed XML in %1: text outside the root element")
                                    .arg(documentName));
            }
        }
    }
    // The readers below walk the tree recursively; refuse nesting deep enough
    // to exhaust the stack instead of crashing on a hostile document.
    int depth = 0;
    // A loop in document order, not recursion, so the check itself cannot run out of stack.
    // `depth` rises with each step to a first child and falls with each climb to a parent;
    // climbing past the document gives a null node, which ends the walk.
    for (pugi::xml_node node = doc.first_child(); node;) {
        if (node.first_child()) {
            node = node.first_child();
            if (++depth > kMaxDepth) {
                throw EpubError(
                    QStringLiteral("Malformed XML in %1: elements nested deeper than %2 levels")
                        .arg(documentName, QString::number(kMaxDepth)));
            }
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
        }
        if (node)
            node = node.next_sibling();
    }
    // Empty input ends up here: as a fragment it parses without error, and the count stays 0.
    if (elements != 1) {
        throw EpubError(QStringLiteral("Malformed XML in %1: %2")
                            .arg(documentName,
                                 elements == 0 ? QStringLiteral("no root element")
                                               : QStringLiteral("more than one root element")));
    }
}

namespace {

// HTML elements that never have content: written without an end tag in
// HTML, they must not swallow what follows.
bool isVoidElement(const QByteArray &lowerName)
{
    static const QList<QByteArray> names {"area",  "base",   "br",    "col",  "embed",
                                          "hr",    "img",    "input", "link", "meta",
                                          "param", "source", "track", "wbr",  "image"};
    return names.contains(lowerName);
}

// Elements whose start ends an open paragraph, as in HTML.
bool closesParagraph(const QByteArray &lowerName)
{
    static const QList<QByteArray> names {
        "p",       "div",   "h1",     "h2",     "h3",         "h4",     "h5",      "h6",
        "ul",      "ol",    "dl",     "table",  "blockquote", "pre",    "hr",      "section",
        "article", "aside", "header", "footer", "nav",        "figure", "address", "main",
    };
    return names.contains(lowerName);
}

// Looks at single bytes of UTF-8, so a no-break space, which takes two, is not blank and
// flushText() keeps it.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The lead byte carries the top bits and each following byte six more: U+00E9 gives C3 (0xC0 | 3)
// and A9 (0x80 | 0x29). `code` must be a valid code point; decodeReferences() rejects surrogates
// and values above 0x10FFFF before calling.
void appendUtf8(std::string &out, char32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// The predefined entities and numeric references decoded; anything else,
// including a bare "&", stays as written.
std::string decodeReferences(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    // One pass, and decoded output is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
    while (pos < text.size()) {
        const size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, amp - pos));
        pos = amp + 1;
        // A name has at most 11 characters between "&" and ";". That is enough for every form
        // accepted below, such as "#x10FFFF" with 8, and keeps a bare "&" from pairing with a
        // semicolon far away.
        const size_t semicolon = text.find(';', amp);
        if (semicolon == std::string_view::npos || semicolon - amp > 12) {
            out += '&';
            continue;
        }
        const std::string_view name = text.substr(amp + 1, semicolon - amp - 1);
        std::optional<char32_t> code;
        if (name == "lt")
            code = U'<';
        else if (name == "gt")
            code = U'>';
        else if (name == "amp")
            code = U'&';
        else if (name == "quot")
            code = U'"';
        else if (name == "apos")
            code = U'\'';
        else if (name.size() > 1 && name.front() == '#') {
            const bool hex = name.size() > 2 && (name[1] == 'x' || name[1] == 'X');
            const std::string_view digits = name.substr(hex ? 2 : 1);
            // "#xE9" goes 14, then 14 * 16 + 9 = 233.
            char32_t value = 0;
            bool valid = !digits.empty();
            for (const char c : digits) {
                int digit = -1;
                if (c >= '0' && c <= '9')
                    digit = c - '0';
                else if (hex && c >= 'a' && c <= 'f')
                    digit = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F')
                    digit = c - 'A' + 10;
                // Tested before the multiplication: the value is then at most 0x10FFFF, and
                // sixteen times that plus a digit still fits in 32 bits, so a long number cannot
                // wrap round to a valid one.
                if (digit < 0 || value > 0x10FFFF) {
                    valid = false;
                    break;
                }
                value = value * (hex ? 16 : 10) + char32_t(digit);
            }
            // Zero would end a pugixml string early, and surrogates have no UTF-8 form; such
            // references stay as written.
            if (valid && value > 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF))
                code = value;
        }
        // Only the "&" is consumed, and the scan goes on right after it. In "a & b &lt; c" the
        // first "&" finds the semicolon of "&lt;", matches no name and is kept; "&lt;" is then
        // decoded on its own, giving "a & b < c".
        if (!code) {
            out += '&';
            continue;
        }
        appendUtf8(out, *code);
        pos = semicolon + 1;
    }
    return out;
}

// Builds a tree from markup that is not well-formed; see loadRecovering().
class LenientReader
{
public:
    // Neither argument is copied: the bytes behind `text` and the document must both outlive
    // run().
    LenientReader(std::string_view text, pugi::xml_document &doc)
        : m_text(text)
        , m_doc(doc)
    {
    }

    // Each turn handles one piece of text or markup and moves m_pos forward, so the loop ends on
    // all input. Text gathers in m_pendingText and is flushed before any markup is handled, which
    // keeps it ahead of the node that follows and inside the element that was open when it was
    // read.
    void run()
    {
        while (m_pos < m_text.size()) {
            if (m_text[m_pos] != '<') {
                const size_t next = std::min(m_text.find('<', m_pos), m_text.size());
                m_pendingText.append(m_text.substr(m_pos, next - m_pos));
                m_pos = next;
                continue;
            }
            // The longer openings are tested before "<!", which would match comments and CDATA
            // sections too.
            if (startsWith("<!--")) {
                flushText();
                skipPast("-->", m_pos + 4);
            } else if (startsWith("<![CDATA[")) {
                flushText();
                // 9 is the length of "<![CDATA[". The content is stored as written, without
                // decoding references; a section that is never closed takes the rest of the input.
                const size_t end = m_text.find("]]>", m_pos + 9);
                const size_t stop = end == std::string_view::npos ? m_text.size() : end;
                const std::string_view data = m_text.substr(m_pos + 9, stop - m_pos - 9);
                current().append_child(pugi::node_cdata).set_value(data.data(), data.size());
                m_pos = end == std::string_view::npos ? m_text.size() : end + 3;
            } else if (startsWith("<!")) {
                flushText();
                skipDeclaration();
            } else if (startsWith("<?")) {
                flushText();
                skipPast("?>", m_pos + 2);
            } else if (startsWith("</")) {
                flushText();
                endTag();
            } else if (m_pos + 1 < m_text.size() && isNameStart(m_text[m_pos + 1])) {
                flushText();
                startTag();
            } else {
                // A "<" that opens no markup is text: "a < b<i>" gathers "a ", "<" and " b", and
                // flushes them as one "a < b" when the tag starts.
                m_pendingText += '<';
                ++m_pos;
            }
        }
        flushText();
    }

private:
    static bool isNameStart(char c)
    {
        // Bytes from 0x80 up belong to non-ASCII characters, which XML names may contain.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'
            || (static_cast<unsigned char>(c) >= 0x80);
    }

    bool startsWith(std::string_view prefix) const
    {
        // Near the end of the input substr() gives a shorter view, which simply does not match.
        return m_text.substr(m_pos, prefix.size()) == prefix;
    }

    // Leaves m_pos after `end`, or at the end of the input when it is not found, so an unclosed
    // comment swallows the rest.
    void skipPast(std::string_view end, size_t from)
    {
        const size_t found = m_text.find(end, std::min(from, m_text.size()));
        m_pos = found == std::string_view::npos ? m_text.size() : found + end.size();
    }

    // <!DOCTYPE ...> with any internal subset in brackets.
    void skipDeclaration()
    {
        int brackets = 0;
        char quote = 0;
        // A ">" ends the declaration only outside quotes and brackets: in <!DOCTYPE a [<!ENTITY b
        // "x>y">]> the first is quoted, the second bracketed, and the third ends it. Without such
        // an end the rest of the input is skipped.
        for (size_t i = m_pos + 2; i < m_text.size(); ++i) {
            const char c = m_text[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                brackets = std::max(0, brackets - 1);
            } else if (c == '>' && brackets == 0) {
                m_pos = i + 1;
                return;
            }
        }
        m_pos = m_text.size();
    }

    // The parent for new nodes: the innermost open element, or the document itself when none is
    // open.
    pugi::xml_node current() const
    {
        return m_open.isEmpty() ? pugi::xml_node(m_doc) : m_open.last();
    }

    void flushText()
    {
        if (m_pendingText.empty())
            return;
        // References are decoded here, on the whole run of text, because run() may have gathered
        // it in several pieces.
        const std::string text = decodeReferences(m_pendingText);
        m_pendingText.clear();
        const bool blank = std::all_of(text.begin(), text.end(), isSpace);
        // Outside every element only text that shows is kept.
        if (m_open.isEmpty() && blank)
            return;
        // Skipped comments and ignored tags leave no node behind, so "a<!-- x -->b" arrives as two
        // flushes and is joined into one text node "ab". With no child yet, `last` is null and its
        // type is not pcdata.
        pugi::xml_node last = current().last_child();
        if (last.type() == pugi::node_pcdata) {
            const std::string joined = std::string(last.value()) + text;
            last.set_value(joined.data(), joined.size());
            return;
        }
        current().append_child(pugi::node_pcdata).set_value(text.data(), text.size());
    }

    // May return an empty view, and then m_pos has not moved; callers must allow for that.
    std::string_view readName()
    {
        const size_t start = m_pos;
        while (m_pos < m_text.size() && !isSpace(m_text[m_pos]) && m_text[m_pos] != '>'
               && m_text[m_pos] != '/' && m_text[m_pos] != '=' && m_text[m_pos] != '<')
            ++m_pos;
        return m_text.substr(start, m_pos - start);
    }

    void skipSpace()
    {
        while (m_pos < m_text.size() && isSpace(m_text[m_pos]))
            ++m_pos;
    }

    // The form isVoidElement() and closesParagraph() expect: "svg:IMAGE" gives "image". It serves
    // comparison only; startTag() stores the name as written.
    static QByteArray lower(std::string_view name)
    {
        QByteArray out(name.data(), qsizetype(name.size()));
        // Only the name after any prefix decides how HTML treats an element.
        const qsizetype colon = out.lastIndexOf(':');
        return (colon < 0 ? out : out.mid(colon + 1)).toLower();
    }

    void endTag()
    {
        m_pos += 2;
        const std::string_view name = readName();
        // Anything between the name and ">" is dropped, as an end tag has no attributes.
        skipPast(">", m_pos);
        if (name.empty())
            return;
        // The nearest open element of that name, exactly, else in any case.
        for (const bool exact : {true, false}) {
            // An exact match further out is preferred to a nearer one in another case: with "P"
            // and then "p" open, "</P>" closes both. An end tag that matches nothing is ignored.
            for (qsizetype i = m_open.size() - 1; i >= 0; --i) {
                const std::string_view open = m_open.at(i).name();
                const bool same = exact ? open == name : lower(open) == lower(name);
                if (same) {
                    // Closes the match and everything opened inside it: with div, p and b open,
                    // "</div>" finds i = 0 and empties the stack.
                    m_open.resize(i);
                    return;
                }
            }
        }
    }

    // Reads the whole tag before touching the tree, so even a tag whose element is then dropped
    // for its depth is consumed. Elements that HTML closes implicitly are popped first, because
    // that decides the new element's parent.
    void startTag()
    {
        ++m_pos;
        const std::string_view name = readName();
        QList<std::pair<std::string, std::string>> attributes;
        bool selfClosing = false;
        while (m_pos < m_text.size()) {
            skipSpace();
            if (m_pos >= m_text.size())
                break;
            const char c = m_text[m_pos];
            if (c == '>') {
                ++m_pos;
                break;
            }
            if (c == '<')
                break; // a tag left open: the next one starts here
            if (c == '/') {
                ++m_pos;
                if (m_pos < m_text.size() && m_text[m_pos] == '>') {
                    selfClosing = true;
                    ++m_pos;
                    break;
                }
                // A slash not followed by ">" is passed over.
                continue;
            }
            if (c == '=') {
                ++m_pos; // a value without a name
                continue;
            }
            // `c` is none of the characters that stop readName(), so at least one is consumed and
            // the loop cannot stall.
            const std::string_view attribute = readName();
            skipSpace();
            std::string value;
            if (m_pos < m_text.size() && m_text[m_pos] == '=') {
                ++m_pos;
                skipSpace();
                // An attribute without "=" keeps an empty value.
                value = decodeReferences(readValue());
            }
            attributes.append({std::string(attribute), value});
        }
        const QByteArray lowerName = lower(name);
        // Only the innermost open element is looked at: "<p>a<div>b" makes the div a sibling of
        // the p, and "<li>a<li>b" gives two items side by side, while in "<p><b>a<p>" the open b
        // keeps the first paragraph open.
        if (lowerName == "p" || closesParagraph(lowerName)) {
            if (!m_open.isEmpty() && lower(m_open.last().name()) == "p")
                m_open.removeLast();
        } else if (lowerName == "li" && !m_open.isEmpty() && lower(m_open.last().name()) == "li") {
            m_open.removeLast();
        }
        // The readers walk the tree by recursion, and a broken document
        // leaves elements open: nesting is cut well short of what load()
        // allows.
        if (m_open.size() >= kMaxLenientDepth)
            return;
        // Past the depth limit no element is made, and the text of the dropped one goes to the
        // innermost element still open. Here the name is copied because a view has no terminating
        // zero, which pugixml needs.
        pugi::xml_node element = current().append_child(std::string(name).c_str());
        for (const auto &[key, value] : attributes) {
            // The first of repeated attributes wins, as in HTML; names are compared exactly, so
            // "ID" and "id" are both kept.
            if (!element.attribute(key.c_str()))
                element.append_attribute(key.c_str()).set_value(value.c_str());
        }
        // As in XML, "<div/>" is complete at once; leaving it open would draw in all that follows.
        if (!selfClosing && !isVoidElement(lowerName))
            m_open.append(element);
    }

    // Returns the value still undecoded. In title="a>b" the ">" is part of the value. With
    // title="a>b and no later quote, the value is "a" and m_pos stays on ">", so startTag() still
    // sees the end of the tag.
    std::string_view readValue()
    {
        if (m_pos >= m_text.size())
            return {};
        const char quote = m_text[m_pos];
        if (quote == '"' || quote == '\'') {
            const size_t end = m_text.find(quote, m_pos + 1);
            // An unclosed quote runs to the end of the tag.
            const size_t stop = end != std::string_view::npos
                ? end
                : std::min(m_text.find('>', m_pos + 1), m_text.size());
            const std::string_view value = m_text.substr(m_pos + 1, stop - m_pos - 1);
            m_pos = end != std::string_view::npos ? end + 1 : stop;
            return value;
        }
        const size_t start = m_pos;
        // A slash belongs to an unquoted value: href=a/b/> gives "a/b/", and the tag is then not
        // self-closing.
        while (m_pos < m_text.size() && !isSpace(m_text[m_pos]) && m_text[m_pos] != '>')
            ++m_pos;
        return m_text.substr(start, m_pos - start);
    }

    // A view of the caller's bytes, not a copy.
    std::string_view m_text;
    pugi::xml_document &m_doc;
    // The next byte to read; at most m_text.size().
    size_t m_pos = 0;
    // Text read since the last flush, references not yet decoded.
    std::string m_pendingText;
    // The open elements, outermost first, at most kMaxLenientDepth of them. These are handles; the
    // nodes belong to m_doc.
    QList<pugi::xml_node> m_open;
};

} // namespace

// Returns true when the lenient reader had to be used. Every EpubError from load() leads there,
// including those for entity declarations and deep nesting: the reader skips the declarations and
// limits the depth itself. It does not check the root, so the recovered document may have several
// top-level elements or none.
bool loadRecovering(pugi::xml_document &doc, const QByteArray &bytes, const QString &documentName)
{
    try {
        load(doc, bytes, documentName);
        return false;
    } catch (const EpubError &) {
        // read leniently below
    }
    // Drops whatever the failed load() left, or the recovered nodes would be appended after it.
    doc.reset();
    QByteArray clean = QString::fromUtf8(bytes).toUtf8();
    // pugixml strings end at a zero byte, so one inside a name or value would cut it short.
    clean.replace('\0', QByteArray());
    LenientReader(std::string_view(clean.constData(), size_t(clean.size())), doc).run();
    return true;
}

// With any mode but Recover a malformed document throws, so a false result means the strict parse
// succeeded.
bool load(pugi::xml_document &doc, const QByteArray &bytes, const QString &documentName,
          Malformed malformed)
{
    if (malformed == Malformed::Recover)
        return loadRecovering(doc, bytes, documentName);
    load(doc, bytes, documentName);
    return false;
}

// "opf:item" gives "item"; a node without a name, such as text, gives an empty string.
QString localName(const pugi::xml_node &node)
{
    const QString name = str(node.name());
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? name : name.mid(colon + 1);
}

namespace {

// The URI bound to `prefix` (empty: the default namespace) in scope at
// `element`.
QString boundUri(const pugi::xml_node &element, const QString &prefix)
{
    const QString wanted
        = prefix.isEmpty() ? QStringLiteral("xmlns") : QStringLiteral("xmlns:") + prefix;
    const QByteArray name = wanted.toUtf8();
    // The search starts at the element itself and climbs, so the nearest declaration wins, as XML
    // scoping requires. An undeclared prefix gives an empty string.
    for (pugi::xml_node node = element; node; node = node.parent()) {
        if (node.type() != pugi::node_element)
            continue;
        if (const pugi::xml_attribute declaration = node.attribute(name.constData()))
            return str(declaration.value());
    }
    return {};
}

// Splits at the first colon, while localName() splits at the last; the two agree on names with a
// single colon.
QString prefixOf(const QString &qualifiedName)
{
    const qsizetype colon = qualifiedName.indexOf(QLatin1Char(':'));
    return colon < 0 ? QString() : qualifiedName.left(colon);
}

} // namespace

QString namespaceUri(const pugi::xml_node &element)
{
    return boundUri(element, prefixOf(str(element.name())));
}

bool isElement(const pugi::xml_node &element, const char *uri, const char *local)
{
    if (element.type() != pugi::node_element || localName(element) != QLatin1String(local))
        return false;
    const QString prefix = prefixOf(str(element.name()));
    // A name without a prefix is accepted on its local name alone, whatever default namespace is
    // in scope, so a document that leaves out xmlns is still read. A prefixed name must have its
    // prefix bound to `uri`.
    return prefix.isEmpty() || boundUri(element, prefix) == QLatin1String(uri);
}

// Finds the attribute by what its prefix is bound to, not by the prefix itself: with xmlns:e bound
// to `uri`, "e:type" is found as "type". Returns a null attribute when there is none.
pugi::xml_attribute namespacedAttributeNode(const pugi::xml_node &element, const char *uri,
                                            const char *local)
{
    for (const pugi::xml_attribute &attribute : element.attributes()) {
        const QString name = str(attribute.name());
        const QString prefix = prefixOf(name);
        // In XML the default namespace does not apply to attributes, so one without a prefix is in
        // no namespace; "xmlns:..." are declarations, not data.
        if (prefix.isEmpty() || prefix == QLatin1String("xmlns")
            || name.mid(prefix.size() + 1) != QLatin1String(local))
            continue;
        if (boundUri(element, prefix) == QLatin1String(uri))
            return attribute;
    }
    return {};
}

QString namespacedAttribute(const pugi::xml_node &element, const char *uri, const char *local,
                            bool *found)
{
    const pugi::xml_attribute attribute = namespacedAttributeNode(element, uri, local);
    // `found` may be null; it tells a missing attribute from an empty one, which both give an
    // empty string.
    if (found)
        *found = bool(attribute);
    return attribute ? str(attribute.value()) : QString();
}

namespace {

// Appends text in document order with nothing added between elements: "<p>a</p><p>b</p>" gives
// "ab". Comments and processing instructions are passed over. The recursion is as deep as the
// tree, which is why loading limits nesting.
void appendText(const pugi::xml_node &node, QString &out)
{
    for (const pugi::xml_node &child : node.children()) {
        switch (child.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
            out += str(child.value());
            break;
        case pugi::node_element:
            appendText(child, out);
            break;
        default:
            break;
        }
    }
}

} // namespace

// Collects from the children only, so a text node passed in itself gives an empty string.
QString allText(const pugi::xml_node &node)
{
    QString out;
    appendText(node, out);
    return out;
}

QString percentDecoded(const QString &href)
{
    if (!href.contains(QLatin1Char('%')))
        return href;
    // The escapes stand for UTF-8 bytes: "%C3%A9" becomes one character, U+00E9. A "+" stays a
    // plus sign.
    return QUrl::fromPercentEncoding(href.toUtf8());
}

// A run of white space is only remembered, and written as one space when another character
// follows, so none ends the result; while `out` is empty it is forgotten, so none starts it. "  a
// \n b " gives "a b".
QString collapseWhitespace(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (const QChar c : text) {
        if (isTrimmableSpace(c)) {
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace) {
            out += QLatin1Char(' ');
            pendingSpace = false;
        }
        out += c;
    }
    return out;
}

} // namespace EpubXml
