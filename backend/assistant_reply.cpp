/*
 * Shapes what the assistant sends, both to the client and to the model. Replies pass through the
 * operation whitelist, texts are cut into pieces, and each stream event is built from a common
 * type and session pair and serialized as one JSON object. For the model, the reader's context
 * becomes the system prompt, which modelRequestBody() puts ahead of the earlier turns and the new
 * question. The functions keep no state, so they may be called in any order.
 */
#include "assistant_reply.h"

#include "models/pemmo_persona.h"
#include "services/assistant_action_catalog.h"
#include "utils/reading_progress.h"

#include <cmath>

namespace AssistantReply {

namespace {

JsonObject event(const QString &type, qint64 sessionId)
{
    return JsonObject {{QStringLiteral("type"), type}, {QStringLiteral("session_id"), sessionId}};
}

QByteArray line(const JsonObject &object)
{
    return JsonValue(object).toJsonBytes();
}

// Keeps a note on one line of the prompt. Trimming comes before measuring, so blank ends do not
// use up the limit. The limit counts UTF-16 units and the ellipsis comes on top: 250 units with a
// limit of 200 give 201.
QString oneLine(QString text, int maxLength)
{
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text = text.trimmed();
    return text.size() > maxLength ? text.left(maxLength) + QStringLiteral("…") : text;
}

} // namespace

// Looks each operation up by type and drops those the catalog does not know. The order is kept,
// and so are duplicates.
QList<AssistantProposedOperation> whitelisted(const QList<AssistantProposedOperation> &operations)
{
    QList<AssistantProposedOperation> kept;
    // A copy on purpose: the fields below are overwritten without touching the caller's list.
    for (AssistantProposedOperation operation : operations) {
        const std::optional<AssistantActionSpec> spec
            = AssistantActionCatalog::specFor(operation.type);
        if (!spec)
            continue;
        // These three are replaced even when the proposal set them, so a proposal cannot lower its
        // own risk or skip its confirmation.
        operation.riskLevel = spec->riskLevel;
        operation.requiresConfirmation = spec->requiresConfirmation;
        operation.confirmationMessage = spec->confirmationMessage;
        kept.append(operation);
    }
    return kept;
}

AssistantMessage withWhitelistedOperations(AssistantMessage reply)
{
    reply.proposedOperations = whitelisted(reply.proposedOperations);
    return reply;
}

// Walks the UTF-16 units and closes a piece after each `codePoints` characters. Ten letters in
// pieces of 4 give 4, 4 and 2. An empty text gives an empty list, and joining the pieces gives the
// text back.
QStringList pieces(const QString &text, int codePoints)
{
    QStringList list;
    QString piece;
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        piece += text.at(i);
        // A valid pair is taken in one step and counts once. A lone surrogate fails this test and
        // counts as a character of its own.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            piece += text.at(++i);
        if (++count == codePoints) {
            list.append(piece);
            piece.clear();
            count = 0;
        }
    }
    // The remainder shorter than a full piece; without this the end of the text would be lost.
    if (!piece.isEmpty())
        list.append(piece);
    return list;
}

QByteArray startEvent(qint64 sessionId)
{
    return line(event(QStringLiteral("start"), sessionId));
}

QByteArray deltaEvent(qint64 sessionId, const QString &text)
{
    JsonObject object = event(QStringLiteral("delta"), sessionId);
    object.insert(QStringLiteral("delta"), text);
    return line(object);
}

// Its type sets it apart from a "delta" event, but the text travels under the same "delta" key.
QByteArray reasoningEvent(qint64 sessionId, const QString &text)
{
    JsonObject object = event(QStringLiteral("reasoning_delta"), sessionId);
    object.insert(QStringLiteral("delta"), text);
    return line(object);
}

QByteArray finalEvent(qint64 sessionId, const AssistantMessage &reply)
{
    JsonObject object = event(QStringLiteral("final"), sessionId);
    object.insert(QStringLiteral("reply"), reply.toJson());
    return line(object);
}

QByteArray errorEvent(qint64 sessionId, const QString &message)
{
    JsonObject object = event(QStringLiteral("error"), sessionId);
    object.insert(QStringLiteral("message"), message);
    return line(object);
}

// Builds the prompt line by line: role and persona are there for any context, while the book, the
// notes and the memory add lines only when they hold something. Empty strings in the list become
// blank lines between sections.
QString systemPrompt(const AssistantClientContext &context)
{
    const PemmoPersonaProfile &persona = PemmoPersonaCatalog::resolveById(context.personaId);
    QStringList lines = {
        QStringLiteral("你是Brindova里的阅读助手Pemmo。"),
        QStringLiteral(
            "你的职责是围绕阅读、笔记、复习和学习陪伴来帮助用户，不要把自己说成通用聊天机器人。"),
        QStringLiteral("回答要自然、具体、少空话；上下文不足时直接说明，不要编造。用中文回答。"),
        QStringLiteral("当前人设：") + persona.name + QStringLiteral("。") + persona.description,
    };
    if (const std::optional<AssistantBookContext> &book = context.currentBook;
        book && !book->title.isEmpty()) {
        // The share is turned into a whole percentage: a normalized progress of 0.426 gives 42.6,
        // sent as 43.
        const double percent = std::round(normalizeReadingProgress(book->progress) * 100);
        lines << QString()
              << QStringLiteral("用户正在读：《") + book->title + QStringLiteral("》")
                + (book->author.isEmpty() ? QString() : QStringLiteral("，作者 ") + book->author)
                + QStringLiteral("，进度 ") + QString::number(percent, 'f', 0)
                + QStringLiteral("%。");
    }
    if (!context.recentNotes.isEmpty()) {
        lines << QString() << QStringLiteral("用户最近的笔记：");
        // At most five notes go in, from the front of the list, to bound the prompt. The reader's
        // own comment is preferred and the content is used when there is none; a note left without
        // text is skipped.
        for (const AssistantNoteContext &note : context.recentNotes.mid(0, 5)) {
            const QString text
                = oneLine(note.comment.value_or(note.content.value_or(QString())), 200);
            if (!text.isEmpty())
                lines << QStringLiteral("- 《") + note.bookTitle + QStringLiteral("》") + text;
        }
    }
    const PemmoUserMemory &memory = context.userMemory;
    if (!memory.learningFocusSummary.isEmpty())
        lines << QString() << QStringLiteral("学习重点：") + memory.learningFocusSummary;
    if (!memory.difficultyPatterns.isEmpty())
        lines << QStringLiteral("常见卡点：") + memory.difficultyPatterns.mid(0, 5).join(u'、');
    if (!memory.recentTopicKeywords.isEmpty())
        lines << QStringLiteral("最近关注：") + memory.recentTopicKeywords.mid(0, 8).join(u'、');
    return lines.join(QLatin1Char('\n'));
}

// Expects the history oldest first and without the new question, as assistantChat() reads it.
QByteArray modelRequestBody(const ServiceConfig &config, const AssistantClientContext &context,
                            const QList<AssistantStore::StoredMessage> &history,
                            const QString &message)
{
    JsonArray messages;
    messages.push_back(JsonObject {{QStringLiteral("role"), QStringLiteral("system")},
                                   {QStringLiteral("content"), systemPrompt(context)}});
    // Blank turns are left out. A stored role other than "user" is sent as the assistant's, so no
    // stored text can enter as a system message.
    for (const AssistantStore::StoredMessage &turn : history) {
        if (turn.content.trimmed().isEmpty())
            continue;
        messages.push_back(
            JsonObject {{QStringLiteral("role"),
                         turn.role == QLatin1String("user") ? QStringLiteral("user")
                                                            : QStringLiteral("assistant")},
                        {QStringLiteral("content"), turn.content}});
    }
    messages.push_back(JsonObject {{QStringLiteral("role"), QStringLiteral("user")},
                                   {QStringLiteral("content"), message}});
    const JsonObject body {
        {QStringLiteral("model"), config.modelName},
        {QStringLiteral("messages"), messages},
        {QStringLiteral("stream"), true},
        {QStringLiteral("stream_options"), JsonObject {{QStringLiteral("include_usage"), true}}},
        {QStringLiteral("temperature"), 0.7},
        {QStringLiteral("top_p"), 1.0},
        {QStringLiteral("presence_penalty"), 0.0},
        {QStringLiteral("frequency_penalty"), 0.0},
        {QStringLiteral("max_tokens"), config.modelMaxTokens},
    };
    return JsonValue(body).toJsonBytes();
}

} // namespace AssistantReply
