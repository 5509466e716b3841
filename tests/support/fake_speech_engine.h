#pragma once

#include "platform/speech_engine.h"
#include "services/tts_service.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <memory>
#include <stdexcept>

// A speech engine for tests. The test keeps `state` (the engine itself goes
// to the speech thread). By default every accepted utterance starts and
// completes at once; with autoComplete false it runs until finish(), stop()
// or pause().
class ScriptedSpeechEngine final : public SpeechEngine
{
public:
    struct State
    {
        mutable QMutex mutex;
        QStringList calls;
        QStringList spoken;
        std::optional<bool> languageAnswer = true;
        int speakResult = 1;
        bool autoComplete = true;
        bool errorOnSpeak = false; // the engine reports an error instead
        QString throwOn; // an operation ("setSpeechRate", "stop", ...) that throws
        bool speaking = false;
        Handlers handlers;

        QStringList callList() const
        {
            QMutexLocker lock(&mutex);
            return calls;
        }
        QStringList spokenTexts() const
        {
            QMutexLocker lock(&mutex);
            return spoken;
        }
        bool isSpeaking() const
        {
            QMutexLocker lock(&mutex);
            return speaking;
        }
        // Ends the running utterance as the engine would (any thread).
        void finish()
        {
            Handlers copy;
            {
                QMutexLocker lock(&mutex);
                if (!speaking)
                    return;
                speaking = false;
                copy = handlers;
            }
            if (copy.completed)
                copy.completed();
        }
    };

    explicit ScriptedSpeechEngine(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    // A service over a new scripted engine, with short polls, a short time
    // limit for each engine call and its handlers installed.
    static std::unique_ptr<TtsService> makeService(const std::shared_ptr<State> &state)
    {
        auto service = std::make_unique<TtsService>(std::make_unique<ScriptedSpeechEngine>(state));
        // A speak waits at least 2 minutes for its end: a test that holds a
        // sentence open across several steps (or takes a screenshot
        // mid-sentence) on a loaded machine must not see it time out. The
        // tests of the time limit itself set their own polling.
        service->setPolling(std::chrono::milliseconds(5), 24000);
        service->setEngineTimeLimit(std::chrono::milliseconds(2000));
        service->init();
        return service;
    }

    void setHandlers(Handlers handlers) override
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->handlers = std::move(handlers);
    }
    std::optional<bool> isLanguageAvailable(const QString &language) override
    {
        record(QStringLiteral("isLanguageAvailable:") + language);
        QMutexLocker lock(&m_state->mutex);
        return m_state->languageAnswer;
    }
    void setLanguage(const QString &language) override
    {
        record(QStringLiteral("setLanguage:") + language);
    }
    void setSpeechRate(double rate) override
    {
        record(QStringLiteral("setSpeechRate:%1").arg(rate));
    }
    void setVolume(double volume) override { record(QStringLiteral("setVolume:%1").arg(volume)); }
    void setPitch(double pitch) override { record(QStringLiteral("setPitch:%1").arg(pitch)); }
    int speak(const QString &text) override
    {
        record(QStringLiteral("speak:") + text);
        Handlers handlers;
        bool complete = false;
        bool error = false;
        int result = 0;
        {
            QMutexLocker lock(&m_state->mutex);
            result = m_state->speakResult;
            if (result != 1)
                return result;
            m_state->spoken << text;
            m_state->speaking = !m_state->autoComplete && !m_state->errorOnSpeak;
            complete = m_state->autoComplete;
            error = m_state->errorOnSpeak;
            handlers = m_state->handlers;
        }
        if (handlers.started)
            handlers.started();
        if (error && handlers.error)
            handlers.error(QStringLiteral("synthesis failed"));
        else if (complete && handlers.completed)
            handlers.completed();
        return result;
    }
    void stop() override
    {
        record(QStringLiteral("stop"));
        endRunning();
    }
    void pause() override
    {
        record(QStringLiteral("pause"));
        endRunning();
    }

private:
    void record(const QString &call)
    {
        QString throwOn;
        {
            QMutexLocker lock(&m_state->mutex);
            m_state->calls << call;
            throwOn = m_state->throwOn;
        }
        if (!throwOn.isEmpty() && (call.startsWith(throwOn + u':') || call == throwOn))
            throw std::runtime_error("engine broke");
    }
    void endRunning()
    {
        Handlers handlers;
        {
            QMutexLocker lock(&m_state->mutex);
            if (!m_state->speaking)
                return;
            m_state->speaking = false;
            handlers = m_state->handlers;
        }
        if (handlers.cancelled)
            handlers.cancelled();
    }

    std::shared_ptr<State> m_state;
};
