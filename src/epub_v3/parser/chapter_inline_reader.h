#pragma once

#include "epub_v3/parser/chapter_block_model.h"

#include <QString>

#include <pugixml.hpp>

#include <optional>

// The inline level of the chapter parser: styled runs of an element, and the
// readers of an element's own style attribute. No style sheet is read.
namespace ChapterInline {

// The formatting carried down the element tree while runs are read: the
// fields of TextRun without the text.
struct InlineStyle
{
    bool bold = false;
    bool italic = false;
    bool underline = false;
    std::optional<QString> colorHex;
    std::optional<QString> backgroundColorHex;
    std::optional<double> fontScale;
    bool isSuperscript = false;
    bool isSubscript = false;
    std::optional<QString> href;
};

// The runs of `element`'s content, started with the plain style, as one
// block's text: white space collapsed the way HTML does it (runs of spaces,
// tabs and source line breaks become one space across inline boundaries,
// spaces next to a br vanish), the whole trimmed at its two ends only (br line
// breaks there too), empty runs dropped and neighbours of the same style
// joined. Empty when the element gives no text.
RunList blockRuns(const pugi::xml_node &element);

// The same for a run of sibling nodes read as one block, such as the text and
// inline elements between two paragraphs of a container.
RunList blockRuns(const QList<pugi::xml_node> &nodes);

// Where a picture element (img, or an SVG image) stands among the runs of
// blockRuns: before the character at `offset` of the runs' joined text.
struct PictureNode
{
    int offset = 0;
    pugi::xml_node element;
    // White space on both sides of it, of which the text keeps the space
    // before it (PictureAt::spaceAfter).
    bool spaceAfter = false;
    // A line break stands between this picture and the one before it.
    bool afterBreak = false;
};

// blockRuns that also reports the pictures met among the text, in document
// order (hidden ones left out). The text is exactly blockRuns' text.
RunList blockRuns(const QList<pugi::xml_node> &nodes, QList<PictureNode> &pictures);

// The value of `property` in the element's own style attribute, trimmed,
// letter case kept; none when absent.
std::optional<QString> styleValue(const pugi::xml_node &element, const QString &property);

// The element's own style says display: none.
bool isDisplayNone(const pugi::xml_node &element);

// A CSS length in em: "1.5em", "24px" (divided by 16) or a bare number; none
// for anything else (percentages, points, keywords).
std::optional<double> parseFontScale(const std::optional<QString> &value);

// "#abc", "#aabbcc" or "rgb(r, g, b)" as lower-case hex; none otherwise.
std::optional<QString> normalizeCssColor(const std::optional<QString> &value);

// Lower-cased local name of an element.
QString lowerLocalName(const pugi::xml_node &node);

} // namespace ChapterInline
