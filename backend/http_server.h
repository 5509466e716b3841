#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <QString>

#include <thread>
#include <vector>

class BackendService;
class CatalogService;

// HTTP/1.1 over Boost.Beast: keep-alive, a per-route body cap checked before
// the body is read, an idle time-out. Requests run on a fixed pool of
// threads; each thread keeps its own database connection.
class HttpServer
{
public:
    HttpServer(BackendService &service, const QString &host, int port);
    ~HttpServer();

    // Serves the remote EPUB catalog's GET endpoints beside the API; set
    // before run(), kept alive by the caller.
    void setCatalog(const CatalogService *catalog) { m_catalog = catalog; }

    quint16 port() const;
    QString host() const;

    // Serves on `threads` threads until stop(); returns when they are done.
    void run(int threads);
    void stop();

private:
    void accept();

    BackendService &m_service;
    const CatalogService *m_catalog = nullptr;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
};
