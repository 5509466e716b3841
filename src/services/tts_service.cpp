/*
 * Drives a SpeechEngine through SpeechEngineHost with coroutines on the service's own thread. A
 * status check configures the engine and settles m_state; speak() runs that check itself when the
 * state is not ready, then hands over the text and polls m_isSpeaking until something clears it.
 * Engine events, stop() and pause() clear that shared flag, and m_endCount with m_lastEnd tells
 * speak() which of them it was. The event handlers are installed by init(), so without it an
 * utterance ends only by stop(), pause(), a refusal or failure, or the poll limit.
 */
#include "services/tts_service.h"

#include "l10n/app_localizations.h"
#include "utils/logger.h"

#include <qcoro/qcorotimer.h>

#include <QPointer>

#include <cmath>
#include <exception>

QString ttsStateText(TtsState state)
{
    switch (state) {
    case TtsState::uninitialized:
        return QStringLiteral("TtsState.uninitialized");
    case TtsState::ready:
        return QStringLiteral("TtsState.ready");
    case TtsState::noData:
        return QStringLiteral("TtsState.noData");
    }
    return QString();
}

QString speechUnavailableText(const AppLocalizations &l10n)
{
    return l10n.pick(
        u"Text-to-speech is unavailable on this device. Check the system TTS engine or language "
        u"pack.",
        u"当前设备暂不可用语音朗读，请检查系统 TTS 引擎或语言包");
}

namespace {

SpeechEngineHost::Factory handOver(std::unique_ptr<SpeechEngine> engine)
{
    // A std::function must be copyable and a unique_ptr is not, so the engine sits in a shared
    // holder. The first call moves it out; a second call would return null.
    auto holder = std::make_shared<std::unique_ptr<SpeechEngine>>(std::move(engine));
    return [holder] {
        return std::move(*holder);
    };
}

} // namespace

TtsService::TtsService(SpeechEngineHost::Factory factory, QObject *parent)
    : QObject(parent)
    , m_host(std::make_unique<SpeechEngineHost>(std::move(factory)))
{
}

TtsService::TtsService(std::unique_ptr<SpeechEngine> engine, QObject *parent)
    : TtsService(handOver(std::move(engine)), parent)
{
}

TtsService::~TtsService()
{
    // The engine's events must not reach a service that is going away. Calls
    // still waiting for the engine end here, while the service is whole:
    // their coroutines see the shut-down and leave the service alone.
    m_host->setHandlers({});
    m_host->shutDown();
}

void TtsService::setState(TtsState state)
{
    const bool changed = state != m_state;
    // Stored before the signal, so a slot that reads state() sees the new value.
    m_state = state;
    if (changed)
        emit stateChanged(state);
}

// A speak() that is already polling keeps the values it copied when its loop began.
void TtsService::setPolling(std::chrono::milliseconds interval, int maxPolls)
{
    m_pollInterval = interval;
    m_maxPolls = maxPolls;
}

// Changes the flag, the reason and the count together: speak() trusts m_lastEnd only when
// m_endCount has moved since it started.
void TtsService::endUtterance(EndEvent event)
{
    m_isSpeaking = false;
    m_lastEnd = event;
    ++m_endCount;
}

void TtsService::log(const QString &message)
{
    Logger::log(QStringLiteral("[TTS] ") + message);
}

QCoro::Task<> TtsService::init()
{
    QCoro::Task<> task = initTts();
    co_await task;
}

QCoro::Task<> TtsService::initTts()
{
    log(QStringLiteral("Initializing service..."));
    m_host->setHandlers({
        [this] { m_isSpeaking = true; },
        [this] { endUtterance(EndEvent::completed); },
        [this] { endUtterance(EndEvent::cancelled); },
        [this](const QString &message) {
            log(QStringLiteral("Error event: ") + message);
            endUtterance(EndEvent::error);
        },
    });
    QCoro::Task<TtsState> check = checkStatus();
    co_await check;
}

QCoro::Task<TtsState> TtsService::checkStatus()
{
    const QString language = QString::fromLatin1(kLanguage);
    try {
        QCoro::Task<std::optional<bool>> asking = m_host->isLanguageAvailable(language);
        const std::optional<bool> available = co_await asking;
        // Only a definite "no" gives noData. An engine that cannot tell (no value) is configured
        // as if the language were there.
        if (available.has_value() && !*available) {
            setState(TtsState::noData);
            Logger::log(
                QStringLiteral("[TTS][Status] Language zh-CN not supported or data missing"));
            co_return m_state;
        }
        QCoro::Task<> setLanguage = m_host->setLanguage(language);
        co_await setLanguage;
        QCoro::Task<> setRate = m_host->setSpeechRate(kDefaultRate);
        co_await setRate;
        // Recorded only after the engine took the rate, because maxPollsFor() reckons with the
        // rate in force.
        m_rate = kDefaultRate;
        QCoro::Task<> setVolume = m_host->setVolume(1.0);
        co_await setVolume;
        QCoro::Task<> setPitch = m_host->setPitch(1.0);
        co_await setPitch;
        setState(TtsState::ready);
        Logger::log(QStringLiteral("[TTS][Status] Ready (Engine: system)"));
    } catch (const SpeechEngineCancelled &) {
        // The service is going away; its state no longer matters.
    } catch (const std::exception &error) {
        log(QStringLiteral("Status check failed: ") + QString::fromUtf8(error.what()));
        // A SpeechEngineTimeout lands here too. The state is then not ready, so the next speak()
        // runs the check again. The cancelled case has to be caught first, since it also derives
        // from std::exception.
        setState(TtsState::uninitialized);
    }
    co_return m_state;
}

QCoro::Task<TtsSpeakResult> TtsService::speak(QString text)
{
    if (text.isEmpty())
        co_return TtsSpeakResult::empty;
    if (m_state != TtsState::ready) {
        QCoro::Task<TtsState> check = checkStatus();
        co_await check;
        if (m_host->isShutDown()) // the service is going away
            co_return TtsSpeakResult::cancelled;
        if (m_state != TtsState::ready) {
            log(QStringLiteral("Speak aborted: service not ready (") + ttsStateText(m_state)
                + u')');
            co_return TtsSpeakResult::notReady;
        }
    }

    // Both lines come before the engine is asked: an end event that arrives ahead of the call's
    // answer then clears the flag and moves the count, so the loop below is skipped and the result
    // is still right.
    m_isSpeaking = true;
    const quint64 endsBefore = m_endCount;
    try {
        QCoro::Task<int> speaking = m_host->speak(text);
        const int result = co_await speaking;
        // The engine accepts a text with 1; any other code is a refusal, for which no end event is
        // awaited.
        if (result != 1) {
            log(QStringLiteral("Native speak() failed (code %1)").arg(result));
            m_isSpeaking = false;
            co_return TtsSpeakResult::refused;
        }
    } catch (const SpeechEngineCancelled &) {
        m_isSpeaking = false;
        co_return TtsSpeakResult::cancelled;
    } catch (const std::exception &error) {
        log(QStringLiteral("Native speak() crashed: ") + QString::fromUtf8(error.what()));
        m_isSpeaking = false;
        co_return TtsSpeakResult::failed;
    }

    // Polling rather than waiting for one event: any completed, cancelled or
    // error event, stop or pause ends every speak that is waiting.
    const std::chrono::milliseconds interval = m_pollInterval;
    const int maxPolls = maxPollsFor(text);
    // The sleep does not depend on the host, so shutDown() does not end it. The service may be
    // destroyed before the timer fires, and no member may be read until `self` has been checked.
    QPointer<TtsService> self(this);
    for (int polls = 0; m_isSpeaking && polls < maxPolls; ++polls) {
        QCoro::Task<> sleep = QCoro::sleepFor(interval);
        co_await sleep;
        if (!self) // the service went away meanwhile
            co_return TtsSpeakResult::cancelled;
    }
    log(QStringLiteral("Speak cycle finished (isSpeaking=%1)")
            .arg(m_isSpeaking ? QStringLiteral("true") : QStringLiteral("false")));
    if (m_isSpeaking)
        co_return TtsSpeakResult::timedOut;
    if (m_endCount == endsBefore) // stop, pause or another speak's refusal
        co_return TtsSpeakResult::cancelled;
    // The last event decides, even when several arrived between two polls.
    switch (m_lastEnd) {
    case EndEvent::completed:
        co_return TtsSpeakResult::completed;
    case EndEvent::cancelled:
        co_return TtsSpeakResult::cancelled;
    case EndEvent::error:
        break;
    }
    co_return TtsSpeakResult::failed;
}

QCoro::Task<> TtsService::stop()
{
    QCoro::Task<> call = m_host->stop();
    co_await call;
    // Reached only when the engine answered. If the call throws, the flag stays as it was and a
    // waiting speak() goes on polling.
    m_isSpeaking = false;
}

QCoro::Task<> TtsService::pause()
{
    QCoro::Task<> call = m_host->pause();
    co_await call;
    m_isSpeaking = false;
}

QCoro::Task<> TtsService::setRate(double rate)
{
    QCoro::Task<> call = m_host->setSpeechRate(rate);
    co_await call;
    // Skipped when the call throws, so the time allowed still follows the last rate that the
    // engine took.
    m_rate = rate;
}

int TtsService::maxPollsFor(const QString &text) const
{
    // Rates run from 0.5 (the normal pace) up; a slower one stretches the
    // time, a faster one never shortens it below the fixed cap.
    const double slowdown = m_rate > 0 ? std::max(kDefaultRate / m_rate, 1.0) : 1.0;
    // For 200 characters at rate 0.5 this gives 200 × 4 × 1 = 800 polls, at 0.25 twice that
    // (1600), and at 1.0 still 800. A rate of zero or less counts as the normal pace, which avoids
    // dividing by zero.
    const double polls = std::ceil(double(text.size()) * kPollsPerCharacter * slowdown);
    // Capped at a million while still a double, because converting a value beyond int's range is
    // undefined. With the usual 300 as the floor, a text of 50 characters (200 polls) gets 300.
    return std::max(m_maxPolls, int(std::min(polls, 1e6)));
}
