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

inline QString str(const pugi::char_t *text)
{
    return QString::fromUtf8(text);
}

// The name after any "prefix:".
QString localName(const pugi::xml_node &node);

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

// Runs of white space become one space; the result is trimmed.
QString collapseWhitespace(const QString &text);

} // namespace EpubXml
