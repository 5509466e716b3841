// Stores a small shelf (books, notes with tags, behaviour events, learner
// memory), builds the assistant's request context from what was stored, and
// prints for each persona what the local assistant says: the opening message,
// the quick prompts and the replies to a table of questions, with their
// sources, action chips and proposed operations. Ends with the time of one
// reply. Read the output as a user would.
#include "models/assistant_models.h"
#include "models/pemmo_persona.h"
#include "services/assistant_event_store.h"
#include "services/assistant_local_responder.h"
#include "storage/preference_store.h"
#include "storage/sqlite_repository.h"
#include "utils/book_content_key.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

#include <qcoro/qcorotask.h>

#include <algorithm>

namespace {

// Asked in this order for each persona, and again by index in the timed loop of main. A question
// added or removed changes the mix of work there, so the times before and after cannot be
// compared.
const QStringList kQuestions {
    QStringLiteral("你是谁"),
    QStringLiteral("这个 App 怎么用"),
    QStringLiteral("总结我最近的阅读重点"),
    QStringLiteral("结合我最近的笔记给我一个复习建议"),
    QStringLiteral("我现在适合继续读什么"),
    QStringLiteral("这本《三体》主要讲了什么？"),
    QStringLiteral("帮我创建标签“科幻经典”"),
    QStringLiteral("搜书“人类简史”，再搜索笔记 黑暗森林"),
    QStringLiteral("删除这本书"),
    QStringLiteral("阅读器翻页有bug"),
    QStringLiteral("切换到深色精致主题，改成左右翻页"),
    QStringLiteral("帮我记下来：猜疑链是关键，然后打开笔记"),
    QStringLiteral("今天天气不错"),
};

// Copies the book's id, title and progress as they stand at the call; later changes to the book do
// not reach the note. Nothing is stored here, the caller saves the result.
Note makeNote(const Book &book, const QString &excerpt, const QString &comment, int minutesAgo)
{
    Note note;
    note.bookId = book.id;
    note.bookTitle = book.title;
    note.sourceType = QStringLiteral("reader_selection");
    note.sourceProgress = book.progress;
    QList<NoteBlock> blocks {NoteBlock::makeText(excerpt)};
    // Without a comment the note holds the excerpt block alone, so the shelf gets notes of both
    // shapes.
    if (!comment.isEmpty())
        blocks.append(NoteBlock::makeComment(comment));
    note.setBlocks(blocks);
    // Each note gets its own age, which loadContext sorts by: minutesAgo 5 puts the time 300
    // seconds back.
    note.createdAt = Timestamp::now().addSecs(-60 * minutesAgo);
    return note;
}

// The coroutine keeps references to both stores across its suspensions, so they must outlive the
// task. main ensures this by blocking until it is done.
QCoro::Task<void> fillShelf(SqliteRepository &repo, AssistantEventStore &events)
{
    co_await repo.init();
    co_await repo.initBuiltInTags();

    Book threeBody;
    threeBody.title = QStringLiteral("三体");
    threeBody.author = QStringLiteral("刘慈欣");
    threeBody.format = QStringLiteral("epub");
    threeBody.filePath = QStringLiteral("three_body.epub");
    threeBody.progress = 0.375;
    // Ten minutes ago against a day ago for the second book: this is what makes loadContext choose
    // this one as the current book. Swapping the two times would change the answers about the
    // current book.
    threeBody.lastReadAt = Timestamp::now().addSecs(-600);
    co_await repo.saveBook(threeBody);

    Book sapiens;
    sapiens.title = QStringLiteral("人类简史");
    sapiens.author = QStringLiteral("尤瓦尔·赫拉利");
    sapiens.format = QStringLiteral("pdf");
    sapiens.filePath = QStringLiteral("sapiens.pdf");
    sapiens.progress = 0.8;
    sapiens.lastReadAt = Timestamp::now().addSecs(-86400);
    co_await repo.saveBook(sapiens);

    Note first
        = makeNote(threeBody, QStringLiteral("宇宙就是一座黑暗森林，每个文明都是带枪的猎人。"),
                   QStringLiteral("黑暗森林法则：\n生存是文明的第一需要"), 5);
    // Saved before the tag is linked, so the link refers to a note that is already stored.
    co_await repo.saveNote(first);
    const Tag scifi = co_await repo.getOrCreateTag(QStringLiteral("科幻"), std::nullopt);
    TagList links {scifi};
    co_await repo.updateNoteTags(first, links);
    Note second
        = makeNote(threeBody, QStringLiteral("给岁月以文明，而不是给文明以岁月。"), QString(), 30);
    co_await repo.saveNote(second);
    Note third = makeNote(
        sapiens,
        QStringLiteral("认知革命让智人能够谈论并不存在的事物，这种虚构的能力让大规模合作成为可能，"
                       "也是人类社会一切制度的起点。"),
        QString(), 120);
    co_await repo.saveNote(third);

    PemmoUserMemory memory;
    memory.learningFocusSummary = QStringLiteral("最近主要在读科幻，关注宇宙社会学的设定");
    memory.difficultyPatterns = {QStringLiteral("概念理解")};
    memory.recentTopicKeywords = {QStringLiteral("黑暗森林"), QStringLiteral("猜疑链"),
                                  QStringLiteral("费米悖论"), QStringLiteral("认知革命")};
    memory.activeBookIds = {threeBody.id, sapiens.id};
    memory.activeBookTitles = {threeBody.title, sapiens.title};
    memory.confidence = 0.6;
    co_await repo.savePemmoUserMemory(memory);

    // The pairs hold copies of the books, and the braced list lives until the loop ends, so the
    // references bound here stay valid. The events are appended in the order listed, with the
    // note's event last.
    for (const auto &[type, book] : {std::pair {QStringLiteral("book.opened"), sapiens},
                                     std::pair {QStringLiteral("book.opened"), threeBody},
                                     std::pair {QStringLiteral("note.created"), threeBody}}) {
        AssistantEvent event;
        event.eventType = type;
        event.bookId = book.id;
        event.metadata.insert(QStringLiteral("title"), book.title);
        events.append(event);
    }
}

// What the memory service hands the assistant: the book read last, the
// newest notes, the recent events and the stored memory.
QCoro::Task<AssistantClientContext> loadContext(SqliteRepository &repo,
                                                const AssistantEventStore &events)
{
    AssistantClientContext context;
    const QList<Book> books = co_await repo.getAllBooks();
    // On an empty shelf max_element would return end(), which must not be dereferenced;
    // currentBook then keeps its default.
    if (!books.isEmpty()) {
        // The book with the latest lastReadAt wins, and the first in the list on a tie. The
        // reference points into the local list, which lives until the coroutine returns.
        const Book &book = *std::max_element(books.begin(), books.end(), [](auto &a, auto &b) {
            return a.lastReadAt < b.lastReadAt;
        });
        AssistantBookContext current;
        current.bookId = book.id;
        // Only an EPUB gets a content key; for other formats the field keeps its default.
        if (book.format == u"epub")
            current.contentKey = BookContentKey::contentKeyFor(book);
        current.title = book.title;
        current.author = book.author;
        current.format = book.format;
        current.progress = book.progress;
        current.epubCfi = book.epubCfi;
        current.currentPage = book.currentPage;
        current.totalPages = book.totalPages;
        current.lastReadAt = book.lastReadAt;
        context.currentBook = current;
    }
    QList<Note> notes = co_await repo.getAllNotes();
    // Newest first, and before the cut below, which would otherwise keep whichever five the
    // repository listed first. Here the ages of 5, 30 and 120 minutes give that order.
    std::sort(notes.begin(), notes.end(),
              [](const Note &a, const Note &b) { return a.createdAt > b.createdAt; });
    // mid() returns what there is when fewer than five notes exist, so the three of this shelf all
    // pass.
    for (const Note &note : notes.mid(0, 5))
        context.recentNotes.append(AssistantNoteContext::fromNote(note));
    context.recentEvents = events.loadRecentEvents(20);
    // With no memory stored, a default one takes its place.
    context.userMemory = (co_await repo.getPemmoUserMemory()).value_or(PemmoUserMemory());
    co_return context;
}

void printReply(QTextStream &out, const AssistantMessage &reply)
{
    out << "  [" << reply.messageType << "]\n";
    // split() keeps empty parts, so blank lines inside a reply show up, and an empty reply still
    // prints one indented line.
    for (const QString &line : reply.content.split(u'\n'))
        out << "    " << line << '\n';
    QStringList sources;
    for (const AssistantSource &source : reply.sources)
        sources.append(source.type + u':' + source.title + u'/' + source.snippet);
    // The label is printed even when the list is empty, so a reply without sources can be told
    // from one whose sources were not printed.
    out << "    sources: " << sources.join(QStringLiteral(" | ")) << '\n';
    QStringList actions;
    for (const AssistantAction &action : reply.suggestedActions)
        actions.append(action.label);
    out << "    chips:   " << actions.join(QStringLiteral(" | ")) << '\n';
    for (const AssistantProposedOperation &op : reply.proposedOperations) {
        // An operation that needs confirmation prints as "(type, risk, 需确认：message)", any other as
        // "(type, risk)".
        out << "    op:      " << op.label << " (" << op.type << ", " << op.riskLevel
            << (op.requiresConfirmation ? QStringLiteral(", 需确认：") + op.confirmationMessage
                                        : QString())
            << ") " << op.previewText << ' ' << JsonValue(op.payload).toJsonText() << '\n';
    }
}

// The context is taken by value: the persona is written into a copy, and the caller's context
// stays the same for the next persona.
void printPersona(QTextStream &out, AssistantClientContext context,
                  const PemmoPersonaProfile &persona, bool withQuestions)
{
    context.personaId = persona.id;
    context.personaName = persona.name;
    out << "\n=== " << persona.name << " (" << persona.id << ") ===\n";
    const AssistantHomePayload home = AssistantLocalResponder::buildHomePayload(context);
    out << "opening:\n";
    printReply(out, home.openingMessage);
    out << "quick prompts: " << home.quickPrompts.join(QStringLiteral(" / ")) << '\n';
    if (!withQuestions)
        return;
    for (const QString &question : kQuestions) {
        out << "\nQ: " << question << '\n';
        // The reply is not put back into the context, so each question is answered as if it were
        // the first.
        printReply(out, AssistantLocalResponder::replyFor(context, question));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Declared before the stores, so it is destroyed after them and the directory is removed only
    // once they are gone.
    QTemporaryDir dir;
    QTextStream out(stdout);

    PreferenceStore preferences(dir.filePath(QStringLiteral("prefs.ini")));
    AssistantEventStore events(preferences);
    SqliteRepository repo(dir.filePath(QStringLiteral("docs")));
    // waitFor runs an event loop until the task ends, which needs the application object above.
    // The shelf must be complete before loadContext reads it.
    QCoro::waitFor(fillShelf(repo, events));
    const AssistantClientContext context = QCoro::waitFor(loadContext(repo, events));

    // Printed before printPersona sets a persona on its copy, so the JSON does not show the
    // persona's id and name.
    out << "request context sent with a question:\n"
        << JsonValue(context.toJson()).toJsonText() << '\n';
    for (const PemmoPersonaProfile &persona : PemmoPersonaCatalog::all())
        printPersona(out, context, persona, true);

    out << "\n--- an empty shelf ---";
    // A default context has no stored data behind it; only the opening and the quick prompts are
    // printed.
    for (const PemmoPersonaProfile &persona : PemmoPersonaCatalog::all())
        printPersona(out, AssistantClientContext(), persona, false);

    constexpr int kRounds = 20000;
    QElapsedTimer timer;
    timer.start();
    qsizetype total = 0;
    // The index wraps round the table: 20000 rounds over 13 questions ask the first six 1539 times
    // and the rest 1538 times.
    for (int i = 0; i < kRounds; ++i)
        total += AssistantLocalResponder::replyFor(context, kQuestions.at(i % kQuestions.size()))
                     .content.size();
    // The time is for all rounds together: 1000 ms would mean 0.05 ms per reply.
    out << "\n"
        << kRounds << " replies in " << timer.elapsed() << " ms (" << total << " characters)\n";
    return 0;
}
