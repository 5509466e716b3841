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
    return wanted.territory() == QLocale::AnyTerritory || voice.territory() == wanted.territory();
}

} // namespace

QtSpeechEngine::QtSpeechEngine(const QString &engineName, QObject *parent)
    : QObject(parent)
    , m_tts(engineName.isEmpty() ? new QTextToSpeech(this) : new QTextToSpeech(engineName, this))
{
    m_lastState = m_tts->state();
    connect(m_tts, &QTextToSpeech::stateChanged, this,
            [this](QTextToSpeech::State state) { onStateChanged(state); });
    connect(m_tts, &QTextToSpeech::errorOccurred, this,
            [this](QTextToSpeech::ErrorReason, const QString &message) {
                m_stopRequested = false;
                if (m_handlers.error)
                    m_handlers.error(message);
            });
}

QtSpeechEngine::~QtSpeechEngine() = default;

std::unique_ptr<QtSpeechEngine> QtSpeechEngine::create()
{
    auto engine = std::make_unique<QtSpeechEngine>();
    if (!engine->failedToStart())
        return engine;
    const QString failed = engine->engineName();
    for (const QString &name : QTextToSpeech::availableEngines()) {
        if (name == failed)
            continue;
        auto other = std::make_unique<QtSpeechEngine>(name);
        if (!other->failedToStart())
            return other;
    }
    return engine;
}

bool QtSpeechEngine::failedToStart() const
{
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
    if (locales.isEmpty())
        return std::nullopt;
    const QLocale wanted(language);
    return std::any_of(locales.cbegin(), locales.cend(),
                       [&](const QLocale &locale) { return localeMatches(locale, wanted); });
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
    // An engine that lists no such voice keeps its own; the status check
    // has already said whether the language is there.
    m_tts->setLocale(wanted);
}

double QtSpeechEngine::qtRate(double rate)
{
    const double mapped = rate <= 0.5 ? (rate - 0.5) * 2.0 : (rate - 0.5) / 1.5;
    return std::clamp(mapped, -1.0, 1.0);
}

double QtSpeechEngine::qtPitch(double pitch)
{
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

int QtSpeechEngine::speak(const QString &text)
{
    if (failedToStart())
        return 0;
    m_stopRequested = false;
    m_tts->say(text);
    return 1;
}

void QtSpeechEngine::stop()
{
    if (m_tts->state() == QTextToSpeech::Speaking || m_tts->state() == QTextToSpeech::Paused)
        m_stopRequested = true;
    m_tts->stop();
}

void QtSpeechEngine::pause()
{
    m_tts->pause();
}
