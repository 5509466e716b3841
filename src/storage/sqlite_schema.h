#pragma once

#include <QSqlDatabase>

// The database's tables and indexes, versioned through PRAGMA user_version.
// Each step of migrate() brings the schema from one version to the next
// inside one transaction, so an interrupted upgrade leaves the old schema.
namespace SqliteSchema {

inline constexpr int currentVersion = 1;

// Throws DatabaseError. A database newer than this program is refused rather
// than written to.
void migrate(QSqlDatabase &db);

} // namespace SqliteSchema
