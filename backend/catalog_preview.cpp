#include "catalog_preview.h"

#include "epub_v3/parser/epub_xml.h"

#include <QSet>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

// A start tag larger than this carries data (an inline picture, a font),
// not text worth previewing: it is left out with its content.
constexpr qsizetype kMaxTagBytes = 4096;

bool isVoidElement(const QString &name)
{
    static const QSet<QString> names
        = {QStringLiteral("area"),  QStringLiteral("br"),     QStringLiteral("col"),
           QStringLiteral("embed"), QStringLiteral("hr"),     QStringLiteral("img"),
           QStringLiteral("input"), QStringLiteral("source"), QStringLiteral("track"),
           QStringLiteral("wbr")};
    return names.contains(name);
}

// Whether the "&" at `i` begins a named reference ("&nbsp;") that the
// parser left as written: only XML's own five and numeric ones are decoded.
bool isReferenceAt(const QString &text, qsizetype i)
{
    qsizetype end = i + 1;
    while (end < text.size() && end - i <= 32 && text.at(end).isLetterOrNumber()
           && text.at(end).unicode() < 0x80)
        ++end;
    return end > i + 1 && text.at(i + 1).isLetter() && end < text.size()
        && text.at(end) == QLatin1Char(';');
}

// Markup-escaped text, quotes too for an attribute's value. A reference the
// parser leaves as written stays a reference.
QString escaped(const QString &text, bool attribute = false)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('<')) {
            out += QLatin1String("&lt;");
        } else if (c == QLatin1Char('>')) {
            out += QLatin1String("&gt;");
        } else if (attribute && c == QLatin1Char('"')) {
            out += QLatin1String("&quot;");
        } else if (c == QLatin1Char('&')) {
            out += isReferenceAt(text, i) ? QStringLiteral("&") : QStringLiteral("&amp;");
        } else {
            out += c;
        }
    }
    return out;
}

// What a preview keeps: elements of running text, tables, lists, pictures
// and links. Anything else is either left out with all it holds (scripts,
// frames, embedded objects, forms and their controls, media, vector
// drawings, formulas) or, when it merely wraps text, left out with its text
// kept.
enum class Keep { Element, Content, Nothing };

Keep keepOf(const QString &local)
{
    static const QSet<QString> elements
        = {QStringLiteral("p"),        QStringLiteral("h1"),         QStringLiteral("h2"),
           QStringLiteral("h3"),       QStringLiteral("h4"),         QStringLiteral("h5"),
           QStringLiteral("h6"),       QStringLiteral("em"),         QStringLiteral("strong"),
           QStringLiteral("b"),        QStringLiteral("i"),          QStringLiteral("u"),
           QStringLiteral("s"),        QStringLiteral("small"),      QStringLiteral("mark"),
           QStringLiteral("sub"),      QStringLiteral("sup"),        QStringLiteral("span"),
           QStringLiteral("div"),      QStringLiteral("br"),         QStringLiteral("hr"),
           QStringLiteral("wbr"),      QStringLiteral("blockquote"), QStringLiteral("q"),
           QStringLiteral("cite"),     QStringLiteral("abbr"),       QStringLiteral("dfn"),
           QStringLiteral("code"),     QStringLiteral("kbd"),        QStringLiteral("samp"),
           QStringLiteral("var"),      QStringLiteral("pre"),        QStringLiteral("del"),
           QStringLiteral("ins"),      QStringLiteral("bdi"),        QStringLiteral("bdo"),
           QStringLiteral("time"),     QStringLiteral("ul"),         QStringLiteral("ol"),
           QStringLiteral("li"),       QStringLiteral("dl"),         QStringLiteral("dt"),
           QStringLiteral("dd"),       QStringLiteral("table"),      QStringLiteral("caption"),
           QStringLiteral("colgroup"), QStringLiteral("col"),        QStringLiteral("thead"),
           QStringLiteral("tbody"),    QStringLiteral("tfoot"),      QStringLiteral("tr"),
           QStringLiteral("th"),       QStringLiteral("td"),         QStringLiteral("a"),
           QStringLiteral("img"),      QStringLiteral("figure"),     QStringLiteral("figcaption"),
           QStringLiteral("ruby"),     QStringLiteral("rb"),         QStringLiteral("rt"),
           QStringLiteral("rp"),       QStringLiteral("section"),    QStringLiteral("article"),
           QStringLiteral("aside"),    QStringLiteral("header"),     QStringLiteral("footer"),
           QStringLiteral("address")};
    static const QSet<QString> dropped
        = {QStringLiteral("head"),     QStringLiteral("title"),    QStringLiteral("script"),
           QStringLiteral("noscript"), QStringLiteral("style"),    QStringLiteral("link"),
           QStringLiteral("meta"),     QStringLiteral("base"),     QStringLiteral("template"),
           QStringLiteral("iframe"),   QStringLiteral("frame"),    QStringLiteral("frameset"),
           QStringLiteral("noframes"), QStringLiteral("object"),   QStringLiteral("embed"),
           QStringLiteral("applet"),   QStringLiteral("param"),    QStringLiteral("form"),
           QStringLiteral("input"),    QStringLiteral("button"),   QStringLiteral("select"),
           QStringLiteral("option"),   QStringLiteral("optgroup"), QStringLiteral("textarea"),
           QStringLiteral("datalist"), QStringLiteral("output"),   QStringLiteral("keygen"),
           QStringLiteral("audio"),    QStringLiteral("video"),    QStringLiteral("source"),
           QStringLiteral("track"),    QStringLiteral("canvas"),   QStringLiteral("map"),
           QStringLiteral("area"),     QStringLiteral("svg"),      QStringLiteral("math"),
           QStringLiteral("portal"),   QStringLiteral("slot")};
    if (elements.contains(local))
        return Keep::Element;
    return dropped.contains(local) ? Keep::Nothing : Keep::Content;
}

// The scheme of an address as a client would read it: what comes before a
// ":" that precedes any "/", "?" or "#", lowercased and without the
// characters clients skip or no scheme has (white space, controls, invisible
// marks), so "JaVa\tScRiPt:" is "javascript". Empty for a relative address;
// nullopt for a scheme that is empty once cleaned, or an address that cannot
// be read for sure.
std::optional<QString> schemeOf(const QString &address)
{
    // A client decodes a reference the parser left as written: in
    // "javascript&colon;..." it would find a scheme this reading misses.
    for (qsizetype i = address.indexOf(QLatin1Char('&')); i >= 0;
         i = address.indexOf(QLatin1Char('&'), i + 1))
        if (isReferenceAt(address, i))
            return std::nullopt;
    for (qsizetype i = 0; i < address.size(); ++i) {
        const QChar c = address.at(i);
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')
            || c == QLatin1Char('\\'))
            return QString();
        if (c != QLatin1Char(':'))
            continue;
        QString scheme;
        for (const QChar s : address.left(i)) {
            if (s.unicode() < 0x80
                && (s.isLetterOrNumber() || s == QLatin1Char('+') || s == QLatin1Char('-')
                    || s == QLatin1Char('.')))
                scheme += s.toLower();
        }
        if (scheme.isEmpty())
            return std::nullopt;
        return scheme;
    }
    return QString();
}

} // namespace

bool CatalogPreview::isSafeLink(const QString &address)
{
    const std::optional<QString> scheme = schemeOf(address);
    return scheme
        && (scheme->isEmpty() || *scheme == QLatin1String("http")
            || *scheme == QLatin1String("https") || *scheme == QLatin1String("mailto"));
}

namespace {

// Pictures come from the book itself, or inline as a raster picture: never
// from a server a client would be made to ask.
bool isSafePicture(const QString &address)
{
    const std::optional<QString> scheme = schemeOf(address);
    if (!scheme)
        return false;
    if (*scheme == QLatin1String("data")) {
        QString rest;
        for (const QChar c : address.mid(address.indexOf(QLatin1Char(':')) + 1))
            if (!c.isSpace())
                rest += c.toLower();
        static const QStringList types
            = {QStringLiteral("image/png"), QStringLiteral("image/jpeg"),
               QStringLiteral("image/gif"), QStringLiteral("image/webp")};
        return std::any_of(types.cbegin(), types.cend(), [&rest](const QString &type) {
            return rest.startsWith(type) && rest.size() > type.size()
                && (rest.at(type.size()) == QLatin1Char(';')
                    || rest.at(type.size()) == QLatin1Char(','));
        });
    }
    if (!scheme->isEmpty())
        return false;
    // "//host/x" (or with backslashes, which clients read alike) names a
    // server.
    QString path = address.trimmed();
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return !path.startsWith(QLatin1String("//"));
}

// The attributes a preview keeps, by their lowercased name; addresses only
// where they are safe. Event handlers, styles and everything else go.
enum class AttributeKind { Dropped, Text, Link, Picture };

AttributeKind attributeKind(const QString &element, const QString &name)
{
    static const QSet<QString> texts
        = {QStringLiteral("class"),    QStringLiteral("id"),      QStringLiteral("lang"),
           QStringLiteral("xml:lang"), QStringLiteral("dir"),     QStringLiteral("title"),
           QStringLiteral("alt"),      QStringLiteral("colspan"), QStringLiteral("rowspan"),
           QStringLiteral("span"),     QStringLiteral("start"),   QStringLiteral("datetime")};
    if (texts.contains(name))
        return AttributeKind::Text;
    if (element == QLatin1String("a") && name == QLatin1String("href"))
        return AttributeKind::Link;
    if (element == QLatin1String("img") && name == QLatin1String("src"))
        return AttributeKind::Picture;
    return AttributeKind::Dropped;
}

// The chapter from its <body> on, ending after a whole tag (the start of a
// chapter may be cut anywhere) and as valid UTF-8. Whatever precedes the
// body (styles, fonts) is not parsed at all.
QByteArray bodySource(const QByteArray &xhtml)
{
    static constexpr char kBody[] = "<body";
    const auto start = std::search(xhtml.cbegin(), xhtml.cend(), kBody, kBody + 5,
                                   [](char a, char b) { return std::tolower(uchar(a)) == b; });
    QByteArray source = xhtml.mid(start == xhtml.cend() ? 0 : start - xhtml.cbegin());
    source.truncate(source.lastIndexOf('>') + 1);
    return QString::fromUtf8(source).toUtf8();
}

pugi::xml_node findBody(const pugi::xml_node &node)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        if (EpubXml::localName(child).toLower() == QLatin1String("body"))
            return child;
        if (const pugi::xml_node body = findBody(child))
            return body;
    }
    return {};
}

class ExcerptWriter
{
public:
    QString markup() const { return m_out; }

    void children(const pugi::xml_node &parent)
    {
        for (pugi::xml_node child = parent.first_child(); child && !m_full;
             child = child.next_sibling()) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
                text(EpubXml::str(child.value()));
            else if (child.type() == pugi::node_element)
                element(child);
        }
    }

private:
    void element(const pugi::xml_node &node)
    {
        const QString local = EpubXml::localName(node).toLower();
        const Keep keep = keepOf(local);
        if (keep == Keep::Nothing)
            return;
        if (keep == Keep::Content) {
            children(node);
            return;
        }
        QString open = QLatin1Char('<') + local;
        for (const pugi::xml_attribute &attribute : node.attributes()) {
            const QString attributeName = EpubXml::str(attribute.name()).toLower();
            const QString value = EpubXml::str(attribute.value());
            const AttributeKind kind = attributeKind(local, attributeName);
            if (kind == AttributeKind::Dropped
                || (kind == AttributeKind::Link && !CatalogPreview::isSafeLink(value))
                || (kind == AttributeKind::Picture && !isSafePicture(value)))
                continue;
            open += QLatin1Char(' ') + attributeName + QStringLiteral("=\"") + escaped(value, true)
                + QLatin1Char('"');
        }
        const QString close = QStringLiteral("</") + local + QLatin1Char('>');
        const qsizetype cost = open.toUtf8().size() + close.size() + 1;
        if (cost > kMaxTagBytes)
            return;
        if (cost > m_bytesLeft) {
            m_full = true;
            return;
        }
        m_bytesLeft -= cost;
        if (isVoidElement(local) && !node.first_child()) {
            m_out += open + QStringLiteral("/>");
            return;
        }
        m_out += open + QLatin1Char('>');
        children(node);
        m_out += close;
    }

    // Runs of white space count as one character, as the page shows them.
    void text(const QString &raw)
    {
        QString piece;
        for (const QChar c : raw) {
            const bool space = c.isSpace();
            if (space && m_lastWasSpace)
                continue;
            if (m_charsLeft == 0) {
                m_full = true;
                break;
            }
            piece += space ? QLatin1Char(' ') : c;
            m_lastWasSpace = space;
            --m_charsLeft;
        }
        if (m_full) {
            // Cut at the last space, unless that loses much of the piece.
            const qsizetype space = piece.lastIndexOf(QLatin1Char(' '));
            if (space > piece.size() / 2)
                piece.truncate(space);
            piece += QChar(0x2026);
        }
        const QString out = escaped(piece);
        const qsizetype bytes = out.toUtf8().size();
        if (bytes > m_bytesLeft) {
            m_full = true;
            return;
        }
        m_bytesLeft -= bytes;
        m_out += out;
    }

    QString m_out;
    int m_charsLeft = CatalogPreview::kMaxChars;
    qsizetype m_bytesLeft = CatalogPreview::kMaxMarkupBytes;
    bool m_lastWasSpace = true;
    bool m_full = false;
};

} // namespace

QString CatalogPreview::excerpt(const QByteArray &xhtml)
{
    const QByteArray source = bodySource(xhtml);
    pugi::xml_document doc;
    // Leniently: a cut or broken document keeps what was read before the
    // fault. Entities are never expanded.
    doc.load_buffer(source.constData(), size_t(source.size()),
                    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment,
                    pugi::encoding_utf8);
    const pugi::xml_node body = findBody(doc);
    ExcerptWriter writer;
    writer.children(body ? body : pugi::xml_node(doc));
    return writer.markup().trimmed();
}
