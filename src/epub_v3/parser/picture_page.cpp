#include "epub_v3/parser/picture_page.h"

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_xml.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>
#include <sstream>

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

// The numbers of a coordinate list ("0,12,24" or "0 12 24").
QStringList coordinates(const pugi::xml_node &element, const char *name)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    return EpubXml::attribute(element, name).split(separators, Qt::SkipEmptyParts);
}

bool preservesSpace(pugi::xml_node node)
{
    for (; node; node = node.parent()) {
        if (const pugi::xml_attribute space = node.attribute("xml:space"))
            return std::strcmp(space.value(), "preserve") == 0;
    }
    return false;
}

// A text or tspan whose characters are placed one by one, holding only text,
// becomes one tspan per placed character (the characters after the last
// place run on in the last one). Returns whether it was split.
bool splitPlacedCharacters(pugi::xml_node element)
{
    const QStringList xs = coordinates(element, "x");
    const QStringList ys = coordinates(element, "y");
    if (xs.size() < 2 && ys.size() < 2)
        return false;
    QString text;
    for (const pugi::xml_node &child : element.children()) {
        if (child.type() == pugi::node_element)
            return false;
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += EpubXml::str(child.value());
    }
    if (!preservesSpace(element)) {
        // What the renderer would make of it: no line breaks, tabs as
        // spaces, runs of spaces as one, none at the ends.
        text.remove(QLatin1Char('\n'));
        text.replace(QLatin1Char('\t'), QLatin1Char(' '));
        static const QRegularExpression spaces(QStringLiteral(" {2,}"));
        text.replace(spaces, QStringLiteral(" "));
        text = text.trimmed();
    }
    QStringList characters;
    for (qsizetype at = 0; at < text.size(); ++at) {
        const qsizetype length
            = text.at(at).isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate()
            ? 2
            : 1;
        characters.append(text.mid(at, length));
        at += length - 1;
    }
    if (characters.isEmpty())
        return false;
    while (element.first_child())
        element.remove_child(element.first_child());
    element.remove_attribute("x");
    element.remove_attribute("y");
    element.remove_attribute("xml:space");
    element.append_attribute("xml:space").set_value("preserve");
    const QString name = EpubXml::str(element.name());
    const QByteArray spanName
        = (name.contains(QLatin1Char(':')) ? name.section(QLatin1Char(':'), 0, 0) + QStringLiteral(":tspan")
                                            : QStringLiteral("tspan"))
              .toUtf8();
    const qsizetype placed = std::min(std::max(xs.size(), ys.size()), characters.size());
    QString rest;
    pugi::xml_node last;
    for (qsizetype i = 0; i < characters.size(); ++i) {
        if (i >= placed) {
            rest += characters.at(i);
            continue;
        }
        last = element.append_child(spanName.constData());
        if (i < xs.size())
            last.append_attribute("x").set_value(xs.at(i).toUtf8().constData());
        if (i < ys.size())
            last.append_attribute("y").set_value(ys.at(i).toUtf8().constData());
        last.append_child(pugi::node_pcdata).set_value(characters.at(i).toUtf8().constData());
    }
    if (!rest.isEmpty()) {
        pugi::xml_node text = last.first_child();
        text.set_value((EpubXml::str(text.value()) + rest).toUtf8().constData());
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
    try {
        EpubXml::load(doc, svg, svgFullPath);
    } catch (const EpubError &) {
        return std::nullopt;
    }
    const pugi::xml_node root = doc.document_element();
    if (EpubXml::localName(root) != QLatin1String("svg"))
        return std::nullopt;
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

std::optional<PreparedSvg>
preparedSvg(const QByteArray &svg, const QString &svgFullPath,
            const std::function<std::optional<QString>(const QString &path)> &dataUri)
{
    pugi::xml_document doc;
    try {
        EpubXml::load(doc, svg, svgFullPath);
    } catch (const EpubError &) {
        return std::nullopt;
    }
    pugi::xml_node root = doc.document_element();
    if (EpubXml::localName(root) != QLatin1String("svg"))
        return std::nullopt;
    PreparedSvg result;
    bool changed = false;
    // The renderer's own default is 12 px. As the lowest of the document's
    // own rules, the attribute gives way to any style sheet of it.
    const QString rootStyle = EpubXml::attribute(root, "style");
    if (!EpubXml::hasAttribute(root, "font-size") && !rootStyle.contains(QLatin1String("font-size"))
        && !rootStyle.contains(QLatin1String("font:"))) {
        root.append_attribute("font-size").set_value("16");
        changed = true;
    }
    QHash<QString, std::optional<QString>> uris;
    const auto visit = [&](const pugi::xml_node &parent, const auto &self) -> void {
        for (pugi::xml_node child : parent.children()) {
            if (child.type() != pugi::node_element)
                continue;
            const QString name = EpubXml::localName(child);
            if (name == QLatin1String("image") && dataUri) {
                const QString href = imageHref(child);
                if (href.isEmpty() || href.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
                    continue;
                std::optional<QString> uri;
                if (const std::optional<QString> path = bookPicturePath(href, svgFullPath)) {
                    if (!uris.contains(*path))
                        uris.insert(*path, dataUri(*path));
                    uri = uris.value(*path);
                }
                // The reference goes either way: the renderer never looks
                // for it anywhere else.
                for (pugi::xml_attribute attribute = child.first_attribute(); attribute;) {
                    const pugi::xml_attribute next = attribute.next_attribute();
                    const QString attributeName = EpubXml::str(attribute.name());
                    if (attributeName == QLatin1String("href")
                        || attributeName.endsWith(QLatin1String(":href")))
                        child.remove_attribute(attribute);
                    attribute = next;
                }
                if (uri)
                    child.append_attribute("href").set_value(uri->toUtf8().constData());
                else
                    ++result.missingPictures;
                changed = true;
                continue;
            }
            if ((name == QLatin1String("text") || name == QLatin1String("tspan"))
                && splitPlacedCharacters(child)) {
                changed = true;
                continue;
            }
            self(child, self);
        }
    };
    visit(doc, visit);
    if (!changed) {
        result.bytes = svg;
        return result;
    }
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    result.bytes = QByteArray::fromStdString(out.str());
    return result;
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
