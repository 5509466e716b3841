#pragma once

#include <QString>

#include <functional>
#include <optional>

// What the speech service needs of a text-to-speech engine. Scales follow
// the service's callers: rate 0.5 is the normal pace (read-aloud passes 0.5
// to 2.0), pitch 1.0 the normal voice, volume 0..1. Operations may throw
// std::exception on an engine failure. An engine is used only on the thread
// that made it (the speech thread, see SpeechEngineHost) and calls its
// handlers there.
class SpeechEngine
{
public:
    struct Handlers
    {
        std::function<void()> started;
        std::function<void()> completed;
        std::function<void()> cancelled;
        std::function<void(const QString &message)> error;
    };

    virtual ~SpeechEngine() = default;

    // Replaces the event handlers; an empty one ignores its event.
    virtual void setHandlers(Handlers handlers) = 0;

    // true or false, or none when the engine cannot tell.
    virtual std::optional<bool> isLanguageAvailable(const QString &language) = 0;
    virtual void setLanguage(const QString &language) = 0;
    virtual void setSpeechRate(double rate) = 0;
    virtual void setVolume(double volume) = 0;
    virtual void setPitch(double pitch) = 0;

    // 1 when the utterance was accepted and started, anything else when the
    // engine refused it.
    virtual int speak(const QString &text) = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
};
