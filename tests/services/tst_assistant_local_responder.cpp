/*
 * Pins down, word for word, what AssistantLocalResponder answers from a message and a reading
 * context. A test describes its situation as a Shelf, contextFor turns that into the
 * AssistantClientContext, and the responder's reply, prompts or payload is compared with literal
 * values. The data slots vary three things: which parts of the context exist, which persona is
 * set, and which words the message holds. Since whole texts are compared, a changed comma or space
 * in the responder's wording fails here too. Book id 7, note 11 and the 38% in the expected values
 * all come from the helpers at the top.
 */
#include "services/assistant_local_responder.h"

#include <QtTest/QtTest>

namespace {

// 55 characters, long enough for both cuts. The first literal is exactly the 30 characters that a
// reply quotes before "…", and a source snippet takes 48.
const QString kLong = QStringLiteral("这是一段用来测试截断规则的很长很长的摘录文字它已经明显超过了"
                                     "三十个字符的限制所以会被截断而且还要超过四十八个字");

// A short description of a context: the flags switch whole parts on, the other fields fill them.
// Title, progress and id have no effect without book, nor the summary without memory.
struct Shelf
{
    bool book = false;
    QString title = QStringLiteral("三体");
    // Becomes 37.5 percent, and so 38 in the expected texts, which needs rounding half up.
    double progress = 0.375;
    bool bookId = true;
    bool notes = false;
    bool memory = false;
    QString summary = QStringLiteral("最近在啃科幻里的物理设定");
    QString persona; // empty: none
};

// Gives the note a book id when its title is that of the default shelf book; the other notes have
// none.
AssistantNoteContext note(qint64 id, const QString &bookTitle, std::optional<QString> content,
                          std::optional<QString> comment)
{
    AssistantNoteContext n;
    n.noteId = id;
    n.bookId = bookTitle == QStringLiteral("三体") ? std::optional<qint64>(7) : std::nullopt;
    n.bookTitle = bookTitle;
    n.content = std::move(content);
    n.comment = std::move(comment);
    return n;
}

// Parts that are switched off keep the defaults of AssistantClientContext, so a Shelf without
// flags or persona gives an untouched context.
AssistantClientContext contextFor(const Shelf &shelf)
{
    AssistantClientContext context;
    if (shelf.book) {
        AssistantBookContext book;
        if (shelf.bookId)
            book.bookId = 7;
        book.title = shelf.title;
        book.format = QStringLiteral("epub");
        book.progress = shelf.progress;
        context.currentBook = book;
    }
    if (shelf.notes) {
        // Each note covers a case: 11 has a comment with a line break that is preferred to its
        // content, 12 has no title and too long a text, 13 has neither content nor comment, and 14
        // is one more than a reply lists. The order counts, as the first is taken as the newest.
        context.recentNotes = {
            note(11, QStringLiteral("三体"), QStringLiteral("宇宙就是一座黑暗森林"),
                 QStringLiteral("黑暗森林法则\n很关键")),
            note(12, QString(), kLong, std::nullopt),
            note(13, QStringLiteral("人类简史"), std::nullopt, std::nullopt),
            note(14, QStringLiteral("第四本"), QStringLiteral("不会出现"), std::nullopt),
        };
    }
    if (shelf.memory) {
        context.userMemory.learningFocusSummary = shelf.summary;
        // Two patterns, of which the reading advice mentions just the first.
        context.userMemory.difficultyPatterns
            = {QStringLiteral("概念理解"), QStringLiteral("长句阅读")};
        // Four keywords, of which the fallback reply names the first three.
        context.userMemory.recentTopicKeywords
            = {QStringLiteral("黑暗森林"), QStringLiteral("三体问题"), QStringLiteral("费米悖论"),
               QStringLiteral("宇宙社会学")};
    }
    // Without a persona the context's own default stays; the rows below call that one "warm".
    if (!shelf.persona.isEmpty())
        context.personaId = shelf.persona;
    return context;
}

// Everything switched on: book, notes and memory.
Shelf rich(const QString &persona = {})
{
    Shelf shelf;
    shelf.book = shelf.notes = shelf.memory = true;
    shelf.persona = persona;
    return shelf;
}

// Nothing but the persona; tests switch on single parts afterwards.
Shelf empty(const QString &persona = {})
{
    Shelf shelf;
    shelf.persona = persona;
    return shelf;
}

// "type label payload" per operation, one a line.
QString describe(const QList<AssistantProposedOperation> &operations)
{
    // No operations give an empty text, which is how the rows below say that nothing is proposed.
    // Payloads are compared as JSON text, so the order of their keys counts too.
    QStringList lines;
    for (const AssistantProposedOperation &op : operations)
        lines.append(op.type + u' ' + op.label + u' ' + JsonValue(op.payload).toJsonText());
    return lines.join(u'\n');
}

} // namespace

// Lets QtTest carry a Shelf in a data column. It has to stand at global scope, after the full
// definition of Shelf and before its first use as a column type.
Q_DECLARE_METATYPE(Shelf)

class TestAssistantLocalResponder : public QObject
{
    Q_OBJECT
private slots:
    void intentForEachKeywordGroup_data();
    void intentForEachKeywordGroup();
    void replyTextsFollowPersonaAndData_data();
    void replyTextsFollowPersonaAndData();
    void openingPerPersonaAndData_data();
    void openingPerPersonaAndData();
    void progressPercentRounds_data();
    void progressPercentRounds();
    void operationRules_data();
    void operationRules();
    void quickPromptsPerPersonaAndData_data();
    void quickPromptsPerPersonaAndData();
    void sourcesAndActions();
    void emptyTitleBookCountsAsNoBookButKeepsItsId();
    void homePayloadAndChatArePure();
};

// The intent comes from keywords found anywhere in the message, and the groups are tried in a
// fixed order, so a message with words from two groups takes the earlier one.
void TestAssistantLocalResponder::intentForEachKeywordGroup_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("type");

    // Listed in the order of precedence that the mixed rows below depend on.
    const QList<std::pair<QString, QStringList>> groups {
        {"assistant_intro", {"你是谁", "你叫啥", "你叫什么", "你是干嘛的", "你能干嘛", "你会什么"}},
        {"operation_guide", {"怎么用", "如何用", "功能", "介绍", "怎么导入"}},
        {"note_review", {"笔记", "摘录", "复习", "回顾"}},
        {"reading_summary", {"继续读", "怎么读", "接下来", "适合读什么"}},
        {"knowledge_answer", {"讲了什么", "主要讲什么", "总结", "概括"}},
    };
    for (const auto &[type, keywords] : groups) {
        // The words put around each keyword show that it is found inside a sentence and need not
        // be the whole message.
        for (const QString &keyword : keywords)
            QTest::addRow("%s", qPrintable(keyword))
                << QStringLiteral("请问") + keyword + QStringLiteral("呢") << type;
    }
    // The built-in prompts.
    QTest::newRow("prompt intro") << "介绍一下这个 App 能做什么"
                                  << "operation_guide";
    QTest::newRow("prompt summary") << "总结我最近的阅读重点"
                                    << "knowledge_answer";
    QTest::newRow("prompt excerpt") << "教我怎么做摘录"
                                    << "note_review";
    // Matches by 回顾, so a question about memory is answered as a review of notes.
    QTest::newRow("prompt memory") << "回顾一下你记住的我的学习重点"
                                   << "note_review";
    QTest::newRow("prompt next") << "我现在适合继续读什么"
                                 << "reading_summary";
    QTest::newRow("prompt review") << "结合我最近的笔记给我一个复习建议"
                                   << "note_review";
    // Matches 讲了什么, not 主要讲什么, which the 了 in the middle breaks up.
    QTest::newRow("prompt title") << "这本《三体》主要讲了什么？"
                                  << "knowledge_answer";
    // The 笔记 inside the book title counts like any other text, and its group comes before the one
    // of 讲了什么.
    QTest::newRow("title with an earlier keyword") << "这本《读书笔记》主要讲了什么？"
                                                   << "note_review";
    // Holds both 你是谁 and 总结; the introduction is tried first.
    QTest::newRow("earlier group wins") << "你是谁？总结一下"
                                        << "assistant_intro";
    QTest::newRow("nothing matched") << "今天天气不错"
                                     << "clarification";
    // Blanks contain no keyword, so the message falls through to the same type as an unknown one.
    QTest::newRow("empty") << "   "
                           << "clarification";
}

// Uses the full context, so the type is seen to follow the message and not a lack of data. A local
// reply also carries no reasoning text and no model metadata.
void TestAssistantLocalResponder::intentForEachKeywordGroup()
{
    QFETCH(QString, message);
    QFETCH(QString, type);
    const AssistantMessage reply = AssistantLocalResponder::replyFor(contextFor(rich()), message);
    QCOMPARE(reply.messageType, type);
    QCOMPARE(reply.role, QStringLiteral("assistant"));
    QVERIFY(reply.reasoningContent.isEmpty() && !reply.llmMetadata);
}

// A reply is a body chosen by intent and available data, often followed by a tail that depends on
// the persona. The rows go through the intents one by one, with and without the data each of them
// can use.
void TestAssistantLocalResponder::replyTextsFollowPersonaAndData_data()
{
    QTest::addColumn<Shelf>("shelf");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");

    QTest::newRow("identity, book, coach")
        << rich("study_coach") << "你是谁"
        << "我是Pemmo，Brindova里的阅读助手。知道你现在在读《三体》，可以陪你读、回顾笔记、解释内容"
           "。"
           "也能帮你做一些 App 内操作，比如搜笔记、创建标签。 我会优先帮你推进下一步。";
    // An unknown persona id is no error: it gets a closing sentence that is neither the coach's
    // nor the calm one's.
    QTest::newRow("identity, nothing, unknown persona")
        << empty("night_owl") << "你会什么"
        << "我是Pemmo，Brindova里的阅读助手。可以介绍 App 怎么用，或者围绕你正在读的书和笔记聊。"
           "也能帮你做一些 App 内操作，比如搜笔记、创建标签。 有什么想聊的直接说。";
    QTest::newRow("identity, calm")
        << rich("calm_reliable") << "你叫啥"
        << "我是Pemmo，Brindova里的阅读助手。知道你现在在读《三体》，可以陪你读、"
           "回顾笔记、解释内容。也能帮你做一些 App 内操作，比如搜笔记、创建标签。"
           " 我会给你清晰的结论和方向。";
    // The guide takes no persona tail and ignores the book on the shelf.
    QTest::newRow("guide is the same for all")
        << rich("study_coach") << "怎么导入"
        << "Brindova核心有三块：导书阅读、划线记笔记、让我结合你的书和笔记"
           "继续聊。先去书架导一本书，回来我就能陪你读。";
    // Three of the four notes are listed. The comment of the first wins over its content, with its
    // line break turned into a space; the untitled one is called 未命名 and is cut after 30
    // characters; the one without text is called 图片笔记.
    QTest::newRow("notes, warm")
        << rich() << "复习"
        << "最近笔记的重点：\n《三体》：黑暗森林法则 很关键\n"
           "《未命名》：这是一段用来测试截断规则的很长很长的摘录文字它已经明显超过了…\n"
           "《人类简史》：图片笔记\n\n有哪条想展开聊？";
    // The list is the same as above; the persona changes just the sentence after the blank line.
    QTest::newRow("notes, coach tail")
        <<
        [] {
            Shelf s = empty("study_coach");
            s.notes = true;
            return s;
        }()
        << "笔记"
        << "最近笔记的重点：\n《三体》：黑暗森林法则 很关键\n"
           "《未命名》：这是一段用来测试截断规则的很长很长的摘录文字它已经明显超过了…\n"
           "《人类简史》：图片笔记\n\n下一步可以用这些做一轮复习。";
    QTest::newRow("no notes, coach")
        << empty("study_coach") << "回顾"
        << "你最近还没有新笔记。先去阅读器里做一条摘录，我就能帮你整理重点。";
    // Shows all three parts in order: progress with advice, the first difficulty from memory, then
    // the coach's tail after a space.
    QTest::newRow("advice, coach, difficulty")
        << rich("study_coach") << "接下来呢"
        << "《三体》读到 38% "
           "了。继续推进当前章节，遇到不确定的地方记成带评论的笔记，后面问答会更准。"
           "我注意到你最近比较常卡在概念理解，后面我会从这个角度帮你解释。 "
           "这轮先只做一个最关键动作。";
    // Without memory the difficulty sentence is missing, and the warm persona adds no tail to the
    // advice.
    QTest::newRow("advice, warm, no memory")
        <<
        [] {
            Shelf s = empty();
            s.book = true;
            return s;
        }()
        << "怎么读"
        << "《三体》读到 38% "
           "了。继续推进当前章节，遇到不确定的地方记成带评论的笔记，后面问答会更准。";
    QTest::newRow("advice, calm")
        << rich("calm_reliable") << "继续读"
        << "《三体》读到 38% 了。继续推进当前章节，遇到不确定的地方记成带评论的笔记，"
           "后面问答会更准。我注意到你最近比较常卡在概念理解，后面我会从这个角度帮你解释。"
           " 先把路径走顺，不必同时开多条线。";
    QTest::newRow("advice, no book, coach")
        << empty("study_coach") << "适合读什么"
        << "你现在还没有在读的书。先去书架选一本，接下来我帮你制定读法。";
    // Without a book the persona changes the advice itself, compare the coach's text in the row
    // before.
    QTest::newRow("advice, no book, calm")
        << empty("calm_reliable") << "适合读什么"
        << "你现在还没有在读的书。打开一本书，我就能给出更准确的建议。";
    QTest::newRow("summary, calm")
        << rich("calm_reliable") << "概括一下"
        << "我更适合结合你的阅读进度和笔记来总结《三体》。先记几条关键摘录，"
           "我可以整理成更像样的提纲。 这样总结会更准确，不容易遗漏。";
    QTest::newRow("summary, coach")
        << rich("study_coach") << "讲了什么"
        << "我更适合结合你的阅读进度和笔记来总结《三体》。先记几条关键摘录，"
           "我可以整理成更像样的提纲。 整理好了我们再推进下一章。";
    // The warm persona has no tail here, unlike the two rows before.
    QTest::newRow("summary, warm")
        << rich() << "讲了什么"
        << "我更适合结合你的阅读进度和笔记来总结《三体》。先记几条关键摘录，"
           "我可以整理成更像样的提纲。";
    // The coach's tail is missing as well once there is no book to summarise.
    QTest::newRow("summary, no book")
        << empty("study_coach") << "总结"
        << "我现在没有足够的在读书上下文。你先打开一本书，或者让我结合最近笔记来帮你总结。";
    // The topics come between the book and the suggestions, the first three of the four, joined by
    // 、.
    QTest::newRow("fallback, book, calm, topics")
        << rich("calm_reliable") << "嗯"
        << "我知道你在读《三体》。我记住了你最近比较关注：黑暗森林、三体问题、费米悖论。"
           "可以问我\"总结最近笔记\"或\"接下来怎么读\"。 说清楚你想搞明白什么，我给你一个判断。";
    // An empty message is answered like an unknown one.
    QTest::newRow("fallback, book, warm")
        <<
        [] {
            Shelf s = empty();
            s.book = true;
            return s;
        }()
        << ""
        << "我知道你在读《三体》。可以问我\"总结最近笔记\"或\"接下来怎么读\"。"
           " 或者随便聊也行。";
    QTest::newRow("fallback, book, coach")
        <<
        [] {
            Shelf s = empty("study_coach");
            s.book = true;
            return s;
        }()
        << "嗯"
        << "我知道你在读《三体》。可以问我\"总结最近笔记\"或\"接下来怎么读\"。"
           " 说一个最想推进的点，我帮你收敛。";
    QTest::newRow("fallback, nothing, coach")
        << empty("study_coach") << "嗯"
        << "你可以问我 App 怎么用，或者先导一本书、记几条笔记，我就能给出更贴近你学习状态的回答。"
           " 定一个最近想攻克的目标，我们从那开始。";
    // The calm tail of the fallback needs a book: with one it appears, as in the row with topics,
    // without one it does not. The coach and the warm persona have a tail in both cases.
    QTest::newRow("fallback, nothing, calm has no tail")
        << empty("calm_reliable") << "嗯"
        << "你可以问我 App 怎么用，或者先导一本书、记几条笔记，我就能给出更贴近你学习状态的回答。";
    // Remembered topics are mentioned even with no book and no notes.
    QTest::newRow("fallback, memory only, warm")
        <<
        [] {
            Shelf s = empty();
            s.memory = true;
            return s;
        }()
        << "嗯"
        << "你可以问我 App 怎么用，或者先导一本书、记几条笔记，我就能给出更贴近你学习状态的回答。"
           "我记住了你最近比较关注：黑暗森林、三体问题、费米悖论。 有什么直接问就行。";
}

// Compares the complete text, the blanks before the tails included.
void TestAssistantLocalResponder::replyTextsFollowPersonaAndData()
{
    QFETCH(Shelf, shelf);
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(AssistantLocalResponder::replyFor(contextFor(shelf), message).content, text);
}

// The opening is put together from what the context has: book with progress, notes, memory
// summary, then a question that depends on the parts present. The coach rewords that question
// where it can and otherwise gets a tail.
void TestAssistantLocalResponder::openingPerPersonaAndData_data()
{
    QTest::addColumn<Shelf>("shelf");
    QTest::addColumn<QString>("text");

    QTest::newRow("book, notes, memory, warm")
        << rich()
        << "你最近在读《三体》，读到 38% "
           "了。也看到了你最近的几条笔记。我记住了：最近在啃科幻里的物理设定。"
           "要不要帮你回顾重点，还是直接问问题？";
    QTest::newRow("same, calm unchanged")
        << rich("calm_reliable")
        << "你最近在读《三体》，读到 38% "
           "了。也看到了你最近的几条笔记。我记住了：最近在啃科幻里的物理设定。"
           "要不要帮你回顾重点，还是直接问问题？";
    // The coach's wording comes from putting 先定一个方向—— in the place of 要不要; the rest of the
    // sentence stays.
    QTest::newRow("same, coach")
        << rich("study_coach")
        << "你最近在读《三体》，读到 38% "
           "了。也看到了你最近的几条笔记。我记住了：最近在啃科幻里的物理设定。"
           "先定一个方向——帮你回顾重点，还是直接问问题？";
    // The lambda is called on the spot, to build a changed Shelf in the middle of a row.
    QTest::newRow("book only") << [] {
        Shelf s = empty();
        s.book = true;
        return s;
    }() << "你最近在读《三体》，读到 38% 了。要不要帮你回顾重点，还是直接问问题？";
    QTest::newRow("notes only, calm") << [] {
        Shelf s = empty("calm_reliable");
        s.notes = true;
        return s;
    }() << "我看到了你最近的笔记。要不要先整理成复习提要？";
    // The replacement works on the finished text and affects the first 要不要 alone. Here that one is
    // inside the user's own summary, so the closing question keeps its wording.
    QTest::newRow("coach replaces inside the summary") << [] {
        Shelf s = empty("study_coach");
        s.notes = s.memory = true;
        s.summary = QStringLiteral("要不要先读完第一部");
        return s;
    }() << "我看到了你最近的笔记。我记住了：先定一个方向——先读完第一部。要不要先整理成复习提要？";
    // The summary already ends in 。, and the opening must not add another.
    QTest::newRow("summary that ends its own sentence gets no second stop")
        <<
        [] {
            Shelf s = empty();
            s.memory = true;
            s.summary = QStringLiteral("你最近正在逐步积累自己的阅读与提问记录。");
            return s;
        }()
        << "嗯，我在这。可以介绍 App 怎么用，或者导本书进来，我就能陪你读。"
           "我记住了：你最近正在逐步积累自己的阅读与提问记录。";
    QTest::newRow("nothing, warm")
        << empty() << "嗯，我在这。可以介绍 App 怎么用，或者导本书进来，我就能陪你读。";
    // This text has no 要不要 to replace, so the coach gets a sentence at the end instead.
    QTest::newRow("nothing, coach")
        << empty("study_coach")
        << "嗯，我在这。可以介绍 App 怎么用，或者导本书进来，我就能陪你读。"
           " 定一个最近想攻克的目标，从那里开始。";
    QTest::newRow("memory only, coach")
        <<
        [] {
            Shelf s = empty("study_coach");
            s.memory = true;
            return s;
        }()
        << "嗯，我在这。可以介绍 App "
           "怎么用，或者导本书进来，我就能陪你读。我记住了：最近在啃科幻里的物理设定。"
           " 定一个最近想攻克的目标，从那里开始。";
}

// The third argument asks for the opening. The message is empty, and still the type is
// reading_summary instead of the clarification an empty message gets otherwise.
void TestAssistantLocalResponder::openingPerPersonaAndData()
{
    QFETCH(Shelf, shelf);
    QFETCH(QString, text);
    const AssistantMessage opening
        = AssistantLocalResponder::replyFor(contextFor(shelf), QString(), true);
    QCOMPARE(opening.content, text);
    QCOMPARE(opening.messageType, QStringLiteral("reading_summary"));
    QVERIFY(opening.proposedOperations.isEmpty());
}

void TestAssistantLocalResponder::progressPercentRounds_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<QString>("percent");
    QTest::newRow("fraction, half up") << 0.375 << "38";
    QTest::newRow("1.5 is a percentage") << 1.5 << "2";
    QTest::newRow("above 100") << 250.0 << "100";
    QTest::newRow("half of a percent") << 0.005 << "1";
    // 0.285 times 100 is slightly less than 28.5 in binary floating point, so it rounds down to
    // 28. Rounding a decimal text instead would give 29.
    QTest::newRow("binary noise below the half") << 0.285 << "28";
    QTest::newRow("negative") << -0.4 << "0";
    QTest::newRow("whole") << 1.0 << "100";
}

// The message selects the reading advice, which quotes the progress. The percentage is checked in
// the reply and in the book source, so that the two cannot drift apart.
void TestAssistantLocalResponder::progressPercentRounds()
{
    QFETCH(double, progress);
    QFETCH(QString, percent);
    Shelf shelf = empty();
    shelf.book = true;
    shelf.progress = progress;
    const AssistantMessage reply
        = AssistantLocalResponder::replyFor(contextFor(shelf), QStringLiteral("接下来"));
    QVERIFY(reply.content.startsWith(QStringLiteral("《三体》读到 ") + percent
                                     + QStringLiteral("% 了。")));
    QCOMPARE(reply.sources.first().snippet, QStringLiteral("当前进度 ") + percent + u'%');
}

// Each row gives the complete list of proposed operations, so an extra operation fails as much as
// a missing one. An empty expectation means that the words look like a request but must propose
// nothing.
void TestAssistantLocalResponder::operationRules_data()
{
    QTest::addColumn<Shelf>("shelf");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("operations");

    Shelf bookOnly = empty();
    bookOnly.book = true;
    Shelf notesOnly = empty();
    notesOnly.notes = true;

    // The description is the message without its outer blanks, and the book on the shelf is added.
    QTest::newRow("bug, with book")
        << bookOnly << " 阅读器有bug "
        << R"(draft_feedback 打开意见反馈并预填内容 {"category":"bug","description":"阅读器有bug",)"
           R"("book_id":7,"book_title":"三体","book_format":"epub"})";
    // The keyword is matched with its case, so "Bug" is not "bug".
    QTest::newRow("capital Bug proposes nothing") << bookOnly << "阅读器有Bug"
                                                  << "";
    // Without a book the book keys stay in the payload as null.
    QTest::newRow("suggestion, no book")
        << empty() << "意见反馈：建议加夜间模式"
        << R"(draft_feedback 打开意见反馈并预填内容 {"category":"suggestion",)"
           R"("description":"意见反馈：建议加夜间模式","book_id":null,"book_title":null,"book_format":null})";
    // The message asks for four things and the fourth, opening the notes, is dropped. The order is
    // that of the rules, not of the message: the feedback comes first although 记下来 stands before
    // 建议.
    QTest::newRow("more than three keeps the first three")
        << empty() << "帮我记下来这条建议，然后去设置，再打开笔记"
        << R"(draft_feedback 打开意见反馈并预填内容 {"category":"suggestion","description":"帮我记下来这条建议，然后去设置，再打开笔记",)"
           R"("book_id":null,"book_title":null,"book_format":null})"
           "\n"
           R"(draft_note 打开笔记草稿 {"comment":"帮我记下来这条建议，然后去设置，再打开笔记","book_id":null,"book_title":null})"
           "\n"
           R"(open_tab 打开设置 {"destination":"settings"})";
    QTest::newRow("tag in curly quotes")
        << empty() << "帮我创建标签“科幻 经典”"
        << R"(create_tag 创建标签「科幻 经典」 {"name":"科幻 经典"})";
    // Blanks inside the quotes are trimmed off the name.
    QTest::newRow("tag in single quotes") << empty() << "添加标签' 历史 '"
                                          << R"(create_tag 创建标签「历史」 {"name":"历史"})";
    // Corner brackets do not count as quotes, so they become part of the name and the label shows
    // them twice.
    QTest::newRow("tag in corner brackets keeps them")
        << empty() << "创建标签「历史」"
        << R"(create_tag 创建标签「「历史」」 {"name":"「历史」"})";
    // Without quotes the name starts after the linking 叫 and ends at the punctuation mark, which
    // leaves 物理学.
    QTest::newRow("tag by the pattern") << empty() << "新建一个标签叫 物理学，谢谢"
                                        << R"(create_tag 创建标签「物理学」 {"name":"物理学"})";
    QTest::newRow("tag with 加个") << empty() << "加个标签是哲学"
                                   << R"(create_tag 创建标签「哲学」 {"name":"哲学"})";
    // 加个 triggers the rule, 加一个 does not.
    QTest::newRow("加一个 is no trigger") << empty() << "加一个标签 历史"
                                          << "";
    QTest::newRow("tag without a name") << empty() << "创建标签。"
                                        << "";
    // Quotes with nothing but blanks give no name, and a tag is not proposed without one. The book
    // search treats the same case differently, see "empty quotes still a query".
    QTest::newRow("empty quoted tag") << empty() << "创建标签\" \""
                                      << "";
    QTest::newRow("continue reading needs an id") << bookOnly << "继续阅读"
                                                  << R"(open_book 继续阅读当前书 {"book_id":7})";
    QTest::newRow("continue reading without a book") << empty() << "回到阅读"
                                                     << "";
    QTest::newRow("theme by name")
        << empty() << "换成深色精致吧"
        << R"(switch_app_theme 切换为darkElegant主题 {"theme":"darkElegant"})";
    // Wanting another theme is not enough; the message has to name one.
    QTest::newRow("theme switch alone") << empty() << "切换主题"
                                        << "";
    QTest::newRow("book search in quotes") << empty() << "搜书“三体”"
                                           << R"(search_books 搜索书架：三体 {"query":"三体"})";
    QTest::newRow("book search by words")
        << empty() << "查找书 人类简史"
        << R"(search_books 搜索书架：人类简史 {"query":"人类简史"})";
    // Without search words the search is still offered, with an empty payload and a label of its
    // own.
    QTest::newRow("book search alone") << empty() << "找书"
                                       << "search_books 打开书架搜索 {}";
    // The quotes hold a blank, which is trimmed to an empty query. The query key is there all the
    // same, unlike in the row for the search alone.
    QTest::newRow("empty quotes still a query") << empty() << "搜书' '"
                                                << R"(search_books 搜索书架： {"query":""})";
    QTest::newRow("note search") << empty() << "搜索笔记 黑暗森林"
                                 << R"(search_notes 搜索笔记：黑暗森林 {"query":"黑暗森林"})";
    QTest::newRow("note search alone") << empty() << "找笔记"
                                       << "search_notes 打开笔记搜索 {}";
    QTest::newRow("auto scan") << empty() << "怎么扫描导入"
                               << "open_auto_scan_settings 打开自动扫描导入设置 {}";
    QTest::newRow("delete this book")
        << bookOnly << "删除这本书"
        << R"(delete_book 删除《三体》 {"book_id":7,"book_title":"三体"})";
    QTest::newRow("delete without a book") << empty() << "删除当前书籍"
                                           << "";
    // The newest note is the first in the list. Its excerpt is the comment with the line break
    // folded, and its book comes from the note itself, as the shelf has no current book.
    QTest::newRow("delete the newest note")
        << notesOnly << "删除最近笔记"
        << R"(delete_note 删除笔记 {"note_id":11,"note_excerpt":"黑暗森林法则 很关键","book_id":7,"book_title":"三体"})";
    QTest::newRow("delete note without notes") << empty() << "删除这条笔记"
                                               << "";
    QTest::newRow("paginated") << empty() << "改成分页模式"
                               << R"(switch_reader_mode 切换为左右翻页 {"mode":"paginated"})";
    // Naming the mode is enough, no word for switching is needed.
    QTest::newRow("scrolled") << empty() << "我喜欢上下滚动"
                              << R"(switch_reader_mode 切换为连续滚动 {"mode":"scrolled"})";
    QTest::newRow("notes tab") << empty() << "去笔记"
                               << R"(open_tab 打开笔记 {"destination":"notes"})";
}

// Proposals are made from the message and the context together, so the same words can give an
// operation on one shelf and none on another.
void TestAssistantLocalResponder::operationRules()
{
    QFETCH(Shelf, shelf);
    QFETCH(QString, message);
    QFETCH(QString, operations);
    const AssistantMessage reply = AssistantLocalResponder::replyFor(contextFor(shelf), message);
    QCOMPARE(describe(reply.proposedOperations), operations);
    // The whitelist fills in the risk of each.
    for (const AssistantProposedOperation &op : reply.proposedOperations) {
        // Deletions must be marked dangerous and must ask first, whichever rule proposed them;
        // other types are not checked here.
        if (op.type.startsWith(QStringLiteral("delete_"))) {
            QCOMPARE(op.riskLevel, QStringLiteral("dangerous"));
            QVERIFY(op.requiresConfirmation);
        }
    }
}

// There are four general prompts, and book, notes and memory each add one. At most six are shown:
// with everything on the shelf there would be seven, and the one about excerpts is left out.
void TestAssistantLocalResponder::quickPromptsPerPersonaAndData_data()
{
    QTest::addColumn<Shelf>("shelf");
    QTest::addColumn<QStringList>("prompts");

    const QString intro = QStringLiteral("介绍一下这个 App 能做什么");
    const QString summary = QStringLiteral("总结我最近的阅读重点");
    const QString next = QStringLiteral("我现在适合继续读什么");
    const QString excerpt = QStringLiteral("教我怎么做摘录");
    const QString title = QStringLiteral("这本《三体》主要讲了什么？");
    const QString review = QStringLiteral("结合我最近的笔记给我一个复习建议");
    const QString memory = QStringLiteral("回顾一下你记住的我的学习重点");

    QTest::newRow("nothing, warm") << empty() << QStringList {intro, summary, next, excerpt};
    // The coach moves 我现在适合继续读什么 to the front, the calm persona in the next row moves the summary
    // there; the others keep their order.
    QTest::newRow("nothing, coach")
        << empty("study_coach") << QStringList {next, intro, summary, excerpt};
    QTest::newRow("nothing, calm")
        << empty("calm_reliable") << QStringList {summary, intro, next, excerpt};
    QTest::newRow("everything, warm")
        << rich() << QStringList {memory, title, review, intro, summary, next};
    // Here the title comes before the memory prompt, while the warm persona has them the other way
    // round.
    QTest::newRow("everything, coach")
        << rich("study_coach") << QStringList {next, title, memory, review, intro, summary};
    QTest::newRow("everything, calm")
        << rich("calm_reliable") << QStringList {summary, title, memory, review, intro, next};
    // Without memory the count is exactly six, so the prompt about excerpts just fits.
    QTest::newRow("book and notes, warm") << [] {
        Shelf s = empty();
        s.book = s.notes = true;
        return s;
    }() << QStringList {title, review, intro, summary, next, excerpt};
}

void TestAssistantLocalResponder::quickPromptsPerPersonaAndData()
{
    QFETCH(Shelf, shelf);
    QFETCH(QStringList, prompts);
    QCOMPARE(AssistantLocalResponder::quickPrompts(contextFor(shelf)), prompts);
}

// Sources and suggested actions depend on the context and not on the message, which matches no
// keyword here.
void TestAssistantLocalResponder::sourcesAndActions()
{
    const AssistantMessage reply
        = AssistantLocalResponder::replyFor(contextFor(rich()), QStringLiteral("你好"));
    // The book, two of the four notes, and the memory.
    QCOMPARE(reply.sources.size(), 4);
    // The parentheses are needed: QCOMPARE is a macro and would otherwise split the braces at
    // their commas.
    QCOMPARE(reply.sources.at(0), (AssistantSource {"book", "三体", "当前进度 38%"}));
    QCOMPARE(reply.sources.at(1), (AssistantSource {"note", "三体", "黑暗森林法则 很关键"}));
    // Sources cut later than replies and in another style: 48 characters and three plain dots. An
    // untitled note is called 最近笔记 here, not 未命名.
    QCOMPARE(reply.sources.at(2),
             (AssistantSource {"note", "最近笔记", kLong.left(48) + QStringLiteral("...")}));
    QCOMPARE(reply.sources.at(3),
             (AssistantSource {"memory", "Pemmo记忆摘要", "最近在啃科幻里的物理设定"}));

    QCOMPARE(reply.suggestedActions.size(), 3);
    // Compared as JSON text, which fixes the key names and their order as well.
    QCOMPARE(
        JsonValue(reply.suggestedActions.at(0).toJson()).toJsonText(),
        QStringLiteral(
            R"({"type":"open_book","label":"继续阅读","target":"book","payload":{"book_id":7}})"));
    QCOMPARE(
        JsonValue(reply.suggestedActions.at(1).toJson()).toJsonText(),
        QStringLiteral(
            R"({"type":"review_notes","label":"回顾最近笔记","target":"notes","payload":{}})"));
    QCOMPARE(JsonValue(reply.suggestedActions.at(2).toJson()).toJsonText(),
             QStringLiteral(R"({"type":"prefill_prompt","label":"介绍产品功能","target":"prompt",)"
                            R"("payload":{"prompt":"介绍一下这个 App 能做什么"}})"));

    // With nothing on the shelf the suggestion to ask about the product is what remains.
    const AssistantMessage bare = AssistantLocalResponder::replyFor(contextFor(empty()), QString());
    QVERIFY(bare.sources.isEmpty());
    QCOMPARE(bare.suggestedActions.size(), 1);
    QCOMPARE(bare.suggestedActions.first().type, QStringLiteral("prefill_prompt"));
    QVERIFY(bare.proposedOperations.isEmpty());

    // A short image note: its excerpt is the placeholder.
    Shelf notes = empty();
    notes.notes = true;
    AssistantClientContext context = contextFor(notes);
    // Puts the note without any text first, so that it is the one both checks below look at.
    context.recentNotes = {context.recentNotes.at(2), context.recentNotes.at(0)};
    QCOMPARE(AssistantLocalResponder::replyFor(context, QString()).sources.first().snippet,
             QStringLiteral("图片笔记"));
    // The deletion uses a placeholder of its own for a note without text: 最近笔记, where the source
    // above says 图片笔记.
    const AssistantMessage deleted
        = AssistantLocalResponder::replyFor(context, QStringLiteral("删除当前笔记"));
    QCOMPARE(deleted.proposedOperations.first().payload.value(QStringLiteral("note_excerpt")),
             JsonValue("最近笔记"));
}

// Title and id are judged separately: without a title the texts speak as if there were no book,
// while operations and actions that need just the id go on working.
void TestAssistantLocalResponder::emptyTitleBookCountsAsNoBookButKeepsItsId()
{
    Shelf shelf = empty();
    shelf.book = true;
    shelf.title = QString();
    const AssistantClientContext context = contextFor(shelf);

    const AssistantMessage opening = AssistantLocalResponder::replyFor(context, QString(), true);
    QCOMPARE(opening.content,
             QStringLiteral("嗯，我在这。可以介绍 App 怎么用，或者导本书进来，我就能陪你读。"));
    QVERIFY(opening.sources.isEmpty());
    // The id alone is enough to suggest going on with the book.
    QCOMPARE(opening.suggestedActions.first().type, QStringLiteral("open_book"));
    QCOMPARE(AssistantLocalResponder::replyFor(context, QStringLiteral("总结")).content,
             QStringLiteral(
                 "我现在没有足够的在读书上下文。你先打开一本书，或者让我结合最近笔记来帮你总结。"));
    // The deletion needs a name to show, so 当前书籍 stands in for the missing title, in the label and
    // in the payload.
    QCOMPARE(
        describe(
            AssistantLocalResponder::replyFor(context, QStringLiteral("继续阅读，或者删除这本书"))
                .proposedOperations),
        QStringLiteral("open_book 继续阅读当前书 {\"book_id\":7}\n"
                       "delete_book 删除《当前书籍》 {\"book_id\":7,\"book_title\":\"当前书籍\"}"));
    // No prompt about the book comes first, as it would have no title to quote.
    QCOMPARE(AssistantLocalResponder::quickPrompts(context).first(),
             QStringLiteral("介绍一下这个 App 能做什么"));

    // A title of blanks is a title for the texts, but not for the deletion.
    shelf.title = QStringLiteral("  ");
    QCOMPARE(
        describe(AssistantLocalResponder::replyFor(contextFor(shelf), QStringLiteral("删除这本书"))
                     .proposedOperations),
        QStringLiteral("delete_book 删除《当前书籍》 {\"book_id\":7,\"book_title\":\"当前书籍\"}"));
}

// With the time passed in, the result depends on the arguments alone, so payloads and replies can
// be compared as whole values.
void TestAssistantLocalResponder::homePayloadAndChatArePure()
{
    const AssistantClientContext context = contextFor(rich("study_coach"));
    const Timestamp at = Timestamp::fromLocal(2024, 5, 1, 8, 30);

    const AssistantHomePayload payload = AssistantLocalResponder::buildHomePayload(context, at);
    QCOMPARE(payload.currentBook, context.currentBook);
    QCOMPARE(payload.quickPrompts, AssistantLocalResponder::quickPrompts(context));
    // The opening in the payload is the same reply that can be asked for directly. Both calls get
    // the same time, so that their stamps agree.
    QCOMPARE(payload.openingMessage,
             AssistantLocalResponder::replyFor(context, QString(), true, at));
    QCOMPARE(payload.openingMessage.createdAt, at);
    // The same inputs always give the same reply.
    QCOMPARE(AssistantLocalResponder::buildHomePayload(context, at), payload);

    const AssistantChatResult result
        = AssistantLocalResponder::chat(context, 42, QStringLiteral("你是谁"), at);
    // The session id is handed through as it came; without one it stays unset, as checked below.
    QCOMPARE(result.sessionId, 42);
    QCOMPARE(result.reply,
             AssistantLocalResponder::replyFor(context, QStringLiteral("你是谁"), false, at));
    QVERIFY(!AssistantLocalResponder::chat(context, std::nullopt, QStringLiteral("x")).sessionId);

    // Without a time argument the reply is stamped with the current time. Taking a time beforehand
    // gives a lower bound that holds however fast the call is.
    const Timestamp before = Timestamp::now();
    QVERIFY(AssistantLocalResponder::replyFor(context, QStringLiteral("x")).createdAt >= before);
}

// The responder tests need no GUI either, so a core application is enough.
QTEST_GUILESS_MAIN(TestAssistantLocalResponder)
#include "tst_assistant_local_responder.moc"
