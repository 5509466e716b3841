#pragma once

#include "service_config.h"

#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <thread>

class Database;

// The tables that count requests for the limits, and those of codes,
// verification grants and sessions, grow with every request: their rows are
// deleted once no limit counts them and nothing can use them any more. Rows
// still inside their window stay, so every limit holds as before.
class TablePruning
{
public:
    // Prunes at once and then every config.pruneIntervalSeconds, on a thread
    // of its own with its own connection, until destroyed.
    explicit TablePruning(const ServiceConfig &config);
    ~TablePruning();
    TablePruning(const TablePruning &) = delete;
    TablePruning &operator=(const TablePruning &) = delete;

    // Deletes from `db` what is past its window at `now` (ms since the
    // epoch), in short transactions; the number of rows deleted. Throws
    // ApiError when the database fails.
    static qint64 prune(const ServiceConfig &config, Database &db, qint64 now);

private:
    void run();

    const ServiceConfig m_config;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};
