/*
 * Reads the stored display preferences and corrects each one by itself, so one bad entry does not
 * affect the others.
 */
#include "screens/readers/v3/epub_reading_prefs.h"

#include "storage/preference_store.h"

#include <algorithm>
#include <cmath>

V3ReadingPrefs V3ReadingPrefs::load(const PreferenceStore &preferences)
{
    V3ReadingPrefs prefs;
    // A missing or unknown string leaves the default from the struct.
    if (preferences.getString(kReaderModeKey) == QLatin1String("scrolled"))
        prefs.readerMode = QStringLiteral("scrolled");
    const std::optional<QString> animation = preferences.getString(kPageTurnAnimationKey);
    if (animation == QLatin1String("off") || animation == QLatin1String("physical"))
        prefs.pageTurnAnimation = *animation;
    const double fontSize = preferences.getDouble(kFontSizeKey).value_or(17);
    // Finiteness is tested first because clamp passes NaN through. A stored 50 becomes 40, NaN
    // becomes 17.
    prefs.fontSize = std::isfinite(fontSize) ? std::clamp(fontSize, 12.0, 40.0) : 17;
    const double lineHeight = preferences.getDouble(kLineHeightKey).value_or(1.75);
    prefs.lineHeight = std::isfinite(lineHeight) ? std::clamp(lineHeight, 1.2, 2.4) : 1.75;
    return prefs;
}
