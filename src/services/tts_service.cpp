#include "services/tts_service.h"

#include "utils/logger.h"

#include <qcoro/qcorotimer.h>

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

TtsService::TtsService(std::unique_ptr<SpeechEngine> engine, QObject *parent)
    : QObject(parent)
    , m_engine(std::move(engine))
{
}

TtsService::~TtsService()
{
    // The engine may outlive nothing that points back at us.
    m_engine->setHandlers({});
}

void TtsService::setPolling(std::chrono::milliseconds interval, int maxPolls)
{
    m_pollInterval = interval;
    m_maxPolls = maxPolls;
}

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
    m_engine->setHandlers({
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
        const std::optional<bool> available = m_engine->isLanguageAvailable(language);
        if (available.has_value() && !*available) {
            m_state = TtsState::noData;
            Logger::log(QStringLiteral("[TTS][Status] Language zh-CN not supported or data missing"));
            co_return m_state;
        }
        m_engine->setLanguage(language);
        m_engine->setSpeechRate(kDefaultRate);
        m_engine->setVolume(1.0);
        m_engine->setPitch(1.0);
        m_state = TtsState::ready;
        Logger::log(QStringLiteral("[TTS][Status] Ready (Engine: system)"));
    } catch (const std::exception &error) {
        log(QStringLiteral("Status check failed: ") + QString::fromUtf8(error.what()));
        m_state = TtsState::uninitialized;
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
        if (m_state != TtsState::ready) {
            log(QStringLiteral("Speak aborted: service not ready (") + ttsStateText(m_state)
                + u')');
            co_return TtsSpeakResult::notReady;
        }
    }

    m_isSpeaking = true;
    const quint64 endsBefore = m_endCount;
    try {
        const int result = m_engine->speak(text);
        if (result != 1) {
            log(QStringLiteral("Native speak() failed (code %1)").arg(result));
            m_isSpeaking = false;
            co_return TtsSpeakResult::refused;
        }
    } catch (const std::exception &error) {
        log(QStringLiteral("Native speak() crashed: ") + QString::fromUtf8(error.what()));
        m_isSpeaking = false;
        co_return TtsSpeakResult::failed;
    }

    // Polling rather than waiting for one event: any completed, cancelled or
    // error event, stop or pause ends every speak that is waiting.
    const std::chrono::milliseconds interval = m_pollInterval;
    const int maxPolls = m_maxPolls;
    for (int polls = 0; m_isSpeaking && polls < maxPolls; ++polls) {
        QCoro::Task<> sleep = QCoro::sleepFor(interval);
        co_await sleep;
    }
    log(QStringLiteral("Speak cycle finished (isSpeaking=%1)")
            .arg(m_isSpeaking ? QStringLiteral("true") : QStringLiteral("false")));
    if (m_isSpeaking)
        co_return TtsSpeakResult::timedOut;
    if (m_endCount == endsBefore) // stop, pause or another speak's refusal
        co_return TtsSpeakResult::cancelled;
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
    m_engine->stop();
    m_isSpeaking = false;
    co_return;
}

QCoro::Task<> TtsService::pause()
{
    m_engine->pause();
    m_isSpeaking = false;
    co_return;
}

QCoro::Task<> TtsService::setRate(double rate)
{
    m_engine->setSpeechRate(rate);
    co_return;
}
