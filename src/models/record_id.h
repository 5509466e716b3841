#pragma once

#include <QtGlobal>

#include <limits>

// Ids of database records. A record that was never stored holds the
// auto-increment marker; the first store assigns a positive id. Callers treat
// any id below 1 as "not stored yet".
namespace RecordId {

inline constexpr qint64 autoIncrement = std::numeric_limits<qint64>::min();

constexpr bool isStored(qint64 id)
{
    return id >= 1;
}

} // namespace RecordId
