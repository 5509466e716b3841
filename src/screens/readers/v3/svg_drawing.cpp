#include "screens/readers/v3/svg_drawing.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QImageReader>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace SvgDrawing {

namespace {

// How often a drawing looks whether it is still wanted.
constexpr int kPollMs = 20;
// What the converter says about a failure: the head of it is enough.
constexpr qint64 kMaxErrorBytes = 4096;

std::atomic_bool g_stopped {false};

QMutex &limitsMutex()
{
    static QMutex mutex;
    return mutex;
}

Limits &currentLimits()
{
    static Limits limits;
    return limits;
}

const QProcessEnvironment &converterEnvironment()
{
    static const QProcessEnvironment environment = [] {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // One thread draws (filters would otherwise start one per core):
        // its CPU time is then its time, and its threads' stacks and
        // allocator arenas do not eat into its address space.
        env.insert(QStringLiteral("RAYON_NUM_THREADS"), QStringLiteral("1"));
        env.insert(QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("2"));
        return env;
    }();
    return environment;
}

QString firstLine(const QByteArray &text)
{
    const QString line = QString::fromUtf8(text).trimmed().section(QLatin1Char('\n'), 0, 0);
    return line.left(300);
}

bool saysOutOfMemory(const QByteArray &errors)
{
    return errors.contains("NoMemory") || errors.contains("memory allocation")
        || errors.contains("out of memory") || errors.contains("Cannot allocate memory");
}

Result failed(const QString &error, bool outOfBounds = false)
{
    Result result;
    result.error = error;
    result.outOfBounds = outOfBounds;
    return result;
}

} // namespace

Limits limits()
{
    const QMutexLocker lock(&limitsMutex());
    return currentLimits();
}

void setLimits(const Limits &limits)
{
    const QMutexLocker lock(&limitsMutex());
    currentLimits() = limits;
}

void stopAll()
{
    g_stopped.store(true);
}

QString converterPath()
{
    static const QString path = QStandardPaths::findExecutable(QStringLiteral("rsvg-convert"));
    return path;
}

Result draw(const QByteArray &svg, QSize pixels, const Cancelled &cancelled)
{
    const auto unwanted = [&cancelled] {
        return g_stopped.load() || (cancelled && cancelled->load());
    };
    if (unwanted())
        return failed(QStringLiteral("the drawing is no longer wanted"));
    const QString program = converterPath();
    if (program.isEmpty())
        return failed(QStringLiteral("rsvg-convert (librsvg2-bin) is not installed"));
    const Limits bound = limits();

    QProcess process;
    process.setProgram(program);
    // From its standard input, with no base: it reads no other file.
    process.setArguments({QStringLiteral("--format"), QStringLiteral("png")});
    process.setProcessEnvironment(converterEnvironment());
    const rlim_t cpu = rlim_t(bound.cpuSeconds);
    const rlim_t memory = rlim_t(bound.memoryBytes);
    process.setChildProcessModifier([cpu, memory] {
        // In the child, between fork and exec: only calls that are safe
        // there. At the CPU bound it gets SIGXCPU, a second later SIGKILL.
        const rlimit cpuLimit {cpu, cpu + 1};
        const rlimit memoryLimit {memory, memory};
        const rlimit noCore {0, 0};
        ::setrlimit(RLIMIT_CPU, &cpuLimit);
        ::setrlimit(RLIMIT_AS, &memoryLimit);
        ::setrlimit(RLIMIT_CORE, &noCore);
#if defined(__linux__)
        // Ends with the thread that waits for it, however the program ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    });
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(bound.wallSeconds * 1000))
        return failed(QStringLiteral("rsvg-convert could not be started: ")
                      + process.errorString());

    const QDeadlineTimer wall(qint64(bound.wallSeconds) * 1000);
    // A PNG is never much larger than its pixels.
    const qint64 maxOutput = qint64(pixels.width()) * pixels.height() * 4 + 1024 * 1024;
    process.write(svg);
    process.closeWriteChannel();
    QString stopped;
    bool ranOut = false;
    QByteArray errors;
    // What it says is read as it comes, and only its head kept.
    const auto readErrors = [&process, &errors] {
        errors += process.readAllStandardError();
        errors.truncate(kMaxErrorBytes);
    };
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(kPollMs)) {
        readErrors();
        if (process.state() == QProcess::NotRunning)
            break;
        if (unwanted()) {
            stopped = QStringLiteral("the drawing is no longer wanted");
        } else if (wall.hasExpired()) {
            stopped = QStringLiteral("it took longer than %1 s to draw").arg(bound.wallSeconds);
            ranOut = true;
        } else if (process.bytesAvailable() > maxOutput) {
            stopped = QStringLiteral("it drew more than its picture");
        }
        if (!stopped.isEmpty()) {
            process.kill();
            process.waitForFinished(-1);
            return failed(stopped, ranOut);
        }
    }
    readErrors();
    if (process.exitStatus() == QProcess::CrashExit) {
        const int signal = process.exitCode();
        if (signal == SIGXCPU || signal == SIGKILL)
            return failed(
                QStringLiteral("it needs more than %1 s of CPU time to draw").arg(bound.cpuSeconds),
                true);
        if (saysOutOfMemory(errors) || signal == SIGABRT)
            return failed(QStringLiteral("it needs more than %1 MB of memory to draw")
                              .arg(bound.memoryBytes / (1024 * 1024)),
                          true);
        return failed(QStringLiteral("rsvg-convert ended on signal %1").arg(signal));
    }
    if (process.exitCode() != 0) {
        if (saysOutOfMemory(errors))
            return failed(QStringLiteral("it needs more than %1 MB of memory to draw")
                              .arg(bound.memoryBytes / (1024 * 1024)),
                          true);
        const QString said = firstLine(errors);
        return failed(said.isEmpty() ? QStringLiteral("rsvg-convert failed") : said);
    }
    QByteArray png = process.readAllStandardOutput();
    QBuffer buffer(&png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    QImage image;
    if (!reader.read(&image))
        return failed(QStringLiteral("its drawing could not be read: ") + reader.errorString());
    Result result;
    // The surface it drew on is premultiplied; so is what the program paints.
    result.image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return result;
}

} // namespace SvgDrawing
