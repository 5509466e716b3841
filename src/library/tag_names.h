#pragma once

#include "models/tag.h"

#include <QList>
#include <QPair>
#include <QString>

class AppLocalizations;

// How tags are named and grouped on screen: the one rule that the tag sheet,
// the shelf's chips and the notes tab share.
namespace TagNames {

inline const QString colorsCategory = QStringLiteral("colors");
inline const QString customCategory = QStringLiteral("自定义");
inline constexpr qint64 createdTagColor = 0xFFE0E0E0;

// A colour tag ("colors") shows its localised colour name; any other tag its
// name unchanged.
QString tagDisplayName(const Tag &tag, const AppLocalizations &l10n);
// "Green" / "绿" ... for the seven colour names; any other name unchanged.
QString colorName(const QString &name, const AppLocalizations &l10n);
// "Colors" / "颜色" for "colors"; any other category unchanged.
QString categoryDisplayName(const QString &category, const AppLocalizations &l10n);

// Tags grouped by category: "colors" first when present, the others in
// code-unit order; inside a group the tags keep the order given.
using TagGroups = QList<QPair<QString, TagList>>;
TagGroups groupByCategory(const TagList &tags);

} // namespace TagNames
