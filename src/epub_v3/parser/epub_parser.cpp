#include "epub_v3/parser/epub_parser.h"

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/picture_page.h"
#include "utils/logger.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

using EpubXml::attribute;
using EpubXml::forEachDescendant;
using EpubXml::hasAttribute;

namespace {

const QString kContainerPath = QStringLiteral("META-INF/container.xml");

// Elements are matched by namespace and local name, so a package written
// with prefixes ("opf:item") reads like one using the default namespace.
constexpr const char *kContainerNs = "urn:oasis:names:tc:opendocument:xmlns:container";
constexpr const char *kOpfNs = "http://www.idpf.org/2007/opf";
constexpr const char *kXhtmlNs = "http://www.w3.org/1999/xhtml";
constexpr const char *kOpsNs = "http://www.idpf.org/2007/ops";
constexpr const char *kNcxNs = "http://www.daisy.org/z3986/2005/ncx/";

QList<pugi::xml_node> descendantsNamed(const pugi::xml_node &root, const char *ns, const char *name)
{
    QList<pugi::xml_node> out;
    forEachDescendant(root, [&](const pugi::xml_node &node) {
        if (EpubXml::isElement(node, ns, name))
            out.append(node);
    });
    return out;
}

pugi::xml_node firstDescendantNamed(const pugi::xml_node &root, const char *ns, const char *name)
{
    pugi::xml_node found;
    forEachDescendant(root, [&](const pugi::xml_node &node) {
        if (!found && EpubXml::isElement(node, ns, name))
            found = node;
    });
    return found;
}

QList<pugi::xml_node> childrenNamed(const pugi::xml_node &node, const char *ns, const char *name)
{
    QList<pugi::xml_node> out;
    for (const pugi::xml_node &child : node.children()) {
        if (EpubXml::isElement(child, ns, name))
            out.append(child);
    }
    return out;
}

pugi::xml_node firstChildNamed(const pugi::xml_node &node, const char *ns, const char *name)
{
    for (const pugi::xml_node &child : node.children()) {
        if (EpubXml::isElement(child, ns, name))
            return child;
    }
    return {};
}

// Archive names are plain file names while hrefs are URLs: "ch%201.xhtml"
// names the entry "ch 1.xhtml". The name as written wins when the archive
// has it, so a file really called "100%25.xhtml" is still found.
QString entryPathFor(const EpubArchive &archive, const QString &dir, const QString &href)
{
    const QString written = ArchivePath::join(dir, href);
    if (!href.contains(QLatin1Char('%')) || archive.findFile(written))
        return written;
    const QString decoded = ArchivePath::join(dir, EpubXml::percentDecoded(href));
    return archive.findFile(decoded) ? decoded : written;
}

QStringList splitTokens(const QString &value)
{
    if (value.isEmpty())
        return {};
    // Compiled once: a big book's manifest asks for thousands of splits.
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    return value.split(whitespace, Qt::SkipEmptyParts);
}

// The trimmed text of the first element with this local name that has any.
std::optional<QString> firstTextByLocalName(const pugi::xml_node &root, const QString &local)
{
    std::optional<QString> found;
    forEachDescendant(root, [&](const pugi::xml_node &node) {
        if (found || EpubXml::localName(node) != local)
            return;
        const QString text = trimText(EpubXml::allText(node));
        if (!text.isEmpty())
            found = text;
    });
    return found;
}

QByteArray readRequired(const EpubArchive &archive, const QString &path,
                        const QString &missingMessage)
{
    std::optional<QByteArray> bytes = archive.readFile(path);
    if (!bytes)
        throw EpubError(missingMessage);
    return *bytes;
}

// Only (X)HTML documents are laid out as chapters; pictures in the spine are
// pages of their own (PicturePage).
bool isChapterDocument(const EpubAssetRef &record)
{
    if (record.mediaType.toLower().contains(QLatin1String("html")))
        return true;
    const QString href = record.href.toLower();
    return href.endsWith(QLatin1String(".xhtml")) || href.endsWith(QLatin1String(".html"))
        || href.endsWith(QLatin1String(".htm"));
}

bool isReadable(const EpubAssetRef &record)
{
    return isChapterDocument(record) || PicturePage::isPictureType(record.mediaType);
}

// The first item along the "fallback" chain that follows `record` (not
// `record` itself) and that `wanted` accepts, as EPUB reading systems do
// with foreign spine items. None when the chain ends, names an id the
// manifest lacks, or comes back on itself.
template<typename Wanted>
const EpubAssetRef *alongFallbacks(const EpubAssetRef *record, const QList<EpubAssetRef> &manifest,
                                   const QHash<QString, qsizetype> &positionOfId,
                                   const QHash<QString, QString> &fallbackOf, Wanted wanted)
{
    QSet<QString> visited;
    while (record) {
        if (visited.contains(record->id))
            return nullptr;
        visited.insert(record->id);
        const QString fallback = fallbackOf.value(record->id);
        const auto next = positionOfId.constFind(fallback);
        record
            = fallback.isEmpty() || next == positionOfId.constEnd() ? nullptr : &manifest.at(*next);
        if (record && wanted(*record))
            return record;
    }
    return nullptr;
}

// Where table-of-contents links are read: the archive (to decode names the
// way the manifest does), the folder of the navigation document or NCX, and
// the OPF directory the targets are rewritten against.
struct TocContext
{
    const EpubArchive &archive;
    QString docDir;
    QString opfDir;
};

// A table-of-contents link, written relative to the navigation document or
// NCX, rewritten relative to the OPF directory. One that names its own scheme
// ("http://...", "mailto:...") or its own server ("//host/x") points outside
// the book and is kept as written: as a path it would read "http:/..." or
// "../host/x".
QString resolveTocTarget(const QString &value, const TocContext &context)
{
    static const QRegularExpression outside(QStringLiteral("^(?://|[A-Za-z][A-Za-z0-9+.-]*:)"));
    if (outside.match(value).hasMatch())
        return value;
    const qsizetype hash = value.indexOf(QLatin1Char('#'));
    const QString pathPart = hash < 0 ? value : value.left(hash);
    const QString fragment = hash < 0 ? QString() : value.mid(hash + 1);
    QString path;
    if (!pathPart.isEmpty())
        path = ArchivePath::relative(entryPathFor(context.archive, context.docDir, pathPart),
                                     context.opfDir);
    if (fragment.isEmpty())
        return path;
    return path + QLatin1Char('#') + fragment;
}

QList<TocEntry> readNavList(const pugi::xml_node &ol, const TocContext &context)
{
    QList<TocEntry> entries;
    for (const pugi::xml_node &li : childrenNamed(ol, kXhtmlNs, "li")) {
        TocEntry entry;
        const pugi::xml_node a = firstChildNamed(li, kXhtmlNs, "a");
        const pugi::xml_node label = a ? a : firstChildNamed(li, kXhtmlNs, "span");
        if (label)
            entry.title = EpubXml::collapseWhitespace(EpubXml::allText(label));
        if (a) {
            const QString href = attribute(a, "href");
            if (!href.isEmpty())
                entry.href = resolveTocTarget(href, context);
        }
        if (const pugi::xml_node childList = firstChildNamed(li, kXhtmlNs, "ol"))
            entry.children = readNavList(childList, context);
        entries.append(entry);
    }
    return entries;
}

// The nav's epub:type, whatever prefix the document binds to the OPS
// namespace; a plain "type" when it has none.
QString navType(const pugi::xml_node &nav)
{
    bool found = false;
    const QString type = EpubXml::namespacedAttribute(nav, kOpsNs, "type", &found);
    if (found)
        return type;
    return hasAttribute(nav, "epub:type") ? attribute(nav, "epub:type") : attribute(nav, "type");
}

QList<TocEntry> readNavDocument(const QByteArray &bytes, const QString &navPath,
                                const TocContext &context)
{
    pugi::xml_document doc;
    EpubXml::load(doc, bytes, navPath);
    pugi::xml_node tocNav;
    forEachDescendant(doc, [&](const pugi::xml_node &node) {
        if (tocNav || !EpubXml::isElement(node, kXhtmlNs, "nav"))
            return;
        if (splitTokens(navType(node)).contains(QLatin1String("toc")))
            tocNav = node;
    });
    if (!tocNav)
        return {};
    const pugi::xml_node ol = firstChildNamed(tocNav, kXhtmlNs, "ol");
    if (!ol)
        return {};
    return readNavList(ol, context);
}

TocEntry readNavPoint(const pugi::xml_node &point, const TocContext &context)
{
    TocEntry entry;
    if (const pugi::xml_node text = firstDescendantNamed(point, kNcxNs, "text"))
        entry.title = EpubXml::collapseWhitespace(EpubXml::allText(text));
    if (const pugi::xml_node content = firstDescendantNamed(point, kNcxNs, "content")) {
        const QString src = attribute(content, "src");
        if (!src.isEmpty())
            entry.href = resolveTocTarget(src, context);
    }
    for (const pugi::xml_node &child : childrenNamed(point, kNcxNs, "navPoint"))
        entry.children.append(readNavPoint(child, context));
    return entry;
}

QList<TocEntry> readNcx(const QByteArray &bytes, const QString &ncxPath, const TocContext &context)
{
    pugi::xml_document doc;
    EpubXml::load(doc, bytes, ncxPath);
    const pugi::xml_node navMap = firstDescendantNamed(doc, kNcxNs, "navMap");
    if (!navMap)
        return {};
    QList<TocEntry> entries;
    for (const pugi::xml_node &point : childrenNamed(navMap, kNcxNs, "navPoint"))
        entries.append(readNavPoint(point, context));
    return entries;
}

void collectChapterTitles(const QList<TocEntry> &entries, const QString &opfDir,
                          QHash<QString, QString> &titles)
{
    for (const TocEntry &entry : entries) {
        if (!entry.href.isEmpty()) {
            const QString key
                = ArchivePath::join(opfDir, entry.href.section(QLatin1Char('#'), 0, 0));
            if (!entry.title.isEmpty() && !titles.contains(key))
                titles.insert(key, entry.title);
        }
        collectChapterTitles(entry.children, opfDir, titles);
    }
}

bool detectFixedLayout(const pugi::xml_node &opf, const ParsedEpub &book)
{
    const QString prePaginated = QStringLiteral("rendition:layout-pre-paginated");
    for (const pugi::xml_node &meta : descendantsNamed(opf, kOpfNs, "meta")) {
        if (attribute(meta, "property") == QLatin1String("rendition:layout")
            && EpubXml::collapseWhitespace(EpubXml::allText(meta))
                == QLatin1String("pre-paginated"))
            return true;
    }
    if (const pugi::xml_node spine = firstDescendantNamed(opf, kOpfNs, "spine")) {
        if (attribute(spine, "properties").contains(prePaginated))
            return true;
    }
    for (const pugi::xml_node &itemref : descendantsNamed(opf, kOpfNs, "itemref")) {
        if (attribute(itemref, "properties").contains(prePaginated))
            return true;
    }
    // Manifest ids are unique: the records of the spine's chapters are the
    // ones whose id the spine names (looked up by hash, not by a scan each).
    QSet<QString> spineIds;
    for (const SpineChapter &chapter : book.chapters)
        spineIds.insert(chapter.idref);
    for (const EpubAssetRef &record : book.manifest) {
        if (spineIds.contains(record.id) && record.properties.contains(prePaginated))
            return true;
    }
    return false;
}

QList<TocEntry> readTableOfContents(const EpubArchive &archive, const pugi::xml_node &opf,
                                    const ParsedEpub &book, const QString &opfDir)
{
    for (const EpubAssetRef &record : book.manifest) {
        if (!record.properties.contains(QLatin1String("nav")))
            continue;
        if (const std::optional<QByteArray> bytes = archive.readFile(record.fullPath)) {
            const QString navPath = ArchivePath::normalize(record.fullPath);
            QList<TocEntry> toc = readNavDocument(
                *bytes, navPath, TocContext {archive, ArchivePath::dirname(navPath), opfDir});
            if (!toc.isEmpty())
                return toc;
        }
        break; // only the first navigation record counts
    }

    const pugi::xml_node spine = firstDescendantNamed(opf, kOpfNs, "spine");
    const QString tocId = spine ? attribute(spine, "toc") : QString();
    if (tocId.isEmpty())
        return {};
    const EpubAssetRef *ncx = book.manifestItem(tocId);
    if (!ncx)
        return {};
    const std::optional<QByteArray> bytes = archive.readFile(ncx->fullPath);
    if (!bytes)
        return {};
    const QString ncxPath = ArchivePath::normalize(ncx->fullPath);
    return readNcx(*bytes, ncxPath, TocContext {archive, ArchivePath::dirname(ncxPath), opfDir});
}

} // namespace

std::optional<int> EpubParser::findArchiveFile(const EpubArchive &archive, const QString &path)
{
    return archive.findFile(path);
}

ParsedEpub EpubParser::parseArchive(const EpubArchive &archive, const QString &filePath,
                                    const QString &fallbackTitle)
{
    ParsedEpub book;
    book.filePath = filePath;

    // Container
    const QByteArray containerBytes
        = readRequired(archive, kContainerPath, QStringLiteral("EPUB container.xml not found"));
    QString rootPath;
    {
        pugi::xml_document container;
        EpubXml::load(container, containerBytes, kContainerPath);
        const pugi::xml_node rootfile = firstDescendantNamed(container, kContainerNs, "rootfile");
        rootPath = rootfile ? attribute(rootfile, "full-path") : QString();
    }
    if (rootPath.isEmpty())
        throw EpubError(QStringLiteral("EPUB rootfile full-path missing"));
    book.opfPath = ArchivePath::normalize(rootPath);

    // Package document
    const QByteArray opfBytes = readRequired(archive, book.opfPath,
                                             QStringLiteral("EPUB OPF not found: ") + book.opfPath);
    pugi::xml_document opf;
    EpubXml::load(opf, opfBytes, book.opfPath);
    const QString opfDir = ArchivePath::dirname(book.opfPath);

    book.title = firstTextByLocalName(opf, QStringLiteral("title")).value_or(fallbackTitle);
    book.author = firstTextByLocalName(opf, QStringLiteral("creator"));

    // Manifest: a repeated id keeps its first place but takes the later value.
    QHash<QString, qsizetype> positionOfId;
    QHash<QString, QString> fallbackOf;
    qint64 pathCharacters = 0;
    for (const pugi::xml_node &item : descendantsNamed(opf, kOpfNs, "item")) {
        if (!hasAttribute(item, "id") || !hasAttribute(item, "href"))
            continue;
        const QString href = attribute(item, "href");
        if (href.isEmpty())
            continue;
        EpubAssetRef record;
        record.id = attribute(item, "id");
        record.fullPath = entryPathFor(archive, opfDir, href);
        pathCharacters += record.fullPath.size();
        if (pathCharacters > kMaxManifestPathCharacters)
            break; // the records past the bound are not read
        record.href = record.fullPath == ArchivePath::join(opfDir, href)
            ? ArchivePath::normalize(href)
            : ArchivePath::normalize(EpubXml::percentDecoded(href));
        record.mediaType = attribute(item, "media-type");
        record.properties = splitTokens(attribute(item, "properties"));
        fallbackOf.insert(record.id, attribute(item, "fallback"));
        const auto existing = positionOfId.constFind(record.id);
        if (existing != positionOfId.constEnd()) {
            book.manifest[*existing] = record;
        } else {
            positionOfId.insert(record.id, book.manifest.size());
            book.manifest.append(record);
        }
    }
    // Made here, before the book is handed to other threads, which only read it.
    book.indexManifest();

    // Spine: linear="no" items are read like the others. A chapter keeps
    // the spine's idref (location strings name it). A chapter document or a
    // picture is read as itself (a picture keeps the chapter document along
    // its fallback chain for when it cannot be drawn); any other item reads
    // the first chapter document or picture its fallback chain leads to.
    for (const pugi::xml_node &itemref : descendantsNamed(opf, kOpfNs, "itemref")) {
        if (!hasAttribute(itemref, "idref"))
            continue;
        const QString idref = attribute(itemref, "idref");
        const auto position = positionOfId.constFind(idref);
        const EpubAssetRef *record
            = position == positionOfId.constEnd() ? nullptr : &book.manifest.at(*position);
        if (record && !isReadable(*record))
            record = alongFallbacks(record, book.manifest, positionOfId, fallbackOf, isReadable);
        if (!record)
            continue;
        SpineChapter chapter;
        chapter.index = int(book.chapters.size());
        chapter.idref = idref;
        chapter.href = record->href;
        chapter.fullPath = record->fullPath;
        chapter.mediaType = record->mediaType;
        if (!isChapterDocument(*record)) {
            if (const EpubAssetRef *fallback = alongFallbacks(record, book.manifest, positionOfId,
                                                              fallbackOf, isChapterDocument)) {
                chapter.fallbackHref = fallback->href;
                chapter.fallbackFullPath = fallback->fullPath;
            }
        }
        book.chapters.append(chapter);
    }

    book.toc = readTableOfContents(archive, opf, book, opfDir);

    QHash<QString, QString> titles;
    collectChapterTitles(book.toc, opfDir, titles);
    for (SpineChapter &chapter : book.chapters) {
        const auto title = titles.constFind(chapter.fullPath);
        if (title != titles.constEnd())
            chapter.title = *title;
    }

    book.isFixedLayout = detectFixedLayout(opf, book);
    return book;
}

namespace {

QString parseStartLine(const QString &bookId, const QString &filePath)
{
    return QStringLiteral("[EpubV3][Parser] Parse start: bookId=%1, filePath=%2")
        .arg(bookId, filePath);
}

QString parseDoneLine(const ParsedEpub &book)
{
    return QStringLiteral("[EpubV3][Parser] Parse done: title=%1, spine=%2, toc=%3, fixedLayout=%4")
        .arg(book.title, QString::number(book.chapters.size()), QString::number(book.toc.size()),
             book.isFixedLayout ? QStringLiteral("true") : QStringLiteral("false"));
}

struct ParseOutcome
{
    std::optional<ParsedEpub> book;
    QString error;
};

ParseOutcome parseFileCaught(const QString &filePath, const QString &fallbackTitle,
                             const EpubParser::ArchiveOpener &open = {})
{
    ParseOutcome outcome;
    try {
        const std::shared_ptr<EpubArchive> archive
            = open ? open(filePath) : EpubArchive::fromFile(filePath);
        outcome.book = EpubParser::parseArchive(*archive, filePath, fallbackTitle);
    } catch (const EpubError &error) {
        outcome.error = error.message();
    } catch (const std::exception &error) {
        // e.g. std::bad_alloc on a hostile file: a clear failure, not a crash
        outcome.error = QString::fromLocal8Bit(error.what());
    }
    return outcome;
}

} // namespace

ParsedEpub EpubParser::parseSync(const QString &bookId, const QString &filePath,
                                 const QString &fallbackTitle)
{
    Logger::log(parseStartLine(bookId, filePath));
    ParseOutcome outcome = parseFileCaught(filePath, fallbackTitle);
    if (!outcome.book)
        throw EpubError(outcome.error);
    Logger::log(parseDoneLine(*outcome.book));
    return std::move(*outcome.book);
}

QCoro::Task<EpubResult<ParsedEpub>> EpubParser::tryParse(QString bookId, QString filePath,
                                                         QString fallbackTitle)
{
    return tryParseWith(bookId, filePath, fallbackTitle, {});
}

QFuture<EpubResult<ParsedEpub>> EpubParser::startParse(const QString &bookId,
                                                       const QString &filePath,
                                                       const QString &fallbackTitle,
                                                       ArchiveOpener open)
{
    Logger::log(parseStartLine(bookId, filePath));
    return QtConcurrent::run([filePath, fallbackTitle, open = std::move(open)] {
        ParseOutcome outcome = parseFileCaught(filePath, fallbackTitle, open);
        if (!outcome.book)
            return EpubResult<ParsedEpub>::failure(outcome.error);
        return EpubResult<ParsedEpub>::success(std::move(*outcome.book));
    });
}

ParsedEpub EpubParser::finishParse(QFuture<EpubResult<ParsedEpub>> parsing)
{
    if (parsing.resultCount() < 1)
        throw EpubError(QStringLiteral("the book was not read"));
    EpubResult<ParsedEpub> result = parsing.takeResult();
    if (!result.ok())
        throw EpubError(result.error);
    Logger::log(parseDoneLine(*result.value));
    return std::move(*result.value);
}

QCoro::Task<EpubResult<ParsedEpub>> EpubParser::tryParseWith(QString bookId, QString filePath,
                                                             QString fallbackTitle,
                                                             ArchiveOpener open)
{
    Logger::log(parseStartLine(bookId, filePath));
    // GCC 12 destroys non-trivial temporaries inside a co_await operand
    // twice, so the worker's closure must not be one: name the future first.
    auto outcome = std::make_shared<ParseOutcome>();
    QFuture<void> work = QtConcurrent::run([filePath, fallbackTitle, outcome, open] {
        *outcome = parseFileCaught(filePath, fallbackTitle, open);
    });
    co_await work;
    if (!outcome->book)
        co_return EpubResult<ParsedEpub>::failure(outcome->error);
    Logger::log(parseDoneLine(*outcome->book));
    co_return EpubResult<ParsedEpub>::success(std::move(*outcome->book));
}

QCoro::Task<ParsedEpub> EpubParser::parse(QString bookId, QString filePath, QString fallbackTitle)
{
    QCoro::Task<EpubResult<ParsedEpub>> attempt = tryParse(bookId, filePath, fallbackTitle);
    EpubResult<ParsedEpub> result = co_await attempt;
    if (!result.ok())
        throw EpubError(result.error);
    co_return std::move(*result.value);
}
