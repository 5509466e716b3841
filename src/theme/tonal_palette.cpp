/*
 * Converts between sRGB and a hue, chroma and tone form, builds palettes on top of that, and
 * adjusts text colours for contrast. Colours go from 8-bit channels to linear light and on to
 * OKLab; the way back has to hit a wanted luminance, which it finds by bisection. A palette keeps
 * just a hue and a chroma and computes a colour for each tone asked of it. The contrast functions
 * work on packed QRgb values and search in HSL lightness instead.
 */
#include "theme/tonal_palette.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

// OKLCh chroma per unit of HCT chroma, averaged over the sRGB primaries.
constexpr double kChromaScale = 1.0 / 360.0;

struct Rgb
{
    double r, g, b;
};

struct OkLab
{
    double l, a, b;
};

// Undoes the sRGB transfer curve for a channel of 0..255. Channels up to 10 take the straight
// segment (10 / 255 = 0.039); from 11 on the power applies.
double linearize(int channel)
{
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Negative input takes the straight segment, so the power never sees it; the clamp then brings any
// overshoot back to 0..255.
int delinearize(double linear)
{
    const double c
        = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return std::clamp(static_cast<int>(std::lround(c * 255.0)), 0, 255);
}

OkLab toOkLab(const Rgb &rgb)
{
    const double l = std::cbrt(0.4122214708 * rgb.r + 0.5363325363 * rgb.g + 0.0514459929 * rgb.b);
    const double m = std::cbrt(0.2119034982 * rgb.r + 0.6806995451 * rgb.g + 0.1073969566 * rgb.b);
    const double s = std::cbrt(0.0883024619 * rgb.r + 0.2817188376 * rgb.g + 0.6299787005 * rgb.b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// Inverse of toOkLab. The channels may come out below 0 or above 1 when sRGB cannot show the
// colour; inGamut tells.
Rgb fromOkLab(const OkLab &lab)
{
    const double l = std::pow(lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b, 3);
    const double m = std::pow(lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b, 3);
    const double s = std::pow(lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b, 3);
    return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
            -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
            -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

double luminance(const Rgb &rgb)
{
    return 0.2126 * rgb.r + 0.7152 * rgb.g + 0.0722 * rgb.b;
}

// Both branches meet at L* 8: there y is 216/24389, so y * k = 216/27 = 8, and 116 * 6/29 - 16 =
// 8.
double lstarFromY(double y)
{
    constexpr double e = 216.0 / 24389.0;
    constexpr double k = 24389.0 / 27.0;
    return y <= e ? y * k : 116.0 * std::cbrt(y) - 16.0;
}

// Inverse of lstarFromY. Tone 40 gives ft = 56/116 = 0.483 and a luminance of about 0.1125.
double yFromLstar(double lstar)
{
    const double ft = (lstar + 16.0) / 116.0;
    const double ft3 = ft * ft * ft;
    return ft3 > 216.0 / 24389.0 ? ft3 : lstar * 27.0 / 24389.0;
}

bool inGamut(const Rgb &rgb)
{
    // Leaves room for rounding in the matrices. Near black 1e-4 is about a third of an 8-bit step,
    // so it vanishes when the channel is rounded.
    constexpr double eps = 1e-4;
    return rgb.r >= -eps && rgb.r <= 1 + eps && rgb.g >= -eps && rgb.g <= 1 + eps && rgb.b >= -eps
        && rgb.b <= 1 + eps;
}

// The colour of a given OKLCh hue and chroma whose luminance is targetY.
// Luminance grows with OK lightness at fixed a/b, so bisection finds it.
Rgb solveLightness(double cosH, double sinH, double okChroma, double targetY)
{
    double lo = 0.0;
    double hi = 1.0;
    Rgb rgb {};
    // Forty halvings shrink the range to about 1e-12. The result may still lie outside sRGB, so
    // callers test it with inGamut.
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        rgb = fromOkLab({mid, okChroma * cosH, okChroma * sinH});
        if (luminance(rgb) < targetY)
            lo = mid;
        else
            hi = mid;
    }
    return rgb;
}

QColor toQColor(const Rgb &rgb)
{
    return QColor(delinearize(rgb.r), delinearize(rgb.g), delinearize(rgb.b));
}

// Relative luminance of an opaque colour, its channels linearised once.
double luminanceOf(QRgb rgb)
{
    static const std::array<double, 256> linear = [] {
        std::array<double, 256> table {};
        for (int i = 0; i < 256; ++i)
            table[size_t(i)] = linearize(i);
        return table;
    }();
    return luminance({linear[size_t(qRed(rgb))], linear[size_t(qGreen(rgb))],
                      linear[size_t(qBlue(rgb))]});
}

double contrastOf(double a, double b)
{
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// A colour as it shows over an opaque background.
QRgb shownOver(QRgb color, QRgb background)
{
    const int alpha = qAlpha(color);
    // Adding 127 rounds to nearest: white at alpha 128 over black is (32640 + 127) / 255 = 128.
    // Alpha 255 returns the top channel exactly.
    const auto mix = [alpha](int top, int bottom) {
        return (top * alpha + bottom * (255 - alpha) + 127) / 255;
    };
    return qRgb(mix(qRed(color), qRed(background)), mix(qGreen(color), qGreen(background)),
                mix(qBlue(color), qBlue(background)));
}

// The colour of the hue and saturation of `shown` nearest in lightness to
// it that has the readable contrast on `background`: lighter than it on a
// background nearer black, darker on one nearer white. Either way there is
// room enough (white or black leave at least 4.58:1, on a luminance of 0.18).
QRgb madeReadable(QRgb shown, QRgb background)
{
    const double below = luminanceOf(background);
    // Takes the side that offers more contrast. On #777777 black gives about 4.7 and white about
    // 4.5, so text there is darkened.
    const bool lighten = contrastOf(1.0, below) >= contrastOf(0.0, below);
    const QColor given = QColor::fromRgb(shown);
    // Qt reports a hue of -1 for greys; 0 can stand in because their saturation is 0 as well.
    const float hue = std::max(given.hslHueF(), 0.0f);
    const float saturation = given.hslSaturationF();
    const auto at = [&](double lightness) {
        return QColor::fromHslF(hue, saturation, float(lightness)).rgb();
    };
    const auto reads = [&](QRgb rgb) {
        return contrastOf(luminanceOf(rgb), below) >= ColorMath::kReadableContrast;
    };
    // `reads` holds at `found` (white or black to begin with) and not at
    // the given lightness: halve the way between them.
    double found = lighten ? 1.0 : 0.0;
    // Known to fail because readableOn comes here only after the shown colour missed the contrast.
    double failing = given.lightnessF();
    // Holds a colour already rounded to 8 bits and tested as such, so what is returned has itself
    // passed the check.
    QRgb best = at(found);
    for (int step = 0; step < 20; ++step) {
        const double middle = (found + failing) / 2;
        const QRgb candidate = at(middle);
        if (reads(candidate)) {
            found = middle;
            best = candidate;
        } else {
            failing = middle;
        }
    }
    return best;
}

} // namespace

namespace ColorMath {

double lstar(const QColor &color)
{
    const QColor c = color.toRgb();
    return lstarFromY(luminance({linearize(c.red()), linearize(c.green()), linearize(c.blue())}));
}

Hct toHct(const QColor &color)
{
    const QColor c = color.toRgb();
    const Rgb rgb {linearize(c.red()), linearize(c.green()), linearize(c.blue())};
    const OkLab lab = toOkLab(rgb);
    // atan2 yields -180..180 degrees; negative angles are moved up a turn, -30 becoming 330.
    double hue = std::atan2(lab.b, lab.a) * 180.0 / std::numbers::pi;
    if (hue < 0)
        hue += 360.0;
    return {hue, std::hypot(lab.a, lab.b) / kChromaScale, lstarFromY(luminance(rgb))};
}

QColor fromHct(double hue, double chroma, double tone)
{
    // Only black and white have these tones, so hue and chroma no longer matter and the search is
    // skipped.
    if (tone <= 0.0)
        return QColor(0, 0, 0);
    if (tone >= 100.0)
        return QColor(255, 255, 255);
    const double radians = hue * std::numbers::pi / 180.0;
    const double cosH = std::cos(radians);
    const double sinH = std::sin(radians);
    const double targetY = yFromLstar(tone);

    // Error's chroma of 84 becomes 84 / 360 = 0.233 in OKLCh; a negative chroma counts as grey.
    const double wanted = std::max(0.0, chroma) * kChromaScale;
    Rgb best = solveLightness(cosH, sinH, wanted, targetY);
    if (inGamut(best))
        return toQColor(best);

    // Keep the tone and give up chroma until the colour fits into sRGB.
    double lo = 0.0;
    double hi = wanted;
    // The grey of this tone is the fallback. From here `best` holds the strongest chroma found to
    // fit, `lo` is its chroma and `hi` one that does not fit.
    best = solveLightness(cosH, sinH, 0.0, targetY);
    for (int i = 0; i < 24; ++i) {
        const double mid = (lo + hi) / 2;
        const Rgb candidate = solveLightness(cosH, sinH, mid, targetY);
        if (inGamut(candidate)) {
            lo = mid;
            best = candidate;
        } else {
            hi = mid;
        }
    }
    return toQColor(best);
}

double relativeLuminance(const QColor &color)
{
    return luminanceOf(color.rgb());
}

double contrastRatio(const QColor &a, const QColor &b)
{
    return contrastOf(luminanceOf(a.rgb()), luminanceOf(b.rgb()));
}

QColor readableOn(const QColor &color, const QColor &background)
{
    // An invalid colour has no channels to judge, so the input goes back as it came.
    if (!color.isValid() || !background.isValid())
        return color;
    const QRgb below = background.rgb();
    const QRgb shown = shownOver(color.rgba(), below);
    if (contrastOf(luminanceOf(shown), luminanceOf(below)) >= kReadableContrast)
        return color;
    const QRgb readable = madeReadable(shown, below);
    return QColor::fromRgb(readable);
}

QColor over(const QColor &top, const QColor &below)
{
    return QColor::fromRgb(shownOver(top.rgba(), below.rgb()));
}

} // namespace ColorMath

// The double fmod brings any finite hue into 0..360, negative ones too: 390 becomes 30 and -30
// becomes 330.
TonalPalette::TonalPalette(double hueDegrees, double hctChroma)
    : m_hue(std::fmod(std::fmod(hueDegrees, 360.0) + 360.0, 360.0))
    , m_chroma(hctChroma)
{
}

TonalPalette TonalPalette::fromColor(const QColor &color)
{
    const ColorMath::Hct hct = ColorMath::toHct(color);
    return TonalPalette(hct.hue, hct.chroma);
}

// Nothing is cached. A chroma that does not fit costs up to 26 searches of 40 steps, so keep the
// result rather than asking again while painting.
QColor TonalPalette::tone(int tone) const
{
    return ColorMath::fromHct(m_hue, m_chroma, tone);
}

CorePalette CorePalette::fromSeed(const QColor &seed)
{
    // The seed's tone is dropped, so a scheme's primary is generally not the seed colour itself.
    const ColorMath::Hct hct = ColorMath::toHct(seed);
    CorePalette palette;
    // Raises weak seeds but never lowers strong ones: chroma 30 becomes 48, 60 stays 60.
    palette.primary = TonalPalette(hct.hue, std::max(48.0, hct.chroma));
    palette.secondary = TonalPalette(hct.hue, 16.0);
    palette.tertiary = TonalPalette(hct.hue + 60.0, 24.0);
    palette.neutral = TonalPalette(hct.hue, 4.0);
    palette.neutralVariant = TonalPalette(hct.hue, 8.0);
    // Only the hue of this red is used; the chroma is fixed at 84 and the seed plays no part.
    palette.error = TonalPalette(ColorMath::toHct(QColor(0xB3, 0x26, 0x1E)).hue, 84.0);
    return palette;
}
