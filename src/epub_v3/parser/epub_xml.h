#pragma once

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

// XML reading shared by the package reader and the chapter parser.
namespace EpubXml {

// Decodes `bytes` as UTF-8 (malformed sequences replaced, never an error) and
// parses it strictly: well-formed, one root element, only the five predefined
// entities and numeric references decoded (any other named reference stays as
// written). White-space-only text nodes are kept. Throws EpubError naming
// `documentName` and the parser's description on failure.
void load(pugi::xml_document &doc, const QByteArray &bytes, const QString &documentName);

// What a reader makes of a document that is not well-formed.
enum class Malformed {
    Refuse, // load() fails with the parser's description
    Recover, // loadRecovering() reads what it can
};

// load(); when that fails, the document read leniently instead, the way a
// browser reads broken markup: an end tag closes the element it names and
// those left open inside it, one that names no open element is dropped, HTML
// elements that never have content (br, img, ...) need no end tag, a new
// paragraph or block ends an open paragraph, a "<" or "&" that starts no
// markup is text, and an unquoted attribute value runs to white space. Only
// the five predefined entities and numeric references are decoded, no
// declared entity is read, and elements nested deeper than 200 levels are
// dropped (their text is kept). The document type is dropped. Returns whether
// the document had to be read leniently; never fails on its content.
bool loadRecovering(pugi::xml_document &doc, const QByteArray &bytes, const QString &documentName);

// load() or loadRecovering(), as `malformed` says; returns whether the
// document was read leniently.
bool load(pugi::xml_document &doc, const QByteArray &bytes, const QString &documentName,
          Malformed malformed);

inline QString str(const pugi::char_t *text)
{
    return QString::fromUtf8(text);
}

// The name after any "prefix:".
QString localName(const pugi::xml_node &node);

// The namespace an element's name is in: the URI bound to its prefix (or the
// default namespace when it has none) by the nearest declaration on it or an
// ancestor; empty when none is declared.
QString namespaceUri(const pugi::xml_node &element);

// The element has this local name and is in `uri`. An element written without
// a prefix also matches when it is in no namespace or another default one, as
// packages that forget or misspell their namespace still open.
bool isElement(const pugi::xml_node &element, const char *uri, const char *local);

// The attribute with this local name whose prefix is bound to `uri`,
// whatever the prefix is; a null attribute when there is none.
pugi::xml_attribute namespacedAttributeNode(const pugi::xml_node &element, const char *uri,
                                            const char *local);

// The value of the attribute with this local name whose prefix is bound to
// `uri`, whatever the prefix is; empty when there is none.
QString namespacedAttribute(const pugi::xml_node &element, const char *uri, const char *local,
                            bool *found = nullptr);

// Whether the element has an attribute of exactly this name.
inline bool hasAttribute(const pugi::xml_node &node, const char *name)
{
    return bool(node.attribute(name));
}

inline QString attribute(const pugi::xml_node &node, const char *name)
{
    return str(node.attribute(name).value());
}

// All text and character data below `node`, concatenated, untrimmed.
QString allText(const pugi::xml_node &node);

// An href with its %XX escapes decoded as UTF-8 ("ch%201.xhtml" gives
// "ch 1.xhtml"); text without escapes comes back unchanged.
QString percentDecoded(const QString &href);

// Runs of white space become one space; the result is trimmed.
QString collapseWhitespace(const QString &text);

// Every element below `root` (not `root` itself) in document order, without
// recursion (a document can nest deeper than the stack goes).
template<typename F> void forEachDescendant(const pugi::xml_node &root, F &&visit)
{
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element)
            visit(node);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != root && !node.next_sibling())
            node = node.parent();
        if (!node || node == root)
            break;
        node = node.next_sibling();
    }
}

} // namespace EpubXml
