/*
 * Turns a seed colour into a complete Material 3 scheme. The seed is spread into six tonal
 * palettes, and every role except shadow and scrim is one tone of one palette, with the brightness
 * picking the light or the dark number of its pair.
 */
#include "theme/color_scheme.h"

#include "theme/tonal_palette.h"

ColorScheme ColorScheme::fromSeed(const QColor &seed, Brightness brightness)
{
    const CorePalette p = CorePalette::fromSeed(seed);
    ColorScheme s;
    s.brightness = brightness;
    const bool dark = brightness == Brightness::Dark;
    // Tones of the Material 3 baseline scheme: {light, dark}.
    auto pick = [dark](const TonalPalette &palette, int light, int darkTone) {
        return palette.tone(dark ? darkTone : light);
    };

    // Paired roles stay far apart in tone so that text reads on its fill: primary and onPrimary
    // are 40 and 100 in light, 80 and 20 in dark, a gap of 60 either way.
    s.primary = pick(p.primary, 40, 80);
    s.onPrimary = pick(p.primary, 100, 20);
    s.primaryContainer = pick(p.primary, 90, 30);
    s.onPrimaryContainer = pick(p.primary, 10, 90);
    s.secondary = pick(p.secondary, 40, 80);
    s.onSecondary = pick(p.secondary, 100, 20);
    s.secondaryContainer = pick(p.secondary, 90, 30);
    s.onSecondaryContainer = pick(p.secondary, 10, 90);
    s.tertiary = pick(p.tertiary, 40, 80);
    s.onTertiary = pick(p.tertiary, 100, 20);
    s.tertiaryContainer = pick(p.tertiary, 90, 30);
    s.onTertiaryContainer = pick(p.tertiary, 10, 90);
    s.error = pick(p.error, 40, 80);
    s.onError = pick(p.error, 100, 20);
    s.errorContainer = pick(p.error, 90, 30);
    s.onErrorContainer = pick(p.error, 10, 90);
    s.surface = pick(p.neutral, 98, 6);
    s.onSurface = pick(p.neutral, 10, 90);
    s.onSurfaceVariant = pick(p.neutralVariant, 30, 80);
    // From lowest to highest the containers step down from 100 to 90 in light and up from 4 to 22
    // in dark.
    s.surfaceContainerLowest = pick(p.neutral, 100, 4);
    s.surfaceContainerLow = pick(p.neutral, 96, 10);
    s.surfaceContainer = pick(p.neutral, 94, 12);
    s.surfaceContainerHigh = pick(p.neutral, 92, 17);
    s.surfaceContainerHighest = pick(p.neutral, 90, 22);
    s.outline = pick(p.neutralVariant, 50, 60);
    s.outlineVariant = pick(p.neutralVariant, 80, 30);
    s.inverseSurface = pick(p.neutral, 20, 90);
    s.onInverseSurface = pick(p.neutral, 95, 20);
    s.inversePrimary = pick(p.primary, 80, 40);
    s.shadow = QColor(0, 0, 0);
    s.scrim = QColor(0, 0, 0);
    return s;
}
