#pragma once

// Shared by the settings UI tests.

#include "support/ui_test_helpers.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

// Answers a widget that shows inside a window (a bottom sheet's content):
// runs `answer` on the first visible T below any top-level window once it is
// up. Gives up after `timeoutMs`.
template<typename T> void whenInside(std::function<void(T *)> answer, int timeoutMs = 10000)
{
    auto *poll = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, clock, answer, timeoutMs] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            for (T *match : top->findChildren<T *>()) {
                if (!match->isVisible())
                    continue;
                poll->stop();
                poll->deleteLater();
                answer(match);
                return;
            }
        }
        if (clock->elapsed() > timeoutMs) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(10);
}

// Saves `widget`'s window as `name` when BRINDOVA_SCREENSHOT_DIR is set,
// without the extra wait of grabTo (the window is already laid out).
inline void shotOf(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
    if (dir.isEmpty() || !widget)
        return;
    QDir().mkpath(dir);
    // A progress dialog may be gone by the time the wait is over.
    QPointer<QWidget> alive(widget);
    QTest::qWait(250);
    if (alive)
        alive->window()->grab().save(dir + QLatin1Char('/') + name);
}

inline bool screenshotsWanted()
{
    return !qEnvironmentVariableIsEmpty("BRINDOVA_SCREENSHOT_DIR");
}
