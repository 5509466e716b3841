#pragma once

#include "platform/speech_engine.h"

#include <QLocale>
#include <QObject>
#include <QVoice>

#include <memory>

class QTextToSpeech;

// SpeechEngine over Qt TextToSpeech with whatever engine Qt finds (flite,
// speech-dispatcher, ...). Made and used on the speech thread: creating it
// may talk to a speech server.
//
// Events: the engine entering "speaking" is the started event; going back
// to "ready" from speaking is completed, or cancelled after stop(); an error
// the engine reports is the error event.
class QtSpeechEngine
    : public QObject
    , public SpeechEngine
{
    Q_OBJECT
public:
    // An empty name takes Qt's default engine.
    explicit QtSpeechEngine(const QString &engineName = QString(), QObject *parent = nullptr);
    ~QtSpeechEngine() override;

    static constexpr const char *kSpeechDispatcher = "speechd";

    // speech-dispatcher when it starts, else Qt's default engine, else the
    // first other engine that starts (flite). When none does, the default
    // one, which reports its failure.
    static std::unique_ptr<QtSpeechEngine> create();

    void setHandlers(Handlers handlers) override;
    // false when no voice of the engine speaks the language (same language
    // and, when given, the same territory; or, for voices Qt lists under no
    // known language, a voice named for it: espeak-ng's "cmn" voices are
    // "Chinese (Mandarin, ...)"); none while the engine lists no voices at
    // all. Throws when the engine failed to start.
    std::optional<bool> isLanguageAvailable(const QString &language) override;
    void setLanguage(const QString &language) override;
    void setSpeechRate(double rate) override;
    void setVolume(double volume) override;
    void setPitch(double pitch) override;
    int speak(const QString &text) override;
    void stop() override;
    void pause() override;

    // The callers' scales onto Qt's -1..1: rate 0.5 (normal) -> 0, 2.0 -> 1,
    // 0 -> -1; pitch 1.0 (normal) -> 0, 2.0 -> 1, 0.5 -> -1. Clamped.
    static double qtRate(double rate);
    static double qtPitch(double pitch);

    QString engineName() const;
    // The voice chosen by the last setLanguage (or the engine's own).
    QString voiceName() const;
    // How well a voice's name fits a language: 0 not at all; for Chinese,
    // Mandarin voices score highest, those reading Latin letters as English
    // above the others, and other Chinese languages not at all.
    static int voiceNameScore(const QString &voiceName, const QLocale &wanted);
    // The engine could not start (reported by the status check).
    bool failedToStart() const;

private:
    struct NamedVoice
    {
        QLocale locale;
        QVoice voice;
    };
    // The best voice named for the language among the voices that Qt lists
    // under no known language; keeps the engine's locale.
    std::optional<NamedVoice> findVoiceByName(const QLocale &wanted);
    void onStateChanged(int state);

    QTextToSpeech *m_tts = nullptr;
    Handlers m_handlers;
    int m_lastState = 0;
    bool m_stopRequested = false;
};
