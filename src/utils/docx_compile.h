#pragma once

#include "utils/epub_package.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

class ZipPackageReader;

// Reading a word-processor (Office Open XML) document into paragraphs and
// pictures. Synchronous and thread-safe.
namespace DocxCompile {

enum class DocBlockType { paragraph, image };

// "_DocBlockType.paragraph" / "_DocBlockType.image"; diagnostics only.
QString docBlockTypeName(DocBlockType type);

struct DocBlock
{
    DocBlockType type;
    // A paragraph's text (lines separated by "\n") or an image's asset path.
    QString value;

    static DocBlock paragraph(const QString &text) { return {DocBlockType::paragraph, text}; }
    static DocBlock image(const QString &assetPath) { return {DocBlockType::image, assetPath}; }
};

struct DocxContent
{
    QList<DocBlock> blocks;
    EpubAssets pictures; // "images/docx_" + n + extension, in document order
};

// Relationship id -> target of "word/_rels/document.xml.rels"; empty when
// the part is missing. Throws EpubCompileError on invalid UTF-8 or XML.
QMap<QString, QString> parseDocxRelationships(const ZipPackageReader &archive);

// Body paragraphs, table rows (" | " between cells) and pictures, in document
// order; the fallback paragraph when nothing is readable. Throws
// EpubCompileError / ZipPackageError with a text for the user.
DocxContent readDocx(const QByteArray &bytes);

// The chapter body: "<p>" per non-empty line, "<figure>" per picture.
QString renderDocBlocks(const QList<DocBlock> &blocks);

} // namespace DocxCompile
