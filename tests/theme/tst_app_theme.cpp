#include "theme/app_theme.h"
#include "theme/tonal_palette.h"

#include <cmath>

Q_DECLARE_METATYPE(AppThemeStyle)

namespace {
QColor argb(quint32 v)
{
    return QColor::fromRgba(v);
}
} // namespace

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
        QTest::newRow("cleanMinimal")
            << AppThemeStyle::cleanMinimal << false << argb(0xFFFFFFFF) << argb(0xFFF3F4F6)
            << QColor() << QColor() << argb(0xFFF7F8FC) << argb(0xFFFFFFFF) << argb(0xFFFFFFFF)
            << argb(0xFF111827);
        QTest::newRow("warmScholarly")
            << AppThemeStyle::warmScholarly << false << argb(0xFFFFF8F0) << argb(0xFFF5EBE0)
            << argb(0xFFC8956C) << QColor() << argb(0xFFF5F0E8) << argb(0xFFFFF8F0)
            << argb(0xFFFFF8F0) << argb(0xFF5C3D2E);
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
        const ColorScheme generated = ColorScheme::fromSeed(
            AppTheme::seedFor(style), dark ? Brightness::Dark : Brightness::Light);
        QCOMPARE(t.isDark(), dark);
        QCOMPARE(t.scheme.surface, surface);
        QCOMPARE(t.scheme.surfaceContainerHighest, highest);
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
        QVERIFY(generatedPrimary != AppTheme::seedFor(AppThemeStyle::cleanMinimal));
        QCOMPARE(cleanDark.scheme.primary,
                 ColorScheme::fromSeed(generatedPrimary, Brightness::Dark).primary);
        QVERIFY(cleanDark.isDark());
        // Nothing overridden: the page is the scheme's surface, not a fixed colour.
        QCOMPARE(cleanDark.pageBackground, cleanDark.scheme.surface);
        QVERIFY(ColorMath::lstar(cleanDark.pageBackground) < 10);

        const AppThemeData warmDark = AppTheme::darkThemeFor(AppThemeStyle::warmScholarly);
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
            QVERIFY2(std::abs(ColorMath::lstar(c) - tone) < 0.75,
                     qPrintable(
                         QStringLiteral("tone %1 gave L* %2").arg(tone).arg(ColorMath::lstar(c))));
            QVERIFY(std::abs(ColorMath::lstar(palette.neutral.tone(tone)) - tone) < 0.75);
        }
        // Tones of one palette keep its hue where there is chroma to show it.
        const ColorMath::Hct mid = ColorMath::toHct(palette.primary.tone(50));
        if (ColorMath::toHct(seed).chroma > 20) {
            double delta = std::abs(mid.hue - palette.primary.hue());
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
};

QTEST_GUILESS_MAIN(TestAppTheme)
#include "tst_app_theme.moc"
