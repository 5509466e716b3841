#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// The most of a body kept in memory as it comes: a larger one goes to a file
// from its first byte past this.
constexpr std::uint64_t kBodyMemoryBytes = 16 * 1024;

// The disk that bodies being written to files take, in all and per client,
// taken as their bytes arrive and given back when their request ends.
class DiskRoom
{
public:
    DiskRoom(std::uint64_t total, std::uint64_t perClient)
        : m_total(total)
        , m_perClient(perClient)
    {
    }

    enum class Bound {
        None,
        Total, // max_body_disk_bytes
        PerClient, // max_body_disk_bytes_per_client
    };
    // Takes `bytes` more unless that would pass a bound: which one.
    Bound take(const std::string &client, std::uint64_t bytes);
    void give(const std::string &client, std::uint64_t bytes);
    std::uint64_t total() const { return m_total; }
    std::uint64_t perClient() const { return m_perClient; }

private:
    std::mutex m_mutex;
    const std::uint64_t m_total;
    const std::uint64_t m_perClient;
    std::uint64_t m_held = 0;
    std::unordered_map<std::string, std::uint64_t> m_byClient;
};

// Where a body past kBodyMemoryBytes goes: a file of its own in the body
// folder, unlinked the moment it is made, so only this request holds it and
// its disk is free once the request ends, however the service ends.
class BodyFile
{
public:
    BodyFile(QString folder, std::shared_ptr<DiskRoom> room, std::string client)
        : m_folder(std::move(folder))
        , m_room(std::move(room))
        , m_client(std::move(client))
    {
    }
    ~BodyFile();
    BodyFile(const BodyFile &) = delete;
    BodyFile &operator=(const BodyFile &) = delete;

    // Appends `bytes`, taking their disk first; the error says why not
    // (EDQUOT: a bound of the disk room, see passedBound()). Small pieces
    // gather in memory (at most kBodyMemoryBytes) and go to the file
    // together: a body of many small chunks costs few writes.
    boost::beast::error_code write(const char *data, std::size_t bytes);
    // Writes what has gathered; before the file is read back.
    boost::beast::error_code flush();
    std::uint64_t size() const { return m_size + m_gathered.size(); }
    // The bound that refused a write, if one did.
    DiskRoom::Bound passedBound() const { return m_passedBound; }
    // The whole file, read back for the request's handling (once flushed).
    std::optional<QByteArray> readAll() const;

    // The name every body file starts with.
    static const char *prefix() { return "brindova-body-"; }
    // Removes the body files a service killed while it made one may have
    // left in `folder` (only files of this user); the number removed.
    static int removeLeftovers(const QString &folder);

private:
    boost::beast::error_code open();
    boost::beast::error_code writeThrough(const char *data, std::size_t bytes);

    QString m_folder;
    std::shared_ptr<DiskRoom> m_room;
    std::string m_client;
    int m_fd = -1;
    // Bytes in the file (and taken from the disk room).
    std::uint64_t m_size = 0;
    std::string m_gathered;
    DiskRoom::Bound m_passedBound = DiskRoom::Bound::None;
};

// A request body as Beast reads it: in memory up to kBodyMemoryBytes, then in
// a BodyFile, written as it comes. `file` must be set before the body is
// read; it is opened only when the body grows past the memory share.
struct SpooledBody
{
    struct value_type
    {
        std::string memory;
        std::shared_ptr<BodyFile> file;
        bool inFile = false;
        std::uint64_t size() const { return inFile ? file->size() : memory.size(); }
    };

    class reader
    {
    public:
        template<bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields> &, value_type &body)
            : m_body(body)
        {
        }

        void init(const boost::optional<std::uint64_t> &, boost::beast::error_code &ec) { ec = {}; }

        template<class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence &buffers, boost::beast::error_code &ec)
        {
            std::size_t taken = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                const boost::asio::const_buffer buffer = *it;
                ec = append(static_cast<const char *>(buffer.data()), buffer.size());
                if (ec)
                    return taken;
                taken += buffer.size();
            }
            return taken;
        }

        void finish(boost::beast::error_code &ec)
        {
            ec = m_body.inFile ? m_body.file->flush() : boost::beast::error_code();
        }

    private:
        boost::beast::error_code append(const char *data, std::size_t bytes);

        value_type &m_body;
    };
};
