/*
 * Turns stored books, notes, annotations and assistant events into a user memory and a request
 * context, and checks what comes out. Some tests write through the shelf's repository and the
 * event store, then let the facade collect the facts, build the memory and save it. Others fill a
 * PemmoRawFactsSnapshot by hand and call the facade's static functions, so limits and word
 * matching are checked without storage. The tests that rewrite the summary with a model add a
 * scripted chat server on the same preferences. Shelf, preferences and facade are rebuilt around
 * each test, so no stored state passes from one to the next.
 */
#include "repositories/native_llm_repository.h"
#include "services/assistant_event_store.h"
#include "services/pemmo_memory_facade.h"
#include "services/pemmo_model_store.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/model_shelf_fixture.h"
#include "support/scripted_chat_server.h"
#include "utils/book_content_key.h"
#include "utils/logger.h"

#include <QNetworkAccessManager>
#include <QtTest/QtTest>

namespace {

// Whether this launch's log has a line ending in `text`.
bool logged(const QString &text)
{
    // Only the end of a line is compared, so whatever the logger puts before the message does not
    // matter. init() resets the logger, which keeps a line from an earlier test from satisfying a
    // check here.
    const QStringList lines = Logger::sessionLogs();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString &line) { return line.endsWith(text); });
}

// Builds a book in memory only; nothing is saved. The id defaults to 1, so several books made
// without one share it, and tests that look at ids must pass their own.
Book bookNamed(const QString &title, double progress, const Timestamp &lastRead, qint64 id = 1)
{
    Book book;
    book.id = id;
    book.title = title;
    book.progress = progress;
    book.lastReadAt = lastRead;
    return book;
}

// The text block comes first and a comment block follows only if the comment is not empty. The one
// category applies to each tag given; left empty, a tag keeps its default category.
Note noteWith(const QString &text, const QString &comment = {}, const QStringList &tags = {},
              const QString &category = QString())
{
    Note note;
    QList<NoteBlock> blocks {NoteBlock::makeText(text)};
    if (!comment.isEmpty())
        blocks << NoteBlock::makeComment(comment);
    note.setBlocks(blocks);
    for (const QString &name : tags) {
        Tag tag;
        tag.name = name;
        if (!category.isEmpty())
            tag.category = category;
        note.tags << tag;
    }
    return note;
}

// The user's own model, answered by a scripted server; on once configured.
struct OwnModel
{
    explicit OwnModel(PreferenceStore &preferences)
        : models(preferences, keys)
        , native(models, network)
    {
    }

    // Until this runs, the preferences hold no profile pointing at the server, which is how a test
    // gets the case of a user without a model. The profile is stored before custom models are
    // switched on, and both steps are awaited so that a refresh started afterwards sees them.
    void configure()
    {
        PemmoModelProfile profile = PemmoModelProfile::create(
            QStringLiteral("p1"), QStringLiteral("Scripted"), server.baseUrl(),
            QStringLiteral("ref-1"), QStringLiteral("scripted-model"), true);
        // Caps a request at five seconds, so a reply that does not come cannot hold up the run for
        // long.
        profile.timeoutSeconds = 5;
        awaitTask(models.upsertProfile(profile, QStringLiteral("sk-1")));
        awaitTask(models.setCustomModelEnabled(true));
    }

    // Declaration order matters: members are constructed from top to bottom whatever the
    // initializer list says. The model store takes the keys, and the repository takes the store
    // and the network, so those must stay above their users. Destruction runs the other way round.
    QNetworkAccessManager network;
    InMemorySecureKeyStore keys;
    PemmoModelStore models;
    NativeLlmRepository native;
    ScriptedChatServer server;
};

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data supplies the rows for
// the test of the same name, which runs once per row and reads its columns with QFETCH.
class TestPemmoMemoryFacade : public QObject
{
    Q_OBJECT

private:
    // The preferences take their file path from the shelf, and the facade is built on both, so
    // init() fills these from top to bottom and cleanup() empties them from bottom to top.
    std::unique_ptr<ModelShelf> m_shelf;
    std::unique_ptr<PreferenceStore> m_preferences;
    std::unique_ptr<PemmoMemoryFacade> m_facade;

    // A null prompt, the default, leaves the metadata key out, while a blank one such as three
    // spaces is stored. The short-lived event store writes through the shared preferences, so the
    // facade built on them can read the event later.
    void logEvent(const QString &type, const QString &prompt = {})
    {
        AssistantEvent event;
        event.eventType = type;
        if (!prompt.isNull())
            event.metadata.insert(QStringLiteral("prompt"), prompt);
        AssistantEventStore(*m_preferences).append(event);
    }

    // Saves `count` marks, alternating underline and highlight, on neighbouring ranges: i = 0
    // gives 2 to 4, i = 1 gives 4 to 6. Numbering restarts with each call, so a second call for
    // the same book repeats the first ranges.
    void annotate(qint64 bookId, int count)
    {
        for (int i = 0; i < count; ++i) {
            ReadingAnnotation annotation;
            annotation.bookId = bookId;
            annotation.annotationType
                = i % 2 ? QStringLiteral("highlight") : QStringLiteral("underline");
            annotation.sourceCfiRange = QStringLiteral("epubcfi(/6/2!/4/%1)|epubcfi(/6/2!/4/%2)")
                                            .arg(i * 2 + 2)
                                            .arg(i * 2 + 4);
            awaitTask(m_shelf->repository().saveReadingAnnotation(annotation));
        }
    }

private slots:
    // Runs before each test and each data row, so rows cannot see one another's books, events or
    // log lines.
    void init()
    {
        Logger::resetForTests();
        m_shelf = std::make_unique<ModelShelf>();
        m_preferences = std::make_unique<PreferenceStore>(m_shelf->environment().preferencesFile());
        m_facade = std::make_unique<PemmoMemoryFacade>(m_shelf->repository(), *m_preferences);
    }

    // The facade goes first because it was built on the repository and the preferences, which must
    // outlive it.
    void cleanup()
    {
        m_facade.reset();
        m_preferences.reset();
        m_shelf.reset();
    }

    void emptyStoreGivesTheStartingMemory()
    {
        // Building the context also saves the memory, which is why the stored record can be read
        // back further down without a separate save.
        const AssistantClientContext context = awaitTask(m_facade->buildAssistantContext());
        QVERIFY(!context.currentBook);
        QVERIFY(context.recentNotes.isEmpty());
        QVERIFY(context.recentEvents.isEmpty());
        QVERIFY(!context.personaId && !context.personaName);
        const PemmoUserMemory &memory = context.userMemory;
        QCOMPARE(memory.learningFocusSummary,
                 QStringLiteral("你最近正在逐步积累自己的阅读与提问记录。"));
        QVERIFY(memory.activeBookTitles.isEmpty() && memory.recentTopicKeywords.isEmpty()
                && memory.recentQuestionSamples.isEmpty() && memory.recentNoteSamples.isEmpty()
                && memory.difficultyPatterns.isEmpty() && memory.subjectPreferences.isEmpty());
        // 0.15 is the lowest confidence expected in these tests, the value for a memory with no
        // facts behind it.
        QCOMPARE(memory.confidence, 0.15);
        // Saved over the previous record, exactly as built.
        const std::optional<PemmoUserMemory> stored = awaitTask(m_facade->getCurrentUserMemory());
        QVERIFY(stored);
        QCOMPARE(*stored, memory);
        // With no book in the store the log shows a dash in place of the current book.
        QVERIFY(logged(QStringLiteral("[Pemmo][Facts] Collected facts: books=0, notes=0, events=0, "
                                      "questions=0, currentBook=-")));
    }

    void storedReadingBecomesTheSummaryAndContext()
    {
        Book older = m_shelf->addBook(QStringLiteral("白鲸"), QStringLiteral("pdf"));
        // The format is in upper case here and in lower case in other tests; the content key
        // checked below must come out the same as BookContentKey gives for this book.
        Book current = m_shelf->addBook(QStringLiteral("三体"), QStringLiteral("EPUB"),
                                        QStringLiteral("santi.epub"), 0.25);
        // Only this book is given a progress and a reading time here. It is therefore the current
        // and sole active book, while the other one still appears among the recent samples.
        current.lastReadAt = Timestamp::now().addSecs(-3600);
        awaitTask(m_shelf->repository().saveBook(current));
        for (int i = 0; i < 5; ++i)
            m_shelf->addNote(current.id, current.title, QStringLiteral("第%1条摘录").arg(i),
                             QStringLiteral("我的想法 %1").arg(i), i);
        // The two books get different numbers of marks on purpose. The summary must say 3, the
        // count for the current book, and not 5, the total.
        annotate(current.id, 3);
        annotate(older.id, 2);
        logEvent(QStringLiteral("book.opened"));
        logEvent(QStringLiteral("assistant.prompt_used"),
                 QStringLiteral("  黑暗森林和猜疑链有什么区别  "));
        // A blank prompt is still an event but not a question: four events reach the context, yet
        // the summary counts 2 questions. The prompt before it shows that surrounding spaces are
        // trimmed from a sample.
        logEvent(QStringLiteral("assistant.prompt_used"), QStringLiteral("   "));
        logEvent(QStringLiteral("assistant.prompt_used"), QStringLiteral("帮我梳理人物"));

        const AssistantClientContext context = awaitTask(m_facade->buildAssistantContext());
        const PemmoUserMemory &memory = context.userMemory;
        // Each kind of fact adds its own clause: current book, note count, marks, questions. The
        // last clause names a difficulty pattern, one of those extractDifficultyPatterns returns
        // for questions.
        QCOMPARE(
            memory.learningFocusSummary,
            QStringLiteral("你最近主要在读《三体》，最近记了 5 条笔记，当前书里有 3 处重点标记，"
                           "也问过我 2 个问题，最近更需要我帮你处理概念区分。"));
        // Books, notes, questions and annotations are all present, which gives full confidence, as
        // in the "all four" row of confidence_data().
        QCOMPARE(memory.confidence, 1.0);
        QCOMPARE(memory.activeBookIds, QList<qint64> {current.id});
        QCOMPARE(memory.recentBookSamples, (QStringList {"三体", "白鲸"}));
        QCOMPARE(memory.recentQuestionSamples,
                 (QStringList {"黑暗森林和猜疑链有什么区别", "帮我梳理人物"}));
        // Notes come newest first: the last of the five added, number 4, leads both here and in
        // the context's recentNotes.
        QCOMPARE(memory.recentNoteSamples.first(), QStringLiteral("我的想法 4"));
        // Titles lead the topics. The five comments "我的想法 0" to "我的想法 4" each shorten to "我的想法",
        // because the single digit is too short to be a piece, so they add one keyword and not
        // five.
        QCOMPARE(memory.recentTopicKeywords.mid(0, 3), (QStringList {"三体", "白鲸", "我的想法"}));

        QVERIFY(context.currentBook);
        QCOMPARE(context.currentBook->bookId, std::optional<qint64>(current.id));
        QCOMPARE(context.currentBook->contentKey,
                 std::optional<QString>(BookContentKey::contentKeyFor(current)));
        QCOMPARE(context.currentBook->progress, 0.25);
        QCOMPARE(context.recentNotes.size(), 5);
        QCOMPARE(context.recentNotes.first().comment, std::optional<QString>("我的想法 4"));
        QCOMPARE(context.recentEvents.size(), 4);
        // Unlike notes, events stay in the order they were logged, oldest first.
        QCOMPARE(context.recentEvents.first().eventType, QStringLiteral("book.opened"));
        QVERIFY(logged(QStringLiteral("[Pemmo][Memory] Refreshed memory: summary=")
                       + memory.learningFocusSummary + QStringLiteral(", topics=")
                       + memory.recentTopicKeywords.join(QLatin1Char('/'))
                       + QStringLiteral(", confidence=1.00")));
    }

    void contentKeyOnlyForEpub()
    {
        m_shelf->addBook(QStringLiteral("扫描件"), QStringLiteral("pdf"));
        // A PDF can be the current book, but its context carries no content key.
        AssistantClientContext context = awaitTask(m_facade->buildAssistantContext());
        QVERIFY(context.currentBook && !context.currentBook->contentKey);
    }

    void eventWindow()
    {
        // Events 20 to 24 are questions and the other 26 are plain, so the windows checked below
        // can be told apart by number.
        for (int i = 0; i < 31; ++i) {
            if (i >= 20 && i < 25)
                logEvent(QStringLiteral("assistant.prompt_used"), QStringLiteral("问题%1").arg(i));
            else
                logEvent(QStringLiteral("event.%1").arg(i));
        }
        const PemmoRawFactsSnapshot snapshot = awaitTask(m_facade->collectRawFactsSnapshot());
        // The snapshot keeps the newest 30 of 31 events, so event.0 falls out and event.1 leads.
        // The five questions all lie inside that window.
        QCOMPARE(snapshot.recentEvents.size(), 30);
        QCOMPARE(snapshot.recentEvents.first().eventType, QStringLiteral("event.1"));
        QCOMPARE(snapshot.recentQuestions.size(), 5);
        const AssistantClientContext context = awaitTask(m_facade->buildAssistantContext());
        // The context narrows the list further to the last 12, numbers 19 to 30. The memory's
        // questions come from the wider window: cut from these 12 they would be the same five, but
        // only the first three of them, 20 to 22, become samples.
        QCOMPARE(context.recentEvents.size(), 12);
        QCOMPARE(context.recentEvents.first().eventType, QStringLiteral("event.19"));
        QCOMPARE(context.recentEvents.last().eventType, QStringLiteral("event.30"));
        QCOMPARE(context.userMemory.recentQuestionSamples,
                 (QStringList {"问题20", "问题21", "问题22"}));
    }

    void activityWindow_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<bool>("active");
        const qint64 day = 24 * 3600;
        QTest::newRow("unread, 15 days ago") << 0.0 << 15 * day << false;
        // The limit is inclusive: a book last read exactly 14 days ago is still active, and one
        // second more drops it.
        QTest::newRow("unread, exactly 14 days ago") << 0.0 << 14 * day << true;
        QTest::newRow("unread, a second over 14 days") << 0.0 << 14 * day + 1 << false;
        // Any progress above zero keeps a book active however long ago it was read; the 14 days
        // matter only for unread books.
        QTest::newRow("started, 15 days ago") << 0.01 << 15 * day << true;
        // A negative age puts the reading time one day ahead of now, which must count as recent
        // and not as an error.
        QTest::newRow("last read in the future") << 0.0 << -day << true;
    }

    void activityWindow()
    {
        QFETCH(double, progress);
        QFETCH(qint64, secondsAgo);
        QFETCH(bool, active);
        // One reading of the clock serves both the book's time and the call. With two readings,
        // the row at exactly 14 days could slip over the limit and fail by chance.
        const Timestamp now = Timestamp::now();
        PemmoRawFactsSnapshot snapshot;
        snapshot.recentBooks
            = {bookNamed(QStringLiteral("书"), progress, now.addSecs(-secondsAgo), 9)};
        const PemmoUserMemory memory = PemmoMemoryFacade::buildMemoryFromFacts(snapshot, now);
        QCOMPARE(memory.activeBookTitles, active ? QStringList {"书"} : QStringList {});
        QCOMPARE(memory.activeBookIds, active ? QList<qint64> {9} : QList<qint64> {});
        // No current book is set in this snapshot, so the summary lists the active titles instead
        // of naming the one book mainly being read.
        QCOMPARE(memory.learningFocusSummary,
                 active ? QStringLiteral("你最近在持续阅读 《书》。")
                        : QStringLiteral("你最近正在逐步积累自己的阅读与提问记录。"));
    }

    // A current book without a title cannot be named in the summary, so the wording falls back to
    // listing the active books, as if no current book were set.
    void blankCurrentTitleListsTheActiveBooks()
    {
        const Timestamp now = Timestamp::now();
        PemmoRawFactsSnapshot snapshot;
        // All four books are active: the first two by date, the last two by progress, 丙 even after
        // 90 days. The limit of three then leaves out 丁.
        snapshot.recentBooks
            = {bookNamed(QString(), 0, now, 0), bookNamed(QStringLiteral("乙"), 0, now, 2),
               bookNamed(QStringLiteral("丙"), 0.5, now.addSecs(-90 * 86400), 3),
               bookNamed(QStringLiteral("丁"), 0.5, now, 4)};
        snapshot.currentBook = snapshot.recentBooks.first();
        const PemmoUserMemory memory = PemmoMemoryFacade::buildMemoryFromFacts(snapshot, now);
        QCOMPARE(memory.learningFocusSummary,
                 QStringLiteral("你最近在持续阅读 《》、《乙》、《丙》。"));
        QCOMPARE(memory.activeBookIds, (QList<qint64> {2, 3})); // ids below 1 are left out
        QCOMPARE(memory.activeBookTitles, (QStringList {"", "乙", "丙"}));
        // Samples drop blank titles before taking three, so 丁 gets in here. The active titles take
        // three first and keep the blank one, which is why the two lists differ.
        QCOMPARE(memory.recentBookSamples, (QStringList {"乙", "丙", "丁"}));
        QCOMPARE(memory.confidence, 0.3);
    }

    void questionKeywords_data()
    {
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<QStringList>("difficulties");
        QTest::addColumn<QStringList>("preferences");
        // One question may match several categories: it asks for a difference and also for an
        // example, so it yields two difficulties. Only the example leads to a preference.
        QTest::newRow("one question, two categories")
            << QStringList {"这两个概念有什么区别？举个例子"}
            << QStringList {"概念区分", "例题理解"} << QStringList {"偏好举例说明"};
        // Two questions are about summarising, two about solving and one about meaning, so the
        // counts are 2, 2 and 1. The tie is settled by the fixed order of the table, not by which
        // question came first.
        QTest::newRow("ordered by count, ties in table order")
            << QStringList {"怎么做这道题", "总结一下", "解题步骤", "提纲", "什么意思"}
            << QStringList {"总结归纳", "做题方法", "概念区分"}
            << QStringList {"偏好先总结后展开", "偏好分步骤解释"};
        QTest::newRow("a question counts once per category")
            << QStringList {"区别和差别是什么", "举例"} << QStringList {"概念区分", "例题理解"}
            << QStringList {"偏好举例说明"};
        // Difficulties and preferences are matched against separate word lists, so a word can
        // count for one and not for the other.
        QTest::newRow("如何 prefers steps but is no method")
            << QStringList {"如何读得更快"} << QStringList {} << QStringList {"偏好分步骤解释"};
        QTest::newRow("nothing matches")
            << QStringList {"你好"} << QStringList {} << QStringList {};
    }

    void questionKeywords()
    {
        QFETCH(QStringList, questions);
        QFETCH(QStringList, difficulties);
        QFETCH(QStringList, preferences);
        // Both functions read the same questions and keep no state, so neither the facade object
        // nor the store is needed.
        QCOMPARE(PemmoMemoryFacade::extractDifficultyPatterns(questions), difficulties);
        QCOMPARE(PemmoMemoryFacade::extractExplanationPreferences(questions), preferences);
    }

    void snippetKeyword_data()
    {
        QTest::addColumn<QString>("text");
        // A null keyword means no result is expected; an empty but non-null string would be
        // compared as a real keyword.
        QTest::addColumn<QString>("keyword"); // null: none
        QTest::newRow("first piece of two or more") << "  光合作用   的条件  "
                                                    << "光合作用";
        // The text is a single piece with nothing to split on, so the result is simply its first
        // 12 characters.
        QTest::newRow("long piece cut to 12") << "量子力学与相对论的统一理论探讨"
                                              << "量子力学与相对论的统一理";
        QTest::newRow("punctuation splits") << "“黑洞”：是什么？"
                                            << "黑洞";
        // With no piece of two or more characters, the text itself is used, spaces included.
        QTest::newRow("single characters, short") << "a b c"
                                                  << "a b c";
        // That fallback is cut to 12 characters as well and not trimmed afterwards: six letters
        // and six spaces, hence the space at the end.
        QTest::newRow("single characters, long") << "a b c d e f g h"
                                                 << "a b c d e f ";
        QTest::newRow("only punctuation") << "，。！" << QString();
        // Brackets and quotes of both the ASCII and the Chinese kind split the text. 注, x and y
        // are single characters and are passed over until 甲乙.
        QTest::newRow("brackets and quotes") << "[注]'x' (y)【甲乙】"
                                             << "甲乙";
    }

    void snippetKeyword()
    {
        QFETCH(QString, text);
        QFETCH(QString, keyword);
        const std::optional<QString> found = PemmoMemoryFacade::extractSnippetKeyword(text);
        // The null row has to be tested apart, since there is no value to compare. In the other
        // rows value_or turns a missing keyword into a readable mismatch instead of reading an
        // empty optional.
        if (keyword.isNull())
            QVERIFY(!found);
        else
            QCOMPARE(found.value_or(QStringLiteral("<none>")), keyword);
        QVERIFY(!PemmoMemoryFacade::extractSnippetKeyword(std::nullopt));
    }

    void evidenceIsShortened()
    {
        // Forty characters become the first 36 plus three dots, 39 in all. Text of exactly 36 is
        // left whole, and runs of spaces, tabs and line breaks shrink to one space before the
        // result is returned.
        const QString forty = QString(40, QChar(u'字'));
        QCOMPARE(PemmoMemoryFacade::truncateEvidence(forty), QString(36, QChar(u'字')) + "...");
        QCOMPARE(PemmoMemoryFacade::truncateEvidence(QStringLiteral("  a \n\t b  ")),
                 QStringLiteral("a b"));
        QCOMPARE(PemmoMemoryFacade::truncateEvidence(QString(36, QChar(u'x'))),
                 QString(36, QChar(u'x')));
    }

    void confidence_data()
    {
        QTest::addColumn<bool>("books");
        QTest::addColumn<bool>("notes");
        QTest::addColumn<bool>("questions");
        QTest::addColumn<bool>("annotations");
        QTest::addColumn<double>("confidence");
        QTest::newRow("nothing") << false << false << false << false << 0.15;
        QTest::newRow("books alone") << true << false << false << false << 0.3;
        QTest::newRow("books and notes") << true << true << false << false << 0.6;
        // Annotations alone do not lift the confidence above the starting 0.15, though books alone
        // do.
        QTest::newRow("annotations alone") << false << false << false << true << 0.15;
        QTest::newRow("all four") << true << true << true << true << 1.0;
    }

    void confidence()
    {
        QFETCH(bool, books);
        QFETCH(bool, notes);
        QFETCH(bool, questions);
        QFETCH(bool, annotations);
        QFETCH(double, confidence);
        // Each flag fills one part of the snapshot and leaves the rest empty, so a row shows what
        // that mix of facts is worth. How many items there are is not varied.
        PemmoRawFactsSnapshot snapshot;
        if (books)
            snapshot.recentBooks = {bookNamed(QStringLiteral("书"), 0, Timestamp::now())};
        if (notes)
            snapshot.recentNotes = {noteWith(QStringLiteral("摘录"))};
        if (questions)
            snapshot.recentQuestions = {QStringLiteral("问")};
        snapshot.annotationCount = annotations ? 2 : 0;
        // The comparison allows for rounding, because fractions such as 0.3 and 0.15 have no exact
        // binary form.
        QVERIFY(qFuzzyCompare(PemmoMemoryFacade::estimateConfidence(snapshot), confidence));
    }

    void tagsFeedSubjectsAndTopics()
    {
        PemmoRawFactsSnapshot snapshot;
        // The middle book has no title, so it must not leave a blank entry among the topics.
        snapshot.recentBooks = {bookNamed(QStringLiteral("甲书"), 0, Timestamp::now()),
                                bookNamed(QString(), 0, Timestamp::now()),
                                bookNamed(QStringLiteral("乙书"), 0, Timestamp::now())};
        const QString subject = PemmoMemoryFacade::kSubjectCategory;
        // Five different subjects occur and 物理 occurs twice. Only four are kept, so 历史 drops out,
        // and 紫色 is not considered because its tag lacks the subject category.
        snapshot.recentNotes = {
            noteWith(QStringLiteral("正文一"), QStringLiteral("评论 一二"),
                     {"物理", "化学", "生物", "地理"}, subject),
            noteWith(QStringLiteral("甲书 其它"), {}, {"物理", "历史"}, subject),
            noteWith(QStringLiteral("x"), {}, {"紫色"}),
        };
        snapshot.recentQuestions = {QStringLiteral("最后的问题")};
        // Traced for the topics below: two titles, then 物理, 化学 and 生物 as the first note's first
        // three tags, then 评论 from its comment, which is preferred to its text. That makes six, so
        // the later notes and the question add nothing.
        QCOMPARE(PemmoMemoryFacade::extractSubjectPreferences(snapshot.recentNotes),
                 (QStringList {"物理", "化学", "生物", "地理"}));
        // Titles, then each note's first three tags and its snippet, then the
        // questions; repeats and blanks dropped, six at most.
        QCOMPARE(PemmoMemoryFacade::extractTopicKeywords(snapshot),
                 (QStringList {"甲书", "乙书", "物理", "化学", "生物", "评论"}));
    }

    void refreshPrompt()
    {
        PemmoRawFactsSnapshot snapshot;
        // With no facts there is nothing to ask a model about, and the prompt is empty.
        QCOMPARE(PemmoMemoryFacade::buildMemoryRefreshPrompt(snapshot), QString());
        // 0.125 is 12.5 percent, which the prompt shows rounded up to 13%.
        snapshot.currentBook = bookNamed(QStringLiteral("三体"), 0.125, Timestamp::now());
        // Four books, of which the prompt names three; the current one is listed again among them.
        snapshot.recentBooks = {*snapshot.currentBook, bookNamed(QStringLiteral("白鲸"), 0, {}),
                                bookNamed(QStringLiteral("围城"), 0, {}),
                                bookNamed(QStringLiteral("第四本"), 0, {})};
        // The line break in the first note becomes a space, so each note keeps to one line of the
        // prompt. The second note shows its comment in place of its text.
        snapshot.recentNotes = {noteWith(QStringLiteral("多行\n摘录"), QString()),
                                noteWith(QStringLiteral("正文"), QStringLiteral("评论在先"))};
        snapshot.recentQuestions = {QStringLiteral("问一"), QStringLiteral("问二")};
        QCOMPARE(PemmoMemoryFacade::buildMemoryRefreshPrompt(snapshot),
                 QStringLiteral("当前在读：《三体》，进度 13%\n"
                                "最近阅读过：《三体》、《白鲸》、《围城》\n"
                                "最近笔记（2 条）摘要：\n"
                                "  - 多行 摘录\n"
                                "  - 评论在先\n"
                                "最近问过的问题：\n"
                                "  - 问一\n"
                                "  - 问二"));
    }

    void modelRewritesTheSummary_data()
    {
        QTest::addColumn<int>("setup"); // 0 not configured, 1 long reply, 2 blank reply, 3 failure
        QTest::addColumn<bool>("changed");
        QTest::newRow("no own model") << 0 << false;
        QTest::newRow("long reply cut to 150") << 1 << true;
        QTest::newRow("blank reply") << 2 << false;
        QTest::newRow("model fails") << 3 << false;
    }

    void modelRewritesTheSummary()
    {
        QFETCH(int, setup);
        QFETCH(bool, changed);
        // Shares the preferences with the facade but starts unconfigured. Setup 0 leaves it so,
        // and setup 3 configures it without queueing a reply, which makes the request fail.
        OwnModel own(*m_preferences);
        NativeLlmRepository &native = own.native;
        ScriptedChatServer &server = own.server;
        if (setup > 0)
            own.configure();
        const QString longReply = QString(200, QChar(u'读'));
        if (setup == 1)
            server.enqueue(ScriptedChatServer::completion(longReply));
        else if (setup == 2)
            server.enqueue(ScriptedChatServer::completion(QStringLiteral("   ")));

        m_shelf->addBook(QStringLiteral("三体"), QStringLiteral("epub"), QStringLiteral("a.epub"),
                         0.5);
        // Building the context first saves a record. It is the baseline for the comparison, and it
        // makes it valid to dereference the stored memory after the refresh, whatever the model
        // did.
        const PemmoUserMemory before = awaitTask(m_facade->buildAssistantContext()).userMemory;
        awaitTask(m_facade->refreshSummaryWithLlm(native));
        const PemmoUserMemory after = *awaitTask(m_facade->getCurrentUserMemory());
        if (!changed) {
            // Without a usable reply the refresh must leave the stored record as it was, not blank
            // the summary.
            QCOMPARE(after, before);
            return;
        }
        // The reply has 200 characters and the first 150 are kept. The other parts of the memory
        // stay as collected, as the book samples show.
        QCOMPARE(after.learningFocusSummary, longReply.left(150));
        // Not strictly later, since both saves can fall on the same clock value.
        QVERIFY(after.updatedAt >= before.updatedAt);
        QCOMPARE(after.recentBookSamples, before.recentBookSamples);
        QVERIFY(logged(QStringLiteral("[Pemmo][Memory] LLM summary refreshed")));
        // The request holds the system prompt first and the collected facts second; the book's
        // progress of 0.5 appears there as 50%.
        const JsonArray messages = server.requests().first().messages();
        QCOMPARE(messages.at(0).toObject().value(u"content").toString(),
                 NativeLlmRepository::kMemorySystemPrompt);
        QVERIFY(messages.at(1)
                    .toObject()
                    .value(u"content")
                    .toString()
                    .startsWith(QStringLiteral("当前在读：《三体》，进度 50%")));
    }

    // Cleared, the memory stays empty until something new happens: nothing
    // read, noted, highlighted or asked before the clear comes back, not even
    // what was stored in the same second. What comes after is remembered,
    // and only that. The request context still names the book being read.
    void clearedMemoryRemembersOnlyWhatCameAfter_data()
    {
        // Names the one thing done after the clear; the empty string matches no branch and does
        // nothing.
        QTest::addColumn<QString>("activity");
        QTest::addColumn<QString>("summary"); // empty: no memory at all
        QTest::addColumn<QStringList>("books");
        QTest::addColumn<QStringList>("notes");
        QTest::addColumn<QStringList>("questions");
        QTest::newRow("nothing new")
            << QString() << QString() << QStringList() << QStringList() << QStringList();
        QTest::newRow("the book read again")
            << QStringLiteral("read") << QStringLiteral("你最近主要在读《三体》。")
            << QStringList {"三体"} << QStringList() << QStringList();
        // The new book becomes the current one, and 三体, read before the clear, must not appear
        // beside it.
        QTest::newRow("a book added")
            << QStringLiteral("add") << QStringLiteral("你最近主要在读《白鲸》。")
            << QStringList {"白鲸"} << QStringList() << QStringList();
        // The note belongs to 三体, yet the book stays out: a note alone does not count as reading
        // it. With no book to name, the summary opens with its starting sentence and adds the note
        // count.
        QTest::newRow("a note") << QStringLiteral(
            "note") << QStringLiteral("你最近正在逐步积累自己的阅读与提问记录，最近记了 1 条笔记。")
                                << QStringList() << QStringList {"新的想法"} << QStringList();
        QTest::newRow("a question")
            << QStringLiteral("question")
            << QStringLiteral("你最近正在逐步积累自己的阅读与提问记录，也问过我 1 个问题。")
            << QStringList() << QStringList() << QStringList {"讲讲猜疑链"};
        // Unlike a note, a mark does bring its book back, because the count of marks is told about
        // the current book.
        QTest::newRow("a highlight")
            << QStringLiteral("highlight")
            << QStringLiteral("你最近主要在读《三体》，当前书里有 1 处重点标记。")
            << QStringList {"三体"} << QStringList() << QStringList();
    }

    void clearedMemoryRemembersOnlyWhatCameAfter()
    {
        QFETCH(QString, activity);
        QFETCH(QString, summary);
        QFETCH(QStringList, books);
        QFETCH(QStringList, notes);
        QFETCH(QStringList, questions);
        DataRepository &repository = m_shelf->repository();
        // One fact of each kind is stored before the clear: a read book, a note, marks and a
        // question. Each could leak back into the memory afterwards.
        Book santi = m_shelf->addBook(QStringLiteral("三体"), QStringLiteral("epub"),
                                      QStringLiteral("santi.epub"), 0.3);
        santi.lastReadAt = Timestamp::now();
        awaitTask(repository.saveBook(santi));
        Note old;
        old.bookId = santi.id;
        old.bookTitle = santi.title;
        old.setBlocks({NoteBlock::makeText(QStringLiteral("旧的摘录")),
                       NoteBlock::makeComment(QStringLiteral("旧的想法"))});
        awaitTask(repository.saveNote(old));
        annotate(santi.id, 2);
        logEvent(QStringLiteral("assistant.prompt_used"), QStringLiteral("黑暗森林是什么"));
        const PemmoUserMemory before = awaitTask(m_facade->buildAssistantContext()).userMemory;
        // Proves that the old note really was in the memory; otherwise its absence later would
        // show nothing.
        QVERIFY(before.recentNoteSamples.contains(QStringLiteral("旧的想法")));

        awaitTask(m_facade->clearUserMemory());
        // Rebuilding straight after the clear must not undo it: the memory comes back empty and no
        // record is written for it.
        AssistantClientContext context = awaitTask(m_facade->buildAssistantContext());
        QCOMPARE(context.userMemory.learningFocusSummary, QString());
        QVERIFY(context.userMemory.recentTopicKeywords.isEmpty());
        QVERIFY(!awaitTask(m_facade->getCurrentUserMemory()));
        QVERIFY(context.currentBook && context.currentBook->title == santi.title);

        if (activity == QLatin1String("read")) {
            // Only the reading time changes; saving the same book with a later time is what counts
            // as reading it again.
            santi.lastReadAt = Timestamp::now();
            awaitTask(repository.saveBook(santi));
        } else if (activity == QLatin1String("add")) {
            Book added;
            added.title = QStringLiteral("白鲸");
            added.format = QStringLiteral("epub");
            added.filePath = QStringLiteral("moby.epub");
            added.lastReadAt = Timestamp::now();
            awaitTask(repository.saveBook(added));
        } else if (activity == QLatin1String("note")) {
            Note fresh;
            fresh.bookId = santi.id;
            fresh.bookTitle = santi.title;
            fresh.setBlocks({NoteBlock::makeComment(QStringLiteral("新的想法"))});
            awaitTask(repository.saveNote(fresh));
        } else if (activity == QLatin1String("question")) {
            logEvent(QStringLiteral("assistant.prompt_used"), QStringLiteral("讲讲猜疑链"));
        } else if (activity == QLatin1String("highlight")) {
            // Numbering restarts at zero, so this mark lies on a range already marked before the
            // clear. The summary must count it alone, as 1.
            annotate(santi.id, 1);
        }
        context = awaitTask(m_facade->buildAssistantContext());
        const PemmoUserMemory &memory = context.userMemory;
        QCOMPARE(memory.learningFocusSummary, summary);
        QCOMPARE(memory.recentBookSamples, books);
        QCOMPARE(memory.recentNoteSamples, notes);
        QCOMPARE(memory.recentQuestionSamples, questions);
        // Each of these is a single piece shorter than 12 characters, so it would turn up whole as
        // a keyword if the old fact were still used. The old title is not checked, since some rows
        // rightly bring it back.
        for (const QString &gone : {QStringLiteral("旧的想法"), QStringLiteral("黑暗森林是什么")})
            QVERIFY2(!memory.recentTopicKeywords.contains(gone),
                     qPrintable(memory.recentTopicKeywords.join(u'/')));
        const std::optional<PemmoUserMemory> stored = awaitTask(m_facade->getCurrentUserMemory());
        // An empty summary and a missing record go together: a memory with nothing in it is not
        // saved.
        QCOMPARE(bool(stored), !summary.isEmpty());
        if (stored)
            QCOMPARE(*stored, memory);
    }

    // The model rewriting the summary after the chat is cleared brings back
    // nothing from before a memory clear: with nothing new it is not asked.
    void modelSummaryAfterAClearWaitsForNewActivity()
    {
        OwnModel own(*m_preferences);
        own.configure();
        NativeLlmRepository &native = own.native;
        ScriptedChatServer &server = own.server;
        // A good reply is waiting, so a request would succeed and restore a summary. That makes
        // the empty request list at the end a real proof that the model was not asked.
        server.enqueue(ScriptedChatServer::completion(QStringLiteral("你在读《三体》。")));
        Book santi = m_shelf->addBook(QStringLiteral("三体"));
        santi.lastReadAt = Timestamp::now();
        awaitTask(m_shelf->repository().saveBook(santi));
        // Saves a memory naming the book, so the clear has something to remove.
        awaitTask(m_facade->buildAssistantContext());

        awaitTask(m_facade->clearUserMemory());
        awaitTask(m_facade->refreshSummaryWithLlm(native));
        QVERIFY(!awaitTask(m_facade->getCurrentUserMemory()));
        QCOMPARE(server.requests().size(), 0);
    }

    void clearingRemovesTheFile()
    {
        // Even an empty store yields a saved record as long as nothing has been cleared, so the
        // check after the clear starts from a file that exists.
        awaitTask(m_facade->buildAssistantContext());
        QVERIFY(awaitTask(m_facade->getCurrentUserMemory()));
        awaitTask(m_facade->clearUserMemory());
        QVERIFY(!awaitTask(m_facade->getCurrentUserMemory()));
        awaitTask(m_facade->clearUserMemory()); // a missing file is fine
        QVERIFY(logged(QStringLiteral("[Pemmo][Memory] Cleared user memory")));
    }
};

// Runs the tests under a QCoreApplication, which needs no display but gives the network code its
// event loop. The class with Q_OBJECT is declared in a source file, so its generated moc code has
// to be included here at the end.
QTEST_GUILESS_MAIN(TestPemmoMemoryFacade)
#include "tst_pemmo_memory_facade.moc"
