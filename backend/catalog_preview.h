#pragma once

#include <QByteArray>
#include <QString>

// What the catalog sends as a book's preview: the start of a chapter, as
// much as the program's detail page shows (18 lines of its plain text) on
// the widest window, never the whole chapter. A chapter may inflate to
// 16 MiB; its preview stays a few kilobytes.
namespace CatalogPreview {
// Characters of text in an excerpt at most.
constexpr int kMaxChars = 8000;
// Bytes of markup in an excerpt at most, tags included.
constexpr qsizetype kMaxMarkupBytes = 64 * 1024;
// Bytes from the start of a chapter that are read for its preview: room for
// a long <head> and far more of the body than a preview shows.
constexpr qint64 kReadBytes = 2 * 1024 * 1024;

// The markup of the start of the body of the chapter document `xhtml`
// (which may be only the start of the document, cut anywhere): its elements
// in order until kMaxChars characters of text, the text cut at a space and
// ended with "…", every element that is opened also closed.
// Only elements of running text, tables, lists, pictures and links are kept,
// with a few harmless attributes (class, id, lang, dir, title, alt, ...),
// links to the web, to mail or within the book, and pictures from the book
// or inline: no event handler, style, script, frame, embedded object, form
// or control reaches a client. Comments and tags that carry large data
// (inline pictures) are left out. Of a document that is not well-formed,
// what comes before the fault.
QString excerpt(const QByteArray &xhtml);

// Whether a preview keeps `address` as a link: to the web or to mail, or
// within the book; never a script or any other scheme, however written.
bool isSafeLink(const QString &address);
} // namespace CatalogPreview
