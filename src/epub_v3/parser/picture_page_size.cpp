/*
 * Works out the pixel size an SVG root is drawn at and rewrites the root to match. The root's
 * style and attributes are first read into lengths, with its font size resolving em and ex, and
 * these or the view box give a natural size that is scaled to the wanted width. Only then is the
 * root changed: it gains a view box if it has none, loses width and height from its style, and
 * gets the pixel size as attributes. That order matters, because the changes overwrite the very
 * values the size is computed from.
 */
#include "epub_v3/parser/picture_page_parts.h"

#include "epub_v3/parser/picture_page.h"

#include <QHash>
#include <QRectF>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace PicturePage::Parts {

namespace {

// The declarations of a style attribute, by lower-cased property name (the
// last one of a name wins).
QHash<QString, QString> styleDeclarations(const QString &style)
{
    QHash<QString, QString> found;
    for (const QString &declaration : style.split(QLatin1Char(';'))) {
        const qsizetype colon = declaration.indexOf(QLatin1Char(':'));
        // A piece with no colon, or with nothing before it, is skipped, so the empty piece after a
        // trailing semicolon does no harm.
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
    // An "auto" in the style still hides the attribute: style "width:auto" beside width="200"
    // gives none, not 200.
    if (value
        && (value->isEmpty() || value->compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0))
        return std::nullopt;
    return value;
}

// A length in pixels or, when `percent` is set, the bare number before the sign: "50%" is held as
// 50, not 0.5.
struct Length
{
    double value = 0;
    bool percent = false;
};

// A length as the renderer reads it (96 pixels to the inch); none when it
// is no length.
std::optional<Length> readLength(const QString &text, double fontSize)
{
    // The exponent needs digits after its "e", so "2em" reads as 2 with the unit "em" while "1e2"
    // reads as 100.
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
    // A bare number counts as pixels; "5in" gives 480 and "72pt" gives 96. A unit that is neither
    // here nor em or ex makes the whole length none.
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
    // An em here is relative to the default, so "2em" gives 24. A percentage, a keyword, zero or a
    // negative size falls back to 12.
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
    // A box without area is refused, so its size can serve as the natural size, whose width is
    // later a divisor.
    if (values[2] <= 0 || values[3] <= 0)
        return std::nullopt;
    return QRectF(values[0], values[1], values[2], values[3]);
}

} // namespace

// The node is a handle, so the caller's document is changed. A second call would take the pixel
// size written by the first as the natural size.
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
    // Both sides must be positive and absolute to count. With width="600" alone and a view box of
    // 100 by 50, the natural size is 100 by 50.
    if (ownWidth && ownHeight && !ownWidth->percent && !ownHeight->percent && ownWidth->value > 0
        && ownHeight->value > 0)
        natural = QSizeF(ownWidth->value, ownHeight->value);
    else if (box)
        natural = box->size();
    // A `width` of zero or less asks for the natural width. A natural 300 by 150 drawn 600 wide
    // gets scale 2, hence 600 by 300.
    const double wanted = width > 0 ? width : std::max(natural.width(), 1.0);
    double scale = wanted / natural.width();
    // Both limits lower the one scale, so an oversized picture shrinks in proportion instead of
    // being cut on one side.
    scale = std::min(scale, kMaxDrawnSide / std::max(natural.height(), 1.0));
    scale = std::min(scale, kMaxDrawnSide / std::max(natural.width(), 1.0));
    // Rounding can reach 0 on a thin picture: 1000 by 1 drawn 100 wide has a height of 0.1, which
    // is raised to 1.
    const QSize pixels(std::clamp(int(std::round(natural.width() * scale)), 1, kMaxDrawnSide),
                       std::clamp(int(std::round(natural.height() * scale)), 1, kMaxDrawnSide));
    // Drawn into a viewport of that size, a page without a view box has one
    // made of its width and height as they resolve there: its drawing is
    // scaled to the viewport, and one sized in percentages is not.
    if (!EpubXml::hasAttribute(root, "viewBox")) {
        // A missing length takes the whole side, 50% of a 600 pixel side gives 300, and an
        // absolute length stays unscaled.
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
    // A width or height left in the style would win over the attributes set below.
    const QString style = EpubXml::attribute(root, "style");
    if (!style.isEmpty()) {
        const QString rest
            = styleWithout(style, {QStringLiteral("width"), QStringLiteral("height")});
        if (rest.isEmpty())
            root.remove_attribute("style");
        else
            root.attribute("style").set_value(rest.toUtf8().constData());
    }
    // Setting a value on an attribute that does not exist does nothing in pugixml, so missing ones
    // are added first.
    for (const char *name : {"width", "height"}) {
        if (!root.attribute(name))
            root.append_attribute(name);
    }
    root.attribute("width").set_value(pixels.width());
    root.attribute("height").set_value(pixels.height());
    return pixels;
}

} // namespace PicturePage::Parts
