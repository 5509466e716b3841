#include "repositories/assistant_event_logger.h"

#include "repositories/assistant_repository.h"
#include "services/backend_auth_store.h"
#include "services/backend_config.h"
#include "storage/preference_store.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

AssistantEventLogger::AssistantEventLogger(PreferenceStore &preferences, SecureKeyStore &keys,
                                           QObject *parent)
    : QObject(parent),
      m_preferences(preferences),
      m_store(preferences),
      m_auth(std::make_unique<BackendAuthStore>(keys, preferences))
{
}

AssistantEventLogger::~AssistantEventLogger()
{
    // Uploads still on the wire are called off: the network manager would
    // delete their replies unanswered and leave their coroutines waiting for
    // good. Aborting ends each reply now, so each upload finishes (and says
    // so) before its repository goes. One still waiting for its token stops
    // when the token comes (see AssistantRepository::logEvent).
    if (!m_network)
        return;
    const QList<QNetworkReply *> replies
        = m_network->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly);
    for (QNetworkReply *reply : replies)
        reply->abort();
}

AssistantRepository &AssistantEventLogger::repository()
{
    // Made on first use and kept: the base address is read once per process.
    if (!m_repository) {
        m_network = std::make_unique<QNetworkAccessManager>();
        m_repository = std::make_unique<AssistantRepository>(*m_network, *m_auth,
                                                             BackendConfig::baseUrl(m_preferences));
    }
    return *m_repository;
}

QCoro::Task<void> AssistantEventLogger::log(QString eventType, QJsonObject metadata,
                                            std::optional<qint64> bookId,
                                            std::optional<qint64> noteId)
{
    AssistantEvent event;
    event.eventType = std::move(eventType);
    event.metadata = std::move(metadata);
    event.bookId = bookId;
    event.noteId = noteId;
    event.createdAt = Timestamp::now();
    m_store.append(event);
    upload(event); // runs on by itself; failures end inside it
    co_return;
}

QCoro::Task<void> AssistantEventLogger::upload(AssistantEvent event)
{
    QPointer<AssistantEventLogger> self(this);
    co_await repository().logEvent(std::move(event));
    if (self)
        emit self->uploadSettled();
}
