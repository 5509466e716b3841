#include "epub_v3/parser/picture_page.h"

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/picture_page_parts.h"
#include "epub_v3/parser/svg_entities.h"

#include <QCryptographicHash>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace PicturePage {

namespace {

QString bareType(const QString &mediaType)
{
    return mediaType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

// Elements of an SVG document that draw nothing themselves.
bool drawsNothing(const QString &localName)
{
    return localName == QLatin1String("title") || localName == QLatin1String("desc")
        || localName == QLatin1String("metadata") || localName == QLatin1String("defs")
        || localName == QLatin1String("style");
}

// The attribute naming the picture an <image> shows: its href, or else its
// xlink:href, as the chapter parser and the SVG renderer read them.
pugi::xml_attribute imageHrefAttribute(const pugi::xml_node &image)
{
    if (const pugi::xml_attribute plain = image.attribute("href"))
        return plain;
    if (const pugi::xml_attribute linked
        = EpubXml::namespacedAttributeNode(image, "http://www.w3.org/1999/xlink", "href"))
        return linked;
    return image.attribute("xlink:href");
}

// A data: address: its bytes as its value starts (white space before it
// passed over).
bool isDataAddress(const char *value)
{
    while (*value == ' ' || *value == '\t' || *value == '\n' || *value == '\r')
        ++value;
    return qstrnicmp(value, "data:", 5) == 0;
}

// The picture an <image> names.
QString imageHref(const pugi::xml_node &image)
{
    return trimText(EpubXml::str(imageHrefAttribute(image).value()));
}

// The bytes a data: address carries, and whether it says it is an SVG;
// none when it is no data: address.
struct Carried
{
    QByteArray bytes;
    bool svg = false;
};
std::optional<Carried> carriedBytes(const char *value, bool kindOnly = false)
{
    const QByteArrayView address = QByteArrayView(value).trimmed();
    if (address.size() < 5 || qstrnicmp(address.data(), "data:", 5) != 0)
        return std::nullopt;
    const qsizetype comma = address.indexOf(',');
    if (comma < 0)
        return Carried {};
    const QByteArray header = address.sliced(5, comma - 5).toByteArray().toLower();
    const QByteArrayView data = address.sliced(comma + 1);
    Carried carried;
    carried.svg = header.startsWith("image/svg");
    if (kindOnly)
        return carried;
    if (header.endsWith(";base64"))
        carried.bytes = QByteArray::fromBase64(data.toByteArray());
    else
        carried.bytes = QByteArray::fromPercentEncoding(data.toByteArray());
    return carried;
}

// The archive path of the picture `href` names from an SVG at `svgFullPath`;
// none for an inline picture, another file or an address.
std::optional<QString> bookPicturePath(const QString &href, const QString &svgFullPath)
{
    const QString file = href.section(QLatin1Char('#'), 0, 0);
    if (file.isEmpty() || href.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
        return std::nullopt;
    // A scheme ("file:", "http:") before any "/" names no file of the book.
    const qsizetype colon = file.indexOf(QLatin1Char(':'));
    if (colon >= 0 && (file.indexOf(QLatin1Char('/')) < 0 || colon < file.indexOf(QLatin1Char('/'))))
        return std::nullopt;
    return ArchivePath::join(ArchivePath::dirname(ArchivePath::normalize(svgFullPath)), file);
}

// Nothing under `root` draws: only groups, titles, descriptions, metadata,
// styles and definitions, and no text.
bool drawsNothingByDesign(const pugi::xml_node &root)
{
    const auto visit = [](const pugi::xml_node &parent, const auto &self) -> bool {
        for (const pugi::xml_node &child : parent.children()) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                if (!trimText(EpubXml::str(child.value())).isEmpty())
                    return false;
                continue;
            }
            if (child.type() != pugi::node_element)
                continue;
            const QString name = EpubXml::localName(child);
            // What is only defined draws only where it is used.
            if (drawsNothing(name) || name == QLatin1String("symbol")
                || name == QLatin1String("clipPath") || name == QLatin1String("mask")
                || name == QLatin1String("marker") || name == QLatin1String("pattern")
                || name == QLatin1String("linearGradient") || name == QLatin1String("radialGradient")
                || name == QLatin1String("filter") || name == QLatin1String("script")
                || name == QLatin1String("view"))
                continue;
            if (name != QLatin1String("g") && name != QLatin1String("svg")
                && name != QLatin1String("a") && name != QLatin1String("switch"))
                return false;
            if (!self(child, self))
                return false;
        }
        return true;
    };
    return visit(root, visit);
}

// `svg` read as an SVG document: entities its document type declares
// expanded first, within the bounds. None, with `error` and `why` set,
// otherwise.
bool loadSvg(pugi::xml_document &doc, const QByteArray &svg, const QString &svgFullPath,
             QString *error, PageRefusal *why)
{
    *why = PageRefusal::BeyondBounds;
    if (svg.size() > kMaxSvgBytes) {
        *error = QStringLiteral("it is larger than %1 bytes").arg(kMaxSvgBytes);
        return false;
    }
    const std::optional<QByteArray> expanded = SvgEntities::withEntitiesExpanded(svg, error);
    if (!expanded) {
        // Its entities past their bounds, or its document type unreadable.
        if (error->startsWith(QLatin1String("its document type cannot be read")))
            *why = PageRefusal::Unreadable;
        return false;
    }
    *why = PageRefusal::Unreadable;
    try {
        EpubXml::load(doc, *expanded, svgFullPath);
    } catch (const EpubError &failure) {
        *error = failure.message();
        return false;
    }
    if (EpubXml::localName(doc.document_element()) != QLatin1String("svg")) {
        *error = QStringLiteral("it is no SVG document");
        return false;
    }
    *why = PageRefusal::BeyondBounds;
    if (Parts::nestingDepth(doc.document_element(), kMaxNestingDepth) > kMaxNestingDepth) {
        *error = QStringLiteral("it nests elements deeper than %1 levels").arg(kMaxNestingDepth);
        return false;
    }
    *why = PageRefusal::None;
    return true;
}

} // namespace

bool isPictureType(const QString &mediaType)
{
    const QString type = bareType(mediaType);
    return type == QLatin1String("image/jpeg") || type == QLatin1String("image/png")
        || type == QLatin1String("image/gif") || type == QLatin1String("image/webp")
        || type == QLatin1String("image/svg+xml");
}

bool isSvgType(const QString &mediaType)
{
    return bareType(mediaType) == QLatin1String("image/svg+xml");
}

std::optional<QString> framedPicture(const QByteArray &svg, const QString &svgFullPath)
{
    pugi::xml_document doc;
    QString error;
    PageRefusal why = PageRefusal::None;
    if (!loadSvg(doc, svg, svgFullPath, &error, &why))
        return std::nullopt;
    const pugi::xml_node root = doc.document_element();
    // Walks the groups below the root; any element that draws, other than
    // the one picture, makes the page a drawing of its own.
    std::optional<QString> found;
    bool other = false;
    const auto visit = [&](const pugi::xml_node &parent, const auto &self) -> void {
        for (const pugi::xml_node &child : parent.children()) {
            if (other)
                return;
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                if (!trimText(EpubXml::str(child.value())).isEmpty())
                    other = true;
                continue;
            }
            if (child.type() != pugi::node_element)
                continue;
            const QString name = EpubXml::localName(child);
            if (drawsNothing(name))
                continue;
            if (name == QLatin1String("g")) {
                self(child, self);
                continue;
            }
            if (name != QLatin1String("image") || found) {
                other = true;
                return;
            }
            found = bookPicturePath(imageHref(child), svgFullPath);
            if (!found) {
                other = true;
                return;
            }
        }
    };
    visit(root, visit);
    if (other)
        return std::nullopt;
    return found;
}

namespace {

void removeHrefs(pugi::xml_node element)
{
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;) {
        const pugi::xml_attribute next = attribute.next_attribute();
        const QString attributeName = EpubXml::str(attribute.name());
        if (attributeName == QLatin1String("href") || attributeName.endsWith(QLatin1String(":href")))
            element.remove_attribute(attribute);
        attribute = next;
    }
}

} // namespace

namespace {

// The page's markup as pugixml writes it, straight into one buffer.
class MarkupWriter : public pugi::xml_writer
{
public:
    explicit MarkupWriter(QByteArray &out) : m_out(out) {}
    void write(const void *data, size_t size) override
    {
        m_out.append(static_cast<const char *>(data), qsizetype(size));
    }

private:
    QByteArray &m_out;
};

// Where an SVG page's pictures come from while it is made ready.
struct PictureSources
{
    // Made ready to be drawn: the pictures that lie beside the page.
    const QSet<QString> *beside = nullptr;
    // Otherwise: the pictures of the book, and those the page carries.
    const std::function<std::optional<Picture>(const QString &path)> *book = nullptr;
    const std::function<std::optional<Picture>(const QByteArray &bytes)> *carried = nullptr;
};

// The pictures a page names, each once: by its archive path, or the data:
// address that carries it.
struct NamedPicture
{
    QList<pugi::xml_node> images;
    bool carried = false;
};

std::optional<PreparedSvg> prepare(const QByteArray &svg, const QString &svgFullPath,
                                   const PictureSources &sources, QString *error,
                                   PageRefusal *refusal, std::optional<int> drawWidth,
                                   const std::atomic_bool *stop)
{
    const auto refuse = [error, refusal](PageRefusal why, const QString &reason) {
        if (error)
            *error = reason;
        if (refusal)
            *refusal = why;
        return std::optional<PreparedSvg>();
    };
    const auto stopped = [stop] { return stop && stop->load(); };
    const auto notWanted = [&refuse] {
        return refuse(PageRefusal::NotWanted, QStringLiteral("the page is no longer wanted"));
    };
    pugi::xml_document doc;
    QString reason;
    PageRefusal why = PageRefusal::None;
    if (!loadSvg(doc, svg, svgFullPath, &reason, &why))
        return refuse(why, reason);
    if (stopped())
        return notWanted();
    pugi::xml_node root = doc.document_element();
    // What the renderer would be asked to draw, before anything is made or
    // written in: characters placed one by one count the spans they become.
    const std::optional<qint64> drawn = Parts::drawnElements(root, kMaxDrawnElements);
    if (!drawn)
        return refuse(PageRefusal::Unreadable, QStringLiteral("an element of it draws itself"));
    if (*drawn > kMaxDrawnElements)
        return refuse(PageRefusal::BeyondBounds,
                      QStringLiteral("it draws more than %1 elements").arg(kMaxDrawnElements));
    if (stopped())
        return notWanted();
    PreparedSvg result;
    result.blank = drawsNothingByDesign(root);
    // The document type dropped (and the entities it declared expanded):
    // the renderer gets the document as read here.
    bool changed = svg.contains("<!DOCTYPE");
    // The renderer's own default is 12 px. As the lowest of the document's
    // own rules, the attribute gives way to any style sheet of it.
    const QString rootStyle = EpubXml::attribute(root, "style");
    if (!EpubXml::hasAttribute(root, "font-size") && !rootStyle.contains(QLatin1String("font-size"))
        && !rootStyle.contains(QLatin1String("font:"))) {
        root.append_attribute("font-size").set_value("16");
        changed = true;
    }
    // The <image> elements naming a picture of the book, by its archive
    // path, and those carrying one, by its address; the texts whose
    // characters are placed one by one, and what splitting them adds; and
    // the markup's size without the pictures it carries. Made ready to be
    // drawn, a page names only the pictures beside it.
    QHash<QString, NamedPicture> named;
    QStringList order;
    std::vector<pugi::xml_node> placed;
    qint64 placedBytes = 0;
    qint64 inlineBytes = 0;
    qint64 stayingBytes = 0; // of the pictures it carries that stay in it
    const auto visit = [&](const pugi::xml_node &parent, const auto &self) -> void {
        for (pugi::xml_node child : parent.children()) {
            if (child.type() != pugi::node_element)
                continue;
            const QString name = EpubXml::localName(child);
            // A filter's picture is read as an <image>'s is, unless it names
            // an element of the page.
            const bool filterPicture = name == QLatin1String("feImage");
            if (name == QLatin1String("image") || filterPicture) {
                const pugi::xml_attribute hrefAttribute = imageHrefAttribute(child);
                if (isDataAddress(hrefAttribute.value())) {
                    const qint64 bytes = qint64(std::strlen(hrefAttribute.value()));
                    inlineBytes += bytes;
                    // An SVG it carries the renderer draws as part of the
                    // page, and so does a page made ready to be drawn.
                    if (!sources.carried || !*sources.carried
                        || carriedBytes(hrefAttribute.value(), true)->svg) {
                        stayingBytes += bytes;
                        continue;
                    }
                    // Named by what it carries, read from its first <image>.
                    const QString key = QLatin1Char('\x01')
                        + QString::fromLatin1(QCryptographicHash::hash(
                                                  QByteArrayView(hrefAttribute.value()).trimmed(),
                                                  QCryptographicHash::Sha256)
                                                  .toHex());
                    if (!named.contains(key)) {
                        order.append(key);
                        named[key].carried = true;
                    }
                    named[key].images.append(child);
                    continue;
                }
                const QString href = imageHref(child);
                if (href.isEmpty() || (filterPicture && href.startsWith(QLatin1Char('#'))))
                    continue;
                if (sources.beside) {
                    if (!sources.beside->contains(href)) {
                        removeHrefs(child);
                        ++result.missingPictures;
                        changed = true;
                    }
                    continue;
                }
                if (!sources.book || !*sources.book)
                    continue;
                if (const std::optional<QString> path = bookPicturePath(href, svgFullPath)) {
                    if (!named.contains(*path))
                        order.append(*path);
                    named[*path].images.append(child);
                } else {
                    // The reference goes either way: the renderer never
                    // looks for it anywhere else.
                    removeHrefs(child);
                    ++result.missingPictures;
                    changed = true;
                }
                continue;
            }
            if (name == QLatin1String("text") || name == QLatin1String("tspan")) {
                const Parts::PlacedCharacters characters
                    = Parts::placedCharacters(child, kMaxDrawnElements);
                if (characters.spans > 0) {
                    placed.push_back(child);
                    placedBytes += characters.bytes;
                    continue;
                }
            }
            self(child, self);
        }
    };
    visit(doc, visit);
    if (svg.size() - inlineBytes + placedBytes > kMaxSvgMarkupBytes)
        return refuse(PageRefusal::BeyondBounds,
                      QStringLiteral("its markup is larger than %1 bytes").arg(kMaxSvgMarkupBytes));
    // Characters placed one by one, split now that what they make is known
    // to be within the bounds.
    for (const pugi::xml_node &text : placed) {
        if (stopped())
            return notWanted();
        changed = Parts::splitPlacedCharacters(text) || changed;
    }
    // Characters placed one by one went one level deeper: the page drawn
    // is the one whose nesting counts.
    if (changed && Parts::nestingDepth(root, kMaxNestingDepth) > kMaxNestingDepth)
        return refuse(PageRefusal::BeyondBounds,
                      QStringLiteral("it nests elements deeper than %1 levels").arg(kMaxNestingDepth));
    // Each picture is read once and handed over once, beside the page,
    // within the bounds for pictures: one larger than they allow alone is
    // left out, and past them the rest are left out too (too many
    // together), and not read: the page is not drawn whole however they
    // are. Every <image> naming it names that file, which the renderer
    // reads and decodes once. The pictures the page carries are counted
    // as those of the book, which they become; an SVG it carries counts
    // in its markup's bytes.
    qint64 pictureBytes = stayingBytes;
    qint64 picturePixels = 0;
    bool full = false;
    for (const QString &key : std::as_const(order)) {
        if (stopped())
            return notWanted();
        const NamedPicture &picture = named[key];
        const QList<pugi::xml_node> &images = picture.images;
        std::optional<Picture> read;
        if (!full) {
            if (picture.carried) {
                const std::optional<Carried> carried
                    = carriedBytes(imageHrefAttribute(images.first()).value());
                read = (*sources.carried)(carried ? carried->bytes : QByteArray());
                // None from the reader: its bytes are no picture it reads.
                if (!read) {
                    read = Picture();
                    read->refusal = Picture::Refusal::Damaged;
                }
            } else {
                read = (*sources.book)(key);
            }
        }
        int *refused = nullptr;
        if (full) {
            refused = &result.picturesTooMany;
        } else if (read && read->refusal != Picture::Refusal::None) {
            switch (read->refusal) {
            case Picture::Refusal::TooLarge:
                refused = &result.picturesTooLarge;
                break;
            case Picture::Refusal::Damaged:
                refused = &result.picturesDamaged;
                break;
            default:
                refused = &result.picturesOfKindNotDrawn;
                break;
            }
            read.reset();
        } else if (read) {
            const qint64 pixels = read->size.isValid()
                ? qint64(read->size.width()) * read->size.height()
                : 0;
            const qint64 cost = pictureCost(read->bytes.size());
            if (cost > kMaxPictureBytes || pixels > kMaxPicturePixels) {
                // Larger than any page may show: the others still have room.
                read.reset();
                refused = &result.picturesTooLarge;
            } else if (pictureBytes + cost > kMaxPictureBytes
                       || picturePixels + pixels > kMaxPicturePixels) {
                read.reset();
                refused = &result.picturesTooMany;
                full = pictureBytes + kMinPictureCost > kMaxPictureBytes
                    || picturePixels >= kMaxPicturePixels;
            } else {
                pictureBytes += cost;
                picturePixels += pixels;
            }
        }
        changed = true;
        if (!read) {
            for (pugi::xml_node image : images)
                removeHrefs(image);
            result.missingPictures += int(images.size());
            if (refused)
                *refused += int(images.size());
            continue;
        }
        const QString suffix = read->suffix == QLatin1String("jpg") ? QStringLiteral("jpg")
            : read->suffix == QLatin1String("svg")                   ? QStringLiteral("svg")
                                                                     : QStringLiteral("png");
        const QString file = QStringLiteral("picture-%1.%2").arg(result.pictures.size() + 1).arg(suffix);
        result.pictures.append(PictureFile {file, read->bytes});
        const QByteArray reference = file.toUtf8();
        for (pugi::xml_node image : images) {
            removeHrefs(image);
            image.append_attribute("href").set_value(reference.constData());
        }
    }
    if (drawWidth) {
        result.pixels = Parts::sizeForDrawing(root, *drawWidth);
        changed = true;
    }
    if (!changed) {
        result.bytes = svg;
        return result;
    }
    result.bytes.reserve(svg.size() + 1024);
    MarkupWriter out(result.bytes);
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return result;
}

} // namespace

std::optional<PreparedSvg>
preparedSvg(const QByteArray &svg, const QString &svgFullPath,
            const std::function<std::optional<Picture>(const QString &path)> &bookPicture,
            QString *error, const std::atomic_bool *stop,
            const std::function<std::optional<Picture>(const QByteArray &bytes)> &readPicture,
            PageRefusal *refusal)
{
    PictureSources sources;
    sources.book = &bookPicture;
    sources.carried = &readPicture;
    return prepare(svg, svgFullPath, sources, error, refusal, std::nullopt, stop);
}

std::optional<PreparedSvg> preparedForDrawing(const QByteArray &svg, int width, QString *error,
                                              const QList<PictureFile> &pictures,
                                              const std::atomic_bool *stop, PageRefusal *refusal)
{
    QSet<QString> beside;
    for (const PictureFile &picture : pictures)
        beside.insert(picture.name);
    PictureSources sources;
    sources.beside = &beside;
    std::optional<PreparedSvg> prepared
        = prepare(svg, QStringLiteral("picture.svg"), sources, error, refusal, width, stop);
    if (prepared)
        prepared->pictures = pictures;
    return prepared;
}

QByteArray document(const QString &src)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title/></head>"
                          "<body><img src=\"%1\" alt=\"\"/></body></html>\n")
        .arg(src.toHtmlEscaped())
        .toUtf8();
}

} // namespace PicturePage
