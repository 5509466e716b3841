#include "epub_v3/parser/picture_page_parts.h"

#include "epub_v3/parser/chapter_block_model.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

namespace PicturePage::Parts {

namespace {

bool isSeparator(char c)
{
    return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The numbers of a coordinate list ("0,12,24" or "0 12 24"), at most `most`
// of them; `count` (when given) is told how many it holds, counted up to
// `countUpTo`. Read straight from the attribute: a list may hold millions.
QList<QByteArray> coordinates(const pugi::xml_node &element, const char *name, qsizetype most,
                              qint64 *count = nullptr, qint64 countUpTo = 0)
{
    QList<QByteArray> found;
    qint64 counted = 0;
    const char *at = element.attribute(name).value();
    while (*at) {
        while (*at && isSeparator(*at))
            ++at;
        if (!*at)
            break;
        const char *start = at;
        while (*at && !isSeparator(*at))
            ++at;
        if (found.size() < most)
            found.append(QByteArray(start, at - start));
        ++counted;
        if (found.size() >= most && (!count || counted > countUpTo))
            break;
    }
    if (count)
        *count = counted;
    return found;
}

bool preservesSpace(pugi::xml_node node)
{
    for (; node; node = node.parent()) {
        if (const pugi::xml_attribute space = node.attribute("xml:space"))
            return std::strcmp(space.value(), "preserve") == 0;
    }
    return false;
}

// The text of a text or tspan holding only text, as the renderer would read
// it; none when it holds an element.
std::optional<QString> textOnly(const pugi::xml_node &element)
{
    QString text;
    for (const pugi::xml_node &child : element.children()) {
        if (child.type() == pugi::node_element)
            return std::nullopt;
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
    return text;
}

bool isPlacedText(const pugi::xml_node &element)
{
    const QString name = EpubXml::localName(element);
    return name == QLatin1String("text") || name == QLatin1String("tspan");
}

// The lists that place characters one by one. Those of x and y are split
// into a span per character; dx, dy and rotate stay as they are, but the
// renderer lays out a glyph run per character for them just the same.
constexpr std::array<const char *, 2> kSplitLists {"x", "y"};
constexpr std::array<const char *, 5> kPlacingLists {"x", "y", "dx", "dy", "rotate"};

// The characters `lists` place one by one in `element` (none unless one of
// them holds two places or more), and the bytes of markup a span for each
// would take.
PlacedCharacters placedBy(const pugi::xml_node &element, qint64 limit,
                          std::span<const char *const> lists)
{
    if (element.type() != pugi::node_element || !isPlacedText(element))
        return {};
    qint64 mostPlaces = 0;
    qint64 listBytes = 0;
    for (const char *list : lists) {
        qint64 count = 0;
        coordinates(element, list, 0, &count, limit);
        mostPlaces = std::max(mostPlaces, count);
        listBytes += qint64(std::strlen(element.attribute(list).value()));
    }
    if (mostPlaces < 2)
        return {};
    const std::optional<QString> text = textOnly(element);
    if (!text)
        return {};
    // One place per character as a reader sees it, counted no further than
    // there are places (and the limit).
    const qint64 places = std::min(mostPlaces, limit + 1);
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, *text);
    qint64 spans = 0;
    for (qsizetype start = 0, end = clusters.toNextBoundary(); end > start && spans < places;
         start = end, end = clusters.toNextBoundary())
        ++spans;
    if (spans == 0)
        return {};
    // Each span: its tags, its places and its character; the text after the
    // last place runs on in the last one.
    constexpr qint64 kSpanMarkup = sizeof("<tspan x=\"\" y=\"\"></tspan>") - 1;
    return {spans, spans * kSpanMarkup + listBytes + text->toUtf8().size()};
}

} // namespace

PlacedCharacters placedCharacters(const pugi::xml_node &element, qint64 limit)
{
    return placedBy(element, limit, kPlacingLists);
}

bool splitPlacedCharacters(pugi::xml_node element)
{
    const PlacedCharacters placed
        = placedBy(element, std::numeric_limits<qint64>::max() - 1, kSplitLists);
    if (placed.spans == 0)
        return false;
    const QList<QByteArray> xs = coordinates(element, "x", qsizetype(placed.spans));
    const QList<QByteArray> ys = coordinates(element, "y", qsizetype(placed.spans));
    const QString text = *textOnly(element);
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
    // One span per placed character (a letter keeps its combining marks, a
    // pair of surrogates stays whole); the rest runs on in the last.
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    pugi::xml_node last;
    qsizetype start = 0;
    for (qint64 i = 0; i < placed.spans; ++i) {
        const qsizetype end = clusters.toNextBoundary();
        last = element.append_child(spanName.constData());
        if (i < xs.size())
            last.append_attribute("x").set_value(xs.at(i).constData());
        if (i < ys.size())
            last.append_attribute("y").set_value(ys.at(i).constData());
        const qsizetype through = i + 1 == placed.spans ? text.size() : end;
        last.append_child(pugi::node_pcdata)
            .set_value(text.mid(start, through - start).toUtf8().constData());
        start = end;
    }
    return true;
}

} // namespace PicturePage::Parts
