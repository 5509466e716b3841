#include "epub_v3/parser/epub_xml.h"

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"

#include <QUrl>

#include <cstring>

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
    // The document type is kept only to see whether it declares entities.
    const unsigned int options
        = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment | pugi::parse_doctype;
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
            break; // the document type comes before the root element, at most once
        }
    }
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

// The URI bound to `prefix` (empty: the default namespace) in scope at
// `element`.
QString boundUri(const pugi::xml_node &element, const QString &prefix)
{
    const QString wanted
        = prefix.isEmpty() ? QStringLiteral("xmlns") : QStringLiteral("xmlns:") + prefix;
    const QByteArray name = wanted.toUtf8();
    for (pugi::xml_node node = element; node; node = node.parent()) {
        if (node.type() != pugi::node_element)
            continue;
        if (const pugi::xml_attribute declaration = node.attribute(name.constData()))
            return str(declaration.value());
    }
    return {};
}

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
    return prefix.isEmpty() || boundUri(element, prefix) == QLatin1String(uri);
}

QString namespacedAttribute(const pugi::xml_node &element, const char *uri, const char *local,
                            bool *found)
{
    if (found)
        *found = false;
    for (const pugi::xml_attribute &attribute : element.attributes()) {
        const QString name = str(attribute.name());
        const QString prefix = prefixOf(name);
        if (prefix.isEmpty() || prefix == QLatin1String("xmlns")
            || name.mid(prefix.size() + 1) != QLatin1String(local))
            continue;
        if (boundUri(element, prefix) == QLatin1String(uri)) {
            if (found)
                *found = true;
            return str(attribute.value());
        }
    }
    return {};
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

QString percentDecoded(const QString &href)
{
    if (!href.contains(QLatin1Char('%')))
        return href;
    return QUrl::fromPercentEncoding(href.toUtf8());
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
