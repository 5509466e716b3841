#include "service_log.h"

#include <QDateTime>

#include <cstdio>
#include <mutex>

void ServiceLog::write(const QString &line)
{
    static std::mutex mutex;
    const QByteArray text = (QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)
                             + QLatin1Char(' ') + line + QLatin1Char('\n'))
                                .toUtf8();
    std::lock_guard lock(mutex);
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}
