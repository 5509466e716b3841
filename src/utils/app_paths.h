#pragma once

#include <QString>

// Where the program keeps its data and its preferences.
//
// The documents folder holds the database, the JSON stores, the library
// folder, covers and logs. BRINDOVA_DATA_DIR overrides it (tests point it at a
// temporary folder); BRINDOVA_CONFIG_DIR does the same for the preferences.
namespace AppPaths {

QString documentsDir();
QString configDir();
QString preferencesFile();
QString temporaryDir();

} // namespace AppPaths
