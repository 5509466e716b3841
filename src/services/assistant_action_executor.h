#pragma once

#include "models/assistant_models.h"
#include "models/book.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class AppContainer;

struct AssistantActionExecutionResult
{
    bool success = false;
    QString message;
};

// What the executor needs of the screen that runs an operation.
class AssistantActionHost
{
public:
    virtual ~AssistantActionHost() = default;
    virtual bool isAlive() const = 0;
    virtual QCoro::Task<bool> confirm(QString title, QString text) = 0;
    virtual QCoro::Task<void> openBook(Book book) = 0;
    virtual QCoro::Task<void> openNoteDraft(std::optional<Book> book, QString comment) = 0;
    virtual QCoro::Task<void> openAutoScanSettings() = 0;
};

// Stand-in until the operation executor lands: every operation fails.
class AssistantActionExecutor
{
public:
    static QCoro::Task<AssistantActionExecutionResult>
    executeOperation(AssistantActionHost &host, AssistantProposedOperation operation,
                     AppContainer &container, AssistantHomeState homeState);
};
