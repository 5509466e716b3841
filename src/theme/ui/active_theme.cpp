/*
 * Keeps the one theme in effect and pushes it into Qt. apply() stores the theme first, then
 * derives a QPalette and a style sheet from it and sets both on the application. The sheet is a
 * template whose @names are replaced by colours, some taken straight from the scheme and others
 * mixed for hover, pressed and disabled states. Self-painting widgets read the same stored theme
 * through data() and scheme(), so both kinds of widget draw from one source.
 */
#include "theme/ui/active_theme.h"

#include "platform/system_color_scheme.h"

#include <QApplication>

namespace ActiveTheme {

namespace {

// The single stored theme, created on first use as the light cleanMinimal one, so data() and
// scheme() have valid colours even before the first apply().
AppThemeData &current()
{
    static AppThemeData theme = AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal);
    return theme;
}

// Writes a colour in a form Qt style sheets accept. Opaque colours become #rrggbb; others use
// rgba() with alpha as an integer of 0..255, so an opacity of 0.08 is written as 20.
QString css(const QColor &color)
{
    if (color.alpha() == 255)
        return color.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

} // namespace

// The reference stays valid for the life of the program, but apply() overwrites the object behind
// it. Copy the data if the old theme is needed after a change.
const AppThemeData &data()
{
    return current();
}

const ColorScheme &scheme()
{
    return current().scheme;
}

// Replaces the alpha the colour had rather than multiplying it. The opacity must lie in 0..1.
QColor withAlpha(const QColor &color, double opacity)
{
    QColor c = color;
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// Mixes two colours into an opaque one, ignoring the alpha of both. Opacity 0 gives the base and 1
// the overlay.
QColor blend(const QColor &base, const QColor &overlay, double opacity)
{
    auto mix = [opacity](int a, int b) {
        // The 0.5 turns truncation into rounding, which works because the mix is not negative for
        // opacities of 0..1. From 0 towards 255 at 0.08 it is 20.4 + 0.5, cut to 20.
        return static_cast<int>(a + (b - a) * opacity + 0.5);
    };
    return QColor(mix(base.red(), overlay.red()), mix(base.green(), overlay.green()),
                  mix(base.blue(), overlay.blue()));
}

// Differs from dialogSurface only in light themes: a generated light scheme gives sheets tone 96
// and dialogs the slightly darker tone 92.
QColor sheetSurface(const AppThemeData &theme)
{
    return theme.isDark() ? theme.scheme.surfaceContainerHighest : theme.scheme.surfaceContainerLow;
}

QColor dialogSurface(const AppThemeData &theme)
{
    return theme.isDark() ? theme.scheme.surfaceContainerHighest
                          : theme.scheme.surfaceContainerHigh;
}

// Maps the theme onto Qt's palette roles. The helper sets a role for all colour groups at once, so
// the disabled colours have to be written after it or they would be overwritten.
QPalette paletteFor(const AppThemeData &theme)
{
    const ColorScheme &s = theme.scheme;
    QPalette p;
    auto set = [&p](QPalette::ColorRole role, const QColor &color) {
        p.setColor(role, color);
    };
    set(QPalette::Window, theme.pageBackground);
    set(QPalette::WindowText, s.onSurface);
    set(QPalette::Base, theme.cardColor);
    set(QPalette::AlternateBase, s.surfaceContainer);
    set(QPalette::Text, s.onSurface);
    set(QPalette::Button, s.surfaceContainerHigh);
    set(QPalette::ButtonText, s.onSurface);
    set(QPalette::BrightText, s.error);
    set(QPalette::Highlight, s.primary);
    set(QPalette::HighlightedText, s.onPrimary);
    set(QPalette::ToolTipBase, s.inverseSurface);
    set(QPalette::ToolTipText, s.onInverseSurface);
    set(QPalette::PlaceholderText, s.onSurfaceVariant);
    set(QPalette::Link, s.primary);
    set(QPalette::LinkVisited, s.tertiary);
    set(QPalette::Light, s.surfaceContainerLowest);
    set(QPalette::Midlight, s.surfaceContainerHigh);
    set(QPalette::Mid, s.outlineVariant);
    set(QPalette::Dark, s.outline);
    set(QPalette::Shadow, s.shadow);
    // Disabled text is the normal text colour at 38 % opacity, so it fades towards whatever lies
    // beneath it in light and dark themes alike.
    const QColor disabledText = withAlpha(s.onSurface, 0.38);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Button, withAlpha(s.onSurface, 0.12));
    return p;
}

// Builds the application's style sheet from a template. Each @name in it needs an entry in the
// list below; a name without one stays in the sheet as plain text and is no valid colour.
QString styleSheetFor(const AppThemeData &t)
{
    const ColorScheme &s = t.scheme;
    // Widgets choose their look through the dynamic properties variant, role and card or through
    // object names such as AppBar, so these strings must match the ones set in code. A variant
    // rule weighs as much as the plain :disabled rule and comes later, which is why the variants
    // state their disabled colours again. The :focus rule for fields gives up 1px of padding for
    // the thicker border, 1 + 8 and 2 + 7 both making 9, so the text does not move on focus.
    QString sheet = QStringLiteral(R"(
QMainWindow, QDialog { background: @page; }
QToolTip { background: @inverseSurface; color: @onInverseSurface; border: none; padding: 6px 8px; border-radius: 4px; }

QPushButton {
    background: @primary; color: @onPrimary; border: none; border-radius: 20px;
    min-height: 40px; padding: 0 24px; font-weight: 600;
}
QPushButton:hover { background: @primaryHover; }
QPushButton:pressed { background: @primaryPressed; }
QPushButton:disabled { background: @disabledBg; color: @disabledText; }
QPushButton:focus { outline: none; }
QPushButton[variant="tonal"] { background: @secondaryContainer; color: @onSecondaryContainer; }
QPushButton[variant="tonal"]:hover { background: @tonalHover; }
QPushButton[variant="outlined"] { background: transparent; color: @primary; border: 1px solid @outline; }
QPushButton[variant="outlined"]:hover, QPushButton[variant="text"]:hover { background: @primaryState; }
QPushButton[variant="text"] { background: transparent; color: @primary; padding: 0 12px; }
QPushButton[variant="text"]:pressed, QPushButton[variant="outlined"]:pressed { background: @primaryPressState; }
QPushButton[variant="danger"] { background: @error; color: @onError; }
QPushButton[variant="danger-text"] { background: transparent; color: @error; padding: 0 12px; }
QPushButton[variant="danger-text"]:hover { background: @errorState; }
QPushButton[variant="tonal"]:disabled, QPushButton[variant="danger"]:disabled { background: @disabledBg; color: @disabledText; }
QPushButton[variant="outlined"]:disabled, QPushButton[variant="text"]:disabled, QPushButton[variant="danger-text"]:disabled { background: transparent; color: @disabledText; }

QToolButton { background: transparent; border: none; border-radius: 20px; padding: 8px; color: @onSurfaceVariant; }
QToolButton:hover { background: @onSurfaceState; }

QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox, QComboBox {
    background: @field; color: @onSurface; border: 1px solid @outlineVariant; border-radius: 8px;
    padding: 8px 12px; selection-background-color: @primary; selection-color: @onPrimary;
}
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, QComboBox:focus { border: 2px solid @primary; padding: 7px 11px; }
QComboBox::drop-down { border: none; width: 24px; }
QComboBox QAbstractItemView { background: @dialogSurface; color: @onSurface; border: none; selection-background-color: @primaryState; selection-color: @onSurface; }

QMenu { background: @dialogSurface; color: @onSurface; border: 1px solid @outlineVariant; border-radius: 8px; padding: 6px 0; }
QMenu::item { padding: 8px 24px 8px 16px; }
QMenu::item:selected { background: @onSurfaceState; }
QMenu::separator { height: 1px; background: @outlineVariant; margin: 6px 0; }

QProgressBar { background: @surfaceContainerHighest; border: none; border-radius: 2px; max-height: 4px; min-height: 4px; text-align: center; color: transparent; }
QProgressBar::chunk { background: @primary; border-radius: 2px; }

QScrollArea { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle { background: @scrollHandle; border-radius: 3px; min-height: 32px; min-width: 32px; }
QScrollBar::handle:hover { background: @outline; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }

QCheckBox, QRadioButton { color: @onSurface; spacing: 8px; }
QLabel { color: @onSurface; background: transparent; }
QLabel[role="secondary"] { color: @onSurfaceVariant; }
QLabel[role="headline"] { font-size: 24px; font-weight: 700; }
QLabel[role="title"] { font-size: 16px; font-weight: 600; }

#AppBar { background: @appBar; }
#AppBarTitle { color: @appBarText; font-size: 18px; font-weight: 700; }
#AppBar QToolButton { color: @appBarText; }
QFrame[card="true"] { background: @card; border: 1px solid @outlineVariant; border-radius: 16px; }
QDialog#ConfirmDialog, QDialog#ProgressDialog { background: @dialogSurface; }
QDialog#ConfirmDialog QLabel#DialogTitle { font-size: 20px; font-weight: 600; color: @onSurface; }
QDialog#ConfirmDialog QLabel#DialogMessage, QDialog#ProgressDialog QLabel { color: @onSurfaceVariant; }
)");

    // Filled buttons get opaque blends for hover and pressed, as they replace their own
    // background; outlined and text buttons have a transparent one, so they take a translucent
    // tint instead. The @ belongs to the key, so replacing "@primary" leaves "@onPrimary" alone.
    // When adding a name that begins with an existing one, put it above that one, as
    // "@outlineVariant" stands above "@outline".
    const QList<std::pair<QString, QColor>> values = {
        {QStringLiteral("@dialogSurface"), dialogSurface(t)},
        {QStringLiteral("@primaryHover"), blend(s.primary, s.onPrimary, 0.08)},
        {QStringLiteral("@primaryPressed"), blend(s.primary, s.onPrimary, 0.12)},
        {QStringLiteral("@primaryPressState"), withAlpha(s.primary, 0.12)},
        {QStringLiteral("@primaryState"), withAlpha(s.primary, 0.08)},
        {QStringLiteral("@primary"), s.primary},
        {QStringLiteral("@onPrimary"), s.onPrimary},
        {QStringLiteral("@tonalHover"), blend(s.secondaryContainer, s.onSecondaryContainer, 0.08)},
        {QStringLiteral("@secondaryContainer"), s.secondaryContainer},
        {QStringLiteral("@onSecondaryContainer"), s.onSecondaryContainer},
        {QStringLiteral("@errorState"), withAlpha(s.error, 0.08)},
        {QStringLiteral("@error"), s.error},
        {QStringLiteral("@onError"), s.onError},
        {QStringLiteral("@disabledBg"), withAlpha(s.onSurface, 0.12)},
        {QStringLiteral("@disabledText"), withAlpha(s.onSurface, 0.38)},
        {QStringLiteral("@onSurfaceState"), withAlpha(s.onSurface, 0.08)},
        {QStringLiteral("@onSurfaceVariant"), s.onSurfaceVariant},
        {QStringLiteral("@onSurface"), s.onSurface},
        {QStringLiteral("@inverseSurface"), s.inverseSurface},
        {QStringLiteral("@onInverseSurface"), s.onInverseSurface},
        {QStringLiteral("@surfaceContainerHighest"), s.surfaceContainerHighest},
        {QStringLiteral("@surfaceContainerHigh"), s.surfaceContainerHigh},
        {QStringLiteral("@surfaceContainer"), s.surfaceContainer},
        {QStringLiteral("@field"), t.isDark() ? t.pageBackground : s.surfaceContainerLowest},
        {QStringLiteral("@outlineVariant"), s.outlineVariant},
        {QStringLiteral("@outline"), s.outline},
        {QStringLiteral("@scrollHandle"), withAlpha(s.onSurfaceVariant, 0.35)},
        {QStringLiteral("@appBarText"), t.appBarForeground},
        {QStringLiteral("@appBar"), t.appBarBackground},
        {QStringLiteral("@page"), t.pageBackground},
        {QStringLiteral("@card"), t.cardColor},
    };
    // Longer names first in the list above, so "@primaryHover" is not eaten
    // by "@primary".
    for (const auto &[name, color] : values)
        sheet.replace(name, css(color));
    return sheet;
}

// Makes a theme the current one and restyles the whole application. The palette and the sheet are
// rebuilt on every call, even for an unchanged theme.
void apply(const AppThemeData &theme)
{
    // Stored before Qt is told, so a widget that reacts to the palette change already reads the
    // new colours from data().
    current() = theme;
    // Null when there is no application object or it is not a QApplication. The theme is then
    // stored but nothing is restyled.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    // From here on the application palette is the theme's; the desktop's
    // own look is asked of what the platform gave.
    SystemColorScheme::rememberPlatformPalette();
    QApplication::setPalette(paletteFor(theme));
    app->setStyleSheet(styleSheetFor(theme));
}

} // namespace ActiveTheme
