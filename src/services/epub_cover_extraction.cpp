// The EPUB cover search of BookImportService. It opens the archive on its own
// and shares nothing with the reading engine's caches.

#include "services/book_import_service.h"

#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_xml.h"
#include "utils/background.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"
#include "utils/text_utils.h"

#include <QRegularExpression>

namespace {

QString trimmedAttribute(const pugi::xml_node &node, const char *name)
{
    return TextUtils::trimmed(EpubXml::attribute(node, name));
}

// Keeps a missing attribute (nullopt) apart from one that is present but blank (an empty string).
std::optional<QString> optionalTrimmedAttribute(const pugi::xml_node &node, const char *name)
{
    if (!EpubXml::hasAttribute(node, name))
        return std::nullopt;
    return trimmedAttribute(node, name);
}

// Zip archives may list folders as entries of their own, with a trailing slash. They hold no data
// and must not match a file lookup.
bool isDirectoryEntry(const QString &name)
{
    return name.isEmpty() || name.endsWith(QLatin1Char('/'));
}

void loadXml(pugi::xml_document &doc, const EpubArchive &archive, int entry, const QString &name)
{
    EpubXml::load(doc, archive.readEntry(entry), name);
}

// Every element in document order (an iterative walk: no deep recursion).
std::vector<pugi::xml_node> allElements(const pugi::xml_document &doc)
{
    std::vector<pugi::xml_node> all;
    for (pugi::xml_node node = doc.first_child(); node;) {
        if (node.type() == pugi::node_element)
            all.push_back(node);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbs until a node has a next sibling. For <a><b/><c/></a> the walk goes a, b, c, then
        // climbs from c through a and the document node to a null node, which ends the outer loop.
        while (node && !node.next_sibling())
            node = node.parent();
        if (node)
            node = node.next_sibling();
    }
    return all;
}

// A plain function, so the closure never lives in a coroutine frame (see
// utils/background.h).
QCoro::Task<std::optional<BookImportService::FoundEpubCover>>
findEpubCoverInBackground(const QString &path)
{
    // The path is captured by copy, since the search runs on another thread after this function
    // has returned.
    return runInBackground([path] { return BookImportService::findEpubCover(path); });
}

} // namespace

// The matches come in document order. The callers count on it, because they settle for the first
// element that suits them.
std::vector<pugi::xml_node>
BookImportService::findElementsByLocalName(const pugi::xml_document &doc, const QString &localName)
{
    std::vector<pugi::xml_node> found;
    for (const pugi::xml_node &node : allElements(doc)) {
        if (EpubXml::localName(node).compare(localName, Qt::CaseInsensitive) == 0)
            found.push_back(node);
    }
    return found;
}

QString BookImportService::resolveArchivePath(const QString &baseDir, const QString &href)
{
    // Both forms stand for the archive root, where there is no folder to put in front of the href.
    if (baseDir.isEmpty() || baseDir == QLatin1String("."))
        return ArchivePath::normalize(href);
    return ArchivePath::join(baseDir, href);
}

// Finds an entry by exact path, by path ignoring case, or by the end of its path. Entries are
// tried in archive order and the first to pass one of these tests is taken. The result is an index
// into entryNames(), which callers also hand to readEntry().
std::optional<int> BookImportService::findArchiveFile(const EpubArchive &archive,
                                                      const QString &wanted)
{
    const QString target = ArchivePath::normalize(wanted);
    const QString targetLower = target.toLower();
    // The leading slash limits suffix matches to whole path segments: "c.jpg" matches
    // "images/c.jpg" but not "images/abc.jpg". Unlike the full comparison, this test respects
    // case.
    const QString suffix = QLatin1Char('/') + target;
    const QStringList names = archive.entryNames();
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (isDirectoryEntry(names[i]))
            continue;
        const QString name = ArchivePath::normalize(names[i]);
        if (name == target || name.toLower() == targetLower || name.endsWith(suffix))
            return int(i);
    }
    return std::nullopt;
}

// Gets the package document's path from the first rootfile with a non-blank full-path; later ones
// are not considered. The path is returned as the container states it, without checking that such
// an entry exists, which is left to resolveEpubCoverRef().
std::optional<QString> BookImportService::findOpfPath(const EpubArchive &archive)
{
    const std::optional<int> container
        = findArchiveFile(archive, QStringLiteral("META-INF/container.xml"));
    if (!container)
        return std::nullopt;
    pugi::xml_document doc;
    loadXml(doc, archive, *container, QStringLiteral("META-INF/container.xml"));
    for (const pugi::xml_node &rootfile :
         findElementsByLocalName(doc, QStringLiteral("rootfile"))) {
        const QString fullPath = trimmedAttribute(rootfile, "full-path");
        if (!fullPath.isEmpty())
            return ArchivePath::normalize(fullPath);
    }
    return std::nullopt;
}

// Works in two steps: a meta element named "cover" gives an id in its content, and the manifest
// item with that id gives the href. For example, content="img1" leads to the item with id="img1".
std::optional<ResolvedEpubCoverRef>
BookImportService::findEpub2CoverRef(const pugi::xml_document &opf, const QString &packageDir)
{
    QString coverId;
    for (const pugi::xml_node &meta : findElementsByLocalName(opf, QStringLiteral("meta"))) {
        if (trimmedAttribute(meta, "name").toLower() != QLatin1String("cover"))
            continue;
        const QString content = trimmedAttribute(meta, "content");
        // A cover meta with blank content is passed over, so a later one can still supply the id.
        if (!content.isEmpty()) {
            coverId = content;
            break;
        }
    }
    if (coverId.isEmpty())
        return std::nullopt;
    for (const pugi::xml_node &item : findElementsByLocalName(opf, QStringLiteral("item"))) {
        // Ids are compared with their case, unlike the meta name above.
        if (trimmedAttribute(item, "id") != coverId)
            continue;
        const QString href = trimmedAttribute(item, "href");
        // The id has been found, so other items are not tried. The nullopt lets
        // resolveEpubCoverRef() go on to its next way of naming a cover.
        if (href.isEmpty())
            return std::nullopt;
        return ResolvedEpubCoverRef {href, resolveArchivePath(packageDir, href),
                                     optionalTrimmedAttribute(item, "media-type")};
    }
    return std::nullopt;
}

std::optional<ResolvedEpubCoverRef>
BookImportService::findEpub3CoverRef(const pugi::xml_document &opf, const QString &packageDir)
{
    // Not static: this runs on pool threads.
    const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    for (const pugi::xml_node &item : findElementsByLocalName(opf, QStringLiteral("item"))) {
        // The attribute is a list separated by white space, so it is compared token by token: "svg
        // cover-image" counts, "my-cover-image" does not.
        const QStringList tokens
            = EpubXml::attribute(item, "properties").split(whiteSpace, Qt::SkipEmptyParts);
        const bool isCover = std::any_of(tokens.cbegin(), tokens.cend(), [](const QString &token) {
            return TextUtils::trimmed(token).toLower() == QLatin1String("cover-image");
        });
        if (!isCover)
            continue;
        const QString href = trimmedAttribute(item, "href");
        if (href.isEmpty())
            return std::nullopt;
        return ResolvedEpubCoverRef {href, resolveArchivePath(packageDir, href),
                                     optionalTrimmedAttribute(item, "media-type")};
    }
    return std::nullopt;
}

// The result points to a page, not to an image. resolveEpubCoverRef() passes it to
// resolveCoverImageFromDocument() to find the picture on that page.
std::optional<ResolvedEpubCoverRef>
BookImportService::findGuideCoverPageRef(const pugi::xml_document &opf, const QString &packageDir)
{
    for (const pugi::xml_node &reference :
         findElementsByLocalName(opf, QStringLiteral("reference"))) {
        if (trimmedAttribute(reference, "type").toLower() != QLatin1String("cover"))
            continue;
        const QString href = trimmedAttribute(reference, "href");
        if (href.isEmpty())
            return std::nullopt;
        return ResolvedEpubCoverRef {href, resolveArchivePath(packageDir, href),
                                     QStringLiteral("application/xhtml+xml")};
    }
    return std::nullopt;
}

// Goes by naming habits alone, so it is asked last. Only items declared as image/... are
// considered, which keeps out a page such as "cover.xhtml".
std::optional<ResolvedEpubCoverRef>
BookImportService::findHeuristicCoverRef(const pugi::xml_document &opf, const QString &packageDir)
{
    for (const pugi::xml_node &item : findElementsByLocalName(opf, QStringLiteral("item"))) {
        const QString href = trimmedAttribute(item, "href");
        if (href.isEmpty() || !EpubXml::hasAttribute(item, "media-type"))
            continue;
        const QString mediaType = trimmedAttribute(item, "media-type").toLower();
        if (!mediaType.startsWith(QLatin1String("image/")))
            continue;
        const QString hrefLower = href.toLower();
        // The id may contain "cover" anywhere, while the href needs a dot or underscore right
        // after it. With the id "i1", "img/cover_01.png" is accepted and "covers/a.png" is not.
        if (trimmedAttribute(item, "id").toLower().contains(QLatin1String("cover"))
            || hrefLower.contains(QLatin1String("cover."))
            || hrefLower.contains(QLatin1String("cover_")))
            return ResolvedEpubCoverRef {href, resolveArchivePath(packageDir, href), mediaType};
    }
    return std::nullopt;
}

std::optional<ResolvedEpubCoverRef> BookImportService::resolveCoverImageFromDocument(
    const EpubArchive &archive, const QString &pagePath, const std::optional<QString> &)
{
    const std::optional<int> page = findArchiveFile(archive, pagePath);
    if (!page)
        return std::nullopt;
    pugi::xml_document doc;
    loadXml(doc, archive, *page, pagePath);
    // Links on the page are relative to the page's own folder, which can differ from that of the
    // package document.
    const QString pageDir = ArchivePath::dirname(pagePath);
    // img offers src; an (SVG) image offers href, or else xlink:href.
    for (const pugi::xml_node &element : allElements(doc)) {
        const QString name = EpubXml::localName(element).toLower();
        QString value;
        if (name == QLatin1String("img")) {
            value = trimmedAttribute(element, "src");
        } else if (name == QLatin1String("image")) {
            // A plain href, when present, is the one used even if blank; xlink:href is read only
            // in its absence.
            value = EpubXml::hasAttribute(element, "href")
                ? trimmedAttribute(element, "href")
                : trimmedAttribute(element, "xlink:href");
        }
        if (value.isEmpty())
            continue;
        // Found through a page: the media type of the page is not the image's.
        const ResolvedEpubCoverRef candidate {value, resolveArchivePath(pageDir, value),
                                              std::nullopt};
        // An image that is not in the archive does not end the search: the walk goes on to the
        // next element, and the first image that exists wins.
        if (std::optional<ResolvedEpubCoverRef> located
            = locateExistingCoverRef(archive, candidate))
            return located;
    }
    return std::nullopt;
}

// Turns a reference into one whose archivePath is the name of a real entry, trying several
// readings of the href. The original href and media type are kept, because coverExtensionFrom()
// works from them.
std::optional<ResolvedEpubCoverRef>
BookImportService::locateExistingCoverRef(const EpubArchive &archive,
                                          const ResolvedEpubCoverRef &ref)
{
    const QRegularExpression leadingParents(QStringLiteral("^(\\.\\./)+"));
    // Covers hrefs that climb too far: "../../images/c.jpg" is also tried as "images/c.jpg".
    QString withoutParents = ref.href;
    withoutParents.remove(leadingParents);
    QStringList candidates;
    // The order sets the priority: first the path resolved against the referring document's
    // folder, then the href read from the archive root, then the href without its leading "../"
    // steps.
    for (const QString &candidate : {ref.archivePath, ArchivePath::normalize(ref.href),
                                     ArchivePath::normalize(withoutParents)}) {
        if (!candidates.contains(candidate))
            candidates << candidate;
    }
    // An href is a URL: "cover%20art.jpg" names the entry "cover art.jpg".
    for (const QString &candidate : QStringList(candidates)) {
        const QString decoded = EpubXml::percentDecoded(candidate);
        if (!candidates.contains(decoded))
            candidates << decoded;
    }
    const QStringList names = archive.entryNames();
    for (const QString &candidate : std::as_const(candidates)) {
        // The index from findArchiveFile() fits `names` because both come from the same archive's
        // entryNames().
        if (const std::optional<int> entry = findArchiveFile(archive, candidate))
            return ResolvedEpubCoverRef {ref.href, ArchivePath::normalize(names[*entry]),
                                         ref.mediaType};
    }
    return std::nullopt;
}

// Goes from the container to the package document and from there to a cover reference. An empty
// result from one of the find...Ref() calls means that the book does not name a cover that way,
// and the next way is tried; an empty result from locateExistingCoverRef() is final.
std::optional<ResolvedEpubCoverRef>
BookImportService::resolveEpubCoverRef(const EpubArchive &archive)
{
    const std::optional<QString> opfPath = findOpfPath(archive);
    if (!opfPath)
        return std::nullopt;
    const std::optional<int> opfEntry = findArchiveFile(archive, *opfPath);
    if (!opfEntry)
        return std::nullopt;
    pugi::xml_document opf;
    loadXml(opf, archive, *opfEntry, *opfPath);
    // This folder comes from the path as written in the container, not from the entry that
    // matched. If the whole book sits in an extra top folder, the suffix match in
    // findArchiveFile() still finds the images.
    const QString packageDir = ArchivePath::dirname(*opfPath);

    // The first of these that names a cover decides, even when its image is
    // missing; only the guide's cover page passes on when it leads nowhere.
    if (const auto ref = findEpub2CoverRef(opf, packageDir))
        return locateExistingCoverRef(archive, *ref);
    if (const auto ref = findEpub3CoverRef(opf, packageDir))
        return locateExistingCoverRef(archive, *ref);
    if (const auto page = findGuideCoverPageRef(opf, packageDir)) {
        if (auto image = resolveCoverImageFromDocument(archive, page->archivePath, page->mediaType))
            return image;
    }
    if (const auto ref = findHeuristicCoverRef(opf, packageDir))
        return locateExistingCoverRef(archive, *ref);
    return std::nullopt;
}

// Picks the extension, dot included, for the stored file. A known ending of the href wins over the
// media type: "img/Cover.PNG" gives ".png" whatever the type says, while "img/cover" with
// image/webp gives ".webp".
QString BookImportService::coverExtensionFrom(const QString &href,
                                              const std::optional<QString> &mediaType)
{
    // Without a slash lastIndexOf() returns -1, so mid(0) keeps the whole href.
    const QString lastSegment = href.mid(href.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = lastSegment.lastIndexOf(QLatin1Char('.'));
    // Looks only for a dot after the first character. A segment like ".png" is a name without an
    // extension, and -1 means there is no dot at all.
    if (dot > 0) {
        const QString extension = lastSegment.mid(dot).toLower();
        for (const char *known : {".jpg", ".jpeg", ".png", ".webp", ".gif"}) {
            if (extension == QLatin1String(known))
                return extension;
        }
    }
    const QString type = mediaType.value_or(QString()).toLower();
    if (type == QLatin1String("image/png"))
        return QStringLiteral(".png");
    if (type == QLatin1String("image/webp"))
        return QStringLiteral(".webp");
    if (type == QLatin1String("image/gif"))
        return QStringLiteral(".gif");
    // Reached for image/jpeg, for a missing type and for types not listed above.
    return QStringLiteral(".jpg");
}

// Does the whole search synchronously, file reading included, which is why tryExtractEpubCover()
// runs it in the background. Being static with its own archive object, it shares no state with
// another call.
std::optional<BookImportService::FoundEpubCover>
BookImportService::findEpubCover(const QString &epubPath)
{
    const std::shared_ptr<EpubArchive> archive = EpubArchive::fromFile(epubPath);
    const std::optional<ResolvedEpubCoverRef> ref = resolveEpubCoverRef(*archive);
    if (!ref)
        return std::nullopt;
    // The reference carries a path rather than an index, so the entry is looked up once more
    // before reading.
    const std::optional<int> entry = findArchiveFile(*archive, ref->archivePath);
    if (!entry)
        return std::nullopt;
    QByteArray bytes = archive->readEntry(*entry);
    // An entry without data counts as no cover, so no empty image file gets stored.
    if (bytes.isEmpty())
        return std::nullopt;
    return FoundEpubCover {ref->archivePath, std::move(bytes),
                           coverExtensionFrom(ref->href, ref->mediaType)};
}

// Returns the stored path, or nullopt both when the book has no cover and when something failed;
// only a failure is logged. Exceptions thrown by the search or by the write end here and do not
// reach the awaiting code.
QCoro::Task<std::optional<QString>> BookImportService::tryExtractEpubCover(QString epubPath)
{
    QString failure;
    try {
        const std::optional<FoundEpubCover> found = co_await findEpubCoverInBackground(epubPath);
        if (!found)
            co_return std::nullopt;
        const QString fileName
            = QStringLiteral("cover_") + StorageHelper::stamp() + found->extension;
        const QString stored = co_await StorageHelper::writeBytesToCovers(found->bytes, fileName);
        Logger::log(QStringLiteral("[Import][Cover] Extracted EPUB cover: ") + found->archivePath
                    + QStringLiteral(" -> ") + stored);
        co_return stored;
    } catch (const EpubError &error) {
        // EpubError has a handler of its own because its text comes from message(), not from
        // what().
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // Only the catch blocks lead here, since both outcomes inside the try block leave through
    // co_return.
    Logger::log(QStringLiteral("[Import][Cover] Cover extraction failed: ") + failure);
    co_return std::nullopt;
}
