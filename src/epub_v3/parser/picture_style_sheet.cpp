#include "epub_v3/parser/picture_style_sheet.h"

#include "epub_v3/parser/epub_xml.h"

#include <QHash>

#include <cmath>

namespace PictureStyles {

namespace {

// Selectors longer than this are not read: matching one is a walk up the
// tree per compound.
constexpr int kMaxCompounds = 12;
// @media blocks inside @media blocks are read this deep.
constexpr int kMaxMediaDepth = 4;

std::optional<Property> propertyNamed(QStringView name)
{
    if (name.compare(QLatin1String("width"), Qt::CaseInsensitive) == 0)
        return Property::Width;
    if (name.compare(QLatin1String("height"), Qt::CaseInsensitive) == 0)
        return Property::Height;
    if (name.compare(QLatin1String("max-width"), Qt::CaseInsensitive) == 0)
        return Property::MaxWidth;
    if (name.compare(QLatin1String("max-height"), Qt::CaseInsensitive) == 0)
        return Property::MaxHeight;
    return std::nullopt;
}

// Comments out, so that nothing below meets one.
QString withoutComments(QStringView css)
{
    QString out;
    out.reserve(css.size());
    qsizetype i = 0;
    QChar quote;
    while (i < css.size()) {
        const QChar c = css.at(i);
        if (!quote.isNull()) {
            out += c;
            if (c == QLatin1Char('\\') && i + 1 < css.size()) {
                out += css.at(i + 1);
                i += 2;
                continue;
            }
            if (c == quote)
                quote = QChar();
            ++i;
            continue;
        }
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
            out += c;
            ++i;
            continue;
        }
        if (c == QLatin1Char('/') && i + 1 < css.size() && css.at(i + 1) == QLatin1Char('*')) {
            const qsizetype end = css.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? css.size() : end + 2;
            out += QLatin1Char(' ');
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// The index of the first of `stops` at or after `from` outside strings and
// brackets; the text's size when there is none.
qsizetype findOutside(QStringView text, qsizetype from, QLatin1StringView stops)
{
    QChar quote;
    int depth = 0;
    for (qsizetype i = from; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!quote.isNull()) {
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == quote)
                quote = QChar();
            continue;
        }
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
        } else if (c == QLatin1Char('(') || c == QLatin1Char('[')) {
            ++depth;
        } else if ((c == QLatin1Char(')') || c == QLatin1Char(']')) && depth > 0) {
            --depth;
        } else if (depth == 0 && stops.contains(c.toLatin1()) && c.unicode() < 128) {
            return i;
        }
    }
    return text.size();
}

// Just past the "}" that closes the block opened before `from`.
qsizetype skipBlock(QStringView text, qsizetype from)
{
    int depth = 1;
    qsizetype i = from;
    while (i < text.size()) {
        i = findOutside(text, i, QLatin1StringView("{}"));
        if (i >= text.size())
            return text.size();
        depth += text.at(i) == QLatin1Char('{') ? 1 : -1;
        ++i;
        if (depth == 0)
            return i;
    }
    return text.size();
}

bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')
        || c.unicode() >= 0x80;
}

// One compound ("img.a#b"); none for anything this reader does not match.
std::optional<StyleSheet::Compound> parseCompound(QStringView text)
{
    StyleSheet::Compound compound;
    qsizetype i = 0;
    const auto readName = [&] {
        const qsizetype start = i;
        while (i < text.size() && isNameChar(text.at(i)))
            ++i;
        return text.mid(start, i - start).toString();
    };
    if (i < text.size() && text.at(i) == QLatin1Char('*')) {
        ++i;
    } else if (i < text.size() && isNameChar(text.at(i))) {
        compound.name = readName().toLower();
    }
    while (i < text.size()) {
        const QChar c = text.at(i++);
        if (c != QLatin1Char('.') && c != QLatin1Char('#'))
            return std::nullopt;
        const QString name = readName();
        if (name.isEmpty())
            return std::nullopt;
        if (c == QLatin1Char('.'))
            compound.classes.append(name);
        else if (compound.id.isEmpty())
            compound.id = name;
        else if (compound.id != name)
            return std::nullopt; // two ids: nothing matches
    }
    return compound;
}

std::optional<StyleSheet::Selector> parseSelector(QStringView text)
{
    StyleSheet::Selector selector;
    // Combinators become words of their own.
    QString spaced;
    for (const QChar c : text) {
        if (c == QLatin1Char('>') || c == QLatin1Char('+') || c == QLatin1Char('~')) {
            spaced += QLatin1Char(' ');
            spaced += c;
            spaced += QLatin1Char(' ');
        } else {
            spaced += c;
        }
    }
    bool child = false;
    const QStringList words = spaced.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &word : words) {
        if (word == QLatin1String(">")) {
            if (child || selector.compounds.isEmpty())
                return std::nullopt;
            child = true;
            continue;
        }
        if (word == QLatin1String("+") || word == QLatin1String("~"))
            return std::nullopt;
        const std::optional<StyleSheet::Compound> compound = parseCompound(word);
        if (!compound)
            return std::nullopt;
        if (!selector.compounds.isEmpty())
            selector.childOf.append(child);
        child = false;
        selector.compounds.append(*compound);
        selector.specificity += (compound->id.isEmpty() ? 0 : 10000)
            + int(compound->classes.size()) * 100 + (compound->name.isEmpty() ? 0 : 1);
    }
    if (selector.compounds.isEmpty() || child || selector.compounds.size() > kMaxCompounds)
        return std::nullopt;
    return selector;
}

// A media query list this reader applies: one of its queries is all or
// screen, bare.
bool appliesToScreens(QStringView prelude)
{
    for (const QStringView query : prelude.split(QLatin1Char(','))) {
        QString words = query.trimmed().toString().toLower();
        if (words.startsWith(QLatin1String("only ")))
            words = words.mid(5).trimmed();
        if (words == QLatin1String("all") || words == QLatin1String("screen"))
            return true;
    }
    return false;
}

struct Parser
{
    QStringView text;
    QList<StyleSheet::Rule> rules;

    // Rules from `from` up to the "}" that ends the block (at depth > 0) or
    // the end; returns just past it.
    qsizetype block(qsizetype from, int depth)
    {
        qsizetype i = from;
        while (i < text.size()) {
            while (i < text.size() && text.at(i).isSpace())
                ++i;
            if (i >= text.size())
                break;
            if (text.at(i) == QLatin1Char('}')) {
                if (depth > 0)
                    return i + 1;
                ++i; // a stray one
                continue;
            }
            const qsizetype stop = findOutside(text, i, QLatin1StringView("{;}"));
            const QStringView prelude = text.mid(i, stop - i).trimmed();
            if (stop >= text.size())
                break;
            if (text.at(stop) == QLatin1Char(';')) {
                i = stop + 1; // @import, @charset, or a stray declaration
                continue;
            }
            if (text.at(stop) == QLatin1Char('}')) {
                i = stop; // a prelude with no block
                continue;
            }
            const qsizetype inner = stop + 1;
            if (prelude.startsWith(QLatin1Char('@'))) {
                const bool media
                    = prelude.left(6).compare(QLatin1String("@media"), Qt::CaseInsensitive) == 0;
                if (media && depth < kMaxMediaDepth && appliesToScreens(prelude.mid(6)))
                    i = block(inner, depth + 1);
                else
                    i = skipBlock(text, inner);
                continue;
            }
            const qsizetype end = skipBlock(text, inner);
            const qsizetype bodyEnd
                = end > inner && end <= text.size() && text.at(end - 1) == QLatin1Char('}')
                ? end - 1
                : end;
            rule(prelude, text.mid(inner, bodyEnd - inner));
            i = end;
        }
        return text.size();
    }

    void rule(QStringView selectors, QStringView body)
    {
        QList<StyleSheet::Declaration> declarations;
        const Declared declared = parseDeclarations(body);
        for (int p = 0; p < kPropertyCount; ++p) {
            if (declared.values.at(size_t(p)))
                declarations.append({Property(p), *declared.values.at(size_t(p)),
                                     declared.important.at(size_t(p))});
        }
        if (declarations.isEmpty())
            return;
        qsizetype at = 0;
        while (at <= selectors.size()) {
            const qsizetype comma = findOutside(selectors, at, QLatin1StringView(","));
            if (const std::optional<StyleSheet::Selector> selector
                = parseSelector(selectors.mid(at, comma - at)))
                rules.append({*selector, declarations});
            at = comma + 1;
        }
    }
};

QStringList classesOf(const pugi::xml_node &element)
{
    return EpubXml::attribute(element, "class")
        .simplified()
        .split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

bool matchesCompound(const StyleSheet::Compound &compound, const pugi::xml_node &element)
{
    if (element.type() != pugi::node_element)
        return false;
    if (!compound.name.isEmpty() && EpubXml::localName(element).toLower() != compound.name)
        return false;
    if (!compound.id.isEmpty() && EpubXml::attribute(element, "id") != compound.id)
        return false;
    if (!compound.classes.isEmpty()) {
        const QStringList classes = classesOf(element);
        for (const QString &name : compound.classes) {
            if (!classes.contains(name))
                return false;
        }
    }
    return true;
}

// Whether compounds [0, last] match with compound `last` on `element`;
// what was tried is remembered, so a long chain of ancestors is walked once
// per compound.
bool matchesUpTo(const StyleSheet::Selector &selector, int last, const pugi::xml_node &element,
                 QHash<QPair<int, const void *>, bool> &seen)
{
    const QPair<int, const void *> key {last, element.internal_object()};
    if (const auto it = seen.constFind(key); it != seen.constEnd())
        return *it;
    bool result = matchesCompound(selector.compounds.at(last), element);
    if (result && last > 0) {
        result = false;
        if (selector.childOf.at(last - 1)) {
            result = matchesUpTo(selector, last - 1, element.parent(), seen);
        } else {
            for (pugi::xml_node up = element.parent(); up && !result; up = up.parent())
                result
                    = up.type() == pugi::node_element && matchesUpTo(selector, last - 1, up, seen);
        }
    }
    seen.insert(key, result);
    return result;
}

} // namespace

std::optional<Value> parseValue(QStringView text)
{
    QString value = text.trimmed().toString().toLower();
    if (value.isEmpty())
        return std::nullopt;
    static const QStringList keywords {QStringLiteral("auto"),    QStringLiteral("none"),
                                       QStringLiteral("initial"), QStringLiteral("inherit"),
                                       QStringLiteral("unset"),   QStringLiteral("revert")};
    if (keywords.contains(value))
        return Value {};
    struct Unit
    {
        const char *name;
        double factor;
        CssLength::Unit unit;
    };
    static constexpr Unit units[] = {
        {"px", 1.0, CssLength::Unit::Px},         {"pt", 4.0 / 3.0, CssLength::Unit::Px},
        {"pc", 16.0, CssLength::Unit::Px},        {"in", 96.0, CssLength::Unit::Px},
        {"cm", 96.0 / 2.54, CssLength::Unit::Px}, {"mm", 9.6 / 2.54, CssLength::Unit::Px},
        {"rem", 1.0, CssLength::Unit::Em},        {"em", 1.0, CssLength::Unit::Em},
        {"ex", 0.5, CssLength::Unit::Em},         {"vw", 1.0, CssLength::Unit::Percent},
        {"%", 1.0, CssLength::Unit::Percent},
    };
    CssLength length;
    double factor = 1.0;
    bool unitFound = false;
    for (const Unit &unit : units) {
        if (value.endsWith(QLatin1String(unit.name))) {
            value.chop(qsizetype(qstrlen(unit.name)));
            factor = unit.factor;
            length.unit = unit.unit;
            unitFound = true;
            break;
        }
    }
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || !std::isfinite(number) || number < 0)
        return std::nullopt;
    // A unit-less length other than 0 is no CSS; books write it, meaning pixels.
    if (!unitFound)
        length.unit = CssLength::Unit::Px;
    length.value = number * factor;
    if (length.value <= 0)
        return Value {};
    return Value {length};
}

std::optional<CssLength> parseAttribute(QStringView text)
{
    text = text.trimmed();
    qsizetype digits = 0;
    while (digits < text.size()
           && (text.at(digits).isDigit() || text.at(digits) == QLatin1Char('.')))
        ++digits;
    bool ok = false;
    const double number = text.left(digits).toDouble(&ok);
    // Zero is a size (the picture takes no room), not a missing one.
    if (!ok || !std::isfinite(number) || number < 0)
        return std::nullopt;
    const bool percent = digits < text.size() && text.at(digits) == QLatin1Char('%');
    return CssLength {number, percent ? CssLength::Unit::Percent : CssLength::Unit::Px};
}

Declared parseDeclarations(QStringView text)
{
    Declared declared;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype end = findOutside(text, at, QLatin1StringView(";"));
        const QStringView declaration = text.mid(at, end - at);
        at = end + 1;
        const qsizetype colon = declaration.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const std::optional<Property> property = propertyNamed(declaration.left(colon).trimmed());
        if (!property)
            continue;
        QStringView value = declaration.mid(colon + 1).trimmed();
        bool important = false;
        if (const qsizetype bang = value.lastIndexOf(QLatin1Char('!')); bang >= 0) {
            if (value.mid(bang + 1).trimmed().compare(QLatin1String("important"),
                                                      Qt::CaseInsensitive)
                != 0)
                continue;
            important = true;
            value = value.left(bang).trimmed();
        }
        const std::optional<Value> parsed = parseValue(value);
        if (!parsed)
            continue;
        const size_t slot = size_t(*property);
        // An important declaration is not undone by a later plain one.
        if (declared.important.at(slot) && !important)
            continue;
        declared.values[slot] = parsed;
        declared.important[slot] = important;
    }
    return declared;
}

StyleSheet StyleSheet::parse(QStringView css)
{
    StyleSheet sheet;
    if (css.size() > kMaxSheetBytes)
        return sheet;
    const QString text = withoutComments(css);
    Parser parser {text, {}};
    parser.block(0, 0);
    sheet.m_rules = std::move(parser.rules);
    return sheet;
}

void StyleSheet::append(const StyleSheet &other)
{
    m_rules += other.m_rules;
}

Declared StyleSheet::declaredFor(const pugi::xml_node &element) const
{
    Declared declared;
    std::array<int, kPropertyCount> specificity {};
    QHash<QPair<int, const void *>, bool> seen;
    for (const Rule &rule : m_rules) {
        // The compound that stands for the element itself is tried first:
        // most rules fail there.
        if (!matchesCompound(rule.selector.compounds.last(), element))
            continue;
        seen.clear();
        if (!matchesUpTo(rule.selector, int(rule.selector.compounds.size()) - 1, element, seen))
            continue;
        for (const Declaration &declaration : rule.declarations) {
            const size_t slot = size_t(declaration.property);
            const bool stronger = !declared.values.at(slot)
                || (declaration.important && !declared.important.at(slot))
                || (declaration.important == declared.important.at(slot)
                    && rule.selector.specificity >= specificity.at(slot));
            if (!stronger)
                continue;
            declared.values[slot] = declaration.value;
            declared.important[slot] = declaration.important;
            specificity[slot] = rule.selector.specificity;
        }
    }
    return declared;
}

} // namespace PictureStyles
