#include "epub_v3/parser/chapter_inline_reader.h"

#include "epub_v3/parser/epub_xml.h"

#include <QRegularExpression>

#include <algorithm>

#include <cmath>

namespace ChapterInline {

namespace {

// A piece of inline content before white space is collapsed; line breaks
// from br are kept apart because collapsing treats them differently.
struct Piece
{
    TextRun run;
    bool isBreak = false;
    pugi::xml_node picture; // a picture element: no text of its own
};

TextRun runWithStyle(const InlineStyle &style, const QString &text)
{
    TextRun run;
    run.text = text;
    run.bold = style.bold;
    run.italic = style.italic;
    run.underline = style.underline;
    run.colorHex = style.colorHex;
    run.backgroundColorHex = style.backgroundColorHex;
    run.fontScale = style.fontScale;
    run.isSuperscript = style.isSuperscript;
    run.isSubscript = style.isSubscript;
    run.href = style.href;
    return run;
}

bool isCollapsibleSpace(QChar c)
{
    switch (c.unicode()) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '\v':
        return true;
    default:
        return false;
    }
}

bool isWholeNumber(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

InlineStyle deriveStyle(const pugi::xml_node &element, const QString &name,
                        const InlineStyle &enclosing)
{
    InlineStyle style = enclosing;

    if (!style.bold) {
        const QString weight = styleValue(element, QStringLiteral("font-weight"))
                                   .value_or(QString())
                                   .trimmed()
                                   .toLower();
        style.bold = name == QLatin1String("strong") || name == QLatin1String("b")
            || weight == QLatin1String("bold")
            || (isWholeNumber(weight) && weight.toLongLong() >= 700)
            // a run of digits too long for toLongLong is still a heavy weight
            || (isWholeNumber(weight) && weight.size() > 18);
    }
    if (!style.italic) {
        const QString fontStyle = styleValue(element, QStringLiteral("font-style"))
                                      .value_or(QString())
                                      .trimmed()
                                      .toLower();
        style.italic = name == QLatin1String("em") || name == QLatin1String("i")
            || fontStyle == QLatin1String("italic");
    }
    if (!style.underline) {
        const QString decoration
            = styleValue(element, QStringLiteral("text-decoration")).value_or(QString()).toLower();
        style.underline
            = name == QLatin1String("u") || decoration.contains(QLatin1String("underline"));
    }
    style.isSuperscript = style.isSuperscript || name == QLatin1String("sup");
    style.isSubscript = style.isSubscript || name == QLatin1String("sub");
    if (auto color = normalizeCssColor(styleValue(element, QStringLiteral("color"))))
        style.colorHex = color;
    if (auto background
        = normalizeCssColor(styleValue(element, QStringLiteral("background-color"))))
        style.backgroundColorHex = background;
    if (auto scale = parseFontScale(styleValue(element, QStringLiteral("font-size"))))
        style.fontScale = scale;
    return style;
}

// The first present of href, xlink:href and xl:href; an empty first one
// means no link even when another is set.
std::optional<QString> linkTarget(const pugi::xml_node &element)
{
    for (const char *name : {"href", "xlink:href", "xl:href"}) {
        if (EpubXml::hasAttribute(element, name)) {
            const QString value = EpubXml::attribute(element, name);
            if (value.isEmpty())
                return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

void collect(const pugi::xml_node &node, const InlineStyle &style, QList<Piece> &out);

const QRegularExpression &coordinateSeparators()
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    return separators;
}

// The number at `index` (-1 the last) of a drawing's coordinate list
// ("12 30", "12,30").
std::optional<double> coordinate(const pugi::xml_attribute &attribute, int index)
{
    const QString value = EpubXml::str(attribute.value()).trimmed();
    bool ok = false;
    const double number = value.section(coordinateSeparators(), index, index).toDouble(&ok);
    return ok && std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

std::optional<double> firstCoordinate(const pugi::xml_attribute &attribute)
{
    return coordinate(attribute, 0);
}

// Where the last character a list places stands.
std::optional<double> lastCoordinate(const pugi::xml_attribute &attribute)
{
    return coordinate(attribute, -1);
}

// The element moves its text up or down from where it stood (a dy not 0).
bool shifts(const pugi::xml_node &element)
{
    const pugi::xml_attribute dy = element.attribute("dy");
    return dy && firstCoordinate(dy).value_or(1) != 0;
}

std::optional<double> lastLineIn(const pugi::xml_node &element, bool &decided);

// Where the text placed last by `node` and the elements before it stands up
// and down, the last first (see lastLineIn()).
std::optional<double> lastLineFrom(pugi::xml_node node, bool &decided)
{
    for (; node && !decided; node = node.previous_sibling()) {
        if (node.type() != pugi::node_element)
            continue;
        const std::optional<double> inside = lastLineIn(node, decided);
        if (decided)
            return inside;
    }
    return std::nullopt;
}

// Where the text placed last under `element` stands up and down, looking
// from its end back: the last y given, unless a dy moved it after.
// `decided` is set once a placement is found (none when a shift leaves the
// place unknown); else the text before it decides.
std::optional<double> lastLineIn(const pugi::xml_node &element, bool &decided)
{
    const std::optional<double> inside = lastLineFrom(element.last_child(), decided);
    if (decided)
        return inside;
    if (shifts(element)) {
        decided = true;
        return std::nullopt;
    }
    if (const pugi::xml_attribute y = element.attribute("y")) {
        decided = true;
        return lastCoordinate(y);
    }
    return std::nullopt;
}

// The line the text of a drawing stands on before the piece `tspan` (its
// y, as the pieces before it inside its <text> placed it); none when it is
// not known.
std::optional<double> lineBefore(const pugi::xml_node &tspan)
{
    bool decided = false;
    for (pugi::xml_node at = tspan; at; at = at.parent()) {
        const std::optional<double> line = lastLineFrom(at.previous_sibling(), decided);
        if (decided)
            return line;
        const pugi::xml_node parent = at.parent();
        if (!parent || parent.type() != pugi::node_element || shifts(parent))
            return std::nullopt;
        if (const pugi::xml_attribute y = parent.attribute("y"))
            return firstCoordinate(y);
        if (lowerLocalName(parent) == QLatin1String("text"))
            return std::nullopt;
    }
    return std::nullopt;
}

// A piece of a drawing's text moves to another line: its y, or its shift
// down, takes it off the line the text before it stands on.
bool startsLine(const pugi::xml_node &tspan)
{
    const pugi::xml_attribute y = tspan.attribute("y");
    const pugi::xml_attribute dy = tspan.attribute("dy");
    if (!y && !dy)
        return false;
    const std::optional<double> shift = dy ? firstCoordinate(dy) : std::optional<double>(0);
    if (!shift)
        return true;
    if (!y)
        return *shift != 0;
    const std::optional<double> line = lineBefore(tspan);
    const std::optional<double> to = firstCoordinate(y);
    if (!line || !to)
        return true;
    return std::abs(*to + *shift - *line) > 0.5;
}

void collectChildren(const pugi::xml_node &element, const InlineStyle &style, QList<Piece> &out)
{
    for (const pugi::xml_node &child : element.children())
        collect(child, style, out);
}

void collectRuby(const pugi::xml_node &ruby, const InlineStyle &style, QList<Piece> &out)
{
    for (const pugi::xml_node &child : ruby.children()) {
        if (child.type() == pugi::node_element
            && EpubXml::localName(child) == QLatin1String("rt")) {
            const QString text = EpubXml::collapseWhitespace(EpubXml::allText(child));
            if (text.isEmpty())
                continue;
            InlineStyle annotation = style;
            annotation.isSuperscript = false;
            annotation.isSubscript = false;
            annotation.href.reset();
            out.append(Piece {
                runWithStyle(annotation, QLatin1Char('(') + text + QLatin1Char(')')), false, {}});
            continue;
        }
        collect(child, style, out);
    }
}

void collect(const pugi::xml_node &node, const InlineStyle &style, QList<Piece> &out)
{
    if (node.type() == pugi::node_pcdata) {
        const QString text = EpubXml::str(node.value());
        if (!text.isEmpty())
            out.append(Piece {runWithStyle(style, text), false, {}});
        return;
    }
    if (node.type() != pugi::node_element || isDisplayNone(node))
        return;

    const QString name = lowerLocalName(node);
    if (name == QLatin1String("img") || name == QLatin1String("image")) {
        Piece piece;
        piece.run = runWithStyle(style, QString());
        piece.picture = node;
        out.append(piece);
        return;
    }
    if (name == QLatin1String("br")) {
        out.append(Piece {runWithStyle(style, QStringLiteral("\n")), true, {}});
        return;
    }
    if (name == QLatin1String("rt") || name == QLatin1String("rp"))
        return;
    if (name == QLatin1String("tspan") && !out.isEmpty()) {
        // A piece of a drawing's text placed on a line of its own (a cover's
        // author, title and kind, a tspan each): it stands apart from the
        // text before it, on a new line when it moves to another line, else
        // after a space, as the picture shows them. A piece whose characters
        // are placed one by one on the same line is the text running on, as
        // it was set.
        const pugi::xml_attribute x = node.attribute("x");
        const bool placedOneByOne = x
            && EpubXml::str(x.value()).trimmed().contains(coordinateSeparators());
        if (startsLine(node))
            out.append(Piece {runWithStyle(style, QStringLiteral("\n")), true, {}});
        else if ((x && !placedOneByOne) || node.attribute("dx"))
            out.append(Piece {runWithStyle(style, QStringLiteral(" ")), false, {}});
    }
    if (name == QLatin1String("ruby")) {
        collectRuby(node, style, out);
        return;
    }
    if (name == QLatin1String("a") && !style.href) {
        if (const std::optional<QString> target = linkTarget(node)) {
            InlineStyle linked = style;
            linked.underline = true;
            linked.href = target;
            collectChildren(node, linked, out);
            return;
        }
    }
    collectChildren(node, deriveStyle(node, name, style), out);
}

// Collapses white space across the pieces as HTML does and returns one run
// per piece (possibly empty).
RunList collapse(const QList<Piece> &pieces)
{
    RunList runs;
    runs.reserve(pieces.size());
    bool atLineStart = true;
    qsizetype pendingSpaceOwner = -1;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const Piece &piece = pieces.at(i);
        TextRun run = piece.run;
        run.text.clear();
        runs.append(run);
        if (piece.picture)
            continue; // takes no text: white space around it collapses as before
        if (piece.isBreak) {
            pendingSpaceOwner = -1; // a space before a line break is not shown
            runs[i].text = QStringLiteral("\n");
            atLineStart = true;
            continue;
        }
        QString &text = runs[i].text;
        text.reserve(piece.run.text.size());
        for (const QChar c : piece.run.text) {
            if (isCollapsibleSpace(c)) {
                if (!atLineStart && pendingSpaceOwner < 0)
                    pendingSpaceOwner = i;
                continue;
            }
            if (pendingSpaceOwner >= 0) {
                // the space belongs to the run where the white space began
                runs[pendingSpaceOwner].text += QLatin1Char(' ');
                pendingSpaceOwner = -1;
            }
            text += c;
            atLineStart = false;
        }
    }
    return runs;
}

void trimEdges(RunList &runs)
{
    for (TextRun &run : runs) {
        const QString &text = run.text;
        qsizetype start = 0;
        while (start < text.size() && isTrimmableSpace(text.at(start)))
            ++start;
        const bool reachedText = start < text.size();
        run.text.remove(0, start);
        if (reachedText)
            break;
    }
    for (qsizetype i = runs.size() - 1; i >= 0; --i) {
        QString &text = runs[i].text;
        qsizetype end = text.size();
        while (end > 0 && isTrimmableSpace(text.at(end - 1)))
            --end;
        const bool reachedText = end > 0;
        text.truncate(end);
        if (reachedText)
            break;
    }
}

RunList joinSameStyle(const RunList &runs)
{
    RunList out;
    for (const TextRun &run : runs) {
        if (run.text.isEmpty())
            continue;
        if (!out.isEmpty() && out.last().hasSameStyle(run))
            out.last().text += run.text;
        else
            out.append(run);
    }
    // The runs are what an open book keeps of its text: without the room
    // that collapsing and joining left (a code unit per UTF-8 byte at first,
    // three times the text in CJK and Indic scripts).
    for (TextRun &run : out)
        run.text.squeeze();
    out.squeeze();
    return out;
}

// Whether the picture piece at `index` had white space after it that
// collapsing folded into the space before it (or dropped at a line's
// start), with text following: "before <img/> after".
bool spaceFoldedAfter(const QList<Piece> &pieces, qsizetype index)
{
    // The nearest character on one side: none at a line's start or end, and
    // none past another picture (its own flag covers that space).
    enum class Edge { None, Space, Text, Picture };
    const auto edge = [&pieces](qsizetype from, int step) {
        for (qsizetype i = from; i >= 0 && i < pieces.size(); i += step) {
            const Piece &piece = pieces.at(i);
            if (piece.picture)
                return Edge::Picture;
            if (piece.isBreak)
                return Edge::None;
            const QString &text = piece.run.text;
            if (!text.isEmpty())
                return isCollapsibleSpace(step > 0 ? text.front() : text.back()) ? Edge::Space
                                                                                 : Edge::Text;
        }
        return Edge::None;
    };
    const Edge before = edge(index - 1, -1);
    if (edge(index + 1, 1) != Edge::Space || (before != Edge::Space && before != Edge::None))
        return false;
    for (qsizetype i = index + 1; i < pieces.size() && !pieces.at(i).isBreak; ++i) {
        const QString &text = pieces.at(i).run.text;
        if (std::any_of(text.cbegin(), text.cend(), [](QChar c) { return !isCollapsibleSpace(c); }))
            return true;
    }
    return false;
}

} // namespace

QString lowerLocalName(const pugi::xml_node &node)
{
    return EpubXml::localName(node).toLower();
}

RunList blockRuns(const pugi::xml_node &element)
{
    return blockRuns(QList<pugi::xml_node> {element});
}

RunList blockRuns(const QList<pugi::xml_node> &nodes)
{
    QList<PictureNode> pictures;
    return blockRuns(nodes, pictures);
}

RunList blockRuns(const QList<pugi::xml_node> &nodes, QList<PictureNode> &pictures)
{
    QList<Piece> pieces;
    for (const pugi::xml_node &node : nodes)
        collect(node, InlineStyle(), pieces);
    RunList runs = collapse(pieces);
    trimEdges(runs);
    // A picture stands where the text of the pieces before it ends; the
    // collapsed and trimmed runs keep one entry per piece until joined.
    int offset = 0;
    bool afterBreak = false;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (pieces.at(i).picture) {
            pictures.append(PictureNode {offset, pieces.at(i).picture,
                                         spaceFoldedAfter(pieces, i), afterBreak});
            afterBreak = false;
        }
        afterBreak = afterBreak || pieces.at(i).isBreak;
        offset += int(runs.at(i).text.size());
    }
    return joinSameStyle(runs);
}

std::optional<QString> styleValue(const pugi::xml_node &element, const QString &property)
{
    const QString style = EpubXml::attribute(element, "style");
    if (style.trimmed().isEmpty())
        return std::nullopt;
    const QString wanted = property.toLower();
    const QStringList declarations = style.split(QLatin1Char(';'));
    for (const QString &declaration : declarations) {
        QStringList parts = declaration.split(QLatin1Char(':'));
        if (parts.size() < 2)
            continue;
        if (parts.first().trimmed().toLower() != wanted)
            continue;
        parts.removeFirst();
        return parts.join(QLatin1Char(':')).trimmed();
    }
    return std::nullopt;
}

bool isDisplayNone(const pugi::xml_node &element)
{
    const std::optional<QString> display = styleValue(element, QStringLiteral("display"));
    return display && display->trimmed().toLower() == QLatin1String("none");
}

std::optional<double> parseFontScale(const std::optional<QString> &value)
{
    if (!value || value->isEmpty())
        return std::nullopt;
    QString text = value->trimmed().toLower();
    double divisor = 1.0;
    if (text.endsWith(QLatin1String("em"))) {
        text.remove(QLatin1String("em"));
    } else if (text.endsWith(QLatin1String("px"))) {
        text.remove(QLatin1String("px"));
        divisor = 16.0;
    }
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return number / divisor;
}

std::optional<QString> normalizeCssColor(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    const QString text = value->trimmed().toLower();
    if (text.isEmpty())
        return std::nullopt;
    static const QRegularExpression shortHex(QStringLiteral("^#[0-9a-f]{3}$"));
    static const QRegularExpression longHex(QStringLiteral("^#[0-9a-f]{6}$"));
    static const QRegularExpression rgb(
        QStringLiteral("rgb\\s*\\(\\s*(\\d{1,3})\\s*,\\s*(\\d{1,3})\\s*,\\s*(\\d{1,3})\\s*\\)"));
    if (shortHex.match(text).hasMatch() || longHex.match(text).hasMatch())
        return text;
    const QRegularExpressionMatch match = rgb.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    QString out = QStringLiteral("#");
    for (int i = 1; i <= 3; ++i) {
        // three digits admit values above 255; CSS clamps them
        const int component = qMin(match.captured(i).toInt(), 255);
        out += QStringLiteral("%1").arg(component, 2, 16, QLatin1Char('0'));
    }
    return out;
}

} // namespace ChapterInline
