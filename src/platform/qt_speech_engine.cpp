/*
 * Speaks text through a QTextToSpeech object and reports its progress through handlers. create()
 * picks an engine that starts, setLanguage looks for a voice by locale and then by name, and speak
 * and stop drive the utterance. State changes come back to onStateChanged, which compares them
 * with m_lastState and uses m_stopRequested to tell a cancelled text from a completed one.
 * Handlers that are not set are skipped.
 */
#include "platform/qt_speech_engine.h"

#include <QLocale>
#include <QTextToSpeech>

#include <algorithm>
#include <stdexcept>

namespace {

bool localeMatches(const QLocale &voice, const QLocale &wanted)
{
    if (voice.language() != wanted.language())
        return false;
    // A wanted locale without a territory accepts any voice of its language; the script is not
    // compared.
    return wanted.territory() == QLocale::AnyTerritory || voice.territory() == wanted.territory();
}

// Locales under which an engine lists voices whose language Qt does not
// know: speech-dispatcher's espeak-ng voices for "cmn" (Mandarin), "hak" and
// the like end up under the C locale.
bool isUnmappedLocale(const QLocale &locale)
{
    return locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage;
}

} // namespace

// Rates how well a voice's name fits the wanted language; 0 means no match. For Chinese, "Chinese
// (Mandarin, latin as English)" gets 3 + 1 = 4, a plain "Chinese" gets 2 and "Chinese (Cantonese)"
// gets 0.
int QtSpeechEngine::voiceNameScore(const QString &voiceName, const QLocale &wanted)
{
    const QString name = voiceName.toLower();
    if (wanted.language() != QLocale::Chinese) {
        const QString language = QLocale::languageToString(wanted.language()).toLower();
        // The emptiness check matters because each string contains the empty string.
        return !language.isEmpty() && name.contains(language) ? 1 : 0;
    }
    // Chinese text is read in Mandarin; other Chinese languages would read it
    // with other sounds.
    static const char *const others[] = {"hakka", "cantonese", "yue", "min nan", "wu "};
    // Ruled out before any points are given, since "chinese (cantonese)" would otherwise earn 2
    // for "chinese".
    for (const char *other : others) {
        if (name.contains(QLatin1String(other)))
            return 0;
    }
    int score = 0;
    if (name.contains(QLatin1String("mandarin")) || name == QLatin1String("cmn")
        || name.startsWith(QLatin1String("cmn")))
        score = 3;
    else if (name.contains(QLatin1String("chinese")))
        score = 2;
    // Words in Latin letters (names, English terms) are read as English
    // rather than spelt as Pinyin.
    if (score > 0 && name.contains(QLatin1String("english")))
        score += 1;
    return score;
}

// Searches the unmapped locales for the voice with the best name score. The engine lists voices
// for its current locale only, so the search switches through the locales and puts the earlier one
// back at the end.
std::optional<QtSpeechEngine::NamedVoice> QtSpeechEngine::findVoiceByName(const QLocale &wanted)
{
    const QLocale current = m_tts->locale();
    std::optional<NamedVoice> best;
    int bestScore = 0;
    for (const QLocale &locale : m_tts->availableLocales()) {
        if (!isUnmappedLocale(locale))
            continue;
        if (m_tts->locale() != locale)
            m_tts->setLocale(locale);
        for (const QVoice &voice : m_tts->availableVoices()) {
            const int score = voiceNameScore(voice.name(), wanted);
            // The strict comparison shuts out a score of 0 and keeps the first of equally good
            // voices.
            if (score > bestScore) {
                bestScore = score;
                best = NamedVoice {locale, voice};
            }
        }
    }
    if (m_tts->locale() != current)
        m_tts->setLocale(current);
    return best;
}

QtSpeechEngine::QtSpeechEngine(const QString &engineName, QObject *parent)
    : QObject(parent)
    , m_tts(engineName.isEmpty() ? new QTextToSpeech(this) : new QTextToSpeech(engineName, this))
{
    // Taken before connecting, so the first change is compared with the state the engine really
    // had.
    m_lastState = m_tts->state();
    connect(m_tts, &QTextToSpeech::stateChanged, this,
            [this](QTextToSpeech::State state) { onStateChanged(state); });
    connect(m_tts, &QTextToSpeech::errorOccurred, this,
            [this](QTextToSpeech::ErrorReason, const QString &message) {
                // Dropped here so that a later return to Ready is not reported as cancelled on
                // account of this text.
                m_stopRequested = false;
                if (m_handlers.error)
                    m_handlers.error(message);
            });
}

QtSpeechEngine::~QtSpeechEngine() = default;

std::unique_ptr<QtSpeechEngine> QtSpeechEngine::create()
{
    // speech-dispatcher first: its voices (espeak-ng's among them) speak
    // Mandarin, which flite cannot.
    const QStringList available = QTextToSpeech::availableEngines();
    QStringList tried;
    if (available.contains(QLatin1String(kSpeechDispatcher))) {
        auto engine = std::make_unique<QtSpeechEngine>(QString::fromLatin1(kSpeechDispatcher));
        if (!engine->failedToStart())
            return engine;
        tried << engine->engineName();
    }
    // Without a name Qt chooses the engine; engineName() then tells which one it was, so the loop
    // below does not try it again.
    auto engine = std::make_unique<QtSpeechEngine>();
    if (!engine->failedToStart())
        return engine;
    tried << engine->engineName();
    for (const QString &name : available) {
        if (tried.contains(name))
            continue;
        auto other = std::make_unique<QtSpeechEngine>(name);
        if (!other->failedToStart())
            return other;
    }
    // Nothing started: the caller still gets an object rather than null, but its speak() returns 0
    // and isLanguageAvailable() throws.
    return engine;
}

bool QtSpeechEngine::failedToStart() const
{
    // Only an initialisation error counts; an error during speech does not mark the engine as
    // unusable.
    return m_tts->state() == QTextToSpeech::Error
        && m_tts->errorReason() == QTextToSpeech::ErrorReason::Initialization;
}

QString QtSpeechEngine::engineName() const
{
    return m_tts->engine();
}

void QtSpeechEngine::setHandlers(Handlers handlers)
{
    m_handlers = std::move(handlers);
}

// Translates state changes into handler calls. Entering Speaking, also from Paused, reports
// started; going from Speaking or Paused to Ready reports cancelled or completed. Entering Paused
// calls nothing.
void QtSpeechEngine::onStateChanged(int state)
{
    const int previous = m_lastState;
    m_lastState = state;
    if (state == QTextToSpeech::Speaking && previous != QTextToSpeech::Speaking) {
        if (m_handlers.started)
            m_handlers.started();
    } else if (state == QTextToSpeech::Ready
               && (previous == QTextToSpeech::Speaking || previous == QTextToSpeech::Paused)) {
        const bool stopped = m_stopRequested;
        // Reset before the handler runs, so a handler that calls stop() or speak() does not have
        // its own change to the flag overwritten.
        m_stopRequested = false;
        const auto &handler = stopped ? m_handlers.cancelled : m_handlers.completed;
        if (handler)
            handler();
    }
    // Errors arrive through errorOccurred, with their message.
}

std::optional<bool> QtSpeechEngine::isLanguageAvailable(const QString &language)
{
    if (failedToStart())
        throw std::runtime_error(
            ("Speech engine unavailable: " + m_tts->errorString()).toStdString());
    const QList<QLocale> locales = m_tts->availableLocales();
    // No listed locales means the answer is unknown, which is kept apart from false.
    if (locales.isEmpty())
        return std::nullopt;
    const QLocale wanted(language);
    if (std::any_of(locales.cbegin(), locales.cend(),
                    [&](const QLocale &locale) { return localeMatches(locale, wanted); }))
        return true;
    return findVoiceByName(wanted).has_value();
}

void QtSpeechEngine::setLanguage(const QString &language)
{
    const QLocale wanted(language);
    for (const QLocale &locale : m_tts->availableLocales()) {
        if (localeMatches(locale, wanted)) {
            m_tts->setLocale(locale);
            return;
        }
    }
    if (const std::optional<NamedVoice> found = findVoiceByName(wanted)) {
        // Locale first, then voice: changing the locale can replace the chosen voice.
        m_tts->setLocale(found->locale);
        m_tts->setVoice(found->voice);
        return;
    }
    // An engine that lists no such voice keeps its own; the status check
    // has already said whether the language is there.
    m_tts->setLocale(wanted);
}

QString QtSpeechEngine::voiceName() const
{
    return m_tts->voice().name();
}

double QtSpeechEngine::qtRate(double rate)
{
    // Two slopes meet at 0.5, which maps to Qt's normal rate 0: 0 gives -1, 0.25 gives -0.5, 1.25
    // gives 0.5 and 2 gives 1. Values beyond that are clamped.
    const double mapped = rate <= 0.5 ? (rate - 0.5) * 2.0 : (rate - 0.5) / 1.5;
    return std::clamp(mapped, -1.0, 1.0);
}

double QtSpeechEngine::qtPitch(double pitch)
{
    // Here 1.0 is the neutral point: 0.5 gives -1, 1.5 gives 0.5 and 2 gives 1. Below 0.5 the
    // result stays at -1.
    const double mapped = pitch <= 1.0 ? (pitch - 1.0) * 2.0 : pitch - 1.0;
    return std::clamp(mapped, -1.0, 1.0);
}

void QtSpeechEngine::setSpeechRate(double rate)
{
    m_tts->setRate(qtRate(rate));
}

void QtSpeechEngine::setVolume(double volume)
{
    m_tts->setVolume(std::clamp(volume, 0.0, 1.0));
}

void QtSpeechEngine::setPitch(double pitch)
{
    m_tts->setPitch(qtPitch(pitch));
}

// Returns 1 once the text is handed to the engine and 0 if the engine never started. The 1 does
// not mean speech has begun; the handlers report that.
int QtSpeechEngine::speak(const QString &text)
{
    if (failedToStart())
        return 0;
    // A flag left over from an earlier text would make the end of this one look cancelled.
    m_stopRequested = false;
    m_tts->say(text);
    return 1;
}

void QtSpeechEngine::stop()
{
    // Set before the engine is stopped, as the state change may arrive during that call. When idle
    // it stays unset, because no change from Speaking to Ready would follow to clear it.
    if (m_tts->state() == QTextToSpeech::Speaking || m_tts->state() == QTextToSpeech::Paused)
        m_stopRequested = true;
    m_tts->stop();
}

void QtSpeechEngine::pause()
{
    m_tts->pause();
}
