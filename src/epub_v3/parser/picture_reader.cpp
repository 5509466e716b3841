#include "epub_v3/parser/picture_reader.h"

#include "epub_v3/parser/chapter_inline_reader.h"
#include "epub_v3/parser/chapter_resources.h"
#include "epub_v3/parser/epub_xml.h"

#include <QSet>
#include <QVarLengthArray>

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
    const CssLength inside = widthInside(element.parent());
    return CssLength {width.value / 100 * inside.value, inside.unit};
}

CssLength PictureReader::widthInside(const pugi::xml_node &element) const
{
    // Up to the first element whose width inside is known, then down again:
    // each element of a chapter is walked past once, however many pictures
    // it holds and however deep.
    QVarLengthArray<pugi::xml_node, 32> walked;
    CssLength inside {100, CssLength::Unit::Percent};
    for (pugi::xml_node up = element; up; up = up.parent()) {
        if (const auto known = m_widthsInside.constFind(up.internal_object());
            known != m_widthsInside.constEnd()) {
            inside = *known;
            break;
        }
        walked.append(up);
    }
    for (qsizetype i = walked.size() - 1; i >= 0; --i) {
        const pugi::xml_node up = walked.at(i);
        if (up.type() == pugi::node_element && isWidthContainer(lowerLocalName(up))) {
            // The width the container was given.
            if (const std::optional<CssLength> outer
                = sizesOf(up, false).at(size_t(PictureStyles::Property::Width))) {
                if (outer->unit != CssLength::Unit::Percent)
                    inside = *outer;
                else
                    inside = CssLength {outer->value / 100 * inside.value, inside.unit};
            }
        }
        m_widthsInside.insert(up.internal_object(), inside);
    }
    return inside;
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
    if (m_resources) {
        const BookResources::Picture picture = m_resources->picture(reference);
        image->naturalSize = picture.size;
        image->missing = !picture.held;
    }
    return image;
}
