#include "epub_v3/parser/picture_style_sheet.h"

#include "epub_v3/parser/chapter_resources.h"
#include "epub_v3/parser/epub_xml.h"

#include <QHash>
#include <QStringTokenizer>
#include <QVarLengthArray>

#include <algorithm>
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

// One compound ("img.a#b"), adding what it weighs to `specificity`; none
// for anything this reader does not match, or that names more than
// kMaxCompoundParts classes and ids.
std::optional<StyleSheet::Compound> parseCompound(QStringView text, int &specificity)
{
    StyleSheet::Compound compound;
    qsizetype i = 0;
    const auto readName = [&] {
        const qsizetype start = i;
        while (i < text.size() && isNameChar(text.at(i)))
            ++i;
        return text.mid(start, i - start);
    };
    if (i < text.size() && text.at(i) == QLatin1Char('*')) {
        ++i;
    } else if (i < text.size() && isNameChar(text.at(i))) {
        compound.name = readName().toString().toLower();
        specificity += 1;
    }
    int parts = 0;
    while (i < text.size()) {
        const QChar c = text.at(i++);
        if (c != QLatin1Char('.') && c != QLatin1Char('#'))
            return std::nullopt;
        if (++parts > kMaxCompoundParts)
            return std::nullopt;
        const QStringView name = readName();
        if (name.isEmpty())
            return std::nullopt;
        if (c == QLatin1Char('.')) {
            // A class written again weighs again, and is held once.
            specificity += 100;
            if (!compound.classes.contains(name))
                compound.classes.append(name.toString());
        } else if (compound.id.isEmpty()) {
            specificity += 10000;
            compound.id = name.toString();
        } else if (compound.id != name) {
            return std::nullopt; // two ids: nothing matches
        } else {
            specificity += 10000;
        }
    }
    return compound;
}

bool isCombinator(QChar c)
{
    return c == QLatin1Char('>') || c == QLatin1Char('+') || c == QLatin1Char('~');
}

std::optional<StyleSheet::Selector> parseSelector(QStringView text)
{
    StyleSheet::Selector selector;
    bool child = false;
    qsizetype i = 0;
    while (true) {
        while (i < text.size() && text.at(i).isSpace())
            ++i;
        if (i >= text.size())
            break;
        const QChar c = text.at(i);
        if (c == QLatin1Char('>')) {
            if (child || selector.compounds.isEmpty())
                return std::nullopt;
            child = true;
            ++i;
            continue;
        }
        if (isCombinator(c))
            return std::nullopt;
        // Selectors longer than kMaxCompounds are not read: no need to look
        // at the rest.
        if (selector.compounds.size() == kMaxCompounds)
            return std::nullopt;
        const qsizetype start = i;
        while (i < text.size() && !text.at(i).isSpace() && !isCombinator(text.at(i)))
            ++i;
        std::optional<StyleSheet::Compound> compound
            = parseCompound(text.mid(start, i - start), selector.specificity);
        if (!compound)
            return std::nullopt;
        if (!selector.compounds.isEmpty())
            selector.childOf.append(child);
        child = false;
        selector.compounds.append(std::move(*compound));
    }
    if (selector.compounds.isEmpty() || child)
        return std::nullopt;
    return selector;
}

// A media query list this reader applies: one of its queries is all or
// screen, bare.
bool appliesToScreens(QStringView prelude)
{
    for (const QStringView query : qTokenize(prelude, u',')) {
        QStringView words = query.trimmed();
        if (words.startsWith(QLatin1String("only "), Qt::CaseInsensitive))
            words = words.mid(5).trimmed();
        if (words.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0
            || words.compare(QLatin1String("screen"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// About what a string or a list holds on the heap: its elements, and its
// block's header and the allocator's bookkeeping.
qsizetype heapBlock(qsizetype count, qsizetype elementSize)
{
    return count == 0 ? 0 : 48 + count * elementSize;
}

qsizetype heldBy(const QString &text)
{
    return text.isEmpty() ? 0 : heapBlock(text.size() + 1, 2);
}

// What one rule of `selector` holds, beside its declarations: its place in
// the sheet's list and index, its compounds and their names.
qsizetype heldBy(const StyleSheet::Selector &selector)
{
    // An entry of the sheet's index: a hash node and a list's share.
    constexpr qsizetype kIndexEntry = 64;
    qsizetype bytes = qsizetype(sizeof(StyleSheet::Rule)) + kIndexEntry
        + heapBlock(selector.compounds.size(), qsizetype(sizeof(StyleSheet::Compound)))
        + heapBlock(selector.childOf.size(), qsizetype(sizeof(bool)));
    for (const StyleSheet::Compound &compound : selector.compounds) {
        bytes += heldBy(compound.name) + heldBy(compound.id)
            + heapBlock(compound.classes.size(), qsizetype(sizeof(QString)));
        for (const QString &name : compound.classes)
            bytes += heldBy(name);
    }
    return bytes;
}

// What a hash of the sheet's index takes once it holds anything: its
// table and its first block of 48 entries.
constexpr qsizetype kIndexBytes = 40 + 136 + 48 * qsizetype(sizeof(QString) + sizeof(QList<int>));
// The sheet itself, counted with its first rule.
constexpr qsizetype kSheetBytes = qsizetype(sizeof(StyleSheet)) + 32;

// The least a sheet of one rule holds ("*{width:0}"), and the least text
// such a rule is written in.
qsizetype leastSheetBytes()
{
    StyleSheet::Selector any;
    any.compounds.append(StyleSheet::Compound {});
    return heldBy(any) + heapBlock(1, qsizetype(sizeof(StyleSheet::Declaration))) + kSheetBytes;
}
constexpr qsizetype kLeastRuleChars = 8;

struct Parser
{
    QStringView text;
    qsizetype maxRules;
    qsizetype maxHeldBytes;
    QList<StyleSheet::Rule> rules;
    qsizetype heldBytes = 0;
    // The text of at-rules passed over unread.
    qsizetype skipped = 0;
    // A rule met past a bound: nothing more is read.
    bool cut = false;
    // Which of the sheet's indexes (by id, class, name, or none) hold a rule.
    std::array<bool, 4> indexed {};

    bool full() const { return cut; }

    // Rules from `from` up to the "}" that ends the block (at depth > 0) or
    // the end; returns just past it.
    qsizetype block(qsizetype from, int depth)
    {
        qsizetype i = from;
        while (i < text.size() && !full()) {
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
                if (media && depth < kMaxMediaDepth && appliesToScreens(prelude.mid(6))) {
                    i = block(inner, depth + 1);
                } else {
                    i = skipBlock(text, inner);
                    skipped += i - inner;
                }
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
        // The selectors of a list share their declarations.
        qsizetype shared
            = heapBlock(declarations.size(), qsizetype(sizeof(StyleSheet::Declaration)));
        qsizetype at = 0;
        while (at <= selectors.size() && !full()) {
            const qsizetype comma = findOutside(selectors, at, QLatin1StringView(","));
            if (std::optional<StyleSheet::Selector> selector
                = parseSelector(selectors.mid(at, comma - at))) {
                qsizetype held = heldBy(*selector) + shared;
                // The sheet itself, and the first entry of an index: a hash
                // takes a few kilobytes however little it holds, and a
                // chapter may hold thousands of sheets of a rule each.
                if (rules.isEmpty())
                    held += kSheetBytes;
                const StyleSheet::Compound &last = selector->compounds.constLast();
                const size_t index = !last.id.isEmpty() ? 0
                    : !last.classes.isEmpty()           ? 1
                    : !last.name.isEmpty()              ? 2
                                                        : 3;
                if (!indexed.at(index) && index < 3)
                    held += kIndexBytes;
                if (rules.size() >= maxRules || heldBytes + held > maxHeldBytes) {
                    cut = true;
                    return;
                }
                heldBytes += held;
                indexed[index] = true;
                shared = 0;
                rules.append({std::move(*selector), declarations});
            }
            at = comma + 1;
        }
    }
};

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
    // A size of nothing is a size: the picture takes no room (not its own).
    length.value = number * factor;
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

std::optional<CssLength> parseSvgAttribute(QStringView text)
{
    const std::optional<Value> value = parseValue(text);
    return value ? value->length : std::nullopt;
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

std::shared_ptr<const StyleSheet> StyleSheet::parse(QStringView css, qsizetype maxRules,
                                                    qsizetype maxHeldBytes)
{
    auto sheet = std::make_shared<StyleSheet>();
    sheet->m_textSize = css.size();
    if (css.size() > kMaxSheetBytes) {
        sheet->m_skippedSize = css.size(); // none of it read
        return sheet;
    }
    QString uncommented;
    if (css.contains(QLatin1String("/*")))
        uncommented = withoutComments(css);
    Parser parser {
        uncommented.isNull() ? css : QStringView(uncommented), maxRules, maxHeldBytes, {}};
    parser.block(0, 0);
    sheet->m_rules = std::move(parser.rules);
    sheet->m_rules.squeeze();
    sheet->m_heldBytes = parser.heldBytes;
    sheet->m_cut = parser.cut;
    // Counted in the text without comments: never more than was written.
    sheet->m_skippedSize = std::min(parser.skipped, css.size());
    for (int i = 0; i < sheet->m_rules.size(); ++i) {
        const Compound &last = sheet->m_rules.at(i).selector.compounds.constLast();
        if (!last.id.isEmpty())
            sheet->m_byId[last.id].append(i);
        else if (!last.classes.isEmpty())
            sheet->m_byClass[last.classes.constFirst()].append(i);
        else if (!last.name.isEmpty())
            sheet->m_byName[last.name].append(i);
        else
            sheet->m_any.append(i);
    }
    return sheet;
}

qint64 MatchBudget::take(qint64 wanted)
{
    qint64 taken = m_taken.load(std::memory_order_relaxed);
    qint64 granted = 0;
    do {
        granted = std::min(wanted, kMaxBookMatchSteps - taken);
        if (granted <= 0)
            return 0;
    } while (!m_taken.compare_exchange_weak(taken, taken + granted, std::memory_order_relaxed));
    return granted;
}

bool ChapterStyles::grantMore() const
{
    const qint64 room = kMaxMatchSteps - m_granted;
    if (room <= 0)
        return false;
    // A chapter takes a few steps at first, then twice what it has: most
    // take little, and one that leaves steps unused leaves at most as many
    // as it used.
    constexpr qint64 kFirstGrant = 4096;
    const qint64 wanted
        = std::min(room, std::max({m_steps - m_granted, kFirstGrant, m_granted}));
    m_granted += m_book.budget ? m_book.budget->take(wanted) : wanted;
    return m_steps <= m_granted;
}

ChapterStyles::~ChapterStyles()
{
    if (m_book.budget && m_granted > m_steps)
        m_book.budget->giveBack(m_granted - m_steps);
}

bool ChapterStyles::add(std::shared_ptr<const StyleSheet> sheet)
{
    if (!sheet)
        return true;
    if (const qsizetype at = m_sheets.indexOf(sheet); at >= 0) {
        m_sheets.remove(at);
        m_sheets.append(std::move(sheet));
        return true;
    }
    if (m_textSize + sheet->readSize() > kMaxChapterStyleChars
        || m_rules + sheet->ruleCount() > kMaxChapterRules
        || m_heldBytes + sheet->heldBytes() > kMaxChapterHeldBytes)
        return false;
    m_textSize += sheet->readSize();
    m_rules += sheet->ruleCount();
    m_heldBytes += sheet->heldBytes();
    if (!sheet->isEmpty())
        m_sheets.append(std::move(sheet));
    return true;
}

bool ChapterStyles::isFull() const
{
    static const qsizetype leastBytes = leastSheetBytes();
    return m_rules >= kMaxChapterRules || m_heldBytes + leastBytes > kMaxChapterHeldBytes
        || m_textSize + kLeastRuleChars > kMaxChapterStyleChars;
}

const StyleSheet::ElementKey &ChapterStyles::keyOf(const pugi::xml_node &element) const
{
    const void *node = element.internal_object();
    if (const auto it = m_keys.constFind(node); it != m_keys.constEnd())
        return *it;
    StyleSheet::ElementKey key;
    key.name = EpubXml::localName(element).toLower();
    key.id = EpubXml::attribute(element, "id");
    // The key and its entry in the map, its name and id.
    qsizetype bytes
        = qsizetype(sizeof(StyleSheet::ElementKey)) + 64 + heldBy(key.name) + heldBy(key.id);
    const QString attribute = EpubXml::attribute(element, "class");
    QStringView classes = QStringView(attribute).left(kMaxElementClassChars);
    // A name cut in two by the bound is no name of the element's.
    if (classes.size() < attribute.size() && !attribute.at(classes.size()).isSpace()) {
        while (!classes.isEmpty() && !classes.back().isSpace())
            classes.chop(1);
    }
    qsizetype i = 0;
    while (i < classes.size()) {
        while (i < classes.size() && classes.at(i).isSpace())
            ++i;
        const qsizetype start = i;
        while (i < classes.size() && !classes.at(i).isSpace())
            ++i;
        if (i > start) {
            ++m_steps;
            key.classes.append(classes.mid(start, i - start).toString());
        }
    }
    // A sorted list rather than a set: most elements name a class or two,
    // and a set takes a kilobyte and more however few it holds.
    std::sort(key.classes.begin(), key.classes.end());
    key.classes.erase(std::unique(key.classes.begin(), key.classes.end()), key.classes.end());
    key.classes.squeeze();
    bytes += heapBlock(key.classes.size(), qsizetype(sizeof(QString)));
    for (const QString &name : std::as_const(key.classes))
        bytes += heldBy(name);
    m_keyBytes += bytes;
    return *m_keys.insert(node, std::move(key));
}

bool ChapterStyles::matchesCompound(const StyleSheet::Compound &compound,
                                    const pugi::xml_node &element) const
{
    ++m_steps;
    // Past the bounds nothing matches, and no more is remembered.
    if (element.type() != pugi::node_element || matchingSpent())
        return false;
    const StyleSheet::ElementKey &key = keyOf(element);
    if (!compound.name.isEmpty() && key.name != compound.name)
        return false;
    if (!compound.id.isEmpty() && key.id != compound.id)
        return false;
    // Each class looked for is a search of the element's: past the first,
    // each costs a step of its own (a compound may name 32).
    for (qsizetype c = 0; c < compound.classes.size(); ++c) {
        if (c > 0)
            ++m_steps;
        if (!std::binary_search(key.classes.cbegin(), key.classes.cend(), compound.classes.at(c)))
            return false;
    }
    return true;
}

// Whether compounds [0, last] match with compound `last` on `element`;
// what was tried is remembered, so a long chain of ancestors is walked once
// per compound.
bool ChapterStyles::matchesUpTo(const StyleSheet::Selector &selector, int last,
                                const pugi::xml_node &element,
                                QHash<QPair<int, const void *>, bool> &seen) const
{
    const QPair<int, const void *> key {last, element.internal_object()};
    if (const auto it = seen.constFind(key); it != seen.constEnd())
        return *it;
    const bool result = matchesCompound(selector.compounds.at(last), element)
        && (last == 0 || ancestorsMatch(selector, last, element, seen));
    seen.insert(key, result);
    return result;
}

// Whether compounds [0, last - 1] match above `element`, on its parent or on
// any ancestor as the combinator before compound `last` asks. What is found
// above each element on the way is remembered too (under -last), so that a
// walk stops where an earlier one passed: a chain of compounds against a deep
// tree is walked once per compound, not once per compound and element.
bool ChapterStyles::ancestorsMatch(const StyleSheet::Selector &selector, int last,
                                   const pugi::xml_node &element,
                                   QHash<QPair<int, const void *>, bool> &seen) const
{
    if (selector.childOf.at(last - 1))
        return matchesUpTo(selector, last - 1, element.parent(), seen);
    QVarLengthArray<const void *, 16> walked;
    bool found = false;
    for (pugi::xml_node at = element; at; at = at.parent()) {
        const QPair<int, const void *> key {-last, at.internal_object()};
        if (const auto it = seen.constFind(key); it != seen.constEnd()) {
            found = *it;
            break;
        }
        if (matchingSpent())
            break;
        walked.append(at.internal_object());
        ++m_steps;
        const pugi::xml_node up = at.parent();
        if (up && up.type() == pugi::node_element && matchesUpTo(selector, last - 1, up, seen)) {
            found = true;
            break;
        }
    }
    for (const void *node : walked)
        seen.insert({-last, node}, found);
    return found;
}

Declared ChapterStyles::declaredFor(const pugi::xml_node &element) const
{
    Declared declared;
    // A chapter without rules looks at no element.
    if (element.type() != pugi::node_element || m_sheets.isEmpty())
        return declared;
    // Of each property the strongest so far: its specificity and its place
    // (sheet, rule), a later place winning between equals.
    std::array<int, kPropertyCount> specificity {};
    std::array<QPair<qsizetype, int>, kPropertyCount> place {};
    QHash<QPair<int, const void *>, bool> seen;
    const StyleSheet::ElementKey key = keyOf(element);
    for (qsizetype s = 0; s < m_sheets.size() && !matchingSpent(); ++s) {
        const StyleSheet &sheet = *m_sheets.at(s);
        // Each list looked up costs a step too: an element may name many classes.
        m_steps += key.classes.size() + 2;
        sheet.candidates(key, [&](int index) {
            if (matchingSpent())
                return;
            const StyleSheet::Rule &rule = sheet.rule(index);
            const int last = int(rule.selector.compounds.size()) - 1;
            // The compound that stands for the element itself is tried
            // first: most rules fail there.
            if (!matchesCompound(rule.selector.compounds.at(last), element))
                return;
            if (last > 0) {
                seen.clear();
                if (!ancestorsMatch(rule.selector, last, element, seen))
                    return;
            }
            const QPair<qsizetype, int> at {s, index};
            for (const StyleSheet::Declaration &declaration : rule.declarations) {
                const size_t slot = size_t(declaration.property);
                const int weight = rule.selector.specificity;
                const bool stronger = !declared.values.at(slot)
                    || (declaration.important && !declared.important.at(slot))
                    || (declaration.important == declared.important.at(slot)
                        && (weight > specificity.at(slot)
                            || (weight == specificity.at(slot) && at > place.at(slot))));
                if (!stronger)
                    continue;
                declared.values[slot] = declaration.value;
                declared.important[slot] = declaration.important;
                specificity[slot] = weight;
                place[slot] = at;
            }
        });
    }
    // Past the bounds the sheets size nothing more.
    if (matchingSpent())
        return Declared {};
    return declared;
}

ChapterStyles chapterStyles(const pugi::xml_document &doc, const ChapterResources *resources)
{
    // What the chapter names, in document order: linked sheets by their
    // path in the book, style elements by their length and a hash of their
    // text (which is not kept: a chapter may hold many megabytes of it).
    struct Named
    {
        QString key;
        pugi::xml_node style; // none for a link
    };
    QList<Named> named;
    for (const pugi::xpath_node &found : doc.select_nodes("//*")) {
        const pugi::xml_node element = found.node();
        const QString name = EpubXml::localName(element).toLower();
        if (name == QLatin1String("style")) {
            const QString type = EpubXml::attribute(element, "type").trimmed().toLower();
            if (type.isEmpty() || type == QLatin1String("text/css")) {
                const QString text = EpubXml::allText(element);
                named.append({QStringLiteral("%1:%2").arg(text.size()).arg(qHash(text)), element});
            }
        } else if (name == QLatin1String("link") && resources) {
            const QStringList rel = EpubXml::attribute(element, "rel")
                                        .toLower()
                                        .split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (!rel.contains(QLatin1String("stylesheet"))
                || rel.contains(QLatin1String("alternate")))
                continue;
            if (const std::optional<QString> path
                = resources->linkedSheetPath(EpubXml::attribute(element, "href")))
                named.append({*path, {}});
        }
    }
    // A sheet named again counts where it is named last: its rules there
    // are as strong as the earlier ones and later.
    QHash<QString, qsizetype> lastLink;
    QHash<QString, qsizetype> lastStyle;
    for (qsizetype i = 0; i < named.size(); ++i)
        (named.at(i).style ? lastStyle : lastLink).insert(named.at(i).key, i);
    ChapterStyles styles(resources && resources->book ? &resources->book->matchBudget() : nullptr);
    // A sheet that would pass one of the chapter's bounds is left out alone:
    // those after it may fit, until none holding a rule can.
    for (qsizetype i = 0; i < named.size() && !styles.isFull(); ++i) {
        const Named &sheet = named.at(i);
        std::shared_ptr<const StyleSheet> read;
        if (!sheet.style) {
            if (lastLink.value(sheet.key) != i)
                continue;
            read = resources->book->styleSheet(sheet.key);
        } else {
            const QString text = EpubXml::allText(sheet.style);
            const qsizetype last = lastStyle.value(sheet.key);
            if (last != i && EpubXml::allText(named.at(last).style) == text)
                continue;
            // Read up to the room the chapter has left (reading it is work
            // in proportion to the chapter's own bytes). One that does not
            // fit whole is left out, unless it is the first, which is read
            // up to the chapter's bounds.
            read = StyleSheet::parse(text, kMaxChapterRules - styles.ruleCount(),
                                     kMaxChapterHeldBytes - styles.heldBytes());
            if (read->isCut() && styles.ruleCount() > 0)
                continue;
        }
        styles.add(read);
    }
    return styles;
}

} // namespace PictureStyles
