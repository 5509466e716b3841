#pragma once

#include "platform/method_channel.h"

#include <QList>
#include <QPair>

#include <functional>

// A scripted channel: every call is recorded and answered by `handler`,
// which may throw PlatformException or MissingPluginException.
class FakeMethodChannel : public MethodChannel
{
public:
    using Handler = std::function<QVariant(const QString &method, const QVariant &arguments)>;

    explicit FakeMethodChannel(Handler handler = {})
        : handler(std::move(handler))
    {
    }

    QString name() const override { return QStringLiteral("brindova/native_ocr"); }

    QCoro::Task<QVariant> invokeMethod(const QString &method, const QVariant &arguments) override
    {
        calls.append({method, arguments});
        if (!handler)
            throw MissingPluginException(QStringLiteral("No implementation found for method %1")
                                             .arg(method));
        co_return handler(method, arguments);
    }

    // A reply for one method; other methods have no handler.
    static Handler replyTo(const QString &method, const QVariant &reply)
    {
        return [method, reply](const QString &called, const QVariant &) -> QVariant {
            if (called != method)
                throw MissingPluginException(called);
            return reply;
        };
    }

    Handler handler;
    QList<QPair<QString, QVariant>> calls;
};
