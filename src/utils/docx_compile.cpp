/*
 * Turns a DOCX file into an EPUB in the library. compileDocx hands the work to a worker:
 * readDocxFile loads the bytes, and readDocx opens them as a ZIP and flattens the document body
 * into paragraph and image blocks, with the pictures kept beside them. renderDocBlocks then makes
 * one HTML chapter of the blocks, which is packed with the pictures and written. An image block
 * and its picture are tied by the same asset path, so the two must be added together.
 */
#include "utils/docx_compile.h"

#include "utils/epub_compiler_support.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"
#include "utils/text_utils.h"
#include "utils/txt_compile.h"
#include "utils/unified_epub_compiler.h"
#include "utils/zip_package.h"

#include <QFileInfo>

#include <pugixml.hpp>

#include <cstring>
#include <functional>
#include <memory>

namespace DocxCompile {

namespace {

const QString kDocumentPart = QStringLiteral("word/document.xml");
const QString kRelationshipsPart = QStringLiteral("word/_rels/document.xml.rels");

// Parses an archive part as strict UTF-8 XML with a single root element.
std::unique_ptr<pugi::xml_document> parsePart(const QByteArray &bytes, const QString &name)
{
    // Checked before parsing because pugixml does not validate UTF-8 itself and would pass broken
    // bytes on into the text.
    if (!TxtCompile::isStrictUtf8(bytes))
        throw EpubCompileError(name + QStringLiteral(" is not valid UTF-8 text"),
                               name + QStringLiteral(" 不是有效的 UTF-8 文本"));
    QByteArrayView view(bytes);
    if (view.startsWith("\xEF\xBB\xBF"))
        view = view.sliced(3);
    // Nodes are mere handles into the document, so a caller must keep the returned pointer alive
    // for as long as it uses them.
    auto document = std::make_unique<pugi::xml_document>();
    // Keep white-space-only text: a run holding " " separates two words.
    const pugi::xml_parse_result result
        = document->load_buffer(view.data(), static_cast<size_t>(view.size()),
                                pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (!result)
        throw EpubCompileError(name + QStringLiteral(" XML does not parse: ")
                                   + QString::fromUtf8(result.description()),
                               name + QStringLiteral(" XML 解析失败"));
    // pugixml accepts several top-level elements, so they are counted here; text or other nodes
    // beside the root do not count.
    int roots = 0;
    for (pugi::xml_node child : document->children())
        roots += child.type() == pugi::node_element ? 1 : 0;
    if (roots != 1)
        throw EpubCompileError(name + QStringLiteral(" XML does not parse: not one root element"),
                               name + QStringLiteral(" XML 解析失败: 根元素不唯一"));
    return document;
}

bool hasLocalName(const pugi::xml_node &node, const char *localName)
{
    if (node.type() != pugi::node_element)
        return false;
    const char *name = node.name();
    // The prefix is the document's own choice, so "w:p" and "x:p" both match "p". The namespace
    // behind the prefix is not looked at.
    if (const char *colon = std::strrchr(name, ':'))
        name = colon + 1;
    return std::strcmp(name, localName) == 0;
}

// Calls fn for every descendant element with the local name, in document
// order (nested ones included).
void forEachDescendant(const pugi::xml_node &node, const char *localName,
                       const std::function<void(pugi::xml_node)> &fn)
{
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element)
            continue;
        if (hasLocalName(child, localName))
            fn(child);
        forEachDescendant(child, localName, fn);
    }
}

void appendInnerText(const pugi::xml_node &node, QByteArray &out)
{
    // Gathers raw UTF-8 bytes from text and CDATA at any depth; innerText converts them once at
    // the end.
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            out += child.value();
        else if (child.type() == pugi::node_element)
            appendInnerText(child, out);
    }
}

QString innerText(const pugi::xml_node &node)
{
    QByteArray text;
    appendInnerText(node, text);
    return QString::fromUtf8(text);
}

QString paragraphText(const pugi::xml_node &paragraph)
{
    QString text;
    // A sentence may be split over several t elements, even within a word, so they are joined with
    // nothing between and trimmed only as a whole: "Hel", "lo " and "world" give "Hello world".
    // Trimming each piece would glue the last two words together.
    forEachDescendant(paragraph, "t", [&](pugi::xml_node t) { text += innerText(t); });
    return TextUtils::trimmed(text);
}

QString tableText(const pugi::xml_node &table)
{
    QStringList rows;
    forEachDescendant(table, "tr", [&](pugi::xml_node row) {
        QStringList cells;
        forEachDescendant(row, "tc", [&](pugi::xml_node cell) {
            QStringList pieces;
            forEachDescendant(cell, "t", [&](pugi::xml_node t) {
                const QString piece = TextUtils::trimmed(innerText(t));
                if (!piece.isEmpty())
                    pieces.append(piece);
            });
            const QString cellText = pieces.join(u' ');
            // Empty cells are dropped rather than kept as gaps: a row of "A", an empty cell and
            // "B" becomes "A | B", so columns need not line up between rows.
            if (!cellText.isEmpty())
                cells.append(cellText);
        });
        if (!cells.isEmpty())
            rows.append(cells.join(QStringLiteral(" | ")));
    });
    return rows.join(u'\n');
}

} // namespace

QString docBlockTypeName(DocBlockType type)
{
    return type == DocBlockType::image ? QStringLiteral("_DocBlockType.image")
                                       : QStringLiteral("_DocBlockType.paragraph");
}

QMap<QString, QString> parseDocxRelationships(const ZipPackageReader &archive)
{
    QMap<QString, QString> relationships;
    const std::optional<QByteArray> bytes = archive.read(kRelationshipsPart);
    // A document without this part is still readable; with an empty map its pictures are skipped
    // and the text remains.
    if (!bytes)
        return relationships;
    const auto document = parsePart(*bytes, kRelationshipsPart);
    forEachDescendant(*document, "Relationship", [&](pugi::xml_node node) {
        const pugi::xml_attribute id = node.attribute("Id");
        const pugi::xml_attribute target = node.attribute("Target");
        if (id && target)
            relationships.insert(QString::fromUtf8(id.value()), QString::fromUtf8(target.value()));
    });
    return relationships;
}

DocxContent readDocx(const QByteArray &bytes)
{
    const ZipPackageReader archive(bytes);
    const std::optional<QByteArray> documentBytes = archive.read(kDocumentPart);
    if (!documentBytes)
        throw EpubCompileError(QStringLiteral("The DOCX has no word/document.xml"),
                               QStringLiteral("DOCX 缺少 word/document.xml"));
    const QMap<QString, QString> relationships = parseDocxRelationships(archive);
    QSet<QString> media;
    // Notes which media files the archive really holds, leaving out folder entries, so that a
    // picture reference can be checked before it is used.
    for (const QString &name : archive.entryNames()) {
        if (name.startsWith(QStringLiteral("word/media/")) && !name.endsWith(u'/'))
            media.insert(name);
    }

    const auto document = parsePart(*documentBytes, kDocumentPart);
    pugi::xml_node body;
    // The walk visits all matches and cannot stop early, so the test for a null handle keeps the
    // first body found.
    forEachDescendant(document->document_element(), "body", [&](pugi::xml_node node) {
        if (!body)
            body = node;
    });
    if (!body)
        throw EpubCompileError(QStringLiteral("The DOCX has no body element"),
                               QStringLiteral("DOCX 缺少 body 节点"));

    DocxContent content;
    // Direct children are taken in order, which keeps the reading order of paragraphs and tables.
    // Children of other kinds are passed over.
    for (pugi::xml_node child : body.children()) {
        if (hasLocalName(child, "p")) {
            const QString text = paragraphText(child);
            if (!text.isEmpty())
                content.blocks.append(DocBlock::paragraph(text));
            // The pictures of a paragraph follow its whole text, even when one stands in the
            // middle of a sentence. A paragraph with pictures only gives no text block.
            forEachDescendant(child, "blip", [&](pugi::xml_node blip) {
                QString embed;
                for (pugi::xml_attribute attribute : blip.attributes()) {
                    const char *name = attribute.name();
                    if (const char *colon = std::strrchr(name, ':'))
                        name = colon + 1;
                    if (std::strcmp(name, "embed") == 0) {
                        embed = QString::fromUtf8(attribute.value());
                        break;
                    }
                }
                // Leaves only this callback: an unresolved picture is skipped and the rest of the
                // document goes on.
                if (embed.isEmpty() || !relationships.contains(embed))
                    return;
                const QString target = relationships.value(embed);
                // Targets are usually relative to the word folder: "media/image1.png" becomes
                // "word/media/image1.png", the form in which the media set holds its names.
                const QString entry = target.startsWith(QStringLiteral("word/"))
                    ? target
                    : QStringLiteral("word/") + target;
                if (!media.contains(entry))
                    return;
                // The count before the append is the number, so the names start at images/docx_0
                // and stay unique. A picture used twice is stored twice, under two numbers.
                const QString assetPath = QStringLiteral("images/docx_")
                    + QString::number(content.pictures.size())
                    + EpubPackage::lowerExtension(target);
                content.pictures.append({assetPath, archive.read(entry).value_or(QByteArray())});
                content.blocks.append(DocBlock::image(assetPath));
            });
        } else if (hasLocalName(child, "tbl")) {
            const QString rows = tableText(child);
            if (!rows.isEmpty())
                content.blocks.append(DocBlock::paragraph(rows));
        }
    }
    // Keeps the block list from being empty, so the chapter has at least one paragraph to show.
    if (content.blocks.isEmpty())
        content.blocks.append(
            DocBlock::paragraph(QStringLiteral("DOCX 内容为空或当前版本暂不支持该文档结构。")));
    return content;
}

QString renderDocBlocks(const QList<DocBlock> &blocks)
{
    QString html;
    for (const DocBlock &block : blocks) {
        if (block.type == DocBlockType::image) {
            html += QStringLiteral("<figure><img src=\"") + EpubText::xmlAttribute(block.value)
                + QStringLiteral("\" alt=\"\" /></figure>\n");
            continue;
        }
        QStringList lines;
        // A table arrives as one block with a line per row, so each row becomes its own paragraph:
        // "A | B" and "C" give two p elements.
        for (const QString &line : block.value.split(u'\n')) {
            const QString clean = EpubText::sanitizeForXml(TextUtils::trimmed(line));
            // Tested again after sanitizing, which may leave nothing of a line that was not blank
            // before. Escaping comes last, on the text that is really written.
            if (!TextUtils::trimmed(clean).isEmpty())
                lines.append(QStringLiteral("<p>") + EpubText::escapeHtml(clean)
                             + QStringLiteral("</p>"));
        }
        html += lines.join(u'\n');
    }
    return html;
}

} // namespace DocxCompile

namespace {

// The archive reader's reason exists in English only: in Chinese the
// refusal says what it means for the reader.
DocxCompile::DocxContent readDocxFile(const QString &path)
{
    // Read outside the try block: only a ZipPackageError raised while the archive is being read
    // gets the new wording.
    const QByteArray bytes = EpubCompilerSupport::readWholeFile(path);
    try {
        return DocxCompile::readDocx(bytes);
    } catch (const ZipPackageError &error) {
        const QString name = QFileInfo(path).fileName();
        throw EpubCompileError(
            QStringLiteral("Not a readable DOCX document: %1 (%2)").arg(name, error.message()),
            QStringLiteral("无法阅读的 DOCX 文档：%1（文件已损坏或不是 DOCX 文档）").arg(name));
    }
}

} // namespace

QCoro::Task<CompiledPublication> UnifiedEpubCompiler::compileDocx(QString path, QString title,
                                                                  QString author)
{
    const QString baseName = EpubPackage::titleBaseName(title);
    // The lambda captures copies, as it runs on another thread while this coroutine is suspended.
    QFuture<EpubCompilerSupport::WorkerOutcome<EpubCompilerSupport::StoredBook>> future
        = EpubCompilerSupport::startWorker([path, title, author, baseName] {
              const DocxCompile::DocxContent content = readDocxFile(path);
              // The whole document becomes chapter 1; headings do not split it.
              const EpubChapter chapter {title, EpubPackage::chapterFileName(1),
                                         DocxCompile::renderDocBlocks(content.blocks)};
              const QByteArray epub = EpubPackage::buildReflowableEpub(
                  title, author, {chapter}, QString(), content.pictures, QString());
              return EpubCompilerSupport::StoredBook {
                  StorageHelper::writeBytesToLibrarySync(epub, baseName), content.pictures.size()};
          });
    EpubCompilerSupport::WorkerOutcome<EpubCompilerSupport::StoredBook> outcome = co_await future;
    const EpubCompilerSupport::StoredBook book = outcome.take();
    const QString name = book.name;
    // Reached only once the worker's result has been taken, so the log line stands for a finished
    // book.
    Logger::log(QStringLiteral("[Compiler][DOCX->EPUB] Built ") + name + QStringLiteral(" with ")
                + QString::number(book.count) + QStringLiteral(" embedded assets"));
    co_return CompiledPublication {name, {}};
}
