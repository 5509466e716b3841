#pragma once

#include "epub_v3/parser/chapter_block_model.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <QHash>
#include <QPair>

#include <pugixml.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

struct ChapterResources;

// What the chapter parser reads of a book's style sheets: only the
// declarations that size pictures (width, height, max-width, max-height), in
// the rules whose selectors pick elements by name, class and id. Of CSS it
// reads exactly this:
//
//  | written                               | read as                              |
//  |---------------------------------------|--------------------------------------|
//  | img, .icon, #cover, img.icon#a, *     | name, classes and id of one element  |
//  | div.figure img, p > img               | ancestors (any depth) and the parent |
//  | a, b { ... }                          | each selector of the list alone      |
//  | 12px, 12                              | CSS pixels                           |
//  | 0, 0px, 0%                            | a size of nothing: the picture hides |
//  | 9pt, 1pc, 1in, 2.54cm, 25.4mm         | CSS pixels (96 to the inch)          |
//  | 1.5em, 2rem, 2ex                      | em (ex as half an em)                |
//  | 50%, 30vw                             | of the column's width                |
//  | auto, none, initial, inherit, unset   | no size: a weaker one no longer holds|
//  | !important                            | stronger than any plain declaration  |
//  | later rule, higher specificity        | stronger, as in CSS                  |
//  | @media all / screen { ... }           | the rules inside                     |
//  | @media with conditions, other @rules  | skipped whole                        |
//  | [attr], :pseudo, ::pseudo, + ~, |, \  | the selector never matches           |
//  | calc(), negative lengths, other units | no declaration                       |
//
// Everything else in a sheet (fonts, colours, margins, @import) is passed
// over. A sheet larger than kMaxSheetBytes is not read; a compound of more
// than kMaxCompoundParts classes and ids never matches (a class written twice
// is held once, and weighs twice as in CSS); what one sheet and one chapter's
// sheets hold in all is bounded too (ChapterStyles), in memory as well as in
// text read, and so is the work of matching, in a chapter and in a book
// (MatchBudget).
namespace PictureStyles {

enum class Property { Width, Height, MaxWidth, MaxHeight };
inline constexpr int kPropertyCount = 4;

inline constexpr qsizetype kMaxSheetBytes = 4 * 1024 * 1024;
// What one chapter's sheets hold in all, its linked sheets and its style
// elements together: the text read as rules (in characters; StyleSheet::
// readSize), the rules kept and the memory they take once read
// (StyleSheet::heldBytes).
inline constexpr qsizetype kMaxChapterStyleChars = 5 * 1024 * 1024;
inline constexpr qsizetype kMaxChapterRules = 50000;
inline constexpr qsizetype kMaxChapterHeldBytes = 16 * 1024 * 1024;
// The classes and ids one compound of a selector may name ("img.a.b#c" names
// three); no book needs more, and a selector naming more is not read.
inline constexpr int kMaxCompoundParts = 32;
// Of an element's class attribute, the names in its first characters up to
// this many are matched; the rest are passed over.
inline constexpr qsizetype kMaxElementClassChars = 4096;
// The work of matching a chapter's pictures and their containers against its
// rules: a compound tried on an element is one step, and one more each class
// of it looked for past the first; a class name of an element read is one
// step too.
inline constexpr qint64 kMaxMatchSteps = 10000000;
// The work of matching all the chapters of one book, in the same steps: a
// book of many chapters each as costly as a chapter may be takes two
// chapters' work, not all of theirs (the sample books take well under a
// thousandth of it).
inline constexpr qint64 kMaxBookMatchSteps = 2 * kMaxMatchSteps;
// What matching remembers of the elements it has looked at (their names, ids
// and classes), in memory; past it, matching is over as past kMaxMatchSteps.
inline constexpr qsizetype kMaxMatchKeyBytes = 16 * 1024 * 1024;

// One declared size: a length, or none where the declaration clears the
// size ("auto", "none").
struct Value
{
    std::optional<CssLength> length;
    bool operator==(const Value &other) const = default;
};

// A CSS value as a picture size (the table above); none when it is no
// declaration of a size this reader understands.
std::optional<Value> parseValue(QStringView text);

// A width or height attribute of HTML: a number of pixels, or a percentage;
// none when it does not start with a number.
std::optional<CssLength> parseAttribute(QStringView text);

// A width or height attribute of SVG: a length with its unit, read as a CSS
// value is (5in, 2.54cm, 12pt, 2em, 50%, 12); none for auto and anything
// that is no length.
std::optional<CssLength> parseSvgAttribute(QStringView text);

// The sizes one element is given, each with how strongly.
struct Declared
{
    std::array<std::optional<Value>, kPropertyCount> values;
    std::array<bool, kPropertyCount> important {};

    const std::optional<Value> &value(Property property) const
    {
        return values.at(size_t(property));
    }
};

// The declarations of a style attribute ("width: 20px; height: 1em"), the
// last of each property winning as in CSS.
Declared parseDeclarations(QStringView text);

// One style sheet's sizing rules (a linked sheet or a style element), read
// once and shared, unchanged, by every chapter that uses it. Its rules are
// indexed by what the compound of each selector that stands for the element
// itself needs (its id, else a class, else the element's name), so an
// element meets only the rules that could match it.
class StyleSheet
{
public:
    // Reads one sheet's text: none of it beyond kMaxSheetBytes, and its
    // rules in order while they are at most `maxRules` (a selector of a list
    // counts as one) holding at most `maxHeldBytes`.
    static std::shared_ptr<const StyleSheet> parse(QStringView css,
                                                   qsizetype maxRules = kMaxChapterRules,
                                                   qsizetype maxHeldBytes = kMaxChapterHeldBytes);

    bool isEmpty() const { return m_rules.isEmpty(); }
    qsizetype ruleCount() const { return m_rules.size(); }
    // The length of the text it was read from.
    qsizetype textSize() const { return m_textSize; }
    // Of that text, what was read as rules: all of it but the blocks of
    // at-rules passed over unread (@font-face with its font data, @media
    // print, @keyframes), which cost nothing once the sheet is read.
    qsizetype readSize() const { return m_textSize - m_skippedSize; }
    // What its rules and their index take in memory, about.
    qsizetype heldBytes() const { return m_heldBytes; }
    // Whether reading stopped at one of parse()'s bounds with rules left.
    bool isCut() const { return m_cut; }

    struct Compound
    {
        QString name; // lower case; empty for any element
        QStringList classes; // each once
        QString id;
    };
    struct Selector
    {
        QList<Compound> compounds; // outermost first
        QList<bool> childOf; // per compound after the first: '>' before it
        int specificity = 0;
    };
    struct Declaration
    {
        Property property;
        Value value;
        bool important = false;
    };
    struct Rule
    {
        Selector selector;
        QList<Declaration> declarations;
    };

    const Rule &rule(qsizetype index) const { return m_rules.at(index); }

    // What of an element the index looks at, worked out once per element.
    struct ElementKey
    {
        QString name; // lower case
        QStringList classes; // sorted, each once
        QString id;
    };
    // Calls `visit` with the index of every rule whose last compound names
    // `key`'s id, one of its classes or its name, or nothing at all; each
    // list in order, the lists in no particular order.
    template<typename Visit>
    void candidates(const ElementKey &key, Visit &&visit) const
    {
        const auto each = [&visit](const QList<int> *list) {
            if (list) {
                for (const int index : *list)
                    visit(index);
            }
        };
        if (!key.id.isEmpty())
            each(found(m_byId, key.id));
        for (const QString &name : key.classes)
            each(found(m_byClass, name));
        each(found(m_byName, key.name));
        each(&m_any);
    }

private:
    static const QList<int> *found(const QHash<QString, QList<int>> &index, const QString &key)
    {
        const auto it = index.constFind(key);
        return it == index.constEnd() ? nullptr : &*it;
    }

    QList<Rule> m_rules; // in order
    QHash<QString, QList<int>> m_byId;
    QHash<QString, QList<int>> m_byClass;
    QHash<QString, QList<int>> m_byName;
    QList<int> m_any;
    qsizetype m_textSize = 0;
    qsizetype m_skippedSize = 0;
    qsizetype m_heldBytes = 0;
    bool m_cut = false;
};

// The matching work a book may still take (kMaxBookMatchSteps), shared by
// the chapters read from it in any thread: each takes its steps as it goes.
class MatchBudget
{
public:
    // Up to `wanted` steps of what is left; none once all are taken.
    qint64 take(qint64 wanted);
    // Steps taken and not used, for the chapters after.
    void giveBack(qint64 unused) { m_taken.fetch_sub(unused, std::memory_order_relaxed); }
    qint64 taken() const { return m_taken.load(std::memory_order_relaxed); }

private:
    std::atomic<qint64> m_taken {0};
};

// The sheets one chapter uses, in the order it names them: each sheet once
// (one named again counts where it is named last, as its rules there are
// the stronger ones), within the chapter's bounds: a sheet that would pass
// one is left out whole, and the sheets after it are still used where they
// fit (one sheet alone never holds more rules or memory than a chapter may:
// it is read up to them). Matching remembers each element's name and
// classes: one object serves one thread.
class ChapterStyles
{
public:
    // Matching takes its steps from `book`, the budget of the book the
    // chapter is read from, when there is one.
    explicit ChapterStyles(MatchBudget *book = nullptr)
        : m_book {book}
        , m_granted(book ? 0 : kMaxMatchSteps)
    {
    }
    // What it took of the book's steps and did not use goes back to it.
    ~ChapterStyles();
    ChapterStyles(ChapterStyles &&) noexcept = default;
    ChapterStyles &operator=(ChapterStyles &&) noexcept = default;
    ChapterStyles(const ChapterStyles &) = delete;
    ChapterStyles &operator=(const ChapterStyles &) = delete;

    // `sheet`'s rules after those added before (a sheet added already moves
    // here). False, and nothing added, when the chapter would then hold
    // more than kMaxChapterStyleChars of style text read as rules,
    // kMaxChapterRules rules or kMaxChapterHeldBytes of them read.
    bool add(std::shared_ptr<const StyleSheet> sheet);
    // Whether no sheet holding a rule would fit any more.
    bool isFull() const;

    qsizetype sheetCount() const { return m_sheets.size(); }
    qsizetype ruleCount() const { return m_rules; }
    qsizetype textSize() const { return m_textSize; }
    qsizetype heldBytes() const { return m_heldBytes; }

    // What the rules give `element`, the strongest declaration of each
    // property (importance, specificity, then order). Once the chapter has
    // spent kMaxMatchSteps on matching, or its book kMaxBookMatchSteps, or
    // it remembers kMaxMatchKeyBytes of its elements, nothing more.
    Declared declaredFor(const pugi::xml_node &element) const;
    // The work matching has taken so far: a compound tried on an element.
    qint64 matchSteps() const { return m_steps; }
    // What matching remembers of the elements it has looked at, about.
    qsizetype matchKeyBytes() const { return m_keyBytes; }

private:
    bool matchingSpent() const
    {
        return (m_steps > m_granted && !grantMore()) || m_keyBytes > kMaxMatchKeyBytes;
    }
    // Takes more steps from the book, within the chapter's bound; whether
    // the steps spent are now within those granted.
    bool grantMore() const;
    const StyleSheet::ElementKey &keyOf(const pugi::xml_node &element) const;
    bool matchesCompound(const StyleSheet::Compound &compound, const pugi::xml_node &element) const;
    bool matchesUpTo(const StyleSheet::Selector &selector, int last, const pugi::xml_node &element,
                     QHash<QPair<int, const void *>, bool> &seen) const;
    bool ancestorsMatch(const StyleSheet::Selector &selector, int last,
                        const pugi::xml_node &element,
                        QHash<QPair<int, const void *>, bool> &seen) const;

    QList<std::shared_ptr<const StyleSheet>> m_sheets;
    qsizetype m_rules = 0;
    qsizetype m_textSize = 0;
    qsizetype m_heldBytes = 0;
    mutable QHash<const void *, StyleSheet::ElementKey> m_keys;
    mutable qint64 m_steps = 0;
    mutable qsizetype m_keyBytes = 0;
    // The book's budget, held by one object alone: one moved from gives
    // nothing back.
    struct Book
    {
        MatchBudget *budget = nullptr;
        Book(MatchBudget *book = nullptr) : budget(book) {}
        Book(Book &&other) noexcept : budget(std::exchange(other.budget, nullptr)) {}
        Book &operator=(Book &&other) noexcept
        {
            budget = std::exchange(other.budget, nullptr);
            return *this;
        }
    };
    Book m_book;
    mutable qint64 m_granted = 0; // of the book's steps, at most kMaxMatchSteps
};

// The sheets of the chapter `doc`: those it links (with `resources` to read
// them; each distinct one read once however often it is linked) and its own
// style elements (one repeated read once), in document order, each that
// would pass the chapter's bounds left out. Matching takes its steps from
// the book's budget (none without `resources`).
ChapterStyles chapterStyles(const pugi::xml_document &doc, const ChapterResources *resources);

} // namespace PictureStyles
