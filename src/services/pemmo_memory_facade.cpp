/*
 * Turns the stored books, notes, annotations and assistant events into a compact learner memory
 * and into the context handed to the assistant. Each rebuild starts with a snapshot of raw facts,
 * gathered over several waits; rule functions then derive the memory from it with word lists,
 * sorts and caps. Clearing the memory stores a time in the preferences, and later rebuilds pass
 * their snapshot through a filter that keeps only newer facts. A model can also rewrite the
 * summary sentence alone. Coroutines that use members after a wait share a flag with the facade
 * and must check it first, as the destructor may have run.
 */
#include "services/pemmo_memory_facade.h"

#include "services/assistant_event_store.h"
#include "services/text_generator.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"
#include "utils/app_error.h"
#include "utils/book_content_key.h"
#include "utils/json_value.h"
#include "utils/logger.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

// One row of a rule table: `name` is the text that goes into the memory, `words` are substrings of
// which a single hit in a question is enough.
struct Category
{
    QString name;
    QStringList words;
};

// The order of the rows matters: extractDifficultyPatterns sorts stably, so categories with equal
// counts come out in this order.
const QList<Category> &difficultyCategories()
{
    static const QList<Category> categories = {
        {QStringLiteral("概念区分"),
         {QStringLiteral("区别"), QStringLiteral("差别"), QStringLiteral("是什么"),
          QStringLiteral("什么意思")}},
        {QStringLiteral("例题理解"),
         {QStringLiteral("例子"), QStringLiteral("举例"), QStringLiteral("例题")}},
        {QStringLiteral("总结归纳"),
         {QStringLiteral("总结"), QStringLiteral("概括"), QStringLiteral("提纲")}},
        {QStringLiteral("做题方法"),
         {QStringLiteral("怎么做"), QStringLiteral("如何做"), QStringLiteral("方法"),
          QStringLiteral("步骤")}},
    };
    return categories;
}

// Matched separately from the difficulty table, so one question can feed both: one with "举例"
// counts towards 例题理解 and also yields 偏好举例说明. The row order is the order of the result.
const QList<Category> &explanationCategories()
{
    static const QList<Category> categories = {
        {QStringLiteral("偏好举例说明"),
         {QStringLiteral("举例"), QStringLiteral("例子"), QStringLiteral("例题")}},
        {QStringLiteral("偏好先总结后展开"),
         {QStringLiteral("总结"), QStringLiteral("概括"), QStringLiteral("提纲")}},
        {QStringLiteral("偏好分步骤解释"),
         {QStringLiteral("步骤"), QStringLiteral("如何"), QStringLiteral("怎么做")}},
    };
    return categories;
}

// Plain case-sensitive substring search without word boundaries; an empty word list gives false.
bool containsAny(const QString &text, const QStringList &words)
{
    return std::any_of(words.begin(), words.end(),
                       [&text](const QString &word) { return text.contains(word); });
}

// Line breaks and tabs count as white space too. A run at either end shrinks to one space but
// stays, so callers trim afterwards.
QString collapseWhiteSpace(const QString &text)
{
    static const QRegularExpression runs(QStringLiteral("\\s+"));
    QString result = text;
    result.replace(runs, QStringLiteral(" "));
    return result;
}

// The note's comment, else its content, else the empty text.
QString noteEvidence(const Note &note)
{
    // A comment that is present wins even when blank; the content is not consulted then, and
    // callers drop the blank text themselves.
    if (const std::optional<QString> comment = note.comment())
        return *comment;
    return note.content().value_or(QString());
}

QString quoted(const QString &title)
{
    return QStringLiteral("《") + title + QStringLiteral("》");
}

QString quotedTitles(const QList<Book> &books)
{
    QStringList titles;
    for (const Book &book : books)
        titles << quoted(book.title);
    return titles.join(QStringLiteral("、"));
}

// The text form of a metadata value; none or null is the empty text.
QString metadataText(const QJsonValue &value)
{
    // Undefined is what a QJsonObject lookup gives for a key it lacks, so callers can pass a
    // lookup straight in without testing for the key.
    if (value.isUndefined() || value.isNull())
        return QString();
    return JsonValue::fromQJsonValue(value).toDisplayText();
}

// Picks at most three books in the snapshot's order. Either condition is enough: a book begun long
// ago still counts through its progress, an unstarted one through a recent last-read time.
QList<Book> activeBooks(const PemmoRawFactsSnapshot &snapshot, const Timestamp &now)
{
    QList<Book> active;
    for (const Book &book : snapshot.recentBooks) {
        if (active.size() >= 3)
            break;
        if (PemmoMemoryFacade::isRecent(book.lastReadAt, now) || book.progress > 0)
            active << book;
    }
    return active;
}

// The user's prompts among the events, trimmed, the blank ones left out.
QStringList questionsOf(const QList<AssistantEvent> &events)
{
    // Event order and repeated questions are kept; removing duplicates is left to the functions
    // that need it.
    QStringList questions;
    for (const AssistantEvent &event : events) {
        if (event.eventType != QLatin1String("assistant.prompt_used"))
            continue;
        const QString prompt
            = metadataText(event.metadata.value(QStringLiteral("prompt"))).trimmed();
        if (!prompt.isEmpty())
            questions << prompt;
    }
    return questions;
}

// After each wait: the program may have shut the facade down meanwhile.
void ensureAlive(const std::shared_ptr<bool> &alive)
{
    // Callers pass a local copy of the flag, taken before their first wait. Throwing here ends the
    // coroutine before it touches a member of a destroyed facade.
    if (!*alive)
        throw AppError(QStringLiteral("The learner memory was closed"));
}

} // namespace

// Events other than prompts do not count: a snapshot holding only those is empty. memoryFacts
// relies on this to decide whether anything worth remembering came after a clear.
bool PemmoRawFactsSnapshot::isEmpty() const
{
    return !currentBook && recentBooks.isEmpty() && recentNotes.isEmpty()
        && recentQuestions.isEmpty() && annotationCount == 0;
}

PemmoMemoryFacade::PemmoMemoryFacade(DataRepository &repository, PreferenceStore &preferences)
    : m_repository(repository)
    , m_preferences(preferences)
{
}

// Suspended coroutines hold their own shared pointer to the flag, so they can still read it once
// the facade is gone.
PemmoMemoryFacade::~PemmoMemoryFacade()
{
    *m_alive = false;
}

// Reads books, then notes, then the annotations of the current book only, checking the flag after
// each wait. Throws AppError when the facade was destroyed meanwhile.
QCoro::Task<PemmoRawFactsSnapshot> PemmoMemoryFacade::collectRawFactsSnapshot()
{
    // Copied into the coroutine's frame, because reading m_alive after a resume would itself
    // access a possibly destroyed object.
    const std::shared_ptr<bool> alive = m_alive;
    QCoro::Task<QList<Book>> readingBooks = m_repository.getAllBooks();
    const QList<Book> books = co_await readingBooks;
    ensureAlive(alive);
    QCoro::Task<QList<Note>> readingNotes = m_repository.getAllNotes();
    const QList<Note> notes = co_await readingNotes;
    ensureAlive(alive);
    const QList<AssistantEvent> events
        = AssistantEventStore(m_preferences).loadRecentEvents(kEventLimit);

    QList<Book> sortedBooks = books;
    // Latest read first, with the newer creation time breaking ties; full ties keep the
    // repository's order. The first book after this sort becomes the current one.
    std::stable_sort(sortedBooks.begin(), sortedBooks.end(), [](const Book &a, const Book &b) {
        if (a.lastReadAt != b.lastReadAt)
            return a.lastReadAt > b.lastReadAt;
        return a.createdAt > b.createdAt;
    });
    QList<Note> sortedNotes = notes;
    std::stable_sort(sortedNotes.begin(), sortedNotes.end(),
                     [](const Note &a, const Note &b) { return a.createdAt > b.createdAt; });

    PemmoRawFactsSnapshot snapshot;
    if (!sortedBooks.isEmpty()) {
        snapshot.currentBook = sortedBooks.first();
        // Annotations are looked up by book id, so a book with an id below 1 is left without any.
        if (snapshot.currentBook->id >= 1) {
            QCoro::Task<QList<ReadingAnnotation>> readingAnnotations
                = m_repository.getAnnotationsByBook(snapshot.currentBook->id);
            const QList<ReadingAnnotation> annotations = co_await readingAnnotations;
            ensureAlive(alive);
            // The count and the times are filled together; factsSince later derives a new count
            // from the times.
            snapshot.annotationCount = annotations.size();
            for (const ReadingAnnotation &annotation : annotations)
                snapshot.annotationTimes << annotation.createdAt;
        }
    }
    snapshot.recentQuestions = questionsOf(events);

    Logger::log(QStringLiteral("[Pemmo][Facts] Collected facts: books=%1, notes=%2, events=%3, "
                               "questions=%4, currentBook=%5")
                    .arg(books.size())
                    .arg(notes.size())
                    .arg(events.size())
                    .arg(snapshot.recentQuestions.size())
                    .arg(snapshot.currentBook ? snapshot.currentBook->title : QStringLiteral("-")));

    // Cut only now, after sorting, so the limits drop the oldest entries. The log above reports
    // the full numbers of books and notes, while the memory's summary counts only the notes kept
    // here.
    snapshot.recentBooks = sortedBooks.mid(0, kRecentBookLimit);
    snapshot.recentNotes = sortedNotes.mid(0, kRecentNoteLimit);
    snapshot.recentEvents = events;
    snapshot.collectedAt = Timestamp::now();
    co_return snapshot;
}

// Keeps the facts strictly later than `since`; one stamped at exactly that instant is dropped. The
// order inside each list stays, and collectedAt is carried over, as filtering collects nothing
// new.
PemmoRawFactsSnapshot PemmoMemoryFacade::factsSince(const PemmoRawFactsSnapshot &snapshot,
                                                    const Timestamp &since)
{
    const auto after = [&since](const Timestamp &time) {
        return time > since;
    };
    PemmoRawFactsSnapshot facts;
    facts.collectedAt = snapshot.collectedAt;
    for (const Timestamp &time : snapshot.annotationTimes) {
        if (after(time))
            facts.annotationTimes << time;
    }
    // Recounted from the times that passed: of 5 annotations with 2 made later, the count becomes
    // 2. It has to be set before the current book is judged below, which depends on it.
    facts.annotationCount = facts.annotationTimes.size();
    // Reading or importing a book stamps its last-read time.
    for (const Book &book : snapshot.recentBooks) {
        if (after(book.lastReadAt))
            facts.recentBooks << book;
    }
    // The annotations in a snapshot all belong to its current book, so a single newer one is
    // enough to keep that book even if its last-read time is older.
    if (const std::optional<Book> &current = snapshot.currentBook;
        current && (after(current->lastReadAt) || facts.annotationCount > 0)) {
        facts.currentBook = current;
        // Marked but not read since: marking it is reading it.
        if (facts.recentBooks.isEmpty() || facts.recentBooks.first().id != current->id)
            facts.recentBooks.prepend(*current);
    }
    for (const Note &note : snapshot.recentNotes) {
        if (after(note.createdAt))
            facts.recentNotes << note;
    }
    for (const AssistantEvent &event : snapshot.recentEvents) {
        if (after(event.createdAt))
            facts.recentEvents << event;
    }
    // The question texts carry no time of their own, so they are extracted again from the events
    // that passed the filter.
    facts.recentQuestions = questionsOf(facts.recentEvents);
    return facts;
}

// Empty when no time is stored or the stored text does not parse; memoryFacts then treats the
// memory as never cleared.
std::optional<Timestamp> PemmoMemoryFacade::clearedAt() const
{
    const std::optional<QString> stored = m_preferences.getString(kClearedAtKey);
    return stored ? Timestamp::parseIso8601(*stored) : std::nullopt;
}

// Never cleared: the whole snapshot, even an empty one. Cleared: only the newer facts, or nullopt
// when there are none, which tells callers to build and save nothing.
std::optional<PemmoRawFactsSnapshot>
PemmoMemoryFacade::memoryFacts(const PemmoRawFactsSnapshot &snapshot) const
{
    const std::optional<Timestamp> cleared = clearedAt();
    if (!cleared)
        return snapshot;
    PemmoRawFactsSnapshot facts = factsSince(snapshot, *cleared);
    if (facts.isEmpty())
        return std::nullopt;
    return facts;
}

// Derives every field by rule, without storage or a model. The difficulty patterns come first
// because the summary sentence quotes the top one. `now` only decides which books count as active.
PemmoUserMemory PemmoMemoryFacade::buildMemoryFromFacts(const PemmoRawFactsSnapshot &snapshot,
                                                        const Timestamp &now)
{
    const QList<Book> active = activeBooks(snapshot, now);
    PemmoUserMemory memory;
    memory.difficultyPatterns = extractDifficultyPatterns(snapshot.recentQuestions);
    memory.learningFocusSummary = buildLearningSummary(snapshot, active, memory.difficultyPatterns);
    for (const Book &book : active) {
        // Books without a valid id still contribute their title, so the id and title lists can
        // differ in length and must not be paired by index.
        if (book.id >= 1)
            memory.activeBookIds << book.id;
        memory.activeBookTitles << book.title;
    }
    memory.recentTopicKeywords = extractTopicKeywords(snapshot);
    for (const QString &question : snapshot.recentQuestions.mid(0, 3))
        memory.recentQuestionSamples << truncateEvidence(question);
    // The limit counts samples taken, not notes visited: a blank note is passed over and the next
    // one gets its place.
    for (const Note &note : snapshot.recentNotes) {
        if (memory.recentNoteSamples.size() >= 3)
            break;
        const QString text = noteEvidence(note);
        if (!text.trimmed().isEmpty())
            memory.recentNoteSamples << truncateEvidence(text);
    }
    for (const Book &book : snapshot.recentBooks) {
        if (memory.recentBookSamples.size() >= 3)
            break;
        const QString title = book.title.trimmed();
        if (!title.isEmpty())
            memory.recentBookSamples << title;
    }
    memory.explanationPreferences = extractExplanationPreferences(snapshot.recentQuestions);
    memory.subjectPreferences = extractSubjectPreferences(snapshot.recentNotes);
    memory.confidence = estimateConfidence(snapshot);
    // The time the facts were gathered, not the time of this calculation.
    memory.updatedAt = snapshot.collectedAt;
    memory.version = 1;
    return memory;
}

// Joins the clauses that apply into one Chinese sentence. The first clause always exists, so the
// result is never just the full stop. With current book A, two notes, no annotations and one
// question matching no category: 你最近主要在读《A》，最近记了 2 条笔记，也问过我 1 个问题。
QString PemmoMemoryFacade::buildLearningSummary(const PemmoRawFactsSnapshot &snapshot,
                                                const QList<Book> &activeBooks,
                                                const QStringList &difficultyPatterns)
{
    QStringList clauses;
    // Trimmed so that a blank title falls through to the active books instead of giving empty
    // title marks.
    const QString currentTitle
        = snapshot.currentBook ? snapshot.currentBook->title.trimmed() : QString();
    if (!currentTitle.isEmpty())
        clauses << QStringLiteral("你最近主要在读") + quoted(currentTitle);
    else if (!activeBooks.isEmpty())
        clauses << QStringLiteral("你最近在持续阅读 ") + quotedTitles(activeBooks);
    else
        clauses << QStringLiteral("你最近正在逐步积累自己的阅读与提问记录");
    if (!snapshot.recentNotes.isEmpty())
        clauses << QStringLiteral("最近记了 %1 条笔记").arg(snapshot.recentNotes.size());
    if (snapshot.annotationCount > 0)
        clauses << QStringLiteral("当前书里有 %1 处重点标记").arg(snapshot.annotationCount);
    if (!snapshot.recentQuestions.isEmpty())
        clauses << QStringLiteral("也问过我 %1 个问题").arg(snapshot.recentQuestions.size());
    if (!difficultyPatterns.isEmpty())
        clauses << QStringLiteral("最近更需要我帮你处理") + difficultyPatterns.first();
    return clauses.join(QStringLiteral("，")) + QStringLiteral("。");
}

// Takes names in order of first appearance. A collected snapshot lists its notes newest first, so
// the subjects of the latest notes win the four places.
QStringList PemmoMemoryFacade::extractSubjectPreferences(const QList<Note> &notes)
{
    QStringList names;
    for (const Note &note : notes) {
        for (const Tag &tag : note.tags) {
            if (tag.category == kSubjectCategory && !names.contains(tag.name))
                names << tag.name;
        }
    }
    return names.mid(0, 4);
}

// Counts questions, not words: two words of one category in the same question count once, but a
// question can count for several categories. "这道例题怎么做" and "解题步骤" give 做题方法 2 and 例题理解 1, so 做题方法
// comes first.
QStringList PemmoMemoryFacade::extractDifficultyPatterns(const QStringList &questions)
{
    struct Count
    {
        QString name;
        int count = 0;
    };
    QList<Count> counts;
    for (const Category &category : difficultyCategories()) {
        Count count {category.name, 0};
        for (const QString &question : questions) {
            if (containsAny(question, category.words))
                ++count.count;
        }
        // Categories nobody asked about are left out, so the result may be empty and the summary
        // then drops its last clause.
        if (count.count > 0)
            counts << count;
    }
    std::stable_sort(counts.begin(), counts.end(),
                     [](const Count &a, const Count &b) { return a.count > b.count; });
    QStringList patterns;
    for (const Count &count : counts.mid(0, 3))
        patterns << count.name;
    return patterns;
}

// One matching question is enough and frequency plays no part. The cap takes effect only if the
// table grows beyond its three rows.
QStringList PemmoMemoryFacade::extractExplanationPreferences(const QStringList &questions)
{
    QStringList preferences;
    for (const Category &category : explanationCategories()) {
        const bool asked = std::any_of(questions.begin(), questions.end(), [&](const QString &q) {
            return containsAny(q, category.words);
        });
        if (asked)
            preferences << category.name;
    }
    return preferences.mid(0, 3);
}

// Gathers candidates by priority: book titles, then each note's tags and snippet, then questions.
// The first six distinct ones win, so three titles and one note with two tags and a snippet can
// leave no room for questions.
QStringList PemmoMemoryFacade::extractTopicKeywords(const PemmoRawFactsSnapshot &snapshot)
{
    QStringList candidates;
    for (const Book &book : snapshot.recentBooks.mid(0, 3)) {
        if (!book.title.isEmpty())
            candidates << book.title;
    }
    for (const Note &note : snapshot.recentNotes) {
        for (const Tag &tag : note.tags.mid(0, 3)) {
            if (!tag.name.isEmpty())
                candidates << tag.name;
        }
        const std::optional<QString> comment = note.comment();
        // The same choice as noteEvidence, but a note with neither text stays an empty optional
        // and adds no candidate.
        if (const auto keyword = extractSnippetKeyword(comment ? comment : note.content()))
            candidates << *keyword;
    }
    for (const QString &question : snapshot.recentQuestions) {
        if (const auto keyword = extractSnippetKeyword(question))
            candidates << *keyword;
    }
    QStringList keywords;
    for (const QString &candidate : candidates) {
        if (keywords.size() >= 6)
            break;
        if (!candidate.isEmpty() && !keywords.contains(candidate))
            keywords << candidate;
    }
    return keywords;
}

// Returns the first piece of at least two characters, cut to 12. "【重点】函数的极限" becomes "重点 函数的极限"
// and gives "重点".
std::optional<QString> PemmoMemoryFacade::extractSnippetKeyword(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    static const QString separators = QStringLiteral("，。！？、；：“”\"'()[]【】");
    QString cleaned = collapseWhiteSpace(*text);
    for (QChar &c : cleaned) {
        if (separators.contains(c))
            c = QLatin1Char(' ');
    }
    cleaned = cleaned.trimmed();
    // Reached for blank text and for text made of separators alone.
    if (cleaned.isEmpty())
        return std::nullopt;
    for (const QString &piece : cleaned.split(QLatin1Char(' '))) {
        const QString word = piece.trimmed();
        // The length test also skips the empty pieces that neighbouring separators leave behind
        // when the text is split at single spaces.
        if (word.size() >= 2)
            return word.left(12);
    }
    // No piece was long enough, so the whole cleaned text serves: "甲、乙" gives "甲 乙".
    return cleaned.left(12);
}

// White space is collapsed before measuring, so only visible length counts. 36 characters pass
// unchanged; longer text becomes 36 plus three dots, 39 in all.
QString PemmoMemoryFacade::truncateEvidence(const QString &text)
{
    const QString cleaned = collapseWhiteSpace(text).trimmed();
    if (cleaned.size() > 36)
        return cleaned.left(36) + QStringLiteral("...");
    return cleaned;
}

// The edge of the window still counts as recent, and so does a time later than `now`, since the
// difference is negative. The factor turns seconds into microseconds.
bool PemmoMemoryFacade::isRecent(const Timestamp &time, const Timestamp &now)
{
    return now.microsSinceEpoch() - time.microsSinceEpoch() <= kRecentWindowSeconds * 1000000;
}

// Scores which kinds of facts exist, not how many. The four weights add up to 1.0; books and
// questions alone give 0.55.
double PemmoMemoryFacade::estimateConfidence(const PemmoRawFactsSnapshot &snapshot)
{
    double score = 0;
    if (!snapshot.recentBooks.isEmpty())
        score += 0.3;
    if (!snapshot.recentNotes.isEmpty())
        score += 0.3;
    if (!snapshot.recentQuestions.isEmpty())
        score += 0.25;
    if (snapshot.annotationCount > 0)
        score += 0.15;
    // The lower bound matters only for a snapshot with none of the four kinds, which gets 0.15
    // instead of 0.
    return std::clamp(score, 0.15, 1.0);
}

// Takes the snapshot by value, so the coroutine owns it across the wait. After saving it uses only
// locals and the static logger, so it needs no check of the flag; callers that go on to use
// members check it themselves.
QCoro::Task<PemmoUserMemory> PemmoMemoryFacade::refreshUserMemory(PemmoRawFactsSnapshot snapshot)
{
    PemmoUserMemory memory = buildMemoryFromFacts(snapshot);
    QCoro::Task<void> saving = m_repository.savePemmoUserMemory(memory);
    co_await saving;
    Logger::log(QStringLiteral("[Pemmo][Memory] Refreshed memory: summary=")
                + memory.learningFocusSummary + QStringLiteral(", topics=")
                + memory.recentTopicKeywords.join(QLatin1Char('/'))
                + QStringLiteral(", confidence=") + QString::number(memory.confidence, 'f', 2));
    co_return memory;
}

// Also rebuilds and saves the memory on the way. Clearing affects only the memory part: the
// current book, notes and events in the context come from the unfiltered snapshot.
QCoro::Task<AssistantClientContext> PemmoMemoryFacade::buildAssistantContext()
{
    const std::shared_ptr<bool> alive = m_alive;
    QCoro::Task<PemmoRawFactsSnapshot> collecting = collectRawFactsSnapshot();
    const PemmoRawFactsSnapshot snapshot = co_await collecting;
    ensureAlive(alive);
    // Cleared, with nothing new since: the memory stays empty and unsaved.
    const std::optional<PemmoRawFactsSnapshot> facts = memoryFacts(snapshot);
    PemmoUserMemory memory;
    if (facts) {
        QCoro::Task<PemmoUserMemory> refreshing = refreshUserMemory(*facts);
        memory = co_await refreshing;
        // The caller goes on to the persona and the repository, which went
        // with the facade.
        ensureAlive(alive);
    }

    // No waits from here on, so the flag needs no further check.
    AssistantClientContext context;
    if (const std::optional<Book> &book = snapshot.currentBook) {
        AssistantBookContext current;
        if (book->id > 0)
            current.bookId = book->id;
        // The content key is computed only for EPUB books, whatever the case of the format text;
        // for others it stays unset.
        if (book->format.toLower() == QLatin1String("epub"))
            current.contentKey = BookContentKey::contentKeyFor(*book);
        current.title = book->title;
        current.author = book->author;
        current.format = book->format;
        current.progress = book->progress;
        current.epubCfi = book->epubCfi;
        current.currentPage = book->currentPage;
        current.totalPages = book->totalPages;
        current.lastReadAt = book->lastReadAt;
        context.currentBook = current;
    }
    for (const Note &note : snapshot.recentNotes.mid(0, kContextNoteLimit))
        context.recentNotes << AssistantNoteContext::fromNote(note);
    // Takes the tail of the event list. With fewer events than the limit the start would be
    // negative, so it is held at 0 and all of them are passed on.
    const qsizetype eventCount = snapshot.recentEvents.size();
    context.recentEvents
        = snapshot.recentEvents.mid(qMax<qsizetype>(0, eventCount - kContextEventLimit));
    context.userMemory = memory;
    co_return context;
}

// Builds the model's prompt from the sections that have facts; a snapshot without any gives an
// empty text.
QString PemmoMemoryFacade::buildMemoryRefreshPrompt(const PemmoRawFactsSnapshot &snapshot)
{
    QStringList lines;
    if (const std::optional<Book> &book = snapshot.currentBook) {
        // Progress is a fraction here: 0.456 is shown as 46%.
        lines << QStringLiteral("当前在读：") + quoted(book->title) + QStringLiteral("，进度 ")
                + QString::number(std::lround(book->progress * 100)) + QStringLiteral("%");
    }
    if (!snapshot.recentBooks.isEmpty())
        lines << QStringLiteral("最近阅读过：") + quotedTitles(snapshot.recentBooks.mid(0, 3));
    if (!snapshot.recentNotes.isEmpty()) {
        lines << QStringLiteral("最近笔记（%1 条）摘要：").arg(snapshot.recentNotes.size());
        // Here the first three notes are taken before blanks are dropped, so a blank one uses up a
        // place, unlike in buildMemoryFromFacts. The count in the heading covers all notes in the
        // snapshot.
        for (const Note &note : snapshot.recentNotes.mid(0, 3)) {
            QString text = noteEvidence(note);
            // Keeps each note on its own single list line in the prompt.
            text.replace(QLatin1Char('\n'), QLatin1Char(' '));
            text = text.trimmed();
            if (!text.isEmpty())
                lines << QStringLiteral("  - ") + text;
        }
    }
    if (!snapshot.recentQuestions.isEmpty()) {
        lines << QStringLiteral("最近问过的问题：");
        for (const QString &question : snapshot.recentQuestions.mid(0, 3))
            lines << QStringLiteral("  - ") + question;
    }
    return lines.join(QLatin1Char('\n'));
}

// Replaces only the summary sentence and the update time; the other fields come from the stored
// memory. `model` is held by reference and must outlive the task.
QCoro::Task<void> PemmoMemoryFacade::refreshSummaryWithLlm(TextGenerator &model)
{
    const std::shared_ptr<bool> alive = m_alive;
    try {
        QCoro::Task<PemmoRawFactsSnapshot> collecting = collectRawFactsSnapshot();
        const PemmoRawFactsSnapshot snapshot = co_await collecting;
        ensureAlive(alive);
        // After a clear the model hears only what came since, if anything.
        const std::optional<PemmoRawFactsSnapshot> facts = memoryFacts(snapshot);
        if (!facts)
            co_return;
        QCoro::Task<std::optional<QString>> asking
            = model.generateText(buildMemoryRefreshPrompt(*facts));
        const std::optional<QString> reply = co_await asking;
        // Without a usable answer the stored memory stays as it is.
        if (!reply || reply->isEmpty())
            co_return;
        ensureAlive(alive);
        // Read after the model has answered, so a memory saved during that wait is the one that
        // gets the new summary.
        QCoro::Task<std::optional<PemmoUserMemory>> reading = getCurrentUserMemory();
        std::optional<PemmoUserMemory> stored = co_await reading;
        ensureAlive(alive);
        // With nothing stored yet, the rules supply the other fields from the same facts the model
        // saw.
        PemmoUserMemory memory = stored ? *stored : buildMemoryFromFacts(*facts);
        memory.learningFocusSummary = reply->left(kSummaryLimit);
        memory.updatedAt = Timestamp::now();
        QCoro::Task<void> saving = m_repository.savePemmoUserMemory(memory);
        co_await saving;
        Logger::log(QStringLiteral("[Pemmo][Memory] LLM summary refreshed"));
    } catch (const std::exception &error) {
        // The error ends here: whoever awaits the task sees a normal finish, and the log is the
        // only trace.
        Logger::log(QStringLiteral("[Pemmo][Memory] LLM summary refresh failed: ")
                    + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<std::optional<PemmoUserMemory>> PemmoMemoryFacade::getCurrentUserMemory()
{
    QCoro::Task<std::optional<PemmoUserMemory>> reading = m_repository.getPemmoUserMemory();
    co_return co_await reading;
}

// The time is stored before the wait on the repository, so a rebuild that starts while the
// deletion is still running already filters out the old facts.
QCoro::Task<void> PemmoMemoryFacade::clearUserMemory()
{
    // Without the time the next rebuild would bring everything back at once.
    m_preferences.setString(kClearedAtKey, Timestamp::now().toUtcIso8601());
    QCoro::Task<void> clearing = m_repository.clearPemmoUserMemory();
    co_await clearing;
    Logger::log(QStringLiteral("[Pemmo][Memory] Cleared user memory"));
}
