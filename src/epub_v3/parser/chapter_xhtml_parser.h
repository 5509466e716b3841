#pragma once

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_xml.h"

#include <QByteArray>
#include <QString>

struct ChapterResources;

// Turns one chapter document into blocks. Reads element names, a few
// attributes and each element's own style attribute; of style sheets only
// what sizes pictures (PictureStyles). Stateless and synchronous; safe on
// any thread.
class ChapterXhtmlParser
{
public:
    // `href` is recorded in the result unchanged (callers pass the spine
    // chapter's href). Throws EpubError when the document is not well-formed,
    // unless `malformed` asks for what can be read of it
    // (EpubXml::loadRecovering()); a reader then sees the chapter's text.
    // With `resources` the style sheets the chapter links are read and each
    // picture's own size; without, only the chapter's own style elements
    // size pictures, and their own sizes are not known.
    static NormalizedChapter parse(const QString &href, const QByteArray &bytes,
                                   EpubXml::Malformed malformed = EpubXml::Malformed::Refuse,
                                   const ChapterResources *resources = nullptr);
};
