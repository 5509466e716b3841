#pragma once

#include <QWidget>

class AppLocalizations;
class EpubReadingSettings;
class QLabel;
class QPushButton;
class QSlider;

// The reading settings sheet: reading mode, page-turn effect (paginated
// only), font size and line height. It shows the values of the open book
// and refreshes after every change.
class EpubReadingSettingsSheet : public QWidget
{
    Q_OBJECT
public:
    EpubReadingSettingsSheet(EpubReadingSettings &settings, const AppLocalizations &l10n,
                             QWidget *parent = nullptr);

    QPushButton *modeChip(const QString &mode) const;
    QPushButton *animationChip(const QString &animation) const;
    QWidget *animationRow() const { return m_animationRow; }
    QPushButton *fontMinus() const { return m_fontMinus; }
    QPushButton *fontPlus() const { return m_fontPlus; }
    QLabel *fontSizeLabel() const { return m_fontSize; }
    QSlider *lineHeightSlider() const { return m_slider; }
    QLabel *lineHeightLabel() const { return m_lineHeight; }

    // Shows the settings' current values.
    void refresh();

private:
    QPushButton *makeChip(const QString &text, const char *objectName);
    void styleChip(QPushButton *chip, bool selected) const;

    EpubReadingSettings &m_settings;
    QList<QPushButton *> m_modeChips;
    QList<QPushButton *> m_animationChips;
    QWidget *m_animationRow;
    QPushButton *m_fontMinus;
    QPushButton *m_fontPlus;
    QLabel *m_fontSize;
    QSlider *m_slider;
    QLabel *m_lineHeight;
    bool m_dragging = false;
};
