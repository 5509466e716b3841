#pragma once

#include <QColor>

// Material 3 tonal palettes from a seed colour.
//
// A colour is addressed by hue, chroma and tone. Tone is CIE L* (0 black ..
// 100 white), exactly as in Material's HCT space, so contrast between tones
// behaves as Material expects. Hue and chroma are taken in OKLCh rather than
// CAM16: OKLab is nearly as hue-linear as CAM16 and far simpler to invert.
// Chroma values below are on Material's HCT scale and converted internally.
class TonalPalette
{
public:
    TonalPalette() = default;
    TonalPalette(double hueDegrees, double hctChroma);

    static TonalPalette fromColor(const QColor &color);

    double hue() const { return m_hue; }
    double chroma() const { return m_chroma; }

    // The colour at a tone, with the palette's hue and as much of its chroma as
    // fits into sRGB at that tone.
    QColor tone(int tone) const;

private:
    double m_hue = 0.0;
    double m_chroma = 0.0;
};

namespace ColorMath {

// Hue (degrees), chroma (HCT scale) and tone (L*) of an sRGB colour.
struct Hct
{
    double hue = 0.0;
    double chroma = 0.0;
    double tone = 0.0;
};

Hct toHct(const QColor &color);
QColor fromHct(double hue, double chroma, double tone);
// CIE L* of an sRGB colour.
double lstar(const QColor &color);

// Relative luminance of an sRGB colour as the accessibility guidelines (WCAG 2)
// define it: 0 black .. 1 white. Alpha is not looked at.
double relativeLuminance(const QColor &color);
// The guidelines' contrast ratio of two colours, 1 (alike) .. 21 (black on
// white), whichever is lighter.
double contrastRatio(const QColor &a, const QColor &b);
// The contrast text needs to be read on what it is drawn on.
inline constexpr double kReadableContrast = 4.5;
// A colour given for text (a book's), as it is drawn on `background`:
// unchanged where it has kReadableContrast against it, else of the same hue
// and saturation made lighter on a dark background, darker on a light one,
// just as far as it takes to have that contrast. A colour with alpha is
// judged as it shows over the background; one made readable is opaque.
QColor readableOn(const QColor &color, const QColor &background);
// `top` as it shows over the opaque `below`, its alpha mixed in (a
// translucent marker over the page).
QColor over(const QColor &top, const QColor &below);

} // namespace ColorMath

// The five key palettes of a Material 3 colour scheme.
struct CorePalette
{
    TonalPalette primary;
    TonalPalette secondary;
    TonalPalette tertiary;
    TonalPalette neutral;
    TonalPalette neutralVariant;
    TonalPalette error;

    // The classic Material 3 recipe: primary keeps the key colour's hue with at
    // least chroma 48, secondary 16, tertiary 60 degrees on at 24, neutrals 4
    // and 8, error a fixed red.
    static CorePalette fromSeed(const QColor &seed);
};
