#pragma once

#include <QObject>
#include <QString>

class EpubV3ReaderScreen;
class PreferenceStore;

// The four display preferences of the reader as the settings sheet and the
// keyboard change them: each change applies to the open book at once and is
// stored for every later one.
class EpubReadingSettings : public QObject
{
    Q_OBJECT
public:
    static constexpr double kMinFontSize = 12;
    static constexpr double kMaxFontSize = 40;
    static constexpr double kMinLineHeight = 1.2;
    static constexpr double kMaxLineHeight = 2.4;
    static constexpr int kLineHeightSteps = 12; // of 0.1

    EpubReadingSettings(EpubV3ReaderScreen &screen, PreferenceStore &preferences);

    QString readerMode() const;
    QString pageTurnAnimation() const;
    double fontSize() const;
    double lineHeight() const;

    // One step (±1) clamped to 12..40; at a limit the size stays, is still
    // stored and the book is laid out again.
    void stepFontSize(int delta);
    // A value the slider passes while dragged: shown, neither stored nor
    // laid out.
    void previewLineHeight(double lineHeight);
    // The slider's end value: stored and laid out.
    void setLineHeight(double lineHeight);
    // "paginated" or "scrolled"; nothing when already in that mode.
    void switchReaderMode(const QString &mode);
    // "off", "standard" or "physical"; no new layout.
    void setPageTurnAnimation(const QString &animation);
    // Writes all four values, whichever changed.
    void persistReadingPrefs();

    // The slider's value for a step, 0..12.
    static double lineHeightForStep(int step);
    static int stepForLineHeight(double lineHeight);

signals:
    void changed();

private:
    EpubV3ReaderScreen &m_screen;
    PreferenceStore &m_preferences;
};
