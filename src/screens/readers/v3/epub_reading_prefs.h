/*
 * Holds the preference keys and the defaults that loading starts from and saving writes back
 * under.
 */
#pragma once

#include <QString>

class PreferenceStore;

// The display preferences of the EPUB reading screen, normalised as read.
struct V3ReadingPrefs
{
    // Stored values are found by these exact strings; changing one resets that preference to its
    // default.
    static inline const QString kReaderModeKey = QStringLiteral("epub_v3_reader_mode");
    static inline const QString kPageTurnAnimationKey = QStringLiteral("epub_v3_page_turn_animation");
    static inline const QString kFontSizeKey = QStringLiteral("epub_v3_font_size");
    static inline const QString kLineHeightKey = QStringLiteral("epub_v3_line_height");
    static inline const QString kDevModeKey = QStringLiteral("is_dev_mode");

    QString readerMode = QStringLiteral("paginated"); // or "scrolled"
    QString pageTurnAnimation = QStringLiteral("standard"); // "off", "standard", "physical"
    // The fallbacks in load() repeat 17 and 1.75, so change both places together.
    double fontSize = 17; // 12..40
    double lineHeight = 1.75; // 1.2..2.4

    static V3ReadingPrefs load(const PreferenceStore &preferences);
};
