#pragma once

#include "theme/app_theme.h"

#include <QList>
#include <QWidget>

class AppContainer;
class QVBoxLayout;

// One style of the picker: its Chinese name and description (shown in both
// interface languages) and the two swatch colours.
struct ThemeStyleInfo
{
    AppThemeStyle style;
    QString name;
    QString description;
    QColor swatchFrom;
    QColor swatchTo;
};

namespace ThemeStyleCatalog {
// The four styles in the picker's order.
const QList<ThemeStyleInfo> &all();
// The display name of a style; its code name when the table lacks it.
QString displayName(AppThemeStyle style);
} // namespace ThemeStyleCatalog

// A miniature of the assistant's chat drawn in a theme's colours.
class ThemeMiniPreview : public QWidget
{
    Q_OBJECT
public:
    explicit ThemeMiniPreview(QWidget *parent = nullptr);
    void setTheme(const AppThemeData &theme);
    const AppThemeData &theme() const { return m_theme; }
    QSize sizeHint() const override { return QSize(360, 176); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppThemeData m_theme;
};

// One row of the picker: swatch, name over description, check mark for the
// current style. The whole row is the tap target.
class ThemeRow : public QWidget
{
    Q_OBJECT
public:
    ThemeRow(const ThemeStyleInfo &info, QWidget *parent = nullptr);
    AppThemeStyle style() const { return m_info.style; }
    bool isCurrent() const { return m_current; }
    void setCurrent(bool current);
    QSize sizeHint() const override { return QSize(360, 68); }

signals:
    void tapped(AppThemeStyle style);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    ThemeStyleInfo m_info;
    bool m_current = false;
    double m_highlight = 0.0; // 0 plain .. 1 current, animated
};

// The picker of the four theme styles: a live miniature of the style chosen
// here above one row per style. A tap switches the whole program at once
// (the theme state stores and logs it).
class ThemePickerList : public QWidget
{
    Q_OBJECT
public:
    explicit ThemePickerList(AppContainer &container, QWidget *parent = nullptr);

    AppThemeStyle selectedStyle() const { return m_selected; }
    ThemeMiniPreview *preview() const { return m_preview; }
    ThemeRow *row(AppThemeStyle style) const;
    void selectStyle(AppThemeStyle style);

private:
    void refreshRows();

    AppContainer &m_container;
    AppThemeStyle m_selected = AppThemeStyle::cleanMinimal;
    ThemeMiniPreview *m_preview;
    QList<ThemeRow *> m_rows;
};
