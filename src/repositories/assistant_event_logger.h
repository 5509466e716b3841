#pragma once

#include "models/assistant_event.h"
#include "services/assistant_event_store.h"
#include "services/event_log.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class PreferenceStore;
class SecureKeyStore;
class QNetworkAccessManager;
class BackendAuthStore;
class AssistantRepository;

// The one entry for recording what the user does: every event is kept in the
// recent-event store and, when signed in, uploaded to the backend in the
// background. Lives in the AppContainer; destroying it ends the uploads
// still waiting for their replies.
class AssistantEventLogger
    : public QObject
    , public EventLog
{
    Q_OBJECT
public:
    AssistantEventLogger(PreferenceStore &preferences, SecureKeyStore &keys, QObject *parent = nullptr);
    ~AssistantEventLogger() override;

    // Completes once the event is stored; the upload is not waited for.
    QCoro::Task<void> log(QString eventType, QJsonObject metadata,
                          std::optional<qint64> bookId = std::nullopt,
                          std::optional<qint64> noteId = std::nullopt) override;

    AssistantEventStore &store() { return m_store; }

signals:
    // One upload attempt has ended (sent, skipped without a token, failed, or
    // called off because the logger is going away).
    void uploadSettled();

private:
    QCoro::Task<void> upload(AssistantEvent event);
    AssistantRepository &repository();

    PreferenceStore &m_preferences;
    AssistantEventStore m_store;
    std::unique_ptr<BackendAuthStore> m_auth;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<AssistantRepository> m_repository;
};
