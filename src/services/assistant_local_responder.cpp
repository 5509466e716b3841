/*
 * Composes assistant replies from fixed Chinese phrases and the reader's context, choosing the
 * topic by keywords in the message. The context's persona becomes a voice, which mostly changes
 * the last sentence of a reply. replyFor picks one text builder, then attaches sources, suggested
 * actions and proposed operations whatever the topic was. chat and buildHomePayload both go
 * through replyFor, the latter with the opening flag set and an empty message. Nothing is kept
 * between calls: what a reply knows comes in with the context.
 */
#include "services/assistant_local_responder.h"

#include "models/pemmo_persona.h"
#include "services/assistant_local_rules.h"
#include "utils/text_utils.h"

using namespace AssistantLocalRules;

namespace {

constexpr int kNoteLinesInReply = 3;
constexpr int kNoteLineLength = 30;
constexpr int kNoteSources = 2;
constexpr int kSourceSnippetLength = 48;
constexpr int kTopicKeywords = 3;
constexpr int kMaxQuickPrompts = 6;

enum class Voice { Warm, Calm, Coach };

QString lit(const char16_t *text)
{
    return QString::fromUtf16(text);
}

QStringList words(std::initializer_list<const char16_t *> list)
{
    QStringList result;
    for (const char16_t *word : list)
        result.append(lit(word));
    return result;
}

// Compares the id that the catalogue resolves, not the raw one from the context. An id that is
// neither the coach nor the calm one speaks with the warm voice.
Voice voiceFor(const AssistantClientContext &context)
{
    const QString &id = PemmoPersonaCatalog::resolveById(context.personaId).id;
    if (id == PemmoPersonaCatalog::kStudyCoach)
        return Voice::Coach;
    if (id == PemmoPersonaCatalog::kCalmReliable)
        return Voice::Calm;
    return Voice::Warm;
}

// The persona's tail of a reply; null pointers stand for none.
QString tail(Voice voice, const char16_t *coach, const char16_t *calm, const char16_t *warm)
{
    const char16_t *text = voice == Voice::Coach ? coach : voice == Voice::Calm ? calm : warm;
    return text ? lit(text) : QString();
}

// Gives the bare number; callers append the percent sign themselves, some of them as part of the
// following phrase.
QString percentText(const AssistantBookContext &book)
{
    return QString::number(progressPercent(book));
}

// The length counts UTF-16 units and leaves out the ellipsis, which comes on top. At a length of
// 30, a text of 30 units stays as it is, while one of 31 becomes 30 units plus the ellipsis.
QString cut(const QString &text, int length, const QString &ellipsis)
{
    return text.size() > length ? text.left(length) + ellipsis : text;
}

// "我记住了：" + summary + "。", or nothing without a summary. The stored
// summary usually ends its own sentence already; a second full stop after it
// would read as a typo.
QString memorySentence(const AssistantClientContext &context)
{
    const QString &summary = context.userMemory.learningFocusSummary;
    if (summary.isEmpty())
        return {};
    static const QString kSentenceEnds = QStringLiteral("。！？.!?");
    // back() needs a non-empty string, which the return above ensures. A summary ending in "？" is
    // left alone; one ending in a plain word gets "。".
    const bool ended = kSentenceEnds.contains(summary.back());
    return lit(u"我记住了：") + summary + (ended ? QString() : lit(u"。"));
}

// A titled book decides the text even when there are notes, which then add only a short remark.
// Both the book text and the notes text must contain "要不要", because applyOpeningPersonaDelta looks
// for that phrase; the last text has none and gets a sentence appended for the coach instead.
QString buildOpeningContent(const AssistantClientContext &context)
{
    const AssistantBookContext *book = titledBook(context);
    const bool hasNotes = !context.recentNotes.isEmpty();
    const QString memory = memorySentence(context);
    if (book) {
        return lit(u"你最近在读《") + book->title + lit(u"》，读到 ") + percentText(*book)
            + lit(u"% 了。") + (hasNotes ? lit(u"也看到了你最近的几条笔记。") : QString()) + memory
            + lit(u"要不要帮你回顾重点，还是直接问问题？");
    }
    if (hasNotes)
        return lit(u"我看到了你最近的笔记。") + memory + lit(u"要不要先整理成复习提要？");
    return lit(u"嗯，我在这。可以介绍 App 怎么用，或者导本书进来，我就能陪你读。") + memory;
}

// Only the coach changes the opening: with something to work on it turns
// the first question into a push, otherwise it asks for a goal.
QString applyOpeningPersonaDelta(QString text, Voice voice, bool somethingPresent)
{
    if (voice != Voice::Coach)
        return text;
    if (somethingPresent) {
        // The 3 below is the length of "要不要", so phrase and number must change together. For the
        // notes opening, "要不要先整理成复习提要？" becomes "先定一个方向——先整理成复习提要？". If the phrase is not found,
        // the text stays unchanged.
        const qsizetype at = text.indexOf(lit(u"要不要"));
        if (at >= 0)
            text.replace(at, 3, lit(u"先定一个方向——"));
        return text;
    }
    return text + lit(u" 定一个最近想攻克的目标，从那里开始。");
}

QString buildIdentityReply(const AssistantClientContext &context, Voice voice)
{
    const AssistantBookContext *book = titledBook(context);
    const QString middle = book
        ? lit(u"知道你现在在读《") + book->title + lit(u"》，可以陪你读、回顾笔记、解释内容。")
        : lit(u"可以介绍 App 怎么用，或者围绕你正在读的书和笔记聊。");
    return lit(u"我是Pemmo，Brindova里的阅读助手。") + middle
        + lit(u"也能帮你做一些 App 内操作，比如搜笔记、创建标签。")
        + tail(voice, u" 我会优先帮你推进下一步。", u" 我会给你清晰的结论和方向。",
               u" 有什么想聊的直接说。");
}

QString buildNoteReply(const AssistantClientContext &context, Voice voice)
{
    // Without notes the answer is the same for every voice, with no persona tail.
    if (context.recentNotes.isEmpty())
        return lit(u"你最近还没有新笔记。先去阅读器里做一条摘录，我就能帮你整理重点。");
    QStringList lines;
    // mid() accepts a list shorter than the limit, so one or two notes simply give fewer lines.
    for (const AssistantNoteContext &note : context.recentNotes.mid(0, kNoteLinesInReply)) {
        const QString title = note.bookTitle.isEmpty() ? lit(u"未命名") : note.bookTitle;
        lines.append(lit(u"《") + title + lit(u"》：")
                     + cut(noteExcerpt(note, lit(u"图片笔记")), kNoteLineLength, lit(u"…")));
    }
    return lit(u"最近笔记的重点：\n") + lines.join(QLatin1Char('\n'))
        + tail(voice, u"\n\n下一步可以用这些做一轮复习。",
               u"\n\n这几条是最近的核心记录，可以从这里找方向。", u"\n\n有哪条想展开聊？");
}

QString buildReadingAdviceReply(const AssistantClientContext &context, Voice voice)
{
    const AssistantBookContext *book = titledBook(context);
    if (!book) {
        return voice == Voice::Coach
            ? lit(u"你现在还没有在读的书。先去书架选一本，接下来我帮你制定读法。")
            : lit(u"你现在还没有在读的书。打开一本书，我就能给出更准确的建议。");
    }
    const QStringList &difficulties = context.userMemory.difficultyPatterns;
    // The + binds tighter than the ?:, so the whole sentence belongs to the second branch and
    // first() is reached only when the list has an entry. Only that first pattern is mentioned.
    const QString difficulty = difficulties.isEmpty() ? QString()
                                                      : lit(u"我注意到你最近比较常卡在")
            + difficulties.first() + lit(u"，后面我会从这个角度帮你解释。");
    return lit(u"《") + book->title + lit(u"》读到 ") + percentText(*book)
        + lit(u"% 了。继续推进当前章节，遇到不确定的地方记成带评论的笔记，后面问答会更准。")
        + difficulty
        + tail(voice, u" 这轮先只做一个最关键动作。", u" 先把路径走顺，不必同时开多条线。",
               nullptr);
}

QString buildSummaryReply(const AssistantClientContext &context, Voice voice)
{
    const AssistantBookContext *book = titledBook(context);
    // A titled book is required here even when notes exist; without one each voice gets this same
    // text.
    if (!book)
        return lit(
            u"我现在没有足够的在读书上下文。你先打开一本书，或者让我结合最近笔记来帮你总结。");
    return lit(u"我更适合结合你的阅读进度和笔记来总结《") + book->title
        + lit(u"》。先记几条关键摘录，我可以整理成更像样的提纲。")
        + tail(voice, u" 整理好了我们再推进下一章。", u" 这样总结会更准确，不容易遗漏。", nullptr);
}

QString buildFallbackReply(const AssistantClientContext &context, Voice voice)
{
    const QStringList &keywords = context.userMemory.recentTopicKeywords;
    // At most three keywords are named: four entries a, b, c, d give "a、b、c". Without keywords the
    // string is empty and disappears from both replies below.
    const QString topics = keywords.isEmpty() ? QString()
                                              : lit(u"我记住了你最近比较关注：")
            + keywords.mid(0, kTopicKeywords).join(lit(u"、")) + lit(u"。");
    if (const AssistantBookContext *book = titledBook(context)) {
        // The two questions quoted here contain words that replyFor tests for: "笔记" leads to the
        // note reply, "接下来" to the reading advice. Keep them in step with those lists, or the
        // suggestion ends up in this fallback again.
        return lit(u"我知道你在读《") + book->title + lit(u"》。") + topics
            + lit(u"可以问我\"总结最近笔记\"或\"接下来怎么读\"。")
            + tail(voice, u" 说一个最想推进的点，我帮你收敛。",
                   u" 说清楚你想搞明白什么，我给你一个判断。", u" 或者随便聊也行。");
    }
    return lit(u"你可以问我 App "
               u"怎么用，或者先导一本书、记几条笔记，我就能给出更贴近你学习状态的回答。")
        + topics
        + tail(voice, u" 定一个最近想攻克的目标，我们从那开始。", nullptr, u" 有什么直接问就行。");
}

// Lists what the context offers, not what the chosen text actually used: the book, up to two
// notes, then the memory summary, so four entries at most. An empty context gives an empty list.
QList<AssistantSource> sources(const AssistantClientContext &context)
{
    QList<AssistantSource> list;
    if (const AssistantBookContext *book = titledBook(context))
        list.append(
            {QStringLiteral("book"), book->title, lit(u"当前进度 ") + percentText(*book) + u'%'});
    for (const AssistantNoteContext &note : context.recentNotes.mid(0, kNoteSources)) {
        // The ellipsis here is three characters, so an excerpt of 60 units becomes 48 plus 3, 51
        // in all.
        list.append({QStringLiteral("note"),
                     note.bookTitle.isEmpty() ? lit(u"最近笔记") : note.bookTitle,
                     cut(noteExcerpt(note, lit(u"图片笔记")), kSourceSnippetLength,
                         QStringLiteral("..."))});
    }
    const QString &summary = context.userMemory.learningFocusSummary;
    if (!summary.isEmpty())
        list.append({QStringLiteral("memory"), lit(u"Pemmo记忆摘要"), summary});
    return list;
}

QList<AssistantAction> actions(const AssistantClientContext &context)
{
    QList<AssistantAction> list;
    // An untitled book still opens by its id.
    if (context.currentBook && context.currentBook->bookId) {
        list.append({QStringLiteral("open_book"),
                     lit(u"继续阅读"),
                     QStringLiteral("book"),
                     {{QStringLiteral("book_id"), *context.currentBook->bookId}}});
    }
    if (!context.recentNotes.isEmpty()) {
        list.append(
            {QStringLiteral("review_notes"), lit(u"回顾最近笔记"), QStringLiteral("notes"), {}});
    }
    // Added without a condition, so the list is never empty. The prompt contains "介绍", one of the
    // words that lead replyFor to the product guide.
    list.append({QStringLiteral("prefill_prompt"),
                 lit(u"介绍产品功能"),
                 QStringLiteral("prompt"),
                 {{QStringLiteral("prompt"), lit(u"介绍一下这个 App 能做什么")}}});
    return list;
}

void reorderQuickPromptsForPersona(QStringList &prompts, Voice voice)
{
    // These texts must equal the literals in quickPrompts character for character, since indexOf
    // looks for the whole entry. The warm favourite is in the list only when a memory summary
    // exists.
    const QString favourite = voice == Voice::Coach ? lit(u"我现在适合继续读什么")
        : voice == Voice::Calm                      ? lit(u"总结我最近的阅读重点")
                               : lit(u"回顾一下你记住的我的学习重点");
    const qsizetype at = prompts.indexOf(favourite);
    // Leaves out both -1, not in the list, and 0, already in front. For the coach with an empty
    // context the favourite sits at 2 and moves to 0, while the others keep their order.
    if (at > 0)
        prompts.move(at, 0);
}

} // namespace

AssistantMessage AssistantLocalResponder::replyFor(const AssistantClientContext &context,
                                                   const QString &message, bool isOpening,
                                                   const Timestamp &createdAt)
{
    const Voice voice = voiceFor(context);
    const QString text = TextUtils::trimmed(message);

    AssistantMessage reply;
    reply.role = QStringLiteral("assistant");
    reply.createdAt = createdAt;
    // The first matching branch wins, so the order of the tests is part of the behaviour. "总结最近笔记"
    // contains both "笔记" and "总结" and becomes a note review, because the note words are tested
    // before the summary words. An opening skips the keywords altogether.
    if (isOpening) {
        // Must be true in just the cases where buildOpeningContent uses its book or notes text,
        // since the coach's change relies on the wording of those two.
        const bool somethingPresent = titledBook(context) || !context.recentNotes.isEmpty();
        reply.content
            = applyOpeningPersonaDelta(buildOpeningContent(context), voice, somethingPresent);
        reply.messageType = QStringLiteral("reading_summary");
    } else if (containsAny(text,
                           words({u"你是谁", u"你叫啥", u"你叫什么", u"你是干嘛的", u"你能干嘛",
                                  u"你会什么"}))) {
        reply.content = buildIdentityReply(context, voice);
        reply.messageType = QStringLiteral("assistant_intro");
    } else if (containsAny(text, words({u"怎么用", u"如何用", u"功能", u"介绍", u"怎么导入"}))) {
        reply.content
            = lit(u"Brindova核心有三块：导书阅读、划线记笔记、让我结合你的书和笔记继续聊。"
                  u"先去书架导一本书，回来我就能陪你读。");
        reply.messageType = QStringLiteral("operation_guide");
    } else if (containsAny(text, words({u"笔记", u"摘录", u"复习", u"回顾"}))) {
        reply.content = buildNoteReply(context, voice);
        reply.messageType = QStringLiteral("note_review");
    } else if (containsAny(text, words({u"继续读", u"怎么读", u"接下来", u"适合读什么"}))) {
        reply.content = buildReadingAdviceReply(context, voice);
        reply.messageType = QStringLiteral("reading_summary");
    } else if (containsAny(text, words({u"讲了什么", u"主要讲什么", u"总结", u"概括"}))) {
        reply.content = buildSummaryReply(context, voice);
        reply.messageType = QStringLiteral("knowledge_answer");
    } else {
        reply.content = buildFallbackReply(context, voice);
        reply.messageType = QStringLiteral("clarification");
    }
    // From here on the chosen branch no longer matters: openings and fallback replies carry these
    // lists too.
    reply.sources = sources(context);
    reply.suggestedActions = actions(context);
    reply.proposedOperations = operations(context, text);
    return reply;
}

// Same reply, stamped with the current time.
AssistantMessage AssistantLocalResponder::replyFor(const AssistantClientContext &context,
                                                   const QString &message, bool isOpening)
{
    return replyFor(context, message, isOpening, Timestamp::now());
}

QStringList AssistantLocalResponder::quickPrompts(const AssistantClientContext &context)
{
    QStringList prompts = words({u"介绍一下这个 App 能做什么", u"总结我最近的阅读重点",
                                 u"我现在适合继续读什么", u"教我怎么做摘录"});
    // The book question goes first. The next two inserts both use index 1, so the later one, the
    // memory prompt, ends up before the notes prompt. Without a book the product introduction
    // keeps index 0. The four fixed prompts make both positions valid.
    if (const AssistantBookContext *book = titledBook(context))
        prompts.insert(0, lit(u"这本《") + book->title + lit(u"》主要讲了什么？"));
    if (!context.recentNotes.isEmpty())
        prompts.insert(1, lit(u"结合我最近的笔记给我一个复习建议"));
    if (!context.userMemory.learningFocusSummary.isEmpty())
        prompts.insert(1, lit(u"回顾一下你记住的我的学习重点"));
    // Reordering comes before the cut, so the favourite survives wherever it stood. With book,
    // notes and memory all present there are seven prompts, and the cut to six drops "教我怎么做摘录".
    reorderQuickPromptsForPersona(prompts, voiceFor(context));
    return prompts.mid(0, kMaxQuickPrompts);
}

AssistantHomePayload
AssistantLocalResponder::buildHomePayload(const AssistantClientContext &context,
                                          const Timestamp &createdAt)
{
    AssistantHomePayload payload;
    payload.quickPrompts = quickPrompts(context);
    // Passed on as the context holds it, without the titledBook check that the texts use.
    payload.currentBook = context.currentBook;
    payload.openingMessage = replyFor(context, QString(), true, createdAt);
    return payload;
}

AssistantHomePayload
AssistantLocalResponder::buildHomePayload(const AssistantClientContext &context)
{
    return buildHomePayload(context, Timestamp::now());
}

AssistantChatResult AssistantLocalResponder::chat(const AssistantClientContext &context,
                                                  std::optional<qint64> sessionId,
                                                  const QString &message,
                                                  const Timestamp &createdAt)
{
    // The session id goes back exactly as it came in; an absent one stays absent, as no session is
    // created here.
    return {sessionId, replyFor(context, message, false, createdAt)};
}

AssistantChatResult AssistantLocalResponder::chat(const AssistantClientContext &context,
                                                  std::optional<qint64> sessionId,
                                                  const QString &message)
{
    return chat(context, sessionId, message, Timestamp::now());
}
