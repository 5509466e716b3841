#pragma once

#include "utils/completion.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <memory>

// Serialises backup restores: a restore waits until every restore that
// joined before it has ended, whoever started it (a backup opened with the
// program or the settings' restore), so two restores never write the store
// at once and their questions never overlap. UI thread only.
//
//     RestoreQueue::Turn turn = RestoreQueue::of(container).join();
//     co_await turn.wait();
//     ... restore ...   // the turn passes on when `turn` goes away
class RestoreQueue : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    class Turn
    {
    public:
        Turn(Turn &&other) noexcept = default;
        Turn &operator=(Turn &&) = delete;
        ~Turn()
        {
            if (!m_mine)
                return;
            if (m_queue)
                --m_queue->m_pending;
            // Queued: the next restore starts after this one has unwound.
            QMetaObject::invokeMethod(
                m_mine.get(), [done = m_mine] { done->complete(); }, Qt::QueuedConnection);
        }

        // Waits for the restores that joined earlier; at once when none runs.
        QCoro::Task<void> wait()
        {
            std::shared_ptr<Completion> previous = m_previous;
            if (previous && !previous->isDone())
                co_await previous->wait();
        }

        // True when an earlier restore is still running or waiting.
        bool mustWait() const { return m_previous && !m_previous->isDone(); }

    private:
        friend class RestoreQueue;
        Turn(RestoreQueue *queue, std::shared_ptr<Completion> previous,
             std::shared_ptr<Completion> mine)
            : m_queue(queue)
            , m_previous(std::move(previous))
            , m_mine(std::move(mine))
        {
        }

        QPointer<RestoreQueue> m_queue;
        std::shared_ptr<Completion> m_previous;
        std::shared_ptr<Completion> m_mine;
    };

    // The one queue of `owner` (the provider container): a child object made
    // on first use and gone with it.
    static RestoreQueue &of(QObject &owner)
    {
        if (auto *queue = owner.findChild<RestoreQueue *>(QString(), Qt::FindDirectChildrenOnly))
            return *queue;
        return *new RestoreQueue(&owner);
    }

    Turn join()
    {
        auto mine = std::make_shared<Completion>();
        std::shared_ptr<Completion> previous = std::exchange(m_last, mine);
        ++m_pending;
        return Turn(this, std::move(previous), std::move(mine));
    }

    // Restores that joined and have not ended (the running one and those
    // waiting for it).
    int pending() const { return m_pending; }

private:
    std::shared_ptr<Completion> m_last;
    int m_pending = 0;
};
