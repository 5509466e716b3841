#pragma once

#include "services/epub_tts_controller.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <QPointer>

#include <optional>

class TtsService;

enum class EpubTtsStatus { idle, loading, playing, paused };

// The member name ("idle", "playing", ...).
QString epubTtsStatusName(EpubTtsStatus status);

struct EpubTtsPlaybackState
{
    EpubTtsStatus status = EpubTtsStatus::idle;
    int chapterIndex = 0; // spine index of the chapter being (or last) read
    int paragraphIndex = 0; // the current unit in that chapter's units
    double speed = 1.0; // passed unchanged to the engine
    int completionTick = 0; // one more each time a chapter was read to its end
    std::optional<QString> errorMessage;

    bool operator==(const EpubTtsPlaybackState &other) const = default;
};

// The read-aloud state of the whole program: one instance per container
// (epubTtsProvider), shared by every EPUB reading screen, so the chosen speed
// carries over to the next book.
// Commands: start, next, previous, pause/resume, stop and speed. Every change
// of the state emits stateChanged with the state before it.
//
// Lives on the UI thread.
class EpubTtsNotifier : public QObject
{
    Q_OBJECT
public:
    explicit EpubTtsNotifier(TtsService &tts, QObject *parent = nullptr);
    // Stops the engine (not awaited) when something was ever read.
    ~EpubTtsNotifier() override;

    const EpubTtsPlaybackState &state() const { return m_state; }
    // The units of the last successful start.
    const QList<TtsParagraph> &paragraphs() const { return m_paragraphs; }
    EpubTtsController &controller() const { return *m_controller; }

    // False when speech is unavailable (the status check did not reach
    // "ready"); the state then records why.
    QCoro::Task<bool> startReading(int chapterIndex, int paragraphIndex, QList<TtsParagraph> units);
    QCoro::Task<void> playNext();
    QCoro::Task<void> playPrevious();
    // Pauses while playing; while paused speaks the paused unit again from
    // its beginning.
    QCoro::Task<void> pauseOrResume();
    // Ends read-aloud. The state is idle afterwards even when the engine
    // failed to stop (its error then reaches the caller).
    QCoro::Task<void> stop();
    QCoro::Task<void> setSpeed(double speed);

signals:
    void stateChanged(const EpubTtsPlaybackState &previous);

private:
    void setState(EpubTtsPlaybackState state);

    QPointer<TtsService> m_service;
    EpubTtsController *m_controller;
    EpubTtsPlaybackState m_state;
    QList<TtsParagraph> m_paragraphs;
};
