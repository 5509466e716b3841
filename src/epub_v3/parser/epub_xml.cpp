#include "epub_v3/parser/epub_xml.h"

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"

namespace EpubXml {

namespace {
constexpr int kMaxDepth = 1000;
}

void load(pugi::xml_document &doc, const QByteArray &bytes, const QString &documentName)
{
    // Round-trip through QString so malformed sequences become U+FFFD
    // instead of a parse failure.
    const QByteArray clean = QString::fromUtf8(bytes).toUtf8();
    // As a fragment, pugixml keeps text outside the root element, so the
    // checks below can refuse it.
    const unsigned int options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment;
    const pugi::xml_parse_result result
        = doc.load_buffer(clean.constData(), size_t(clean.size()), options, pugi::encoding_utf8);
    if (!result) {
        throw EpubError(QStringLiteral("Malformed XML in %1: %2 at offset %3")
                            .arg(documentName, QString::fromUtf8(result.description()))
                            .arg(result.offset));
    }
    // pugixml accepts several top-level elements and stray text; XML does not.
    int elements = 0;
    for (const pugi::xml_node &child : doc.children()) {
        if (child.type() == pugi::node_element) {
            ++elements;
        } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            if (!trimText(str(child.value())).isEmpty()) {
                throw EpubError(QStringLiteral("Malformed XML in %1: text outside the root element")
                                    .arg(documentName));
            }
        }
    }
    // The readers below walk the tree recursively; refuse nesting deep enough
    // to exhaust the stack instead of crashing on a hostile document.
    int depth = 0;
    for (pugi::xml_node node = doc.first_child(); node;) {
        if (node.first_child()) {
            node = node.first_child();
            if (++depth > kMaxDepth) {
                throw EpubError(
                    QStringLiteral("Malformed XML in %1: elements nested deeper than %2 levels")
                        .arg(documentName)
                        .arg(kMaxDepth));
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
    if (elements != 1) {
        throw EpubError(QStringLiteral("Malformed XML in %1: %2")
                            .arg(documentName,
                                 elements == 0 ? QStringLiteral("no root element")
                                               : QStringLiteral("more than one root element")));
    }
}

QString localName(const pugi::xml_node &node)
{
    const QString name = str(node.name());
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? name : name.mid(colon + 1);
}

namespace {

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

QString allText(const pugi::xml_node &node)
{
    QString out;
    appendText(node, out);
    return out;
}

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
