#pragma once

#include <QString>

// Qt's own texts (standard dialog buttons, file dialogs, context menus) in the
// interface language, from the Qt translations installed with the system.
namespace QtTranslations {

// Installs the Chinese catalogues for "zh" and removes them for "en"; also
// makes the language the default QLocale. Returns false when the catalogue
// could not be loaded (the standard controls then stay in English).
bool apply(const QString &languageCode);

} // namespace QtTranslations
