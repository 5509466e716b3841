#pragma once

#include "models/assistant_models.h"
#include "utils/app_error.h"
#include "utils/event_stream.h"
#include "utils/json_value.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AppLocalizations;
class AssistantRepository;
class DataRepository;
class LocaleNotifier;
class NativeLlmRepository;
class PemmoMemoryFacade;
class PemmoPersonaNotifier;

// A second question while one is being answered.
class AssistantBusyError : public AppError
{
public:
    using AppError::AppError;
};

// The one conversation with Pemmo, and the only way to ask it: builds the
// request context of each question, streams the answer into the last
// message (merging streamed text at most every 48 ms), keeps the backend
// session, parks an action tool of the own model until the user answers,
// refreshes the home payload and keeps the chat as chat records.
//
// Its state is loading, data or error. Everything runs on the UI thread; the
// awaits of a question let other calls run in between, and each change
// replaces only the fields it names. A notifier destroyed while a question
// runs is never touched again by that question.
class AssistantNotifier : public QObject
{
    Q_OBJECT
public:
    enum class Status { Loading, Data, Error };

    static constexpr qint64 kInitialVisibleCount = 10;
    static constexpr qint64 kVisibleStep = 10;
    static constexpr int kRestoredRecords = 50;
    static constexpr qint64 kMergeIntervalMicros = 48000;

    static inline const QString kErrorPrefix = QStringLiteral("Pemmo云端对话暂时不可用：");
    static inline const QString kDefaultError = QStringLiteral("网络请求失败，请稍后再试。");
    static inline const QString kBusyMessage
        = QStringLiteral("Pemmo正在回答上一个问题，请等它答完再问。");

    // A monotonic clock in microseconds (tests put in their own).
    using Clock = std::function<qint64()>;

    AssistantNotifier(AssistantRepository &assistantRepository, PemmoMemoryFacade &memoryFacade,
                      PemmoPersonaNotifier &persona, NativeLlmRepository &nativeLlmRepository,
                      DataRepository &dataRepository, QObject *parent = nullptr);
    ~AssistantNotifier() override;

    void setClock(Clock clock) { m_clock = std::move(clock); }
    // The language of the notices the chat adds itself (a failed own model);
    // Chinese without one.
    void setLocale(const LocaleNotifier *locale) { m_locale = locale; }

    // What the chat says when the user's own model gave no answer and the
    // local responder answered instead.
    static QString modelFailureNotice(const ModelFailure &failure, const AppLocalizations &l10n);
    // Why the own model gave no answer, in words ("no answer within 5 s").
    static QString modelFailureReason(const ModelFailure &failure, const AppLocalizations &l10n);

    Status status() const { return m_status; }
    bool hasData() const { return m_status == Status::Data; }
    // The conversation; meaningful only with data (an empty state otherwise).
    const AssistantHomeState &state() const { return m_state; }
    // Why the last load failed (error state only).
    const QString &errorText() const { return m_error; }

    // Loads the initial state once; later calls do nothing.
    void build();

    // Asks a question; completes when the answer is over. An empty text, or
    // no data yet, does nothing. A question while one is being answered is
    // refused with AssistantBusyError. When the answer fails outright (a
    // question with pictures that no own model can take, the own model
    // failing on one), the reply becomes an error message, sending ends, and
    // the error reaches the caller.
    QCoro::Task<void> sendMessage(QString text, QList<AssistantImageInput> imageInputs = {});
    // Starts over with the opening message alone, on screen and in the
    // store. An answer on its way is given up: it never shows, nor is it
    // stored, and the chat takes a new question at once.
    void clearConversation();
    // The outcome text of an operation the chat carried out (not stored).
    void appendAssistantMessage(const QString &text);
    // The user's yes or no on the action tool that waits.
    void confirmToolCall(bool approved);
    // A fresh context and payload; a state without data loads anew. Never
    // fails: a failed reload ends in the error state.
    QCoro::Task<void> refreshHome();
    // As refreshHome, and the next question starts a new backend session.
    QCoro::Task<void> handleAuthSessionChanged();
    void loadMoreMessages();
    QCoro::Task<void> clearUserMemory();

signals:
    void changed();

private:
    struct Question;

    static QCoro::Task<AssistantClientContext> buildContext(PemmoMemoryFacade &memoryFacade,
                                                            PemmoPersonaNotifier &persona);
    QCoro::Task<void> loadInitialState();
    QCoro::Task<void> refresh(bool clearSession);
    QCoro::Task<void> streamAnswer(Question &question, QList<AssistantImageInput> imageInputs,
                                   QString text, JsonArray history);
    void saveRecord(const AssistantMessage &message, std::optional<qint64> sessionId,
                    const QString &failureLog);

    void flushPendingDeltas(Question &question, bool force = false);
    void publish(const Question &question, const AssistantHomeState::Changes &extra = {});
    void setState(const AssistantHomeState &state);
    void failPlaceholder(Question &question, const QString &errorText);

    static JsonArray buildHistory(const QList<AssistantMessage> &messages);
    qint64 now() const { return m_clock(); }

    AssistantRepository &m_assistantRepository;
    PemmoMemoryFacade &m_memoryFacade;
    PemmoPersonaNotifier &m_persona;
    NativeLlmRepository &m_nativeLlmRepository;
    DataRepository &m_dataRepository;
    Clock m_clock;
    const LocaleNotifier *m_locale = nullptr;
    // Cleared first thing in the destructor: a question or load that resumes
    // afterwards stops without touching this object.
    std::shared_ptr<bool> m_alive;
    // The answer being read, so the destructor can stop it.
    EventStream<AssistantStreamEvent> *m_activeStream = nullptr;

    Status m_status = Status::Loading;
    AssistantHomeState m_state;
    QString m_error;
    bool m_built = false;
    bool m_asking = false; // a question runs (from before its context is built)
    // Grows with every clearing. A question belongs to the conversation it
    // was asked in: once that is cleared, its answer is given up, neither
    // shown nor stored, and it no longer holds the next question back.
    quint64 m_conversation = 0;
    quint64 m_loadSerial = 0;
};
