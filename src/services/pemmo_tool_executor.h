#pragma once

#include "models/llm_tool_call.h"
#include "utils/json_value.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <stdexcept>

class DataRepository;

// The JSON text a query tool hands back to the model.
struct ToolResult
{
    QString content;
};

// An action tool reached the executor; only the tool loop may handle those.
class PemmoToolExecutorException : public std::runtime_error
{
public:
    explicit PemmoToolExecutorException(const QString &message)
        : std::runtime_error(("PemmoToolExecutorException: " + message).toStdString())
        , m_message(message)
    {
    }
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// Runs the query tools against the stored data. Never fails towards the
// loop: every problem becomes {"error": ...}, which the model reads as the
// tool's result. Keeps nothing between calls but the repository.
class PemmoToolExecutor
{
public:
    explicit PemmoToolExecutor(DataRepository &repository);

    // Throws PemmoToolExecutorException for an action tool.
    QCoro::Task<ToolResult> execute(LlmToolCall call);

    // The text the model reads for a failure.
    static QString errorResult(const QString &message);

private:
    QCoro::Task<QString> dispatch(LlmToolCall call);
    QCoro::Task<QString> getLibraryBooks();
    QCoro::Task<QString> getNotesForBook(JsonObject arguments);
    QCoro::Task<QString> getRecentNotes(JsonObject arguments);
    QCoro::Task<QString> getReadingProgress(JsonObject arguments);
    QCoro::Task<QString> getUserMemory();
    QCoro::Task<QString> searchBookContent(JsonObject arguments);

    DataRepository &m_repository;
};
