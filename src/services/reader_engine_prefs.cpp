/*
 * Reads and writes two independent boolean flags in a preference store supplied by the caller,
 * keeping no copy, so each read reflects the store. Each setter stores the value first and then
 * logs it.
 */
#include "services/reader_engine_prefs.h"

#include "storage/preference_store.h"
#include "utils/logger.h"

namespace {

// Spells the flag as a word so that both setters can append it to their log text.
QString flagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

bool ReaderEnginePrefs::getDebugLayout(const PreferenceStore &prefs)
{
    return prefs.getBool(QLatin1String(kDebugLayoutKey)).value_or(false);
}

void ReaderEnginePrefs::setDebugLayout(PreferenceStore &prefs, bool value)
{
    prefs.setBool(QLatin1String(kDebugLayoutKey), value);
    Logger::log(QStringLiteral("[EpubV3][Debug] Layout overlay: ") + flagText(value));
}

bool ReaderEnginePrefs::getDebugSelection(const PreferenceStore &prefs)
{
    return prefs.getBool(QLatin1String(kDebugSelectionKey)).value_or(false);
}

void ReaderEnginePrefs::setDebugSelection(PreferenceStore &prefs, bool value)
{
    prefs.setBool(QLatin1String(kDebugSelectionKey), value);
    Logger::log(QStringLiteral("[EpubV3][Debug] Selection overlay: ") + flagText(value));
}
