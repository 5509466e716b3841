#include "screens/readers/v3/svg_drawing.h"

#include "screens/readers/v3/svg_drawing_folders.h"

#include "svg_drawer/svg_limits.h"
#include "svg_drawer/svg_pixels.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace SvgDrawing {

namespace {

// How often a drawing looks whether it is still wanted and within bounds.
constexpr int kPollMs = 20;
// What the helper says about a failure: the head of it is enough. The rest
// is read and dropped, at most this much at each look.
constexpr qsizetype kMaxErrorBytes = 4096;
constexpr qsizetype kErrorChunkBytes = 64 * 1024;
constexpr int kErrorChunksPerLook = 16;
// Helpers kept ready: enough for a page and the one beside it (each holds
// some 40 MB once it has drawn); a drawing beyond them starts one of its
// own, which ends after it.
constexpr int kMaxReadyHelpers = 2;

// The program never prepares a page the helper would not read, nor asks
// for a picture it would not draw: both read their bounds from one header.
static_assert(PicturePage::kMaxSvgBytes == qsizetype(SvgLimits::kMaxPageBytes));
static_assert(PicturePage::kMaxDrawnSide == SvgLimits::kMaxSide);
static_assert(PicturePage::kMaxPictureBytes == qint64(SvgLimits::kMaxPictureBytes));
static_assert(PicturePage::kMaxNestingDepth == SvgLimits::kMaxNestingDepth);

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

// The helper's environment, as exec wants it.
struct Environment
{
    std::vector<QByteArray> entries;
    std::vector<char *> pointers;
};

const Environment &drawerEnvironment()
{
    static const Environment environment = [] {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // One thread draws (filters would otherwise start one per core):
        // its CPU time is then its time, and its threads' stacks and
        // allocator arenas do not eat into its address space.
        env.insert(QStringLiteral("RAYON_NUM_THREADS"), QStringLiteral("1"));
        env.insert(QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("2"));
        // Files are read from the local disk alone: no virtual file system
        // daemon is asked for anything.
        env.insert(QStringLiteral("GIO_USE_VFS"), QStringLiteral("local"));
        // Its memory is all new, and a page's surfaces are megabytes: in
        // huge pages they take a fraction of the page faults.
        const QString tunables = env.value(QStringLiteral("GLIBC_TUNABLES"));
        env.insert(QStringLiteral("GLIBC_TUNABLES"),
                   (tunables.isEmpty() ? QString() : tunables + QLatin1Char(':'))
                       + QStringLiteral("glibc.malloc.hugetlb=1"));
        Environment made;
        for (const QString &entry : env.toStringList())
            made.entries.push_back(entry.toLocal8Bit());
        for (QByteArray &entry : made.entries)
            made.pointers.push_back(entry.data());
        made.pointers.push_back(nullptr);
        return made;
    }();
    return environment;
}

// Helpers are started from one thread that lives as long as the program:
// each dies with the thread that started it (PR_SET_PDEATHSIG), and the
// threads that draw come and go.
class Launcher
{
public:
    static Launcher &instance()
    {
        // Never destroyed: its thread may still wait when the program ends.
        static Launcher *launcher = new Launcher;
        return *launcher;
    }

    void run(const std::function<void()> &work)
    {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        {
            const std::lock_guard lock(m_mutex);
            m_queue.push_back([&work, &done] {
                work();
                done.set_value();
            });
        }
        m_wake.notify_one();
        finished.wait();
    }

private:
    Launcher()
    {
        std::thread([this] {
            for (;;) {
                std::function<void()> next;
                {
                    std::unique_lock lock(m_mutex);
                    m_wake.wait(lock, [this] { return !m_queue.empty(); });
                    next = std::move(m_queue.front());
                    m_queue.pop_front();
                }
                next();
            }
        }).detach();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
};

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// One helper process: its pipes, and what it has been asked.
struct Helper
{
    pid_t pid = -1; // until it is reaped
    pid_t group = -1; // its process group: it, and all it started
    int input = -1; // its standard input
    int output = -1; // its standard output
    int errors = -1; // its standard error
    QString program;

    Helper() = default;
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;
    ~Helper() { end(); }

    // Ends it and all it started (its process group); returns how it
    // ended, as waitpid() says.
    int end()
    {
        int status = 0;
        if (group > 0)
            ::kill(-group, SIGKILL);
        group = -1;
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            pid = -1;
        }
        closeFd(input);
        closeFd(output);
        closeFd(errors);
        return status;
    }
};

std::mutex &readyMutex()
{
    static auto *mutex = new std::mutex;
    return *mutex;
}

std::vector<std::unique_ptr<Helper>> &readyList()
{
    static auto *list = new std::vector<std::unique_ptr<Helper>>;
    return *list;
}

void endReadyHelpersNow()
{
    std::vector<std::unique_ptr<Helper>> ending;
    {
        const std::lock_guard lock(readyMutex());
        ending.swap(readyList());
    }
    ending.clear(); // each ends as it goes
}

// Something to read (or its end) is waiting on `fd`.
bool readable(int fd)
{
    pollfd look {fd, POLLIN, 0};
    return ::poll(&look, 1, 0) > 0 && (look.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

struct Started
{
    std::unique_ptr<Helper> helper;
    QString error;
    bool fresh = false; // started now, not kept ready
};

// Starts the helper at `program`, in a process group of its own, its
// address space bounded, dying with this program.
Started start(const QString &program, qint64 memoryBytes)
{
    Started started;
    const QByteArray path = QFile::encodeName(program);
    char *const argv[] = {const_cast<char *>(path.constData()), nullptr};
    char *const *envp = drawerEnvironment().pointers.data();
    Launcher::instance().run([&] {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        int status[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0
            || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
            started.error = QString::fromLocal8Bit(std::strerror(errno));
            for (int *pair : {in, out, err, status}) {
                closeFd(pair[0]);
                closeFd(pair[1]);
            }
            return;
        }
        const pid_t parent = ::getpid();
        const rlimit memoryLimit {rlim_t(memoryBytes), rlim_t(memoryBytes)};
        const rlimit noCore {0, 0};
        const pid_t pid = ::fork();
        if (pid == 0) {
            // In the child, between fork and exec: only calls that are safe
            // there.
            ::setpgid(0, 0);
#if defined(__linux__)
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
            if (::getppid() != parent)
                ::_exit(127);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::setrlimit(RLIMIT_AS, &memoryLimit);
            ::setrlimit(RLIMIT_CORE, &noCore);
            sigset_t none;
            sigemptyset(&none);
            ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
#if defined(SYS_close_range)
            // Nothing else of the program's goes with it.
            ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
            ::execve(argv[0], argv, envp);
            const int failure = errno;
            [[maybe_unused]] const ssize_t said = ::write(status[1], &failure, sizeof failure);
            ::_exit(127);
        }
        const int forkError = errno;
        closeFd(in[0]);
        closeFd(out[1]);
        closeFd(err[1]);
        closeFd(status[1]);
        if (pid < 0) {
            started.error = QString::fromLocal8Bit(std::strerror(forkError));
            closeFd(in[1]);
            closeFd(out[0]);
            closeFd(err[0]);
            closeFd(status[0]);
            return;
        }
        auto helper = std::make_unique<Helper>();
        helper->pid = pid;
        helper->group = pid;
        helper->input = in[1];
        helper->output = out[0];
        helper->errors = err[0];
        helper->program = program;
        // Closed by exec, or written to when exec failed.
        int failure = 0;
        ssize_t got = 0;
        while ((got = ::read(status[0], &failure, sizeof failure)) < 0 && errno == EINTR) { }
        closeFd(status[0]);
        if (got > 0) {
            started.error = QString::fromLocal8Bit(std::strerror(failure));
            return; // ended as it goes
        }
        ::fcntl(helper->output, F_SETFL, ::fcntl(helper->output, F_GETFL) | O_NONBLOCK);
        ::fcntl(helper->errors, F_SETFL, ::fcntl(helper->errors, F_GETFL) | O_NONBLOCK);
        started.helper = std::move(helper);
        started.fresh = true;
    });
    return started;
}

// Reads and drops what waits on an error output, at most a few megabytes.
void dropWaitingErrors(int fd)
{
    char chunk[65536];
    for (int i = 0; i < 64; ++i) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0 && !(got < 0 && errno == EINTR))
            return;
    }
}

// A helper ready to draw, kept or new.
Started take(const QString &program, qint64 memoryBytes)
{
    for (;;) {
        std::unique_ptr<Helper> helper;
        {
            const std::lock_guard lock(readyMutex());
            if (readyList().empty())
                break;
            helper = std::move(readyList().back());
            readyList().pop_back();
        }
        // One that has ended, or answers unasked, is not used. What it said
        // on its error output after its last page (the library's warnings)
        // is dropped.
        if (helper->program == program && !readable(helper->output)) {
            dropWaitingErrors(helper->errors);
            return {std::move(helper), {}};
        }
    }
    return start(program, memoryBytes);
}

void keepReady(std::unique_ptr<Helper> helper)
{
    if (g_stopped.load())
        return;
    {
        const std::lock_guard lock(readyMutex());
        if (int(readyList().size()) < kMaxReadyHelpers && !g_stopped.load()) {
            readyList().push_back(std::move(helper));
            return;
        }
    }
}

// CPU time the process has spent, in milliseconds; -1 once it cannot be
// read.
qint64 cpuMilliseconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    // "pid (name) state ppid ...": utime and stime are the 14th and 15th.
    const char *at = std::strrchr(text, ')');
    if (!at)
        return -1;
    unsigned long long ticks[2] = {0, 0};
    if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ticks[0],
                    &ticks[1])
        != 2)
        return -1;
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    return qint64((ticks[0] + ticks[1]) * 1000 / std::max(perSecond, 1L));
}

// Writes the request; false when the helper no longer reads.
bool send(int fd, const QByteArray &request)
{
    // A helper that has ended would raise SIGPIPE: held back on this
    // thread, and taken if it came.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const char *data = request.constData();
    qsizetype left = request.size();
    bool sent = true;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            sent = false;
            break;
        }
        data += written;
        left -= written;
    }
    if (!sent) {
        const timespec none {0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) { }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return sent;
}

// What the helper says on its standard error: read as it comes, in bounded
// steps, and only its head kept.
class ErrorText
{
public:
    // Reads what has come; false once it has ended.
    bool read(int fd)
    {
        static thread_local char chunk[kErrorChunkBytes];
        for (int i = 0; i < kErrorChunksPerLook; ++i) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got == 0)
                return false;
            if (got < 0)
                return errno == EINTR || errno == EAGAIN;
            const qsizetype room = kMaxErrorBytes - m_text.size();
            if (room > 0)
                m_text.append(chunk, std::min(qsizetype(got), room));
        }
        return true;
    }

    const QByteArray &text() const { return m_text; }

    // Its first line, without control characters.
    QString firstLine() const
    {
        const QString line = QString::fromUtf8(m_text).trimmed().section(QLatin1Char('\n'), 0, 0);
        QString clean;
        for (const QChar c : line) {
            if (c == QLatin1Char('\t'))
                clean += QLatin1Char(' ');
            else if (c.category() != QChar::Other_Control)
                clean += c;
        }
        return clean.trimmed().left(300);
    }

private:
    QByteArray m_text;
};

bool saysOutOfMemory(const QByteArray &errors)
{
    return errors.contains("NoMemory") || errors.contains("memory allocation")
        || errors.contains("out of memory") || errors.contains("Cannot allocate memory")
        || errors.contains("failed to allocate");
}

Result failed(const QString &error, Failure why = Failure::Failed)
{
    Result result;
    result.error = error;
    result.failure = why;
    result.outOfBounds = why == Failure::TookTooLong || why == Failure::TooLarge;
    return result;
}

Result unusable(HelperProblem problem, const QString &error)
{
    Result result = failed(error);
    result.helper = problem;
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
    enum class State { Reading, Whole, Wrong, Ended };

    explicit Answer(QSize pixels)
        : m_pixels(pixels)
        , m_expected(qint64(pixels.width()) * 4 * pixels.height())
    {
    }

    // Reads what the helper has written so far.
    State read(int fd)
    {
        for (;;) {
            ssize_t got = 0;
            if (m_headerGot < qsizetype(sizeof m_header)) {
                got = ::read(fd, reinterpret_cast<char *>(&m_header) + m_headerGot,
                             sizeof m_header - size_t(m_headerGot));
                if (got > 0) {
                    m_headerGot += got;
                    if (m_headerGot == qsizetype(sizeof m_header) && !startPicture())
                        return State::Wrong;
                    continue;
                }
            } else if (m_got < m_expected) {
                got = ::read(fd, m_bits + m_got, size_t(m_expected - m_got));
                if (got > 0) {
                    m_got += got;
                    continue;
                }
            } else {
                // The whole picture: nothing may follow it.
                char more = 0;
                got = ::read(fd, &more, 1);
                if (got > 0) {
                    m_problem = QStringLiteral("it drew more than its picture");
                    return State::Wrong;
                }
                return State::Whole;
            }
            if (got == 0)
                return State::Ended;
            if (errno == EINTR)
                continue;
            return State::Reading; // nothing more for now
        }
    }

    QString problem() const { return m_problem; }

    // Why there is no whole picture, once the helper has ended.
    QString endedProblem() const
    {
        if (m_headerGot < qsizetype(sizeof m_header))
            return QStringLiteral("it ended without a picture");
        return QStringLiteral("its picture ended after %1 of %2 bytes").arg(m_got).arg(m_expected);
    }

    QImage image() const { return m_image; }

private:
    bool startPicture()
    {
        m_problem = headerProblem(m_header, m_pixels);
        if (!m_problem.isEmpty())
            return false;
        m_image = QImage(m_pixels, QImage::Format_ARGB32_Premultiplied);
        if (m_image.isNull()) {
            m_problem = QStringLiteral("no memory for the picture");
            return false;
        }
        // Four bytes a pixel: its rows lie end to end, as the helper writes
        // them.
        m_bits = reinterpret_cast<char *>(m_image.bits());
        return true;
    }

    QSize m_pixels;
    qint64 m_expected;
    SvgPixels::Header m_header {};
    qsizetype m_headerGot = 0;
    QImage m_image;
    char *m_bits = nullptr;
    qint64 m_got = 0;
    QString m_problem;
};

// A name a picture may have in the folder: letters, digits, ".", "-" and
// "_", not starting with a dot.
bool isPictureName(const QString &name)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,99}$"));
    return form.match(name).hasMatch();
}

// How the helper that drew nothing ended, from the status waitpid() gave
// and what it said.
Result endedWithout(int status, const ErrorText &errors, const Answer &answer,
                    const Limits &bound, qint64 cpuMs)
{
    const auto outOfMemory = [&bound] {
        return failed(QStringLiteral("it needs more than %1 MB of memory to draw")
                          .arg(bound.memoryBytes / (1024 * 1024)),
                      Failure::TooLarge);
    };
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGXCPU)
            return failed(
                QStringLiteral("it needs more than %1 s of CPU time to draw").arg(bound.cpuSeconds),
                Failure::TookTooLong);
        if (saysOutOfMemory(errors.text()) || signal == SIGABRT)
            return outOfMemory();
        if (signal == SIGKILL || signal == SIGTERM)
            return failed(QStringLiteral("brindova-svg was ended from outside (signal %1) "
                                         "after %2 s of CPU time")
                              .arg(signal)
                              .arg(double(cpuMs) / 1000, 0, 'f', 1),
                          Failure::Stopped);
        return failed(QStringLiteral("brindova-svg ended on signal %1").arg(signal),
                      Failure::Stopped);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) {
        if (saysOutOfMemory(errors.text()))
            return outOfMemory();
        const QString said = errors.firstLine();
        return failed(said.isEmpty() ? QStringLiteral("brindova-svg failed") : said,
                      code == SvgPixels::kPictureUnreadableStatus ? Failure::PicturesDamaged
                                                                 : Failure::Failed);
    }
    return failed(answer.endedProblem());
}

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
    endReadyHelpersNow();
}

void endReadyHelpers()
{
    endReadyHelpersNow();
}

QList<qint64> readyHelpers()
{
    QList<qint64> pids;
    const std::lock_guard lock(readyMutex());
    for (const std::unique_ptr<Helper> &helper : readyList())
        pids.append(helper->pid);
    return pids;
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
    {
        const QMutexLocker lock(&settingsMutex());
        drawerStandIn() = path;
    }
    endReadyHelpersNow();
}

Result draw(const QByteArray &svg, QSize pixels, const QList<PicturePage::PictureFile> &pictures,
            const Cancelled &cancelled)
{
    const auto unwanted = [&cancelled] {
        return g_stopped.load() || (cancelled && cancelled->load());
    };
    if (unwanted())
        return failed(QStringLiteral("the drawing is no longer wanted"), Failure::NotWanted);
    if (pixels.width() < 1 || pixels.height() < 1 || pixels.width() > SvgLimits::kMaxSide
        || pixels.height() > SvgLimits::kMaxSide)
        return failed(QStringLiteral("%1 x %2 pixels is not a size it is drawn at")
                          .arg(pixels.width())
                          .arg(pixels.height()));
    if (svg.size() > qsizetype(SvgLimits::kMaxPageBytes))
        return failed(QStringLiteral("it is larger than %1 bytes").arg(SvgLimits::kMaxPageBytes));
    qint64 pictureBytes = 0;
    for (const PicturePage::PictureFile &picture : pictures) {
        if (!isPictureName(picture.name))
            return failed(QStringLiteral("\"%1\" is not a name for one of its pictures")
                              .arg(picture.name));
        pictureBytes += picture.bytes.size();
    }
    if (pictureBytes > qint64(SvgLimits::kMaxPictureBytes))
        return failed(QStringLiteral("its pictures are larger than %1 bytes")
                          .arg(SvgLimits::kMaxPictureBytes));
    const QString program = drawerPath();
    const QFileInfo drawer(program);
    if (program.isEmpty() || !drawer.exists())
        return unusable(HelperProblem::Missing,
                        QStringLiteral("its drawing helper, brindova-svg, is missing (looked for "
                                       "at %1)")
                            .arg(program));
    if (!drawer.isFile() || !drawer.isExecutable())
        return unusable(HelperProblem::NotExecutable,
                        QStringLiteral("its drawing helper, %1, is not executable").arg(program));
    const Limits bound = limits();

    // The page, and the pictures it names beside it.
    const QString place = drawingsPlace();
    if (place.isEmpty())
        return unusable(HelperProblem::NoFolder,
                        QStringLiteral("there is no folder to draw in: the temporary folder (%1) "
                                       "is missing")
                            .arg(qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp"))));
    DrawingFolder folder;
    QString problem;
    if (!folder.make(place, &problem))
        return failed(problem);
    QString pageName = QStringLiteral("page-%1.svg")
                           .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
    for (const PicturePage::PictureFile &picture : pictures) {
        if (!folder.write(picture.name, picture.bytes, &problem))
            return failed(problem);
    }
    const std::optional<QByteArray> page = folder.write(pageName, svg, &problem);
    if (!page)
        return failed(problem);
    const QByteArray request
        = QByteArray::number(pixels.width()) + ' ' + QByteArray::number(pixels.height()) + ' '
        + *page + '\n';
    if (request.size() > qsizetype(SvgPixels::kMaxRequestBytes))
        return failed(QStringLiteral("the folder for the drawing has too long a path"));

    // A helper kept ready takes it; one that has ended meanwhile gives way
    // to a new one.
    std::unique_ptr<Helper> helper;
    for (int attempt = 0; attempt < 2 && !helper; ++attempt) {
        Started started = take(program, bound.memoryBytes);
        if (!started.helper)
            return unusable(HelperProblem::NotStarted,
                            QStringLiteral("brindova-svg could not be started: ") + started.error);
        if (started.fresh)
            DrawingFolder::removeAbandoned(place);
        // Its bounds for this page: the address space, and its CPU time
        // (measured here; the limit only catches a program too busy to
        // look).
        const qint64 cpuStart = cpuMilliseconds(started.helper->pid);
        const rlim_t cpuLimit = rlim_t(std::max<qint64>(cpuStart, 0) / 1000 + bound.cpuSeconds + 2);
        const rlimit cpu {cpuLimit, cpuLimit + 1};
        const rlimit memory {rlim_t(bound.memoryBytes), rlim_t(bound.memoryBytes)};
        ::prlimit(started.helper->pid, RLIMIT_CPU, &cpu, nullptr);
        ::prlimit(started.helper->pid, RLIMIT_AS, &memory, nullptr);
        if (send(started.helper->input, request))
            helper = std::move(started.helper);
    }
    if (!helper)
        return failed(QStringLiteral("brindova-svg stopped reading its requests"));

    const qint64 cpuStart = std::max<qint64>(cpuMilliseconds(helper->pid), 0);
    qint64 cpuUsed = 0;
    const QDeadlineTimer wall(qint64(bound.wallSeconds) * 1000);
    Answer answer(pixels);
    ErrorText errors;
    bool outputOpen = true;
    bool errorsOpen = true;
    for (;;) {
        pollfd looks[2] = {{outputOpen ? helper->output : -1, POLLIN, 0},
                           {errorsOpen ? helper->errors : -1, POLLIN, 0}};
        ::poll(looks, 2, kPollMs);
        if (errorsOpen)
            errorsOpen = errors.read(helper->errors);
        if (outputOpen) {
            const Answer::State state = answer.read(helper->output);
            if (state == Answer::State::Whole) {
                Result result;
                result.image = answer.image();
                keepReady(std::move(helper));
                return result;
            }
            if (state == Answer::State::Wrong) {
                helper->end();
                return failed(answer.problem());
            }
            outputOpen = state != Answer::State::Ended;
        }
        const qint64 cpuNow = cpuMilliseconds(helper->pid);
        if (cpuNow >= 0)
            cpuUsed = cpuNow - cpuStart;
        // Ended by itself? Looked at without reaping it, so that its group
        // is still its own when what it started is ended with it.
        siginfo_t info {};
        if (::waitid(P_PID, id_t(helper->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
            && info.si_pid == helper->pid) {
            // What it said last, as far as it has come.
            while (errorsOpen && readable(helper->errors))
                errorsOpen = errors.read(helper->errors) && errors.text().size() < kMaxErrorBytes;
            const int status = helper->end();
            return endedWithout(status, errors, answer, bound, cpuUsed);
        }
        QString stopped;
        Failure why = Failure::None;
        if (unwanted()) {
            stopped = QStringLiteral("the drawing is no longer wanted");
            why = Failure::NotWanted;
        } else if (cpuUsed > qint64(bound.cpuSeconds) * 1000) {
            stopped = QStringLiteral("it needs more than %1 s of CPU time to draw")
                          .arg(bound.cpuSeconds);
            why = Failure::TookTooLong;
        } else if (wall.hasExpired()) {
            stopped = QStringLiteral("it took longer than %1 s to draw").arg(bound.wallSeconds);
            why = Failure::TookTooLong;
        }
        if (!stopped.isEmpty()) {
            helper->end();
            return failed(stopped, why);
        }
    }
}

} // namespace SvgDrawing
