/*
 * Checks theme colours at three levels: the complete themes per style, the schemes generated from
 * a seed, and the colour arithmetic beneath both. Expected values are either literal colours or
 * schemes generated again inside the test, so overridden roles can be told from derived ones.
 * Lightness, hue and contrast are compared within tolerances, while colours that should be taken
 * over unchanged are compared exactly.
 */
#include "theme/app_theme.h"
#include "theme/tonal_palette.h"

#include <cmath>

// Lets the enum travel through QVariant, which the test table needs for addColumn and QFETCH.
Q_DECLARE_METATYPE(AppThemeStyle)

namespace {
// Takes alpha from the top byte, which the QColor constructor for a QRgb would ignore. For example
// 0xFF16213E gives alpha 255, red 22, green 33 and blue 62.
QColor argb(quint32 v)
{
    return QColor::fromRgba(v);
}
} // namespace

// Qt Test runs each slot as a test. A slot ending in _data fills the table for the slot of the
// same name, which then runs once per row.
class TestAppTheme : public QObject
{
    Q_OBJECT

private slots:
    void styleNamesRoundTrip()
    {
        for (AppThemeStyle style : AppThemeStyles::all)
            QCOMPARE(AppThemeStyles::fromName(AppThemeStyles::name(style)), style);
        QCOMPARE(AppThemeStyles::name(AppThemeStyle::warmScholarly),
                 QStringLiteral("warmScholarly"));
        // Names match by exact case, and an unknown or empty name gives a result that tests false
        // rather than a default style.
        QVERIFY(!AppThemeStyles::fromName(u"WarmScholarly"));
        QVERIFY(!AppThemeStyles::fromName(u""));
    }

    void fixedColours_data()
    {
        QTest::addColumn<AppThemeStyle>("style");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("surface");
        QTest::addColumn<QColor>("highest");
        QTest::addColumn<QColor>("primary"); // invalid: generated
        QTest::addColumn<QColor>("secondary"); // invalid: generated
        QTest::addColumn<QColor>("page");
        QTest::addColumn<QColor>("card");
        QTest::addColumn<QColor>("appBar");
        QTest::addColumn<QColor>("appBarText");
        // Values must follow the order and types of the columns above. An empty QColor() is
        // invalid and marks a role that the style leaves to the generator.
        QTest::newRow("cleanMinimal")
            << AppThemeStyle::cleanMinimal << false << argb(0xFFFFFFFF) << argb(0xFFF3F4F6)
            << QColor() << QColor() << argb(0xFFF7F8FC) << argb(0xFFFFFFFF) << argb(0xFFFFFFFF)
            << argb(0xFF111827);
        QTest::newRow("warmScholarly")
            << AppThemeStyle::warmScholarly << false << argb(0xFFFFF8F0) << argb(0xFFF5EBE0)
            << argb(0xFFC8956C) << QColor() << argb(0xFFF5F0E8) << argb(0xFFFFF8F0)
            << argb(0xFFFFF8F0) << argb(0xFF5C3D2E);
        // The one row with dark set: this style is dark even when asked for through lightThemeFor.
        QTest::newRow("darkElegant")
            << AppThemeStyle::darkElegant << true << argb(0xFF16213E) << argb(0xFF1E2A4A)
            << argb(0xFF6C63FF) << argb(0xFF48CFAD) << argb(0xFF0F0F1A) << argb(0xFF16213E)
            << argb(0xFF16213E) << argb(0xFFE8E8FF);
        QTest::newRow("vibrantYouth")
            << AppThemeStyle::vibrantYouth << false << argb(0xFFFFFFFF) << argb(0xFFF3F0FF)
            << argb(0xFF7C3AED) << argb(0xFFF472B6) << argb(0xFFFDF4FF) << argb(0xFFFFFFFF)
            << argb(0xFFFFFFFF) << argb(0xFF1F2937);
    }

    void fixedColours()
    {
        QFETCH(AppThemeStyle, style);
        QFETCH(bool, dark);
        QFETCH(QColor, surface);
        QFETCH(QColor, highest);
        QFETCH(QColor, primary);
        QFETCH(QColor, secondary);
        QFETCH(QColor, page);
        QFETCH(QColor, card);
        QFETCH(QColor, appBar);
        QFETCH(QColor, appBarText);

        const AppThemeData &t = AppTheme::lightThemeFor(style);
        // The brightness has to match the row's, or the roles left to the generator would be
        // compared with a scheme of the wrong kind.
        const ColorScheme generated = ColorScheme::fromSeed(
            AppTheme::seedFor(style), dark ? Brightness::Dark : Brightness::Light);
        QCOMPARE(t.isDark(), dark);
        QCOMPARE(t.scheme.surface, surface);
        QCOMPARE(t.scheme.surfaceContainerHighest, highest);
        // With an invalid colour in the row the generated role is expected instead. So
        // warmScholarly is held to its fixed primary but to the generated secondary.
        QCOMPARE(t.scheme.primary, primary.isValid() ? primary : generated.primary);
        QCOMPARE(t.scheme.secondary, secondary.isValid() ? secondary : generated.secondary);
        QCOMPARE(t.pageBackground, page);
        QCOMPARE(t.cardColor, card);
        QCOMPARE(t.appBarBackground, appBar);
        QCOMPARE(t.appBarForeground, appBarText);
        // Roles nobody overrides keep the generated values.
        QCOMPARE(t.scheme.tertiary, generated.tertiary);
        QCOMPARE(t.scheme.outline, generated.outline);
        // Built once and shared.
        QCOMPARE(&AppTheme::lightThemeFor(style), &t);
    }

    void darkThemes()
    {
        // darkElegant is its own dark theme, whatever the system says.
        const AppThemeState elegant(AppThemeStyle::darkElegant);
        QCOMPARE(elegant.darkTheme().scheme.surface, argb(0xFF16213E));
        QVERIFY(elegant.effectiveTheme(false).isDark());
        QCOMPARE(elegant.effectiveTheme(false).pageBackground, argb(0xFF0F0F1A));

        // The other styles generate their dark scheme from their light primary.
        const AppThemeData cleanDark = AppTheme::darkThemeFor(AppThemeStyle::cleanMinimal);
        const QColor generatedPrimary
            = AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal).scheme.primary;
        // Guards the next comparison: if the seed and the primary were equal, it could not show
        // which of them the dark scheme grew from.
        QVERIFY(generatedPrimary != AppTheme::seedFor(AppThemeStyle::cleanMinimal));
        QCOMPARE(cleanDark.scheme.primary,
                 ColorScheme::fromSeed(generatedPrimary, Brightness::Dark).primary);
        QVERIFY(cleanDark.isDark());
        // Nothing overridden: the page is the scheme's surface, not a fixed colour.
        QCOMPARE(cleanDark.pageBackground, cleanDark.scheme.surface);
        // L* runs from 0 for black to 100 for white, so the page must be close to black.
        QVERIFY(ColorMath::lstar(cleanDark.pageBackground) < 10);

        const AppThemeData warmDark = AppTheme::darkThemeFor(AppThemeStyle::warmScholarly);
        // This style overrides its light primary, so the dark scheme must grow from the override
        // and not from the primary its seed would generate.
        QCOMPARE(warmDark.scheme.primary,
                 ColorScheme::fromSeed(argb(0xFFC8956C), Brightness::Dark).primary);
        QVERIFY(!AppThemeState(AppThemeStyle::warmScholarly).effectiveTheme(false).isDark());
        QVERIFY(AppThemeState(AppThemeStyle::warmScholarly).effectiveTheme(true).isDark());
    }

    void tonesHitTheirLightness_data()
    {
        QTest::addColumn<QColor>("seed");
        QTest::newRow("indigo") << argb(0xFF4F46E5);
        QTest::newRow("tan") << argb(0xFFC8956C);
        QTest::newRow("violet") << argb(0xFF7C3AED);
        QTest::newRow("pure yellow") << argb(0xFFFFFF00);
        QTest::newRow("grey") << argb(0xFF808080);
    }

    void tonesHitTheirLightness()
    {
        QFETCH(QColor, seed);
        const CorePalette palette = CorePalette::fromSeed(seed);
        for (int tone : {0, 4, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 98, 100}) {
            const QColor c = palette.primary.tone(tone);
            // A tone is a target L*, so tone 40 may come out anywhere between 39.25 and 40.75. The
            // list includes both ends, black at 0 and white at 100.
            QVERIFY2(std::abs(ColorMath::lstar(c) - tone) < 0.75,
                     qPrintable(
                         QStringLiteral("tone %1 gave L* %2").arg(tone).arg(ColorMath::lstar(c))));
            QVERIFY(std::abs(ColorMath::lstar(palette.neutral.tone(tone)) - tone) < 0.75);
        }
        // Tones of one palette keep its hue where there is chroma to show it.
        const ColorMath::Hct mid = ColorMath::toHct(palette.primary.tone(50));
        // Hue means little close to grey, so seeds of low chroma skip the hue check.
        if (ColorMath::toHct(seed).chroma > 20) {
            double delta = std::abs(mid.hue - palette.primary.hue());
            // Hue is an angle, so the shorter way round counts: 359 and 1 differ by 358 at first,
            // which becomes 2.
            delta = std::min(delta, 360.0 - delta);
            QVERIFY2(delta < 3.0, qPrintable(QString::number(delta)));
        }
    }

    void generatedRolesReadWell()
    {
        for (Brightness b : {Brightness::Light, Brightness::Dark}) {
            const ColorScheme s = ColorScheme::fromSeed(argb(0xFF4F46E5), b);
            // Text roles sit far in lightness from what they are drawn on.
            QVERIFY(std::abs(ColorMath::lstar(s.primary) - ColorMath::lstar(s.onPrimary)) >= 50);
            QVERIFY(std::abs(ColorMath::lstar(s.surface) - ColorMath::lstar(s.onSurface)) >= 80);
            QCOMPARE(s.isDark(), b == Brightness::Dark);
        }
    }

    void contrastAsTheGuidelinesCount_data()
    {
        QTest::addColumn<QColor>("a");
        QTest::addColumn<QColor>("b");
        QTest::addColumn<double>("ratio");
        // The ratio is (lighter + 0.05) / (darker + 0.05) in relative luminance, so black and
        // white give 1.05 / 0.05 = 21. The swapped row below shows that the order of the arguments
        // does not matter.
        QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
        QTest::newRow("white on black") << QColor(Qt::white) << QColor(Qt::black) << 21.0;
        QTest::newRow("alike") << argb(0xFF16213E) << argb(0xFF16213E) << 1.0;
        // This grey and the next lie on either side of 4.5, so a small error in the luminance
        // formula would show.
        QTest::newRow("#777 on white") << argb(0xFF777777) << QColor(Qt::white) << 4.48;
        QTest::newRow("#767676 on white") << argb(0xFF767676) << QColor(Qt::white) << 4.54;
        // Different colours can still have a ratio of 1: both luminances are about 0.016. Against
        // black, navy gives 0.066 / 0.05 = 1.32.
        QTest::newRow("#222 on navy") << argb(0xFF222222) << argb(0xFF16213E) << 1.00;
        QTest::newRow("black on navy") << QColor(Qt::black) << argb(0xFF16213E) << 1.32;
    }
    void contrastAsTheGuidelinesCount()
    {
        QFETCH(QColor, a);
        QFETCH(QColor, b);
        QFETCH(double, ratio);
        QVERIFY2(std::abs(ColorMath::contrastRatio(a, b) - ratio) < 0.01,
                 qPrintable(QString::number(ColorMath::contrastRatio(a, b))));
    }

    void bookColoursAreMadeReadable_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QColor>("background");
        const QColor navy = argb(0xFF16213E);
        const QColor darkSurface = AppTheme::darkThemeFor(AppThemeStyle::cleanMinimal).scheme.surface;
        QTest::newRow("black on navy") << QColor(Qt::black) << navy;
        QTest::newRow("#222 on navy") << argb(0xFF222222) << navy;
        QTest::newRow("rgb(10,10,10) on navy") << argb(0xFF0A0A0A) << navy;
        QTest::newRow("navy on navy") << navy << navy;
        QTest::newRow("dark red on navy") << argb(0xFF400000) << navy;
        QTest::newRow("blue on a dark surface") << argb(0xFF0000FF) << darkSurface;
        // The translucent row: what counts for reading is the blend with the background, not the
        // black itself.
        QTest::newRow("half black on navy") << QColor(0, 0, 0, 128) << navy;
        QTest::newRow("near white on white") << argb(0xFFEEEEEE) << QColor(Qt::white);
        QTest::newRow("gold on white") << argb(0xFFFFD700) << QColor(Qt::white);
        QTest::newRow("yellow on cream") << argb(0xFFFFFF00) << argb(0xFFFFF8F0);
        QTest::newRow("grey on the middle grey") << argb(0xFF808080) << argb(0xFF767676);
        QTest::newRow("gold on navy, readable") << argb(0xFFFFD700) << navy;
        QTest::newRow("black on white, readable") << QColor(Qt::black) << QColor(Qt::white);
        QTest::newRow("light grey on navy, readable") << argb(0xFFE0E0E0) << navy;
        QTest::newRow("#767676 on white, readable") << argb(0xFF767676) << QColor(Qt::white);
    }
    // A colour that reads stays as it is; one that does not becomes the
    // nearest of its hue that does: lighter on a dark background, darker
    // on a light one.
    void bookColoursAreMadeReadable()
    {
        QFETCH(QColor, color);
        QFETCH(QColor, background);
        // Blends one channel over the background by the colour's alpha. Black at alpha 128 over
        // navy (22, 33, 62) shows as (11, 16, 31); an opaque colour comes out unchanged.
        const auto mix = [&](int top, int bottom) {
            return int(std::lround(top * color.alphaF() + bottom * (1 - color.alphaF())));
        };
        const QColor shown(mix(color.red(), background.red()), mix(color.green(), background.green()),
                           mix(color.blue(), background.blue()));
        const QColor readable = ColorMath::readableOn(color, background);
        const double contrast = ColorMath::contrastRatio(readable, background);
        QVERIFY2(contrast >= ColorMath::kReadableContrast, qPrintable(readable.name()));
        // The decision rests on the blended colour, but the value handed back must be the
        // original, alpha included.
        if (ColorMath::contrastRatio(shown, background) >= ColorMath::kReadableContrast) {
            QCOMPARE(readable, color);
            return;
        }
        // An adjusted colour is opaque even if the input was translucent, so its contrast no
        // longer depends on blending.
        QCOMPARE(readable.alpha(), 255);
        // Just as far as it takes.
        QVERIFY2(contrast < ColorMath::kReadableContrast + 0.3,
                 qPrintable(QString::number(contrast)));
        // Near a luminance of 0.18 black and white contrast about equally with the background, so
        // the better direction flips there. Navy, at 0.016, calls for a lighter colour; #767676,
        // at about 0.181, just counts as light and calls for a darker one.
        const bool dark = ColorMath::relativeLuminance(background) < 0.18;
        QCOMPARE(ColorMath::relativeLuminance(readable) > ColorMath::relativeLuminance(background),
                 dark);
        // Of its hue and saturation.
        if (color.hslSaturationF() > 0.2) {
            // hslHueF runs from 0 to 1, hence the scaling to degrees before the wrap-around. Hues
            // 0.99 and 0.01 give 352.8, then 7.2. Greys have no hue and report -1, which the
            // saturation guard keeps out.
            double delta = std::abs(readable.hslHueF() - color.hslHueF()) * 360;
            delta = std::min(delta, 360.0 - delta);
            QVERIFY2(delta < 3.0, qPrintable(readable.name()));
            QVERIFY2(std::abs(readable.hslSaturationF() - color.hslSaturationF()) < 0.05,
                     qPrintable(readable.name()));
        }
    }
};

// Runs without a QGuiApplication, so tests added here must not need fonts, pixmaps or windows.
QTEST_GUILESS_MAIN(TestAppTheme)
#include "tst_app_theme.moc"
