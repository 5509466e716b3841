#pragma once

#include "models/record_id.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>

// A stored tag, collection "Tag". Names are unique, compared case-sensitively.
struct Tag
{
    static inline const QString defaultCategory = QStringLiteral("未分组");
    static constexpr qint64 defaultColorCode = 0xFF9E9E9E;

    qint64 id = RecordId::autoIncrement;
    QString name; // set before storing
    QString category = defaultCategory;
    qint64 colorCode = defaultColorCode; // 32-bit ARGB
    Timestamp createdAt = Timestamp::now();

    bool operator==(const Tag &) const = default;
};

using TagList = QList<Tag>;
