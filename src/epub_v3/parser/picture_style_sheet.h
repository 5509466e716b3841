#pragma once

#include "epub_v3/parser/chapter_block_model.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <pugixml.hpp>

#include <array>
#include <optional>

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
// over. A sheet larger than kMaxSheetBytes is not read.
namespace PictureStyles {

enum class Property { Width, Height, MaxWidth, MaxHeight };
inline constexpr int kPropertyCount = 4;

inline constexpr qsizetype kMaxSheetBytes = 4 * 1024 * 1024;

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

// The sizing rules of the style sheets a chapter uses, in the order the
// chapter names them.
class StyleSheet
{
public:
    // Reads one sheet's text.
    static StyleSheet parse(QStringView css);

    // `other`'s rules after these (it is named later).
    void append(const StyleSheet &other);
    bool isEmpty() const { return m_rules.isEmpty(); }
    qsizetype ruleCount() const { return m_rules.size(); }

    // What the rules give `element`, the strongest declaration of each
    // property (importance, specificity, then order).
    Declared declaredFor(const pugi::xml_node &element) const;

    struct Compound
    {
        QString name; // lower case; empty for any element
        QStringList classes;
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

private:
    QList<Rule> m_rules; // in order
};

} // namespace PictureStyles
