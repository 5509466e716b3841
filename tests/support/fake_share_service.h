#pragma once

#include "platform/share_service.h"

#include <QList>
#include <QStringList>

#include <stdexcept>

// Records what is handed to the share sheet; fails on demand.
class FakeShareService final : public ShareService
{
public:
    struct Call
    {
        QString text;
        QStringList files;
    };

    QList<Call> calls;
    bool fail = false;

    QCoro::Task<void> shareFiles(QWidget *, QString text, QStringList files) override
    {
        calls.append({text, files});
        if (fail)
            throw std::runtime_error("share sheet unavailable");
        co_return;
    }
};
