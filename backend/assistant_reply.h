#pragma once

#include "assistant_store.h"
#include "models/assistant_models.h"
#include "service_config.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// What the assistant endpoints send: the reply rules shared by the home
// context and the chat stream, the stream's event lines and the request to
// the operator's model.
namespace AssistantReply {

// Only operations of whitelisted types, each carrying the whitelist's risk
// level, confirmation flag and message whatever it was proposed with.
QList<AssistantProposedOperation> whitelisted(const QList<AssistantProposedOperation> &operations);
AssistantMessage withWhitelistedOperations(AssistantMessage reply);

// The text in pieces of at most `codePoints` code points (a surrogate pair
// is never split).
QStringList pieces(const QString &text, int codePoints);

// One event line each, compact JSON.
QByteArray startEvent(qint64 sessionId);
QByteArray deltaEvent(qint64 sessionId, const QString &text);
QByteArray reasoningEvent(qint64 sessionId, const QString &text);
QByteArray finalEvent(qint64 sessionId, const AssistantMessage &reply);
QByteArray errorEvent(qint64 sessionId, const QString &message);

// The chat-completions request for a question: the assistant's role and the
// reader's context as the system message, the session's earlier turns, then
// the question.
QByteArray modelRequestBody(const ServiceConfig &config, const AssistantClientContext &context,
                            const QList<AssistantStore::StoredMessage> &history,
                            const QString &message);
QString systemPrompt(const AssistantClientContext &context);

} // namespace AssistantReply
