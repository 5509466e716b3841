#pragma once

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/picture_style_sheet.h"

#include <QHash>

#include <pugixml.hpp>

#include <array>
#include <optional>

struct ChapterResources;

// Reads picture elements into image blocks, sized as the book sizes them:
// the width and height attributes, then the rules of the chapter's style
// sheets, then the element's own style, each stronger than the one before
// (an important declaration of a sheet stronger than a plain one of the
// element's own style, as in CSS); a picture of an SVG takes the size of
// the SVG element that holds it.
class PictureReader
{
public:
    // One reader serves one chapter on one thread.
    PictureReader(const PictureStyles::ChapterStyles &styles, const ChapterResources *resources);

    ContentBlockPtr image(const pugi::xml_node &element) const;

private:
    using Sizes = std::array<std::optional<CssLength>, PictureStyles::kPropertyCount>;
    Sizes sizesOf(const pugi::xml_node &element, bool withAttributes) const;
    // A percentage width as a share of the page, or of the width in pixels
    // an ancestor gives.
    CssLength shareOfPage(const CssLength &width, const pugi::xml_node &element) const;
    // What a width of 100% amounts to inside `element`: a share of the page,
    // or a width its containers give.
    CssLength widthInside(const pugi::xml_node &element) const;

    const PictureStyles::ChapterStyles &m_styles;
    const ChapterResources *m_resources;
    // widthInside() of each element a picture was found in or under: the
    // pictures of a chapter share their containers.
    mutable QHash<const void *, CssLength> m_widthsInside;
};
