/*
 * Collects the environment data and log excerpts that go with a feedback report.
 * buildDefaultLogPreview picks the session lines and one log file on the calling thread, then has
 * buildLogPreview read, cut and mask them in the background. That works because buildLogPreview is
 * static and uses nothing but its arguments. Both kinds of log pass through maskedTail, so a new
 * attachment should take the same way to be masked.
 */
#include "services/feedback_log_service.h"

#include "platform/host_info.h"
#include "storage/preference_store.h"
#include "utils/background.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

QCoro::Task<FeedbackEnvironmentSnapshot>
FeedbackLogService::loadEnvironment(PreferenceStore &preferences)
{
    FeedbackEnvironmentSnapshot snapshot;
    snapshot.appVersion = HostInfo::appVersion();
    snapshot.buildNumber = HostInfo::buildNumber();
    // Done before the wait below, so the preferences reference is not used after this coroutine
    // has been suspended.
    snapshot.anonymousId = loadAnonymousId(preferences);
    snapshot.platform = HostInfo::platformName();
    // Reading the firmware tables touches the file system: off the UI thread.
    auto model = runInBackground([] { return HostInfo::machineModel(); });
    snapshot.deviceModel = co_await std::move(model);
    snapshot.osVersion = HostInfo::osRelease();
    co_return snapshot;
}

QString FeedbackLogService::loadAnonymousId(PreferenceStore &preferences)
{
    const QString key = QString::fromLatin1(kAnonymousIdKey);
    // A stored empty string counts as missing and is replaced by a new id.
    if (const std::optional<QString> stored = preferences.getString(key);
        stored && !stored->isEmpty())
        return *stored;
    // The clock is read in milliseconds and scaled, so this part moves in steps of 1000; the
    // random number tells apart ids made in the same millisecond.
    const qint64 micros = QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000;
    const quint32 random = QRandomGenerator::system()->generate();
    const QString id = QString::number(micros, 36) + QLatin1Char('-')
        + QString::number(static_cast<qulonglong>(random), 36);
    preferences.setString(key, id);
    return id;
}

QStringList FeedbackLogService::tailLines(const QStringList &lines)
{
    if (lines.size() <= kMaxLines)
        return lines;
    // With 620 lines this starts at index 120 and keeps the last 500, so callers must pass the
    // oldest line first.
    return lines.mid(lines.size() - kMaxLines);
}

QString FeedbackLogService::sanitizeLogText(const QString &text)
{
    // Matches exactly 11 digits beginning with 1; the look-around leaves longer digit runs alone.
    // "10000005678" becomes "100****5678".
    static const QRegularExpression phone(QStringLiteral(R"((?<!\d)(1\d{2})\d{4}(\d{4})(?!\d))"));
    static const QRegularExpression bearer(QStringLiteral(R"((Bearer\s+)([A-Za-z0-9\-._~+/=]+))"),
                                           QRegularExpression::CaseInsensitiveOption);
    // The value ends at white space, a comma or a closing bracket, so "{token=abc, page=3}"
    // becomes "{token=***, page=3}" and the rest stays readable.
    static const QRegularExpression secret(
        QStringLiteral(R"(((?:token|authorization|password|code)\s*[:=]\s*)([^\s,\]}]+))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression macHome(QStringLiteral(R"(/Users/[^/\s]+)"));
    static const QRegularExpression linuxHome(QStringLiteral(R"(/home/[^/\s]+)"));

    QString masked = text;
    masked.replace(phone, QStringLiteral("\\1****\\2"));
    // Has to run before the secret pattern. On "Authorization: Bearer abc" that pattern takes just
    // the word "Bearer" as the value; run first, it would remove the word this pattern looks for
    // and leave "abc" in the text.
    masked.replace(bearer, QStringLiteral("\\1***"));
    masked.replace(secret, QStringLiteral("\\1***"));
    masked.replace(macHome, QStringLiteral("/Users/<user>"));
    masked.replace(linuxHome, QStringLiteral("/home/<user>"));
    return masked;
}

namespace {

QString logFileName(const QString &path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return name.isEmpty() ? QStringLiteral("history-log.txt") : name;
}

// Cuts before masking, so the patterns run over at most kMaxLines lines.
QString maskedTail(const QStringList &lines)
{
    return FeedbackLogService::sanitizeLogText(
        FeedbackLogService::tailLines(lines).join(QLatin1Char('\n')));
}

} // namespace

FeedbackLogPreview FeedbackLogService::buildLogPreview(const QStringList &sessionLinesNewestFirst,
                                                       const QString &newestLogFile)
{
    FeedbackLogPreview preview;
    if (!sessionLinesNewestFirst.isEmpty()) {
        QStringList chronological = sessionLinesNewestFirst;
        // tailLines keeps the end of the list, so the newest lines have to come last; without the
        // reversal the oldest would be kept.
        std::reverse(chronological.begin(), chronological.end());
        preview.attachments.append(FeedbackAttachmentDraft::log(QStringLiteral("session-log.txt"),
                                                                maskedTail(chronological)));
    }
    if (!newestLogFile.isEmpty()) {
        QFile file(newestLogFile);
        // A file that cannot be opened or decoded fails the whole preview, including the session
        // log already added.
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + newestLogFile.toStdString());
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder(file.readAll());
        if (decoder.hasError())
            throw std::runtime_error("not UTF-8 text: " + newestLogFile.toStdString());
        // The two-character ending comes first in the pattern, so it counts as one line break and
        // not as two.
        static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
        QStringList lines = text.split(lineEnd);
        // A final line feed ends the last line; it does not start another.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        preview.attachments.append(
            FeedbackAttachmentDraft::log(logFileName(newestLogFile), maskedTail(lines)));
    }
    for (const FeedbackAttachmentDraft &attachment : preview.attachments)
        preview.totalBytes += attachment.sizeBytes;
    return preview;
}

QCoro::Task<FeedbackLogPreview> FeedbackLogService::buildDefaultLogPreview()
{
    // The logger lives on the UI thread: take its lines here, read the file
    // elsewhere.
    const QStringList session = Logger::sessionLogs();
    // This launch's own file holds the same lines as the session log, so
    // with a session log the file attached is the newest of another launch.
    const QString current = Logger::currentLogFile();
    // Left empty when there are no session lines; no absolute path equals it, so the loop below
    // then accepts the first file.
    const QString ownFile = session.isEmpty() || current.isEmpty()
        ? QString()
        : QFileInfo(current).absoluteFilePath();
    QString newest;
    // Takes the first file that is not this launch's own, so it relies on getLogFiles listing the
    // newest first.
    for (const QFileInfo &file : Logger::getLogFiles()) {
        if (file.absoluteFilePath() != ownFile) {
            newest = file.absoluteFilePath();
            break;
        }
    }
    auto preview = runInBackground([session, newest] { return buildLogPreview(session, newest); });
    co_return co_await std::move(preview);
}
