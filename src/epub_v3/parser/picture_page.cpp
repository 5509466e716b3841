#include "epub_v3/parser/picture_page.h"

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/svg_entities.h"

#include <QHash>
#include <QRectF>
#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
    // One place per character as a reader sees it: a letter keeps its
    // combining marks, a pair of surrogates stays whole.
    QStringList characters;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = clusters.toNextBoundary(); end > start; end = clusters.toNextBoundary()) {
        characters.append(text.mid(start, end - start));
        start = end;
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

// ---- What a page asks of the renderer -------------------------------------

// The id a local reference names: "#a" and "url(#a)" (quoted or not) give
// "a"; anything else none.
QByteArray referencedId(const char *value)
{
    QByteArray text = QByteArray(value).trimmed();
    if (text.startsWith("url(")) {
        const qsizetype close = text.indexOf(')');
        if (close < 0)
            return {};
        text = text.mid(4, close - 4).trimmed();
        if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'')
            && text.back() == text.front())
            text = text.mid(1, text.size() - 2).trimmed();
    }
    if (!text.startsWith('#'))
        return {};
    return text.mid(1);
}

// The properties whose url(#id) draws the element named again for each
// element that refers to it (a pattern for a fill or a stroke).
bool drawsReferenceAgain(const QByteArray &property)
{
    return property == "clip-path" || property == "mask" || property == "filter"
        || property == "marker" || property == "marker-start" || property == "marker-mid"
        || property == "marker-end" || property == "fill" || property == "stroke";
}

// The elements an element draws again by reference: the target of a <use>
// or an <feImage>, and the clip paths, masks, markers, filters and patterns
// it names in its attributes or its style.
std::vector<QByteArray> referencesDrawnAgain(const pugi::xml_node &element, bool isUse)
{
    std::vector<QByteArray> ids;
    for (const pugi::xml_attribute &attribute : element.attributes()) {
        const QByteArray name = attribute.name();
        if (isUse && (name == "href" || name.endsWith(":href"))) {
            const QByteArray id = referencedId(attribute.value());
            if (!id.isEmpty())
                ids.push_back(id);
        } else if (drawsReferenceAgain(name)) {
            const QByteArray id = referencedId(attribute.value());
            if (!id.isEmpty())
                ids.push_back(id);
        } else if (name == "style") {
            for (const QByteArray &declaration : QByteArray(attribute.value()).split(';')) {
                const qsizetype colon = declaration.indexOf(':');
                if (colon < 0 || !drawsReferenceAgain(declaration.left(colon).trimmed()))
                    continue;
                const QByteArray id = referencedId(declaration.mid(colon + 1).constData());
                if (!id.isEmpty())
                    ids.push_back(id);
            }
        }
    }
    return ids;
}

// The elements the renderer draws for the document under `root`, every
// reference multiplied out (see kMaxDrawnElements); none when references go
// round in a circle. Counting stops a little past `limit`.
std::optional<qint64> drawnElements(const pugi::xml_node &root, qint64 limit)
{
    QHash<QByteArray, pugi::xml_node> byId; // the first element of each id
    const auto keepId = [&byId](const pugi::xml_node &node) {
        const pugi::xml_attribute id = node.attribute("id");
        if (id && id.value()[0] && !byId.contains(QByteArray(id.value())))
            byId.insert(QByteArray(id.value()), node);
    };
    if (root.type() == pugi::node_element)
        keepId(root);
    EpubXml::forEachDescendant(root, keepId);
    // Depth first without recursion (a chain of references can be as long
    // as the document): each element's count is its own weight, its
    // children's counts and those of the elements it draws again.
    std::unordered_map<pugi::xml_node_struct *, qint64> counted;
    std::unordered_set<pugi::xml_node_struct *> open;
    struct Step
    {
        pugi::xml_node node;
        bool childrenDone;
        bool inFilter;
    };
    std::vector<Step> stack {{root, false, false}};
    const auto dependencies = [&byId](const pugi::xml_node &node) {
        std::vector<pugi::xml_node> found;
        for (const pugi::xml_node &child : node.children()) {
            if (child.type() == pugi::node_element)
                found.push_back(child);
        }
        const QString name = EpubXml::localName(node);
        const bool isUse = name == QLatin1String("use") || name == QLatin1String("feImage");
        for (const QByteArray &id : referencesDrawnAgain(node, isUse)) {
            const auto target = byId.constFind(id);
            if (target != byId.constEnd())
                found.push_back(target.value());
        }
        return found;
    };
    const auto saturated = [limit](qint64 value) { return std::min(value, limit + 1); };
    while (!stack.empty()) {
        const Step step = stack.back();
        pugi::xml_node_struct *key = step.node.internal_object();
        if (!step.childrenDone) {
            if (counted.count(key)) {
                stack.pop_back();
                continue;
            }
            stack.back().childrenDone = true;
            open.insert(key);
            const bool inFilter
                = step.inFilter || EpubXml::localName(step.node) == QLatin1String("filter");
            for (const pugi::xml_node &dependency : dependencies(step.node)) {
                pugi::xml_node_struct *dependencyKey = dependency.internal_object();
                if (open.count(dependencyKey))
                    return std::nullopt; // drawn inside itself
                if (!counted.count(dependencyKey))
                    stack.push_back({dependency, false, inFilter});
            }
            continue;
        }
        stack.pop_back();
        const bool filterPrimitive
            = step.inFilter && EpubXml::localName(step.node) != QLatin1String("filter");
        qint64 total = filterPrimitive ? kFilterPrimitiveWeight : 1;
        for (const pugi::xml_node &dependency : dependencies(step.node))
            total = saturated(total + counted.at(dependency.internal_object()));
        counted.emplace(key, total);
        open.erase(key);
    }
    return counted.at(root.internal_object());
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

// The attributes of an <image> that place its picture; the rest (transform,
// style, clipping, id and so on) apply to the whole of what it draws.
bool placesPicture(const QString &attributeName)
{
    return attributeName == QLatin1String("x") || attributeName == QLatin1String("y")
        || attributeName == QLatin1String("width") || attributeName == QLatin1String("height")
        || attributeName == QLatin1String("preserveAspectRatio")
        || attributeName == QLatin1String("href") || attributeName.endsWith(QLatin1String(":href"));
}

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

// The name of the SVG namespace's elements as the root writes them ("svg:"
// when it has a prefix).
QByteArray svgElementName(const pugi::xml_node &root, const char *local)
{
    const QString name = EpubXml::str(root.name());
    const qsizetype colon = name.indexOf(QLatin1Char(':'));
    return (colon < 0 ? QString::fromLatin1(local) : name.left(colon + 1) + QLatin1String(local)).toUtf8();
}

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

// The declarations of a style attribute, by lower-cased property name (the
// last one of a name wins).
QHash<QString, QString> styleDeclarations(const QString &style)
{
    QHash<QString, QString> found;
    for (const QString &declaration : style.split(QLatin1Char(';'))) {
        const qsizetype colon = declaration.indexOf(QLatin1Char(':'));
        if (colon > 0)
            found.insert(declaration.left(colon).trimmed().toLower(),
                         declaration.mid(colon + 1).trimmed());
    }
    return found;
}

// The style attribute without the declarations of `names`.
QString styleWithout(const QString &style, const QStringList &names)
{
    QStringList kept;
    for (const QString &declaration : style.split(QLatin1Char(';'))) {
        const QString name = declaration.section(QLatin1Char(':'), 0, 0).trimmed().toLower();
        if (!declaration.trimmed().isEmpty() && !names.contains(name))
            kept.append(declaration.trimmed());
    }
    return kept.join(QLatin1Char(';'));
}

// A geometry property of an element: its style's declaration, which wins
// over the attribute, else the attribute; none when neither says (or says
// "auto").
std::optional<QString> geometry(const pugi::xml_node &element, const char *name)
{
    std::optional<QString> value;
    const QHash<QString, QString> styled = styleDeclarations(EpubXml::attribute(element, "style"));
    const auto declared = styled.constFind(QString::fromLatin1(name));
    if (declared != styled.constEnd())
        value = declared.value();
    else if (EpubXml::hasAttribute(element, name))
        value = EpubXml::attribute(element, name).trimmed();
    if (value
        && (value->isEmpty() || value->compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0))
        return std::nullopt;
    return value;
}

struct Length
{
    double value = 0;
    bool percent = false;
};

// A length as the renderer reads it (96 pixels to the inch); none when it
// is no length.
std::optional<Length> readLength(const QString &text, double fontSize)
{
    static const QRegularExpression form(QStringLiteral(
        "^\\s*([+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?)\\s*([a-zA-Z]*|%)\\s*$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double number = match.captured(1).toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    const QString unit = match.captured(2).toLower();
    if (unit == QLatin1String("%"))
        return Length {number, true};
    static const QHash<QString, double> perUnit {
        {QString(), 1.0},
        {QStringLiteral("px"), 1.0},
        {QStringLiteral("in"), 96.0},
        {QStringLiteral("cm"), 96.0 / 2.54},
        {QStringLiteral("mm"), 96.0 / 25.4},
        {QStringLiteral("pt"), 96.0 / 72.0},
        {QStringLiteral("pc"), 96.0 / 6.0},
    };
    if (unit == QLatin1String("em"))
        return Length {number * fontSize, false};
    if (unit == QLatin1String("ex"))
        return Length {number * fontSize / 2, false};
    const auto factor = perUnit.constFind(unit);
    if (factor == perUnit.constEnd())
        return std::nullopt;
    return Length {number * factor.value(), false};
}

// The root's own font size in pixels (the renderer's default is 12).
double rootFontSize(const pugi::xml_node &root)
{
    const QHash<QString, QString> styled = styleDeclarations(EpubXml::attribute(root, "style"));
    const QString declared = styled.contains(QStringLiteral("font-size"))
        ? styled.value(QStringLiteral("font-size"))
        : EpubXml::attribute(root, "font-size");
    const std::optional<Length> size = readLength(declared, 12);
    return size && !size->percent && size->value > 0 ? size->value : 12.0;
}

std::optional<QRectF> viewBox(const pugi::xml_node &root)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    const QStringList numbers
        = EpubXml::attribute(root, "viewBox").split(separators, Qt::SkipEmptyParts);
    if (numbers.size() != 4)
        return std::nullopt;
    double values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = numbers.at(i).toDouble(&ok);
        if (!ok || !std::isfinite(values[i]))
            return std::nullopt;
    }
    if (values[2] <= 0 || values[3] <= 0)
        return std::nullopt;
    return QRectF(values[0], values[1], values[2], values[3]);
}

// The root made to be drawn `width` pixels wide at its own size; returns
// that size.
QSize sizeForDrawing(pugi::xml_node root, int width)
{
    const double fontSize = rootFontSize(root);
    const auto length = [&](const char *name) -> std::optional<Length> {
        const std::optional<QString> value = geometry(root, name);
        return value ? readLength(*value, fontSize) : std::nullopt;
    };
    // Absent, the outermost width and height are 100 % of the viewport.
    const std::optional<Length> ownWidth = length("width");
    const std::optional<Length> ownHeight = length("height");
    const std::optional<QRectF> box = viewBox(root);
    QSizeF natural(300, 150);
    if (ownWidth && ownHeight && !ownWidth->percent && !ownHeight->percent && ownWidth->value > 0
        && ownHeight->value > 0)
        natural = QSizeF(ownWidth->value, ownHeight->value);
    else if (box)
        natural = box->size();
    const double wanted = width > 0 ? width : std::max(natural.width(), 1.0);
    double scale = wanted / natural.width();
    scale = std::min(scale, kMaxDrawnSide / std::max(natural.height(), 1.0));
    scale = std::min(scale, kMaxDrawnSide / std::max(natural.width(), 1.0));
    const QSize pixels(std::clamp(int(std::round(natural.width() * scale)), 1, kMaxDrawnSide),
                       std::clamp(int(std::round(natural.height() * scale)), 1, kMaxDrawnSide));
    // Drawn into a viewport of that size, a page without a view box has one
    // made of its width and height as they resolve there: its drawing is
    // scaled to the viewport, and one sized in percentages is not.
    if (!EpubXml::hasAttribute(root, "viewBox")) {
        const auto resolved = [](const std::optional<Length> &own, int side) {
            if (!own)
                return double(side);
            return own->percent ? own->value * side / 100.0 : own->value;
        };
        const double boxWidth = resolved(ownWidth, pixels.width());
        const double boxHeight = resolved(ownHeight, pixels.height());
        if (boxWidth > 0 && boxHeight > 0)
            root.append_attribute("viewBox").set_value(QStringLiteral("0 0 %1 %2")
                                                           .arg(boxWidth, 0, 'g', 10)
                                                           .arg(boxHeight, 0, 'g', 10)
                                                           .toUtf8()
                                                           .constData());
    }
    const QString style = EpubXml::attribute(root, "style");
    if (!style.isEmpty()) {
        const QString rest
            = styleWithout(style, {QStringLiteral("width"), QStringLiteral("height")});
        if (rest.isEmpty())
            root.remove_attribute("style");
        else
            root.attribute("style").set_value(rest.toUtf8().constData());
    }
    for (const char *name : {"width", "height"}) {
        if (!root.attribute(name))
            root.append_attribute(name);
    }
    root.attribute("width").set_value(pixels.width());
    root.attribute("height").set_value(pixels.height());
    return pixels;
}

} // namespace

namespace {

std::optional<PreparedSvg>
prepare(const QByteArray &svg, const QString &svgFullPath,
        const std::function<std::optional<Picture>(const QString &path)> &dataUri, QString *error,
        std::optional<int> drawWidth)
{
    pugi::xml_document doc;
    QString reason;
    if (!loadSvg(doc, svg, svgFullPath, &reason)) {
        fail(error, reason);
        return std::nullopt;
    }
    pugi::xml_node root = doc.document_element();
    // What the renderer would be asked to draw, before anything is written in.
    const std::optional<qint64> drawn = drawnElements(root, kMaxDrawnElements);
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
    // path; and the markup's size without the pictures already in it.
    QHash<QString, QList<pugi::xml_node>> named;
    QStringList order;
    qint64 inlineBytes = 0;
    const auto visit = [&](const pugi::xml_node &parent, const auto &self) -> void {
        for (pugi::xml_node child : parent.children()) {
            if (child.type() != pugi::node_element)
                continue;
            const QString name = EpubXml::localName(child);
            if (name == QLatin1String("image")) {
                const QString href = imageHref(child);
                if (href.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) {
                    inlineBytes += href.size();
                    continue;
                }
                if (href.isEmpty() || !dataUri)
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
                && splitPlacedCharacters(child)) {
                changed = true;
                continue;
            }
            self(child, self);
        }
    };
    visit(doc, visit);
    if (svg.size() - inlineBytes > kMaxSvgMarkupBytes) {
        fail(error, QStringLiteral("its markup is larger than %1 bytes").arg(kMaxSvgMarkupBytes));
        return std::nullopt;
    }
    // Each picture is read once and written in once, within the bounds for
    // pictures; past them the rest are left out like missing ones.
    qint64 pictureBytes = inlineBytes;
    qint64 picturePixels = 0;
    pugi::xml_node defs;
    int defined = 0;
    for (const QString &path : std::as_const(order)) {
        const QList<pugi::xml_node> &images = named.value(path);
        std::optional<Picture> picture = dataUri(path);
        if (picture) {
            const qint64 pixels
                = picture->size.isValid() ? qint64(picture->size.width()) * picture->size.height() : 0;
            // Without a known size the picture goes into each <image> that
            // names it: its bytes count once for each.
            const qint64 copies = picture->size.isValid() ? 1 : images.size();
            const qint64 bytes = qint64(picture->dataUri.size()) * copies;
            if (pictureBytes + bytes > kMaxPictureBytes || picturePixels + pixels > kMaxPicturePixels) {
                picture.reset();
            } else {
                pictureBytes += bytes;
                picturePixels += pixels;
            }
        }
        changed = true;
        if (!picture) {
            for (pugi::xml_node image : images)
                removeHrefs(image);
            result.missingPictures += int(images.size());
            continue;
        }
        const QByteArray uri = picture->dataUri.toUtf8();
        if (images.size() == 1 || !picture->size.isValid()) {
            for (pugi::xml_node image : images) {
                removeHrefs(image);
                image.append_attribute("href").set_value(uri.constData());
            }
            continue;
        }
        // Named more than once: the picture at its own size in the
        // definitions, and each <image> a viewport showing it as the <image>
        // would (its place, size and fitting), everything else it says
        // (transform, style, clipping, id) kept on a group around it.
        if (!defs) {
            defs = root.prepend_child(svgElementName(root, "defs").constData());
        }
        const QByteArray id = QStringLiteral("brindova-picture-%1").arg(++defined).toUtf8();
        const QByteArray width = QByteArray::number(picture->size.width());
        const QByteArray height = QByteArray::number(picture->size.height());
        pugi::xml_node definition = defs.append_child(svgElementName(root, "image").constData());
        definition.append_attribute("id").set_value(id.constData());
        definition.append_attribute("width").set_value(width.constData());
        definition.append_attribute("height").set_value(height.constData());
        definition.append_attribute("href").set_value(uri.constData());
        const QByteArray viewBox = "0 0 " + width + ' ' + height;
        const QByteArray reference = '#' + id;
        for (pugi::xml_node image : images) {
            pugi::xml_node viewport = image.append_child(svgElementName(root, "svg").constData());
            // Its place and size as its style gives them, else as its
            // attributes do.
            for (const char *placing : {"x", "y", "width", "height"}) {
                if (const std::optional<QString> value = geometry(image, placing))
                    viewport.append_attribute(placing).set_value(value->toUtf8().constData());
            }
            if (const pugi::xml_attribute fitting = image.attribute("preserveAspectRatio"))
                viewport.append_attribute("preserveAspectRatio").set_value(fitting.value());
            // An <image> without a size shows its picture at its own size.
            if (!viewport.attribute("width"))
                viewport.append_attribute("width").set_value(width.constData());
            if (!viewport.attribute("height"))
                viewport.append_attribute("height").set_value(height.constData());
            viewport.append_attribute("viewBox").set_value(viewBox.constData());
            pugi::xml_node use = viewport.append_child(svgElementName(root, "use").constData());
            use.append_attribute("href").set_value(reference.constData());
            for (pugi::xml_attribute attribute = image.first_attribute(); attribute;) {
                const pugi::xml_attribute next = attribute.next_attribute();
                if (placesPicture(EpubXml::str(attribute.name())))
                    image.remove_attribute(attribute);
                attribute = next;
            }
            image.set_name(svgElementName(root, "g").constData());
        }
    }
    if (drawWidth) {
        result.pixels = sizeForDrawing(root, *drawWidth);
        changed = true;
    }
    if (!changed) {
        result.bytes = svg;
        return result;
    }
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    result.bytes = QByteArray::fromStdString(out.str());
    return result;
}

} // namespace

std::optional<PreparedSvg>
preparedSvg(const QByteArray &svg, const QString &svgFullPath,
            const std::function<std::optional<Picture>(const QString &path)> &dataUri,
            QString *error)
{
    return prepare(svg, svgFullPath, dataUri, error, std::nullopt);
}

std::optional<PreparedSvg> preparedForDrawing(const QByteArray &svg, int width, QString *error)
{
    return prepare(svg, QStringLiteral("picture.svg"), {}, error, width);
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
