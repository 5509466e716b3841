#include "screens/readers/v3/svg_drawing.h"

#include "epub_v3/parser/picture_page.h"
#include "svg_drawer/svg_pixels.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace SvgDrawing {

namespace {

// How often a drawing looks whether it is still wanted.
constexpr int kPollMs = 20;
// What the helper says about a failure: the head of it is enough.
constexpr qint64 kMaxErrorBytes = 4096;

// The program never prepares a page the helper would not read, nor asks
// for a picture it would not draw.
static_assert(PicturePage::kMaxSvgBytes + 8 * 1024 * 1024 <= qsizetype(SvgPixels::kMaxSvgBytes));
static_assert(PicturePage::kMaxDrawnSide == SvgPixels::kMaxSide);

std::atomic_bool g_stopped {false};

QMutex &settingsMutex()
{
    static QMutex mutex;
    return mutex;
}

Limits &currentLimits()
{
    static Limits limits;
    return limits;
}

QString &drawerStandIn()
{
    static QString path;
    return path;
}

const QProcessEnvironment &drawerEnvironment()
{
    static const QProcessEnvironment environment = [] {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // One thread draws (filters would otherwise start one per core):
        // its CPU time is then its time, and its threads' stacks and
        // allocator arenas do not eat into its address space.
        env.insert(QStringLiteral("RAYON_NUM_THREADS"), QStringLiteral("1"));
        env.insert(QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("2"));
        // Its memory is all new, and a page's surfaces are megabytes: in
        // huge pages they take a fraction of the page faults.
        const QString tunables = env.value(QStringLiteral("GLIBC_TUNABLES"));
        env.insert(QStringLiteral("GLIBC_TUNABLES"),
                   (tunables.isEmpty() ? QString() : tunables + QLatin1Char(':'))
                       + QStringLiteral("glibc.malloc.hugetlb=1"));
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
        || errors.contains("out of memory") || errors.contains("Cannot allocate memory")
        || errors.contains("failed to allocate");
}

Result failed(const QString &error, bool outOfBounds = false)
{
    Result result;
    result.error = error;
    result.outOfBounds = outOfBounds;
    return result;
}

// What is wrong with the helper's answer for a picture of `pixels`, if
// anything.
QString headerProblem(const SvgPixels::Header &header, QSize pixels)
{
    if (std::memcmp(header.magic, SvgPixels::kMagic, sizeof header.magic) != 0)
        return QStringLiteral("its answer is not a picture");
    if (header.width != quint32(pixels.width()) || header.height != quint32(pixels.height()))
        return QStringLiteral("it drew %1 x %2 pixels, not the %3 x %4 asked for")
            .arg(header.width)
            .arg(header.height)
            .arg(pixels.width())
            .arg(pixels.height());
    if (header.stride != quint32(pixels.width()) * 4)
        return QStringLiteral("its rows are %1 bytes, not %2")
            .arg(header.stride)
            .arg(pixels.width() * 4);
    return {};
}

// The helper's answer, read as it comes: its header, then its rows straight
// into the picture.
class Answer
{
public:
    explicit Answer(QSize pixels)
        : m_pixels(pixels)
        , m_expected(qint64(pixels.width()) * 4 * pixels.height())
    {
    }

    // Reads what `process` has written so far; false (and problem() says
    // why) once the answer is not the picture asked for.
    bool read(QProcess &process)
    {
        while (process.bytesAvailable() > 0) {
            if (m_header.size() < qsizetype(sizeof(SvgPixels::Header))) {
                m_header += process.read(qint64(sizeof(SvgPixels::Header)) - m_header.size());
                if (m_header.size() < qsizetype(sizeof(SvgPixels::Header)))
                    return true;
                SvgPixels::Header header;
                std::memcpy(&header, m_header.constData(), sizeof header);
                m_problem = headerProblem(header, m_pixels);
                if (!m_problem.isEmpty())
                    return false;
                m_image = QImage(m_pixels, QImage::Format_ARGB32_Premultiplied);
                if (m_image.isNull()) {
                    m_problem = QStringLiteral("no memory for the picture");
                    return false;
                }
                // Four bytes a pixel: its rows lie end to end, as the
                // helper writes them.
                m_bits = reinterpret_cast<char *>(m_image.bits());
                continue;
            }
            if (m_got == m_expected) {
                m_problem = QStringLiteral("it drew more than its picture");
                return false;
            }
            const qint64 read = process.read(m_bits + m_got, m_expected - m_got);
            if (read <= 0)
                break;
            m_got += read;
        }
        return true;
    }

    QString problem() const { return m_problem; }

    // The whole picture, or why there is none.
    QImage image(QString *problem) const
    {
        if (m_header.size() < qsizetype(sizeof(SvgPixels::Header))) {
            *problem = QStringLiteral("it ended without a picture");
            return {};
        }
        if (m_got < m_expected) {
            *problem = QStringLiteral("its picture ended after %1 of %2 bytes")
                           .arg(m_got)
                           .arg(m_expected);
            return {};
        }
        return m_image;
    }

private:
    QSize m_pixels;
    qint64 m_expected;
    QByteArray m_header;
    QImage m_image;
    char *m_bits = nullptr;
    qint64 m_got = 0;
    QString m_problem;
};

} // namespace

Limits limits()
{
    const QMutexLocker lock(&settingsMutex());
    return currentLimits();
}

void setLimits(const Limits &limits)
{
    const QMutexLocker lock(&settingsMutex());
    currentLimits() = limits;
}

void stopAll()
{
    g_stopped.store(true);
}

QString drawerPath()
{
    {
        const QMutexLocker lock(&settingsMutex());
        if (!drawerStandIn().isEmpty())
            return drawerStandIn();
    }
    static const QString beside = QCoreApplication::instance()
        ? QCoreApplication::applicationDirPath() + QStringLiteral("/brindova-svg")
        : QString();
    return beside;
}

void setDrawerStandIn(const QString &path)
{
    const QMutexLocker lock(&settingsMutex());
    drawerStandIn() = path;
}

Result draw(const QByteArray &svg, QSize pixels, const Cancelled &cancelled)
{
    const auto unwanted = [&cancelled] {
        return g_stopped.load() || (cancelled && cancelled->load());
    };
    if (unwanted())
        return failed(QStringLiteral("the drawing is no longer wanted"));
    if (pixels.width() < 1 || pixels.height() < 1 || pixels.width() > SvgPixels::kMaxSide
        || pixels.height() > SvgPixels::kMaxSide)
        return failed(QStringLiteral("%1 x %2 pixels is not a size it is drawn at")
                          .arg(pixels.width())
                          .arg(pixels.height()));
    if (svg.size() > qsizetype(SvgPixels::kMaxSvgBytes))
        return failed(QStringLiteral("it is larger than %1 bytes").arg(SvgPixels::kMaxSvgBytes));
    const QString program = drawerPath();
    if (program.isEmpty() || !QFileInfo(program).isExecutable())
        return failed(QStringLiteral("its drawing helper, brindova-svg, is missing beside the "
                                     "program"));
    const Limits bound = limits();

    QProcess process;
    process.setProgram(program);
    process.setArguments({QString::number(pixels.width()), QString::number(pixels.height())});
    process.setProcessEnvironment(drawerEnvironment());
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
        return failed(QStringLiteral("brindova-svg could not be started: ")
                      + process.errorString());

    const QDeadlineTimer wall(qint64(bound.wallSeconds) * 1000);
    process.write(svg);
    process.closeWriteChannel();
    Answer answer(pixels);
    QByteArray errors;
    // What it says is read as it comes, and only its head kept.
    const auto readErrors = [&process, &errors] {
        errors += process.readAllStandardError();
        errors.truncate(kMaxErrorBytes);
    };
    for (;;) {
        readErrors();
        QString stopped;
        bool ranOut = false;
        if (!answer.read(process)) {
            stopped = answer.problem();
        } else if (process.state() == QProcess::NotRunning) {
            break;
        } else if (unwanted()) {
            stopped = QStringLiteral("the drawing is no longer wanted");
        } else if (wall.hasExpired()) {
            stopped = QStringLiteral("it took longer than %1 s to draw").arg(bound.wallSeconds);
            ranOut = true;
        }
        if (!stopped.isEmpty()) {
            process.kill();
            process.waitForFinished(-1);
            return failed(stopped, ranOut);
        }
        // Returns as soon as more of the picture has come, or it has ended;
        // once it has written all it writes (its output closed, so this
        // returns at once), it is waited for as it ends.
        const QDeadlineTimer poll(kPollMs);
        if (!process.waitForReadyRead(kPollMs) && process.state() != QProcess::NotRunning
            && !poll.hasExpired())
            process.waitForFinished(int(poll.remainingTime()));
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
        return failed(QStringLiteral("brindova-svg ended on signal %1").arg(signal));
    }
    if (process.exitCode() != 0) {
        if (saysOutOfMemory(errors))
            return failed(QStringLiteral("it needs more than %1 MB of memory to draw")
                              .arg(bound.memoryBytes / (1024 * 1024)),
                          true);
        const QString said = firstLine(errors);
        return failed(said.isEmpty() ? QStringLiteral("brindova-svg failed") : said);
    }
    QString problem;
    Result result;
    result.image = answer.image(&problem);
    if (result.image.isNull())
        return failed(problem);
    return result;
}

} // namespace SvgDrawing
