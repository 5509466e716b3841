/*
 * Answers a language model's query tool calls with JSON text drawn from the stored books, notes
 * and learner memory. A call is looked up in the registry, then dispatched by name to a handler,
 * which checks its arguments, awaits the repository and builds the answer. Handlers report
 * expected problems as an object with an "error" key, and execute turns the exceptions they throw
 * into the same form, so the model can read them. Content search is the heavy path: it parses the
 * EPUB, then reads and searches the chapters on a worker thread. Nothing is kept between calls
 * except the repository reference, so the repository must outlive the executor.
 */
#include "services/pemmo_tool_executor.h"

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "services/epub_search_service.h"
#include "services/pemmo_tool_registry.h"
#include "storage/data_repository.h"
#include "utils/app_error.h"
#include "utils/background.h"
#include "utils/storage_helper.h"

#include <QMap>

#include <algorithm>
#include <cmath>

namespace {

// An integer argument: any JSON number cut to its integer part; none when
// absent or null. A value of another type is an error the model gets to read.
std::optional<qint64> integerArgument(const JsonObject &arguments, QStringView key)
{
    const JsonValue &value = arguments.value(key);
    if (value.isNull())
        return std::nullopt;
    // Infinity and NaN have no integer part, so they are refused along with the non-numbers. A
    // value of 3.9 passes and gives 3, while the text "5" fails.
    if (!value.isNumber() || (value.isReal() && !std::isfinite(value.toReal())))
        throw JsonFormatError(QStringLiteral("\"%1\" is not a number").arg(key));
    return value.toTruncatedInteger();
}

QString percentText(double progress)
{
    // Expects a fraction, not a percentage: 0.4567 becomes the text "45.7", without a percent
    // sign.
    return QString::number(progress * 100, 'f', 1);
}

QString text(const JsonObject &object)
{
    return JsonValue(object).toJsonText();
}

// Returned as an ordinary result rather than thrown, so execute passes it on without adding its
// general failure prefix.
QString missingBook(qint64 id)
{
    return PemmoToolExecutor::errorResult(QStringLiteral("书籍不存在: id=%1").arg(id));
}

// The maps share the chapter index as key but need not hold the same chapters: one whose bytes
// cannot be loaded has only a title, and one that fails to parse has no boundaries.
struct ChapterTexts
{
    QMap<int, QString> texts;
    QMap<int, QString> titles;
    QMap<int, QList<int>> boundaries;
};

// Loads and parses every reading-order chapter; runs on a worker thread.
ChapterTexts readChapters(const ParsedEpub &book)
{
    ChapterTexts result;
    for (const SpineChapter &chapter : book.chapters) {
        result.titles.insert(chapter.index, chapter.title.value_or(QString()));
        const std::optional<QByteArray> bytes
            = EpubAssetResolver::loadBytesSync(book, chapter.href);
        if (!bytes)
            continue;
        QString layoutText;
        try {
            // The text a reader sees, also of a chapter that is not well-formed.
            const NormalizedChapter parsed
                = ChapterXhtmlParser::parse(chapter.href, *bytes, EpubXml::Malformed::Recover);
            layoutText = chapterLayoutText(parsed.blocks);
            result.boundaries.insert(chapter.index, chapterLayoutBoundaries(parsed.blocks));
        } catch (const std::exception &) {
            // A chapter that does not parse is searched as empty.
        }
        result.texts.insert(chapter.index, layoutText);
    }
    return result;
}

} // namespace

PemmoToolExecutor::PemmoToolExecutor(DataRepository &repository)
    : m_repository(repository)
{
}

QString PemmoToolExecutor::errorResult(const QString &message)
{
    // Built through the JSON writer, so quotes or line breaks in a message are escaped and the
    // result stays valid JSON.
    return text(JsonObject {{QStringLiteral("error"), message}});
}

QCoro::Task<ToolResult> PemmoToolExecutor::execute(LlmToolCall call)
{
    const AppTool *tool = PemmoToolRegistry::find(call.name);
    if (!tool)
        co_return ToolResult {errorResult(QStringLiteral("工具不存在: ") + call.name)};
    // Thrown before the try block, so this error reaches the caller as an exception instead of
    // becoming text for the model.
    if (tool->type == AppToolType::action)
        throw PemmoToolExecutorException(QStringLiteral("Action tool ") + call.name
                                         + QStringLiteral(" must be handled by orchestrator"));
    QString message;
    try {
        // The call is moved away here, so its name and arguments must not be read after this line.
        QCoro::Task<QString> running = dispatch(std::move(call));
        const QString text = co_await running;
        co_return ToolResult {text};
    } catch (const AppError &error) {
        // Both handlers only fill message, and the shared return below wraps it. An AppError
        // brings its own QString; other standard exceptions give only what(), read here as UTF-8.
        message = error.message();
    } catch (const std::exception &error) {
        message = QString::fromUtf8(error.what());
    }
    co_return ToolResult {errorResult(QStringLiteral("查询失败: ") + message)};
}

// The call is taken by value so that it lives in the coroutine frame: the name reference below
// must stay valid across each co_await, and a reference parameter could outlive the caller's
// object.
QCoro::Task<QString> PemmoToolExecutor::dispatch(LlmToolCall call)
{
    const QString &name = call.name;
    if (name == QLatin1String("get_library_books")) {
        QCoro::Task<QString> task = getLibraryBooks();
        auto result = co_await task;
        co_return result;
    }
    if (name == QLatin1String("get_notes_for_book")) {
        QCoro::Task<QString> task = getNotesForBook(call.arguments);
        auto result = co_await task;
        co_return result;
    }
    if (name == QLatin1String("get_recent_notes")) {
        QCoro::Task<QString> task = getRecentNotes(call.arguments);
        auto result = co_await task;
        co_return result;
    }
    if (name == QLatin1String("get_reading_progress")) {
        QCoro::Task<QString> task = getReadingProgress(call.arguments);
        auto result = co_await task;
        co_return result;
    }
    if (name == QLatin1String("get_user_memory")) {
        QCoro::Task<QString> task = getUserMemory();
        auto result = co_await task;
        co_return result;
    }
    if (name == QLatin1String("search_book_content")) {
        QCoro::Task<QString> task = searchBookContent(call.arguments);
        auto result = co_await task;
        co_return result;
    }
    // Since execute has already turned away unregistered names, this is reached by a registered
    // query tool that has no branch above. A new query tool therefore needs both a registry entry
    // and a branch here.
    co_return errorResult(QStringLiteral("工具不存在: ") + name);
}

QCoro::Task<QString> PemmoToolExecutor::getLibraryBooks()
{
    QCoro::Task<QList<Book>> loading = m_repository.getAllBooks();
    const QList<Book> books = co_await loading;
    JsonArray list;
    for (const Book &book : books) {
        list.push_back(JsonObject {
            {QStringLiteral("id"), book.id},
            {QStringLiteral("title"), book.title},
            {QStringLiteral("author"), book.author},
            {QStringLiteral("format"), book.format},
            {QStringLiteral("progress"), percentText(book.progress)},
            {QStringLiteral("last_read_at"), book.lastReadAt.toLocalIso8601()},
        });
    }
    const qsizetype total = books.size();
    co_return text(
        JsonObject {{QStringLiteral("books"), std::move(list)}, {QStringLiteral("total"), total}});
}

QCoro::Task<QString> PemmoToolExecutor::getNotesForBook(JsonObject arguments)
{
    const std::optional<qint64> bookId = integerArgument(arguments, u"book_id");
    if (!bookId)
        co_return errorResult(QStringLiteral("book_id is required"));
    // Loads the notes of all books and filters them here, so an unknown book id gives an empty
    // list with total 0, not an error.
    QCoro::Task<QList<Note>> loading = m_repository.getAllNotes();
    const QList<Note> notes = co_await loading;
    JsonArray list;
    for (const Note &note : notes) {
        if (note.bookId != *bookId)
            continue;
        list.push_back(JsonObject {
            {QStringLiteral("id"), note.id},
            {QStringLiteral("content"), note.content()},
            {QStringLiteral("comment"), note.comment()},
            {QStringLiteral("source_progress"), note.sourceProgress},
            {QStringLiteral("created_at"), note.createdAt.toLocalIso8601()},
        });
    }
    // Counted before the list is moved into the result below; asking its size after the move would
    // no longer give a reliable count.
    const qsizetype total = qsizetype(list.size());
    co_return text(
        JsonObject {{QStringLiteral("notes"), std::move(list)}, {QStringLiteral("total"), total}});
}

QCoro::Task<QString> PemmoToolExecutor::getRecentNotes(JsonObject arguments)
{
    // Without a limit 10 notes are returned; other values are forced into 1 to 30, so 0 gives 1
    // and 100 gives 30.
    const qint64 limit
        = std::clamp<qint64>(integerArgument(arguments, u"limit").value_or(10), 1, 30);
    QCoro::Task<QList<Note>> loading = m_repository.getAllNotes();
    QList<Note> notes = co_await loading;
    // Sorting must come before the cut below, or the limit would drop newer notes. The stable sort
    // keeps notes with equal times in the repository's order.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const Note &a, const Note &b) { return a.createdAt > b.createdAt; });
    JsonArray list;
    for (const Note &note : notes) {
        if (qint64(list.size()) >= limit)
            break;
        list.push_back(JsonObject {
            {QStringLiteral("id"), note.id},
            {QStringLiteral("book_title"), note.bookTitle},
            {QStringLiteral("content"), note.content()},
            {QStringLiteral("comment"), note.comment()},
            {QStringLiteral("created_at"), note.createdAt.toLocalIso8601()},
        });
    }
    // Counts the notes returned, not those stored: 50 stored notes with a limit of 10 give 10.
    const qsizetype total = qsizetype(list.size());
    co_return text(
        JsonObject {{QStringLiteral("notes"), std::move(list)}, {QStringLiteral("total"), total}});
}

QCoro::Task<QString> PemmoToolExecutor::getReadingProgress(JsonObject arguments)
{
    const std::optional<qint64> bookId = integerArgument(arguments, u"book_id");
    if (!bookId)
        co_return errorResult(QStringLiteral("book_id is required"));
    QCoro::Task<std::optional<Book>> loading = m_repository.getBookById(*bookId);
    const std::optional<Book> book = co_await loading;
    if (!book)
        co_return missingBook(*bookId);
    co_return text(JsonObject {
        {QStringLiteral("book_id"), book->id},
        {QStringLiteral("title"), book->title},
        {QStringLiteral("progress_percent"), percentText(book->progress)},
        {QStringLiteral("current_page"), book->currentPage},
        {QStringLiteral("total_pages"), book->totalPages},
        {QStringLiteral("epub_cfi"), book->epubCfi},
        {QStringLiteral("last_read_at"), book->lastReadAt.toLocalIso8601()},
    });
}

QCoro::Task<QString> PemmoToolExecutor::getUserMemory()
{
    QCoro::Task<std::optional<PemmoUserMemory>> loading = m_repository.getPemmoUserMemory();
    const std::optional<PemmoUserMemory> memory = co_await loading;
    // Both answers carry a summary key, and the additional null memory tells a memory that does
    // not exist from one whose summary is empty.
    if (!memory)
        co_return text(
            JsonObject {{QStringLiteral("memory"), JsonValue()}, {QStringLiteral("summary"), ""}});
    co_return text(JsonObject {{QStringLiteral("summary"), memory->learningFocusSummary}});
}

QCoro::Task<QString> PemmoToolExecutor::searchBookContent(JsonObject arguments)
{
    const qint64 maxResults
        = std::clamp<qint64>(integerArgument(arguments, u"max_results").value_or(5), 1, 20);
    const std::optional<qint64> bookId = integerArgument(arguments, u"book_id");
    const JsonValue &queryValue = arguments.value(u"query");
    if (!queryValue.isNull() && !queryValue.isString())
        throw JsonFormatError(QStringLiteral("\"query\" is not a text"));
    // An absent or null query passed the check above and is meant to end up empty here, as does
    // one of only spaces; both get the error below.
    const QString query = queryValue.toString().trimmed();
    if (!bookId || query.isEmpty())
        co_return errorResult(QStringLiteral("book_id and query are required"));

    QCoro::Task<std::optional<Book>> loading = m_repository.getBookById(*bookId);
    const std::optional<Book> book = co_await loading;
    if (!book)
        co_return missingBook(*bookId);
    // Compared in lower case, so a stored format of "EPUB" is accepted too.
    if (book->format.toLower() != QLatin1String("epub"))
        co_return errorResult(QStringLiteral("仅支持 EPUB 格式书籍的内容搜索"));

    const QString path = StorageHelper::getAbsolutePath(book->filePath);
    QCoro::Task<ParsedEpub> parsing
        = EpubParser::parse(QString::number(book->id), path, book->title);
    const ParsedEpub parsed = co_await parsing;
    // Loading and parsing every chapter of a long book takes a while: off the
    // UI thread, and the search with it.
    QCoro::Task<QList<EpubSearchResult>> searching = runInBackground([parsed, query] {
        // The lambda holds its own copies of the parsed book and the query, so the worker does not
        // read this coroutine's locals. Chapters are read again for each search, as nothing is
        // cached here.
        const ChapterTexts chapters = readChapters(parsed);
        return EpubSearchService::search(chapters.texts, chapters.titles, query,
                                         chapters.boundaries);
    });
    const QList<EpubSearchResult> hits = co_await searching;

    JsonArray results;
    for (const EpubSearchResult &hit : hits) {
        // The search runs without a limit and its hits are cut here in the order it returned them.
        // The total below is therefore at most maxResults and does not tell how many matches the
        // book has.
        if (qint64(results.size()) >= maxResults)
            break;
        results.push_back(JsonObject {
            {QStringLiteral("chapter_title"), hit.chapterTitle},
            {QStringLiteral("snippet"), hit.snippet},
            {QStringLiteral("chapter_index"), hit.chapterIndex},
        });
    }
    const qsizetype total = qsizetype(results.size());
    co_return text(JsonObject {{QStringLiteral("query"), query},
                               {QStringLiteral("results"), std::move(results)},
                               {QStringLiteral("total"), total}});
}
