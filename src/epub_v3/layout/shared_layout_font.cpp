#include "epub_v3/layout/shared_layout_font.h"

#include "epub_v3/layout/text_measurer.h"

#include <QCoreApplication>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QtConcurrent/QtConcurrentRun>

#include <fontconfig/fontconfig.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic_bool g_shared {false};
// The set-up job; the application waits for it before it takes its font
// database down (see waitForSetUp).
QFuture<void> g_setUp;
// Written once, before g_shared turns true.
QString g_sharedFile;

// The file of the first face that the measuring font's families (and then
// the generic sans serif), asked for Chinese, resolve to and that holds Han
// characters: the file Qt's font database sets CJK text from.
QString wideScriptFontFile()
{
    QStringList families = QtTextMeasurer::font(16).families();
    families.append(QStringLiteral("sans-serif"));
    for (const QString &family : std::as_const(families)) {
        FcPattern *pattern = FcPatternCreate();
        const QByteArray name = family.toUtf8();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(name.constData()));
        FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8 *>("zh-cn"));
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern *match = FcFontMatch(nullptr, pattern, &result);
        FcPatternDestroy(pattern);
        if (!match)
            continue;
        QString path;
        FcChar8 *file = nullptr;
        FcCharSet *charset = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch
            && FcPatternGetCharSet(match, FC_CHARSET, 0, &charset) == FcResultMatch
            && FcCharSetHasChar(charset, 0x4E00))
            path = QFile::decodeName(reinterpret_cast<const char *>(file));
        FcPatternDestroy(match);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

bool registerMappedFont(const QString &path)
{
    // The font database points into the mapping for as long as the process
    // runs, so the file is never closed.
    static QFile *const file = new QFile(path);
    if (!file->open(QIODevice::ReadOnly))
        return false;
    const uchar *data = file->map(0, file->size());
    if (!data)
        return false;
    // The system's fonts are read in first: registered after them, the
    // mapping takes the place of the file in every later font lookup.
    QFontDatabase::families();
    // Not copied: the bytes stay in the one mapping every thread reads.
    const QByteArray bytes
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), file->size());
    return QFontDatabase::addApplicationFontFromData(bytes) >= 0;
}

// Runs first in the application's destructor, while its fonts still exist.
void waitForSetUp()
{
    g_setUp.waitForFinished();
}

} // namespace

namespace SharedLayoutFont {

void shareWideScriptFont()
{
    // Font data belongs to the GUI application: a core-only process has none.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    static std::once_flag started;
    std::call_once(started, [] {
        qAddPostRoutine(waitForSetUp);
        g_setUp = QtConcurrent::run([] {
            const QString path = wideScriptFontFile();
            if (!path.isEmpty() && registerMappedFont(path)) {
                g_sharedFile = path;
                g_shared.store(true);
            }
        });
    });
}

bool wideScriptFontShared()
{
    return g_shared.load();
}

QString sharedFontFile()
{
    return g_shared.load() ? g_sharedFile : QString();
}

} // namespace SharedLayoutFont
