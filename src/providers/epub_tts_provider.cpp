/*
 * Turns read-aloud commands into calls on the speech controller and keeps one playback state in
 * step with them. Resume, next and previous all lead to startReading(), reusing the units it saved
 * at the last start that passed the status check. The controller then reports through three
 * callbacks, each of which copies m_state, changes some fields and goes through setState(). The
 * commands are coroutines and the notifier can be destroyed while one waits, so they check a
 * QPointer to themselves before touching members again.
 */
#include "providers/epub_tts_provider.h"

#include <QPointer>

#include <algorithm>
#include <exception>

QString epubTtsStatusName(EpubTtsStatus status)
{
    switch (status) {
    case EpubTtsStatus::idle:
        return QStringLiteral("idle");
    case EpubTtsStatus::loading:
        return QStringLiteral("loading");
    case EpubTtsStatus::playing:
        return QStringLiteral("playing");
    case EpubTtsStatus::paused:
        return QStringLiteral("paused");
    }
    // Reached only by a value outside the enum.
    return QString();
}

namespace {

QString stateMemberName(TtsState state)
{
    switch (state) {
    case TtsState::uninitialized:
        return QStringLiteral("uninitialized");
    case TtsState::ready:
        return QStringLiteral("ready");
    case TtsState::noData:
        return QStringLiteral("noData");
    }
    return QString();
}

} // namespace

EpubTtsNotifier::EpubTtsNotifier(TtsService &tts, QObject *parent)
    : QObject(parent)
    , m_service(&tts)
    , m_controller(new EpubTtsController(tts, this))
{
}

EpubTtsNotifier::~EpubTtsNotifier()
{
    // Nothing was ever handed to the engine otherwise, and stopping would
    // start a speech system only to silence it. The service may have gone
    // first (the container's members go before its children).
    if (m_service && m_controller->runGeneration() > 0)
        m_controller->stop();
}

void EpubTtsNotifier::setState(EpubTtsPlaybackState state)
{
    // An unchanged state emits nothing. Otherwise m_state is replaced before the signal, so a slot
    // reads the new state from state() and the old one from its argument.
    if (state == m_state)
        return;
    const EpubTtsPlaybackState previous = m_state;
    m_state = std::move(state);
    emit stateChanged(previous);
}

QCoro::Task<bool> EpubTtsNotifier::startReading(int chapterIndex, int paragraphIndex,
                                                QList<TtsParagraph> units)
{
    QPointer<EpubTtsNotifier> self(this);
    QCoro::Task<TtsState> checking = m_controller->checkStatus();
    const TtsState status = co_await checking;
    if (!self)
        co_return false;
    // The units of the last successful start stay; only position and reason change, for example
    // errorMessage "noData".
    if (status != TtsState::ready) {
        EpubTtsPlaybackState next = m_state;
        next.status = EpubTtsStatus::idle;
        next.chapterIndex = chapterIndex;
        next.paragraphIndex = paragraphIndex;
        next.errorMessage = stateMemberName(status);
        setState(next);
        co_return false;
    }
    m_paragraphs = units;
    QCoro::Task<void> speed = m_controller->setSpeed(m_state.speed);
    co_await speed;
    if (!self)
        co_return false;
    // Copied again after the waits, since the state may have changed meanwhile.
    EpubTtsPlaybackState loading = m_state;
    loading.status = EpubTtsStatus::loading;
    loading.chapterIndex = chapterIndex;
    loading.paragraphIndex = paragraphIndex;
    loading.errorMessage.reset();
    setState(loading);

    const int count = int(m_paragraphs.size());
    m_controller->play(
        m_paragraphs, paragraphIndex,
        [this, chapterIndex](int index) {
            EpubTtsPlaybackState next = m_state;
            next.status = EpubTtsStatus::playing;
            next.chapterIndex = chapterIndex;
            next.paragraphIndex = index;
            next.errorMessage.reset();
            setState(next);
        },
        [this, chapterIndex, count] {
            EpubTtsPlaybackState next = m_state;
            next.status = EpubTtsStatus::idle;
            next.chapterIndex = chapterIndex;
            // Stays on the last unit: 5 units give index 4, an empty list gives 0.
            next.paragraphIndex = std::max(count - 1, 0);
            // Tells a chapter read to its end from a stop(), as both end in idle.
            next.completionTick += 1;
            next.errorMessage.reset();
            setState(next);
        },
        [this, chapterIndex](const QString &message) {
            EpubTtsPlaybackState next = m_state;
            // paragraphIndex is left alone, so it still names the unit where reading broke off.
            next.status = EpubTtsStatus::idle;
            next.chapterIndex = chapterIndex;
            next.errorMessage = message;
            setState(next);
        });
    // True means the run was handed over; the state may still be loading.
    co_return true;
}

QCoro::Task<void> EpubTtsNotifier::pauseOrResume()
{
    if (m_state.status == EpubTtsStatus::playing) {
        QPointer<EpubTtsNotifier> self(this);
        // Held back so that the state is updated before the caller sees the error.
        std::exception_ptr failure;
        try {
            QCoro::Task<void> pausing = m_controller->pause();
            co_await pausing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // The run has ended either way: the state must not stay "playing".
        EpubTtsPlaybackState next = m_state;
        next.status = EpubTtsStatus::paused;
        setState(next);
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    // Idle and loading fall through here and do nothing.
    if (m_state.status == EpubTtsStatus::paused && !m_paragraphs.isEmpty()) {
        QCoro::Task<bool> starting
            = startReading(m_state.chapterIndex, m_state.paragraphIndex, m_paragraphs);
        co_await starting;
    }
}

QCoro::Task<void> EpubTtsNotifier::playNext()
{
    if (m_paragraphs.isEmpty())
        co_return;
    const int count = int(m_paragraphs.size());
    // With 5 units, index 3 moves to 4; index 4 gives 5, which ends read-aloud without raising
    // completionTick.
    const int next = std::clamp(m_state.paragraphIndex + 1, 0, count);
    if (next >= count) {
        QCoro::Task<void> stopping = stop();
        co_await stopping;
        co_return;
    }
    QPointer<EpubTtsNotifier> self(this);
    // Stops the controller only, so the state does not pass through idle between two units.
    QCoro::Task<void> stopping = m_controller->stop();
    co_await stopping;
    if (!self)
        co_return;
    QCoro::Task<bool> starting = startReading(m_state.chapterIndex, next, m_paragraphs);
    co_await starting;
}

QCoro::Task<void> EpubTtsNotifier::playPrevious()
{
    if (m_paragraphs.isEmpty())
        co_return;
    // At the first unit this stays 0 and speaks that unit again.
    const int previous = std::max(m_state.paragraphIndex - 1, 0);
    QPointer<EpubTtsNotifier> self(this);
    QCoro::Task<void> stopping = m_controller->stop();
    co_await stopping;
    if (!self)
        co_return;
    QCoro::Task<bool> starting = startReading(m_state.chapterIndex, previous, m_paragraphs);
    co_await starting;
}

QCoro::Task<void> EpubTtsNotifier::stop()
{
    QPointer<EpubTtsNotifier> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<void> stopping = m_controller->stop();
        co_await stopping;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Chapter, paragraph and units are kept, so playNext() or playPrevious() can start again from
    // here.
    EpubTtsPlaybackState next = m_state;
    next.status = EpubTtsStatus::idle;
    next.errorMessage.reset();
    setState(next);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> EpubTtsNotifier::setSpeed(double speed)
{
    QPointer<EpubTtsNotifier> self(this);
    QCoro::Task<void> setting = m_controller->setSpeed(speed);
    co_await setting;
    if (!self)
        co_return;
    // Reached only when the controller took the speed; if it throws, the old speed stays in the
    // state and is the one the next start applies.
    EpubTtsPlaybackState next = m_state;
    next.speed = speed;
    next.errorMessage.reset();
    setState(next);
}
