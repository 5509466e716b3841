#include "catalog_preview.h"

#include "epub_v3/parser/epub_xml.h"

#include <QSet>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>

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

// Markup-escaped text, quotes too for an attribute's value. A reference the
// parser leaves as written ("&nbsp;": only XML's own five and numeric ones
// are decoded) stays a reference.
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
            qsizetype end = i + 1;
            while (end < text.size() && end - i <= 32 && text.at(end).isLetterOrNumber()
                   && text.at(end).unicode() < 0x80)
                ++end;
            const bool reference = end > i + 1 && text.at(i + 1).isLetter() && end < text.size()
                && text.at(end) == QLatin1Char(';');
            out += reference ? QStringLiteral("&") : QStringLiteral("&amp;");
        } else {
            out += c;
        }
    }
    return out;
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
        const QString name = EpubXml::str(node.name());
        const QString local = EpubXml::localName(node).toLower();
        if (local == QLatin1String("script") || local == QLatin1String("style")
            || local == QLatin1String("head"))
            return;
        QString open = QLatin1Char('<') + name;
        for (const pugi::xml_attribute &attribute : node.attributes())
            open += QLatin1Char(' ') + EpubXml::str(attribute.name()) + QStringLiteral("=\"")
                + escaped(EpubXml::str(attribute.value()), true) + QLatin1Char('"');
        const QString close = QStringLiteral("</") + name + QLatin1Char('>');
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
