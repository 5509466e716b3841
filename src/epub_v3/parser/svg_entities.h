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
// An entity's name is at most this long: a page declaring a longer one is
// refused, and a longer name after "&" names no entity of it.
constexpr qsizetype kMaxEntityNameBytes = 256;
// What expanding a page's entities may cost in all, counted in bytes: every
// reference to a declared entity, at any depth, costs its name and the value
// it expands to (which is read again for the references inside it), and
// kEntityReferenceCost besides, so that references to nothing count too. A
// page draws at most PicturePage::kMaxDrawnElements elements, and this leaves
// room for a few references in each.
constexpr qint64 kMaxEntityWork = 8 * 1024 * 1024;
constexpr qint64 kEntityReferenceCost = 40;

// `bytes` without a document type, the general entities it declared
// expanded where they are referenced (in text and attribute values, not in
// comments or character data sections). The same bytes when the document
// type declares no entity. None, with `error` set, when the declarations
// cannot be read or expand beyond the bounds.
std::optional<QByteArray> withEntitiesExpanded(const QByteArray &bytes, QString *error);

} // namespace SvgEntities
