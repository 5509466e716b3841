#pragma once

#include "models/assistant_models.h"
#include "models/book.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class DataRepository;
class PreferenceStore;

// What running one operation came to; the chat screen shows the message.
struct AssistantActionExecutionResult
{
    bool success = false;
    QString message;

    bool operator==(const AssistantActionExecutionResult &) const = default;
};

// The feedback form as the assistant opens it, pre-filled.
struct AssistantFeedbackRequest
{
    QString sourcePage = QStringLiteral("assistant");
    QString category = QStringLiteral("bug");
    QString description;
    QString contact;
    std::optional<QString> readerContext;
    std::optional<qint64> bookId;
    std::optional<QString> bookTitle;
    std::optional<QString> bookFormat;

    bool operator==(const AssistantFeedbackRequest &) const = default;
};

// What the executor needs of the screen that runs an operation: its dialogs,
// sheets and pages. The chat screen gives one (ScreenActionHost); tests a fake.
// Every page or sheet call completes when the user has closed it again.
class AssistantActionHost
{
public:
    virtual ~AssistantActionHost() = default;

    // The calling screen still exists.
    virtual bool isAlive() const = 0;
    // A yes/no dialog; any way of closing it other than yes answers false.
    virtual QCoro::Task<bool> confirm(QString title, QString text) = 0;
    // The reader for the book; completes when it closes.
    virtual QCoro::Task<void> openBook(Book book) = 0;
    // The note capture sheet with the book (none: a free note) and the
    // comment filled in; completes when it closes, saved or not.
    virtual QCoro::Task<void> openNoteDraft(std::optional<Book> book, QString comment) = 0;
    virtual QCoro::Task<void> openFeedback(AssistantFeedbackRequest request) = 0;
    virtual QCoro::Task<void> openAutoScanSettings() = 0;
};

// What the operations act on besides the calling screen: the stored data,
// the preferences and the program's shared state (the container wires these
// to its state holders).
struct AssistantActionContext
{
    DataRepository &repository;
    PreferenceStore &preferences;
    // Selects a main tab (AppTab::kHome and so on).
    std::function<void(int tab)> selectTab;
    // Hands a search to the shelf or to the notes tab.
    std::function<void(const QString &query)> searchLibrary;
    std::function<void(const QString &query)> searchNotes;
    // Switches the look to a theme style by its name.
    std::function<void(const QString &styleName)> setThemeStyle;
    // The assistant home reads its data again.
    std::function<void()> refreshAssistantHome;
};

// Runs one operation that the assistant proposed or that the user confirmed
// for the model: only whitelisted types, after a confirmation where the
// whitelist or the operation asks for one. Payload values come from a model
// and are checked: a value of the wrong kind gives a failure result. Errors of
// the repository and the pages reach the caller as errors of the task.
class AssistantActionExecutor
{
public:
    enum class Confirmation {
        AskWhenNeeded, // the operation's or the whitelist's flag asks first
        AlreadyGiven, // the user said yes to this very action (the tool sheet)
    };

    // Refuses before anything is asked: a type off the whitelist, a payload
    // value of the wrong kind, or a missing or unknown value the operation
    // needs. The failure message, or none when the operation may run.
    static std::optional<QString> checkOperation(const QString &type, const JsonObject &payload);

    static QCoro::Task<AssistantActionExecutionResult>
    executeOperation(AssistantActionHost &host, AssistantProposedOperation operation,
                     AssistantActionContext context, AssistantHomeState homeState,
                     Confirmation confirmation = Confirmation::AskWhenNeeded);
};
