/*
 * Applies changes of the display preferences to the open reader and stores them. The screen holds
 * the current values and the getters read them from there, so no second copy can drift. A stored
 * change goes to the screen first, then emits changed, then is written, because both listeners and
 * the store read the value back from the screen. A line height preview stops after the signal.
 */
#include "screens/readers/v3/epub_reading_settings.h"

#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "storage/preference_store.h"
#include "utils/logger.h"

#include <algorithm>
#include <cmath>

EpubReadingSettings::EpubReadingSettings(EpubV3ReaderScreen &screen, PreferenceStore &preferences)
    : QObject(&screen)
    , m_screen(screen)
    , m_preferences(preferences)
{
}

QString EpubReadingSettings::readerMode() const
{
    return m_screen.readerMode();
}

QString EpubReadingSettings::pageTurnAnimation() const
{
    return m_screen.pageTurnAnimation();
}

double EpubReadingSettings::fontSize() const
{
    return m_screen.fontSize();
}

double EpubReadingSettings::lineHeight() const
{
    return m_screen.lineHeight();
}

double EpubReadingSettings::lineHeightForStep(int step)
{
    // Rounded to the step so that 1.2 + 3 × 0.1 is stored as 1.5, not
    // 1.5000000000000002.
    const int clamped = std::clamp(step, 0, kLineHeightSteps);
    return std::round((kMinLineHeight + clamped * 0.1) * 100.0) / 100.0;
}

// Rounds to the nearest step, halves upwards, and limits the result to the slider's range: 1.75 is
// 5.5 steps above 1.2 and gives step 6, which stands for 1.8.
int EpubReadingSettings::stepForLineHeight(double lineHeight)
{
    return std::clamp(int(std::lround((lineHeight - kMinLineHeight) * 10.0)), 0, kLineHeightSteps);
}

void EpubReadingSettings::stepFontSize(int delta)
{
    // At 40 a step of +1 is clamped back to 40, equal to the current size, so the relayout branch
    // runs.
    const double size = std::clamp(m_screen.fontSize() + delta, kMinFontSize, kMaxFontSize);
    // At a limit the size stays, and the book is still laid out again.
    if (size == m_screen.fontSize())
        m_screen.relayoutPages();
    else
        m_screen.setTypeSettings(size, m_screen.lineHeight());
    emit changed();
    persistReadingPrefs();
}

void EpubReadingSettings::previewLineHeight(double lineHeight)
{
    m_screen.previewLineHeight(std::clamp(lineHeight, kMinLineHeight, kMaxLineHeight));
    emit changed();
}

void EpubReadingSettings::setLineHeight(double lineHeight)
{
    const double value = std::clamp(lineHeight, kMinLineHeight, kMaxLineHeight);
    m_screen.setTypeSettings(m_screen.fontSize(), value);
    emit changed();
    persistReadingPrefs();
}

void EpubReadingSettings::switchReaderMode(const QString &mode)
{
    // Returning here also means that no changed signal is emitted, so a caller that needs a
    // refresh must do it itself.
    if (mode == m_screen.readerMode())
        return;
    // The screen keeps its place across the new layout.
    m_screen.setReaderMode(mode);
    emit changed();
    persistReadingPrefs();
}

void EpubReadingSettings::setPageTurnAnimation(const QString &animation)
{
    m_screen.setPageTurnAnimation(animation);
    emit changed();
    Logger::log(QStringLiteral("[EpubV3][Animation] Page turn mode changed: ") + animation);
    persistReadingPrefs();
}

// Takes the values from the screen, so it must run after the screen has accepted the change.
void EpubReadingSettings::persistReadingPrefs()
{
    m_preferences.setString(V3ReadingPrefs::kReaderModeKey, m_screen.readerMode());
    m_preferences.setString(V3ReadingPrefs::kPageTurnAnimationKey, m_screen.pageTurnAnimation());
    m_preferences.setDouble(V3ReadingPrefs::kFontSizeKey, m_screen.fontSize());
    m_preferences.setDouble(V3ReadingPrefs::kLineHeightKey, m_screen.lineHeight());
}
