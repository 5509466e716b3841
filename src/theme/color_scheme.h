/*
 * Holds the colours of one theme as plain values: a brightness flag and one colour per role,
 * generated together from a seed and open to being overridden singly.
 */
#pragma once

#include <QColor>

enum class Brightness { Light, Dark };

// The Material 3 colour roles that the program's widgets use.
struct ColorScheme
{
    Brightness brightness = Brightness::Light;

    // A role named onX is for content drawn on X, so change the two together. Until filled, each
    // colour is an invalid QColor.
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor secondary;
    QColor onSecondary;
    QColor secondaryContainer;
    QColor onSecondaryContainer;
    QColor tertiary;
    QColor onTertiary;
    QColor tertiaryContainer;
    QColor onTertiaryContainer;
    QColor error;
    QColor onError;
    QColor errorContainer;
    QColor onErrorContainer;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor surfaceContainerLowest;
    QColor surfaceContainerLow;
    QColor surfaceContainer;
    QColor surfaceContainerHigh;
    QColor surfaceContainerHighest;
    QColor outline;
    QColor outlineVariant;
    QColor inverseSurface;
    QColor onInverseSurface;
    QColor inversePrimary;
    QColor shadow;
    QColor scrim;

    // Reads the stored flag, not the colours, so overriding a surface does not change the answer.
    bool isDark() const { return brightness == Brightness::Dark; }

    // The whole scheme generated from one seed colour.
    static ColorScheme fromSeed(const QColor &seed, Brightness brightness);
};
