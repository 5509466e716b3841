#pragma once

#include <QFrame>
#include <QLabel>
#include <QWidget>

class QHBoxLayout;
class QTimer;
class QVBoxLayout;

// A section's title in small bold capitals, in the primary colour unless
// given one.
class SettingsSectionHeader : public QLabel
{
    Q_OBJECT
public:
    explicit SettingsSectionHeader(QWidget *parent = nullptr);
    void setTitle(const QString &title);
    // None: the theme's primary colour.
    void setColor(const QColor &color);

protected:
    void changeEvent(QEvent *event) override;

private:
    void restyle();
    QColor m_color;
};

// One row of the settings: a leading icon, a title over an optional
// subtitle, and a trailing part (a chip, grey text, an arrow or a switch).
// Click and long press (500 ms) are reported separately.
class SettingsTile : public QWidget
{
    Q_OBJECT
public:
    explicit SettingsTile(const QString &iconName, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    void setSubtitle(const QString &subtitle);
    void setTrailingText(const QString &text);
    void setChipText(const QString &text);
    void setArrowVisible(bool visible);
    // Paints the title and icon in the error colour (destructive commands).
    void setDestructive(bool destructive);
    // Adds a widget (a switch) at the end.
    void setTrailingWidget(QWidget *widget);

    QString title() const;
    QString subtitle() const;
    QString trailingText() const;
    QString chipText() const;
    QLabel *titleLabel() const { return m_title; }
    QLabel *subtitleLabel() const { return m_subtitle; }

signals:
    void clicked();
    void longPressed();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshIcons();

    QString m_iconName;
    bool m_destructive = false;
    bool m_hovered = false;
    bool m_pressed = false;
    bool m_longPressFired = false;
    QLabel *m_icon;
    QLabel *m_title;
    QLabel *m_subtitle;
    QLabel *m_chip;
    QLabel *m_trailing;
    QLabel *m_arrow;
    QHBoxLayout *m_row;
    QTimer *m_longPress;
};

// A card of tiles with thin dividers between neighbours.
class SettingsCard : public QFrame
{
    Q_OBJECT
public:
    explicit SettingsCard(QWidget *parent = nullptr);
    void addTile(QWidget *tile);

private:
    QVBoxLayout *m_layout;
    int m_count = 0;
};

// A switch in the Material style: a track with a sliding thumb.
class SettingsSwitch : public QWidget
{
    Q_OBJECT
public:
    explicit SettingsSwitch(QWidget *parent = nullptr);
    bool isChecked() const { return m_checked; }
    // Shows a value without reporting it.
    void setChecked(bool checked);
    QSize sizeHint() const override { return QSize(52, 32); }

signals:
    // The user flipped it.
    void toggled(bool checked);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool m_checked = false;
};
