#pragma once

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_xml.h"

#include <QByteArray>
#include <QString>

// Turns one chapter document into blocks. Reads element names, a few
// attributes and each element's own style attribute; no style sheet, no
// class. Stateless and synchronous; safe on any thread.
class ChapterXhtmlParser
{
public:
    // `href` is recorded in the result unchanged (callers pass the spine
    // chapter's href). Throws EpubError when the document is not well-formed,
    // unless `malformed` asks for what can be read of it
    // (EpubXml::loadRecovering()); a reader then sees the chapter's text.
    static NormalizedChapter parse(const QString &href, const QByteArray &bytes,
                                   EpubXml::Malformed malformed = EpubXml::Malformed::Refuse);
};
