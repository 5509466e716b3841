/*
 * Turns stored tag and category names into the words shown on screen and sorts tags into category
 * groups. The stored names stay the keys throughout: groupByCategory returns them untranslated,
 * and categoryDisplayName gives the text for such a key.
 */
#include "library/tag_names.h"

#include "l10n/app_localizations.h"

#include <algorithm>

namespace TagNames {

QString tagDisplayName(const Tag &tag, const AppLocalizations &l10n)
{
    return tag.category == colorsCategory ? colorName(tag.name, l10n) : tag.name;
}

QString colorName(const QString &name, const AppLocalizations &l10n)
{
    struct Entry
    {
        const char16_t *stored;
        const char16_t *english;
        const char16_t *chinese;
    };
    // The match is exact and case-sensitive: "green" is translated, while "Green" or "pink" falls
    // through the loop and comes back as given.
    static constexpr Entry entries[] = {
        {u"green", u"Green", u"绿"},  {u"red", u"Red", u"红"},     {u"orange", u"Orange", u"橙"},
        {u"yellow", u"Yellow", u"黄"}, {u"blue", u"Blue", u"蓝"}, {u"purple", u"Purple", u"紫"},
        {u"cyan", u"Cyan", u"青"},
    };
    for (const Entry &entry : entries) {
        if (name == QStringView(entry.stored))
            return l10n.pick(entry.english, entry.chinese);
    }
    return name;
}

QString categoryDisplayName(const QString &category, const AppLocalizations &l10n)
{
    return category == colorsCategory ? l10n.pick(u"Colors", u"颜色") : category;
}

TagGroups groupByCategory(const TagList &tags)
{
    QStringList others;
    bool hasColors = false;
    for (const Tag &tag : tags) {
        if (tag.category == colorsCategory)
            hasColors = true;
        else if (!others.contains(tag.category))
            others.append(tag.category);
    }
    // QString's operator< compares UTF-16 code units, no locale.
    std::sort(others.begin(), others.end());
    // Put in front only after the sort, which would place "colors" behind a category such as
    // "Art".
    if (hasColors)
        others.prepend(colorsCategory);

    TagGroups groups;
    groups.reserve(others.size());
    for (const QString &category : std::as_const(others))
        groups.append({category, {}});
    // The first pass gathered every category, so each tag finds its group here, and appending in
    // input order keeps that order inside the group.
    for (const Tag &tag : tags) {
        for (auto &group : groups) {
            if (group.first == tag.category) {
                group.second.append(tag);
                break;
            }
        }
    }
    return groups;
}

} // namespace TagNames
