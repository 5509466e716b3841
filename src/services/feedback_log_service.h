#pragma once

#include "models/feedback_models.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

class PreferenceStore;

// What a feedback report carries besides the user's words: the snapshot of
// this installation and, when the user allows it, the tails of this launch's
// log and of the newest log file with personal data masked.
class FeedbackLogService
{
public:
    static constexpr auto kAnonymousIdKey = "feedback_anonymous_id_v1";
    static constexpr int kMaxLines = 500;

    // Version, build number, machine, OS and the anonymous id.
    static QCoro::Task<FeedbackEnvironmentSnapshot> loadEnvironment(PreferenceStore &preferences);
    // The session log ("session-log.txt") and the newest log file of another
    // launch (this launch's file repeats the session log; without session
    // lines it is taken), each cut to its last 500 lines and masked; reads
    // the file off the UI thread.
    static QCoro::Task<FeedbackLogPreview> buildDefaultLogPreview();
    static FeedbackLogPreview buildLogPreview(const QStringList &sessionLinesNewestFirst,
                                              const QString &newestLogFile);

    // The stored id, or a new one ("<µs since the epoch, base 36>-<random
    // 32-bit number, base 36>") that is stored first.
    static QString loadAnonymousId(PreferenceStore &preferences);
    static QStringList tailLines(const QStringList &lines);
    // Masks mobile numbers, bearer credentials, token/authorization/
    // password/code values and the account name in home folders.
    static QString sanitizeLogText(const QString &text);
};
