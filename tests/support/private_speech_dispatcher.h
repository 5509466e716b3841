#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A speech-dispatcher of the test's own, for machines without a sound card:
// its ALSA output goes into a WAV file instead of a device, so utterances
// really are synthesised and end. While it lives, SPEECHD_ADDRESS points the
// process's speech clients at it. Needs the speech-dispatcher binary; check
// isRunning() (and skip with error() when it is not).
class PrivateSpeechDispatcher
{
public:
    PrivateSpeechDispatcher();
    ~PrivateSpeechDispatcher();
    PrivateSpeechDispatcher(const PrivateSpeechDispatcher &) = delete;
    PrivateSpeechDispatcher &operator=(const PrivateSpeechDispatcher &) = delete;

    bool isRunning() const { return m_running; }
    QString error() const { return m_error; }
    // The WAV file the audio goes to (grows with every utterance).
    QString audioFile() const;
    qint64 audioBytes() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_running = false;
    QString m_error;
    QByteArray m_previousAddress;
    bool m_hadAddress = false;
};
