/*
 * Keeps one Qt application object and one temporary folder for the whole process, each made on
 * first request. A target calls init() once before its inputs run. For each input,
 * zipFromFileSet() either passes an archive through or has packFileSet() build one from marked
 * text. The bytes are then used in memory or go through writeScratchFile() for code that needs a
 * path.
 */
#include "fuzz_support.h"

#include "utils/zip_package.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace {

// Never destroyed: Qt's own teardown at exit is not what is being tested,
// and it must outlive everything the targets keep in static caches.
QCoreApplication *g_app = nullptr;
std::unique_ptr<QTemporaryDir> g_scratch;

void quietHandler(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

namespace FuzzSupport {

QByteArray packFileSet(const QByteArray &input);

void init(bool gui)
{
    // A later call changes nothing, even with a different gui value.
    if (g_app)
        return;
    qInstallMessageHandler(quietHandler);
    // Static because Qt keeps referring to argc and argv for as long as the application object
    // lives.
    static int argc = 1;
    static char name[] = "brindova-fuzz";
    static char *argv[] = {name, nullptr};
    if (gui) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        g_app = new QGuiApplication(argc, argv);
    } else {
        g_app = new QCoreApplication(argc, argv);
    }
}

QString scratchDir()
{
    if (!g_scratch) {
        g_scratch = std::make_unique<QTemporaryDir>();
        // Registered once, along with the folder. An abort skips exit handlers, so a failed
        // FUZZ_CHECK leaves the last files on disk.
        std::atexit([] { g_scratch.reset(); });
    }
    return g_scratch->path();
}

QString writeScratchFile(const QString &name, const QByteArray &content)
{
    const QString path = scratchDir() + QLatin1Char('/') + name;
    QFile file(path);
    // Going on would let the target read an earlier input's file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(content);
    file.close();
    return path;
}

QByteArray zipFromFileSet(const QByteArray &input)
{
    if (input.startsWith("PK"))
        return input;
    try {
        return packFileSet(input);
    } catch (const ZipPackageError &) {
        return {}; // a name libzip will not store
    }
}

QByteArray packFileSet(const QByteArray &input)
{
    ZipPackageWriter writer;
    QString name;
    QByteArray content;
    bool open = false;
    // Does nothing before the first named header, so text ahead of it is dropped.
    auto flush = [&] {
        if (open)
            writer.addBytes(name, content, ZipPackageWriter::Compression::Stored);
    };
    qsizetype pos = 0;
    // "@@ a\nhi\n" gives entry "a" the content "hi\n"; without the last newline it gets "hi". At
    // pos == size the line is empty and adds nothing, then pos passes the size and the loop ends.
    while (pos <= input.size()) {
        qsizetype end = input.indexOf('\n', pos);
        if (end < 0)
            end = input.size();
        const QByteArray line = input.mid(pos, end - pos);
        if (line.startsWith("@@ ")) {
            flush();
            name = QString::fromUtf8(line.mid(3));
            content.clear();
            // A header without a name closes the entry before it, and its own lines are skipped.
            open = !name.isEmpty();
        } else if (open) {
            content += line;
            if (end < input.size())
                content += '\n';
        }
        pos = end + 1;
    }
    flush();
    return writer.close();
}

} // namespace FuzzSupport
