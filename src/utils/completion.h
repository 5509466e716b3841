#pragma once

#include <QObject>
#include <QVariant>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <memory>

// A result that arrives once, for code that waits on a widget (a sheet, a
// pushed screen). Keep it in a std::shared_ptr shared by the waiting
// coroutine and the widget: the coroutine's copy keeps it alive until the
// (queued) resume, and the widget completes it with an invalid QVariant when
// it goes away unanswered, so no waiter is left hanging.
class Completion : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    bool isDone() const { return m_done; }
    QVariant value() const { return m_value; }

    // The first call wins; later ones are ignored.
    void complete(const QVariant &value = {})
    {
        if (m_done)
            return;
        m_done = true;
        m_value = value;
        emit completed();
    }

    QCoro::Task<QVariant> wait()
    {
        if (!m_done) {
            auto completed = qCoro(this, &Completion::completed);
            co_await completed;
        }
        // A copy: co_return moves from any non-const object it names, and
        // every waiter (and value()) reads this one.
        QVariant value = m_value;
        co_return value;
    }

signals:
    void completed();

private:
    bool m_done = false;
    QVariant m_value;
};

// A completion released with deleteLater(): a waiting coroutine resumes
// inside the completion's own queued event and may drop the last reference
// right there, so it must not be deleted on the spot.
inline std::shared_ptr<Completion> makeSharedCompletion()
{
    return std::shared_ptr<Completion>(new Completion, [](Completion *c) { c->deleteLater(); });
}
