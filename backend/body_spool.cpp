/*
 * Keeps a request body in memory while it is small and moves it to an unlinked temporary file once
 * it grows. Bytes enter through the reader's append, pass to BodyFile::write, gather there, and
 * reach the disk in writeThrough, which first takes their room from DiskRoom. The last gathered
 * bytes need a flush before readAll, which sees just what is in the file. DiskRoom has its own
 * lock because files share it; BodyFile has none, so calls on one file must not overlap.
 */
#include "body_spool.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

boost::beast::error_code fromErrno(int error)
{
    return boost::beast::error_code(error, boost::system::generic_category());
}

} // namespace

DiskRoom::Bound DiskRoom::take(const std::string &client, std::uint64_t bytes)
{
    const std::lock_guard lock(m_mutex);
    std::uint64_t &mine = m_byClient[client];
    // The total is tested first, so it is the one reported when both are passed. With 90 of 100
    // held in all and 45 of 50 by this client, 10 more fit the total exactly but make 55 for the
    // client: PerClient.
    const Bound passed = m_held + bytes > m_total ? Bound::Total
        : mine + bytes > m_perClient              ? Bound::PerClient
                                                  : Bound::None;
    if (passed != Bound::None) {
        // The lookup above made an entry for a client new to the map; a refusal must not leave it
        // behind.
        if (mine == 0)
            m_byClient.erase(client);
        return passed;
    }
    m_held += bytes;
    mine += bytes;
    return Bound::None;
}

void DiskRoom::give(const std::string &client, std::uint64_t bytes)
{
    const std::lock_guard lock(m_mutex);
    m_held -= bytes;
    const auto it = m_byClient.find(client);
    if (it != m_byClient.end() && (it->second -= bytes) == 0)
        m_byClient.erase(it);
}

BodyFile::~BodyFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Gathered bytes that never reached the file took no room, so m_size alone is given back.
    if (m_size > 0)
        m_room->give(m_client, m_size);
}

boost::beast::error_code BodyFile::open()
{
    QByteArray path
        = QFile::encodeName(QDir(m_folder).filePath(QLatin1String(prefix()))) + "XXXXXX";
    // Fills in the X's within path itself, which is why the unlink below finds the right name.
    m_fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (m_fd < 0)
        return fromErrno(errno);
    // Nobody else needs its name: gone from the folder at once, the file
    // lives as long as this request holds it open.
    ::unlink(path.constData());
    return {};
}

boost::beast::error_code BodyFile::write(const char *data, std::size_t bytes)
{
    if (m_gathered.size() + bytes <= kBodyMemoryBytes) {
        if (m_gathered.capacity() < kBodyMemoryBytes)
            m_gathered.reserve(kBodyMemoryBytes);
        m_gathered.append(data, bytes);
        return {};
    }
    // Older bytes go first to keep the body in order. With 10000 gathered, a piece of 7000 would
    // make 17000, past 16384: the 10000 are written and the 7000 gathered.
    if (const boost::beast::error_code error = flush())
        return error;
    if (bytes < kBodyMemoryBytes) {
        m_gathered.append(data, bytes);
        return {};
    }
    return writeThrough(data, bytes);
}

boost::beast::error_code BodyFile::flush()
{
    if (m_gathered.empty())
        return {};
    const boost::beast::error_code error = writeThrough(m_gathered.data(), m_gathered.size());
    m_gathered.clear();
    return error;
}

boost::beast::error_code BodyFile::writeThrough(const char *data, std::size_t bytes)
{
    if (m_fd < 0) {
        if (const boost::beast::error_code error = open())
            return error;
    }
    m_passedBound = m_room->take(m_client, bytes);
    if (m_passedBound != DiskRoom::Bound::None)
        return fromErrno(EDQUOT);
    std::size_t written = 0;
    while (written < bytes) {
        const ssize_t n = ::write(m_fd, data + written, bytes - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            const int error = n < 0 ? errno : ENOSPC;
            // What went in stays counted with the file.
            m_room->give(m_client, bytes - written);
            m_size += written;
            return fromErrno(error);
        }
        written += std::size_t(n);
    }
    m_size += bytes;
    return {};
}

std::optional<QByteArray> BodyFile::readAll() const
{
    if (m_fd < 0)
        return QByteArray();
    QByteArray bytes(qsizetype(m_size), Qt::Uninitialized);
    std::uint64_t done = 0;
    while (done < m_size) {
        // Reads at an explicit offset, since the writes left the descriptor's own position at the
        // end.
        const ssize_t n = ::pread(m_fd, bytes.data() + done, m_size - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero here means the file is shorter than m_size: no result rather than a partly filled
        // one.
        if (n <= 0)
            return std::nullopt;
        done += std::uint64_t(n);
    }
    return bytes;
}

int BodyFile::removeLeftovers(const QString &folder)
{
    int removed = 0;
    const QDir dir(folder);
    const QStringList names = dir.entryList({QLatin1String(prefix()) + QLatin1Char('*')},
                                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat info
        {
        };
        // Another user's file of the same name (in a shared temporary
        // folder) is not this service's to remove.
        if (::lstat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        if (::unlink(path.constData()) == 0)
            ++removed;
    }
    return removed;
}

boost::beast::error_code SpooledBody::reader::append(const char *data, std::size_t bytes)
{
    if (!m_body.inFile && m_body.memory.size() + bytes <= kBodyMemoryBytes) {
        m_body.memory.append(data, bytes);
        return {};
    }
    if (!m_body.inFile) {
        // Past its share of memory: what came so far goes first, and the
        // memory goes back.
        m_body.inFile = true;
        if (!m_body.memory.empty()) {
            const boost::beast::error_code error
                = m_body.file->write(m_body.memory.data(), m_body.memory.size());
            // Swapping frees the buffer, where clear() could keep its capacity.
            std::string().swap(m_body.memory);
            if (error)
                return error;
        }
    }
    return m_body.file->write(data, bytes);
}
