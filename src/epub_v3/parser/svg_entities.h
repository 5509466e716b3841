#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The general entities an SVG page's document type declares, expanded where
// the page refers to them before it is read as XML: the XML reader reads no
// document type, and nothing it declares may reach the renderer.
namespace SvgEntities {

// Entities a document type declares are expanded at most this deep, and add
// at most this much to the document.
constexpr int kMaxEntityDepth = 16;
constexpr qsizetype kMaxEntityExpansionBytes = 1024 * 1024;
// Every reference to a declared entity that is expanded, at any depth, counts
// against this: a page draws at most PicturePage::kMaxDrawnElements elements, and this
// leaves room for a few references in each.
constexpr qint64 kMaxEntityReferences = 200000;

// `bytes` without a document type, the general entities it declared
// expanded where they are referenced (in text and attribute values, not in
// comments or character data sections). The same bytes when the document
// type declares no entity. None, with `error` set, when the declarations
// cannot be read or expand beyond the bounds.
std::optional<QByteArray> withEntitiesExpanded(const QByteArray &bytes, QString *error);

} // namespace SvgEntities
