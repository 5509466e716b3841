/*
 * Keeps each drawing's files in a locked temporary folder and clears folders whose owner has died.
 * A caller picks a place with drawingsPlace(), calls make() once and then write() for each file,
 * since write() builds its paths on the folder make() created; the destructor undoes it all. The
 * sweep in removeAbandoned() shares only the name prefix, the lock file and its text with live
 * folders, and the flock on that file tells the two apart.
 */
#include "screens/readers/v3/svg_drawing_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SvgDrawing {

QString drawingsPlace()
{
    const QString temp = QDir::tempPath(); // empty when it does not exist
    if (!temp.isEmpty() && QFileInfo(temp).isDir())
        return temp;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // lstat does not follow links, so a runtime path that is itself a symbolic link is refused, as
    // are a relative path and a folder another user owns.
    struct stat info = {};
    if (runtime.startsWith(QLatin1Char('/'))
        && ::lstat(QFile::encodeName(runtime).constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::getuid())
        return QDir::cleanPath(runtime);
    return {};
}

DrawingFolder::~DrawingFolder()
{
    // The lock is held until the folder is gone: closed earlier, it would let a sweep in another
    // program take the folder while it is being removed here.
    for (const QByteArray &file : std::as_const(m_files))
        ::unlink(file.constData());
    if (!m_path.isEmpty()) {
        ::unlink((m_path + '/' + lockName()).constData());
        ::rmdir(m_path.constData());
    }
    if (m_lock >= 0)
        ::close(m_lock);
    m_lock = -1;
}

bool DrawingFolder::make(const QString &place, QString *error)
{
    // mkdtemp writes the chosen name over the six X's in this buffer, so it must be writable and
    // end with them.
    QByteArray pattern
        = QFile::encodeName(place + QLatin1Char('/') + prefix() + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        *error = QStringLiteral("no folder for the drawing: ")
            + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Kept before locking is tried, so that the destructor also removes a folder whose locking
    // failed. Close-on-exec on the lock matters: a started process that inherited the descriptor
    // would hold the lock after this program ended.
    m_path = pattern;
    // Locked before it says whose it is: a folder that says so is locked
    // until its program ends.
    m_lock = ::open((m_path + '/' + lockName()).constData(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_lock < 0 || ::flock(m_lock, LOCK_EX | LOCK_NB) != 0
        || ::write(m_lock, lockText().constData(), size_t(lockText().size()))
            != ssize_t(lockText().size())) {
        *error = QStringLiteral("the folder for the drawing could not be locked: ")
            + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

std::optional<QByteArray> DrawingFolder::write(const QString &name, const QByteArray &bytes,
                                               QString *error)
{
    const QByteArray path = m_path + '/' + QFile::encodeName(name);
    const int fd
        = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("%1 could not be written for the drawing: %2")
                     .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    // Noted before the bytes go in, so a file cut short by a failed write is removed too.
    m_files.append(path);
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    // One write may take only part of the bytes: of 100, 60 may go first, then 40 from where it
    // stopped. Empty input leaves an empty file and succeeds.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            *error = QStringLiteral("%1 could not be written for the drawing: %2")
                         .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            return std::nullopt;
        }
        data += written;
        left -= written;
    }
    ::close(fd);
    return path;
}

void DrawingFolder::removeAbandoned(const QString &place)
{
    const QDir here(place);
    const QStringList names
        = here.entryList({prefix() + QLatin1Char('*')},
                         QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &name : names)
        removeIfAbandoned(QFile::encodeName(here.filePath(name)));
}

QString DrawingFolder::prefix()
{
    return QStringLiteral("brindova-svg-");
}

QByteArray DrawingFolder::lockName()
{
    return QByteArrayLiteral(".brindova-svg-drawing");
}

QByteArray DrawingFolder::lockText()
{
    return QByteArrayLiteral("brindova-svg drawing folder\n");
}

// An flock belongs to the opening of the file, not to the process, so a sweep cannot take the lock
// of a folder its own program is still drawing in.
void DrawingFolder::removeIfAbandoned(const QByteArray &path)
{
    struct stat folder = {};
    if (::lstat(path.constData(), &folder) != 0 || !S_ISDIR(folder.st_mode)
        || folder.st_uid != ::getuid())
        return;
    const QByteArray lockPath = path + '/' + lockName();
    // Without O_NONBLOCK, a FIFO under this name could hold the sweep up in open; what was opened
    // is checked for being a regular file below.
    const int lock = ::open(lockPath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (lock < 0)
        return; // not a folder it can tell is a drawing's
    struct stat held = {};
    // Larger than the 28 bytes of the lock text, so a file that goes on after it compares unequal.
    // A failed read gives -1, taken as empty text, which does not match either.
    char text[64] = {};
    const ssize_t got = ::read(lock, text, sizeof text);
    struct stat named = {};
    // Its lock taken, and still the one in the folder: its program has
    // ended (or has just removed it, which leaves nothing to do).
    if (::fstat(lock, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::getuid()
        && QByteArray(text, std::max<ssize_t>(got, 0)) == lockText()
        && ::flock(lock, LOCK_EX | LOCK_NB) == 0 && ::lstat(lockPath.constData(), &named) == 0
        && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
        // The lock file goes after the drawing's files: if this is interrupted, the folder can
        // still be recognised by a later sweep.
        removeDrawingFiles(path);
        ::unlink(lockPath.constData());
        ::rmdir(path.constData()); // fails, leaving it, if anything else is in it
    }
    ::close(lock);
}

bool DrawingFolder::isDrawingFileName(const QString &name)
{
    // "picture-12.png" matches; "picture-012.png" and a page name with capital hex digits do not,
    // so such files stay and keep the folder.
    static const QRegularExpression form(
        QStringLiteral("^(page-[0-9a-f]{16}\\.svg|picture-[1-9][0-9]{0,8}\\.(png|jpg|svg))$"));
    return form.match(name).hasMatch();
}

void DrawingFolder::removeDrawingFiles(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // Names are gathered first and removed after, so the directory does not change while it is
    // read. Both steps work from the open descriptor, not the path, and links and subfolders are
    // passed over.
    QList<QByteArray> files;
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        struct stat info = {};
        if (isDrawingFileName(name)
            && ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode))
            files.append(entry->d_name);
    }
    for (const QByteArray &file : std::as_const(files))
        ::unlinkat(fd, file.constData(), 0);
    ::closedir(dir);
}

} // namespace SvgDrawing
