#include "epub_v3/parser/picture_page.h"

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_xml.h"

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
            QString href = EpubXml::attribute(child, "xlink:href");
            if (href.isEmpty())
                href = EpubXml::attribute(child, "href");
            href = trimText(href);
            if (href.isEmpty() || href.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)
                || href.contains(QLatin1String("://"))) {
                other = true;
                return;
            }
            found = ArchivePath::join(ArchivePath::dirname(ArchivePath::normalize(svgFullPath)),
                                      href.section(QLatin1Char('#'), 0, 0));
        }
    };
    visit(root, visit);
    if (other)
        return std::nullopt;
    return found;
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
