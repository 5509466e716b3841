#include "epub_v3/parser/picture_page.h"

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/picture_page_parts.h"
#include "epub_v3/parser/svg_entities.h"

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

// The picture an <image> names: its href, or else its xlink:href, as the
// chapter parser and the SVG renderer read them.
QString imageHref(const pugi::xml_node &image)
{
    if (EpubXml::hasAttribute(image, "href"))
        return trimText(EpubXml::attribute(image, "href"));
    bool found = false;
    const QString href
        = EpubXml::namespacedAttribute(image, "http://www.w3.org/1999/xlink", "href", &found);
    return trimText(found ? href : EpubXml::attribute(image, "xlink:href"));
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
// expanded first, within the bounds. None, with `error` set, otherwise.
bool loadSvg(pugi::xml_document &doc, const QByteArray &svg, const QString &svgFullPath,
             QString *error)
{
    if (svg.size() > kMaxSvgBytes) {
        *error = QStringLiteral("it is larger than %1 bytes").arg(kMaxSvgBytes);
        return false;
    }
    const std::optional<QByteArray> expanded = SvgEntities::withEntitiesExpanded(svg, error);
    if (!expanded)
        return false;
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
    if (Parts::nestingDepth(doc.document_element(), kMaxNestingDepth) > kMaxNestingDepth) {
        *error = QStringLiteral("it nests elements deeper than %1 levels").arg(kMaxNestingDepth);
        return false;
    }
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
    if (!loadSvg(doc, svg, svgFullPath, &error))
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

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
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

// Made ready to be drawn (`drawWidth` set), `beside` names the pictures that
// lie beside the page; otherwise `bookPicture` gives the pictures of the book.
std::optional<PreparedSvg>
prepare(const QByteArray &svg, const QString &svgFullPath,
        const std::function<std::optional<Picture>(const QString &path)> &bookPicture,
        QString *error, std::optional<int> drawWidth, const QSet<QString> *beside = nullptr,
        const std::atomic_bool *stop = nullptr)
{
    pugi::xml_document doc;
    QString reason;
    if (!loadSvg(doc, svg, svgFullPath, &reason)) {
        fail(error, reason);
        return std::nullopt;
    }
    pugi::xml_node root = doc.document_element();
    // What the renderer would be asked to draw, before anything is written in.
    const std::optional<qint64> drawn = Parts::drawnElements(root, kMaxDrawnElements);
    if (!drawn) {
        fail(error, QStringLiteral("an element of it draws itself"));
        return std::nullopt;
    }
    if (*drawn > kMaxDrawnElements) {
        fail(error, QStringLiteral("it draws more than %1 elements").arg(kMaxDrawnElements));
        return std::nullopt;
    }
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
    // path; and the markup's size without the pictures already in it. Made
    // ready to be drawn, a page names only the pictures beside it.
    QHash<QString, QList<pugi::xml_node>> named;
    QStringList order;
    qint64 inlineBytes = 0;
    const auto visit = [&](const pugi::xml_node &parent, const auto &self) -> void {
        for (pugi::xml_node child : parent.children()) {
            if (child.type() != pugi::node_element)
                continue;
            const QString name = EpubXml::localName(child);
            // A filter's picture is read as an <image>'s is, unless it names
            // an element of the page.
            const bool filterPicture = name == QLatin1String("feImage");
            if (name == QLatin1String("image") || filterPicture) {
                const QString href = imageHref(child);
                if (href.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) {
                    inlineBytes += href.size();
                    continue;
                }
                if (href.isEmpty() || (filterPicture && href.startsWith(QLatin1Char('#'))))
                    continue;
                if (beside) {
                    if (!beside->contains(href)) {
                        removeHrefs(child);
                        ++result.missingPictures;
                        changed = true;
                    }
                    continue;
                }
                if (!bookPicture)
                    continue;
                if (const std::optional<QString> path = bookPicturePath(href, svgFullPath)) {
                    if (!named.contains(*path))
                        order.append(*path);
                    named[*path].append(child);
                } else {
                    // The reference goes either way: the renderer never
                    // looks for it anywhere else.
                    removeHrefs(child);
                    ++result.missingPictures;
                    changed = true;
                }
                continue;
            }
            if ((name == QLatin1String("text") || name == QLatin1String("tspan"))
                && Parts::splitPlacedCharacters(child)) {
                changed = true;
                continue;
            }
            self(child, self);
        }
    };
    visit(doc, visit);
    // Characters placed one by one went one level deeper: the page drawn
    // is the one whose nesting counts.
    if (changed && Parts::nestingDepth(root, kMaxNestingDepth) > kMaxNestingDepth) {
        fail(error, QStringLiteral("it nests elements deeper than %1 levels").arg(kMaxNestingDepth));
        return std::nullopt;
    }
    if (svg.size() - inlineBytes > kMaxSvgMarkupBytes) {
        fail(error, QStringLiteral("its markup is larger than %1 bytes").arg(kMaxSvgMarkupBytes));
        return std::nullopt;
    }
    // Each picture is read once and handed over once, beside the page,
    // within the bounds for pictures; past them the rest are left out like
    // missing ones. Every <image> naming it names that file, which the
    // renderer reads and decodes once.
    // Past the bounds, the pictures left are not read: the page is not
    // drawn whole however they are.
    qint64 pictureBytes = inlineBytes;
    qint64 picturePixels = 0;
    bool full = false;
    for (const QString &path : std::as_const(order)) {
        if (stop && stop->load()) {
            fail(error, QStringLiteral("the page is no longer wanted"));
            return std::nullopt;
        }
        const QList<pugi::xml_node> &images = named.value(path);
        std::optional<Picture> picture;
        bool tooLarge = full;
        if (!full)
            picture = bookPicture(path);
        if (picture && picture->refusal != Picture::Refusal::None) {
            tooLarge = picture->refusal == Picture::Refusal::TooLarge;
            if (!tooLarge)
                result.picturesOfKindNotDrawn += int(images.size());
            picture.reset();
        } else if (picture) {
            const qint64 pixels = picture->size.isValid()
                ? qint64(picture->size.width()) * picture->size.height()
                : 0;
            const qint64 cost = pictureCost(picture->bytes.size());
            if (pictureBytes + cost > kMaxPictureBytes
                || picturePixels + pixels > kMaxPicturePixels) {
                picture.reset();
                tooLarge = true;
                // One too large alone leaves room for the others.
                full = pictureBytes + kMinPictureCost > kMaxPictureBytes
                    || picturePixels >= kMaxPicturePixels;
            } else {
                pictureBytes += cost;
                picturePixels += pixels;
            }
        }
        changed = true;
        if (!picture) {
            for (pugi::xml_node image : images)
                removeHrefs(image);
            result.missingPictures += int(images.size());
            if (tooLarge)
                result.picturesTooLarge += int(images.size());
            continue;
        }
        const QString file = QStringLiteral("picture-%1.%2")
                                 .arg(result.pictures.size() + 1)
                                 .arg(picture->suffix == QLatin1String("jpg") ? QStringLiteral("jpg")
                                                                              : QStringLiteral("png"));
        result.pictures.append(PictureFile {file, picture->bytes});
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
            QString *error, const std::atomic_bool *stop)
{
    return prepare(svg, svgFullPath, bookPicture, error, std::nullopt, nullptr, stop);
}

std::optional<PreparedSvg> preparedForDrawing(const QByteArray &svg, int width, QString *error,
                                              const QList<PictureFile> &pictures)
{
    QSet<QString> beside;
    for (const PictureFile &picture : pictures)
        beside.insert(picture.name);
    std::optional<PreparedSvg> prepared
        = prepare(svg, QStringLiteral("picture.svg"), {}, error, width, &beside);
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
