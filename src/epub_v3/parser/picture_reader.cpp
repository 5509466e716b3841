#include "epub_v3/parser/picture_reader.h"

#include "epub_v3/parser/chapter_inline_reader.h"
#include "epub_v3/parser/chapter_resources.h"
#include "epub_v3/parser/epub_xml.h"

#include <QSet>

using ChapterInline::isDisplayNone;
using ChapterInline::lowerLocalName;

namespace {

// Elements a percentage width of a picture inside them is a share of: the
// blocks whose width CSS sizes (inline elements and table cells take the
// width their content and the table give them).
bool isWidthContainer(const QString &name)
{
    static const QSet<QString> names {
        QStringLiteral("body"),    QStringLiteral("div"),        QStringLiteral("section"),
        QStringLiteral("article"), QStringLiteral("aside"),      QStringLiteral("main"),
        QStringLiteral("header"),  QStringLiteral("footer"),     QStringLiteral("figure"),
        QStringLiteral("p"),       QStringLiteral("blockquote"), QStringLiteral("center"),
        QStringLiteral("dd"),      QStringLiteral("li"),         QStringLiteral("nav"),
    };
    return names.contains(name);
}

} // namespace

PictureReader::PictureReader(const PictureStyles::ChapterStyles &styles,
                             const ChapterResources *resources)
    : m_styles(styles)
    , m_resources(resources)
{
}

PictureReader::Sizes PictureReader::sizesOf(const pugi::xml_node &element,
                                            bool withAttributes) const
{
    using PictureStyles::Property;
    const QString name = lowerLocalName(element);
    const bool svgLengths = name == QLatin1String("svg") || name == QLatin1String("image");
    const PictureStyles::Declared sheet = m_styles.declaredFor(element);
    const PictureStyles::Declared own
        = PictureStyles::parseDeclarations(EpubXml::attribute(element, "style"));
    Sizes sizes;
    for (int p = 0; p < PictureStyles::kPropertyCount; ++p) {
        const size_t slot = size_t(p);
        const std::optional<PictureStyles::Value> *chosen = nullptr;
        if (own.values.at(slot) && own.important.at(slot))
            chosen = &own.values.at(slot);
        else if (sheet.values.at(slot) && sheet.important.at(slot))
            chosen = &sheet.values.at(slot);
        else if (own.values.at(slot))
            chosen = &own.values.at(slot);
        else if (sheet.values.at(slot))
            chosen = &sheet.values.at(slot);
        if (chosen) {
            sizes[slot] = (*chosen)->length;
            continue;
        }
        // The attributes are the weakest, and there are none for the limits.
        if (withAttributes && (Property(p) == Property::Width || Property(p) == Property::Height)) {
            const char *name = Property(p) == Property::Width ? "width" : "height";
            if (!EpubXml::hasAttribute(element, name))
                continue;
            // SVG's are lengths with their units ("5in"), HTML's pixels.
            const QString text = EpubXml::attribute(element, name);
            sizes[slot] = svgLengths ? PictureStyles::parseSvgAttribute(text)
                                     : PictureStyles::parseAttribute(text);
        }
    }
    return sizes;
}

CssLength PictureReader::shareOfPage(const CssLength &width, const pugi::xml_node &element) const
{
    if (width.unit != CssLength::Unit::Percent)
        return width;
    double share = width.value / 100;
    for (pugi::xml_node up = element.parent(); up; up = up.parent()) {
        if (up.type() != pugi::node_element || !isWidthContainer(lowerLocalName(up)))
            continue;
        auto known = m_containerWidths.constFind(up.internal_object());
        if (known == m_containerWidths.constEnd())
            known = m_containerWidths.insert(
                up.internal_object(), sizesOf(up, false).at(size_t(PictureStyles::Property::Width)));
        const std::optional<CssLength> outer = *known;
        if (!outer)
            continue;
        if (outer->unit != CssLength::Unit::Percent)
            return CssLength {outer->value * share, outer->unit};
        share *= outer->value / 100;
    }
    return CssLength {share * 100, CssLength::Unit::Percent};
}

ContentBlockPtr PictureReader::image(const pugi::xml_node &element) const
{
    if (isDisplayNone(element))
        return nullptr;
    QString reference;
    bool found = false;
    for (const char *name : {"src", "href", "xlink:href"}) {
        if (EpubXml::hasAttribute(element, name)) {
            reference = trimText(EpubXml::attribute(element, name));
            found = true;
            break;
        }
    }
    if (!found || reference.isEmpty())
        return nullptr;
    auto image = std::make_shared<ImageBlock>();
    image->src = reference;
    if (const QString id = trimText(EpubXml::attribute(element, "id")); !id.isEmpty())
        image->anchorId = id;
    image->alt = EpubXml::collapseWhitespace(EpubXml::attribute(element, "alt"));

    // A picture of an SVG fills the SVG's own box, which is as wide as the
    // column unless the SVG is sized.
    pugi::xml_node sized = element;
    if (lowerLocalName(element) == QLatin1String("image")) {
        for (pugi::xml_node up = element.parent(); up; up = up.parent()) {
            if (up.type() == pugi::node_element && lowerLocalName(up) == QLatin1String("svg")) {
                sized = up;
                break;
            }
        }
    }
    const Sizes sizes = sizesOf(sized, true);
    using PictureStyles::Property;
    image->width = sizes.at(size_t(Property::Width));
    image->height = sizes.at(size_t(Property::Height));
    image->maxWidth = sizes.at(size_t(Property::MaxWidth));
    image->maxHeight = sizes.at(size_t(Property::MaxHeight));
    if (sized != element && !image->width)
        image->width = CssLength {100, CssLength::Unit::Percent};
    if (image->width)
        image->width = shareOfPage(*image->width, sized);
    if (image->maxWidth)
        image->maxWidth = shareOfPage(*image->maxWidth, sized);
    // A picture given a size of nothing takes no room: it is not shown.
    for (const std::optional<CssLength> &side :
         {image->width, image->height, image->maxWidth, image->maxHeight}) {
        if (side && side->value <= 0)
            return nullptr;
    }
    if (m_resources)
        image->naturalSize = m_resources->pictureSize(reference);
    return image;
}
