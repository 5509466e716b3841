#pragma once

#include "models/assistant_models.h"

#include <QString>

#include <optional>

// The assistant that needs no network and no model: from a request context
// and the user's text it builds a whole reply (text chosen by keywords and
// shaped by the persona, sources, action chips and up to three proposed
// operations), the home's opening message and its quick prompts.
//
// Everything here is a pure function of its arguments: no clock, no store,
// no state. The only outside value is the reply's creation time, which the
// overloads taking `createdAt` leave to the caller (the backend service
// answers with its own); the others stamp the reply with the current time.
// Every text is Chinese only.
class AssistantLocalResponder
{
public:
    static AssistantMessage replyFor(const AssistantClientContext &context, const QString &message,
                                     bool isOpening, const Timestamp &createdAt);
    static AssistantMessage replyFor(const AssistantClientContext &context, const QString &message,
                                     bool isOpening = false);

    // Quick prompts, the context's current book and the opening message.
    static AssistantHomePayload buildHomePayload(const AssistantClientContext &context,
                                                 const Timestamp &createdAt);
    static AssistantHomePayload buildHomePayload(const AssistantClientContext &context);

    static AssistantChatResult chat(const AssistantClientContext &context,
                                    std::optional<qint64> sessionId, const QString &message,
                                    const Timestamp &createdAt);
    static AssistantChatResult chat(const AssistantClientContext &context,
                                    std::optional<qint64> sessionId, const QString &message);

    // At most six, persona favourite first.
    static QStringList quickPrompts(const AssistantClientContext &context);
};
