/*
 * Runs one action proposed by the assistant and returns a success flag with a message for the
 * user. executeOperation first checks type and payload, then that the host page is alive, asks for
 * confirmation where needed, and hands over to runHandler, which picks the handler by type.
 * Handlers read the payload again through the same small readers that the check used, so both
 * agree on what is valid. A value of the wrong kind travels as a PayloadError and ends as one
 * general failure message. Work may suspend at each co_await, which is why the host's aliveness is
 * tested again after some of them.
 */
#include "services/assistant_action_executor.h"

#include "models/app_tab.h"
#include "services/assistant_action_catalog.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"
#include "theme/app_theme.h"
#include "utils/logger.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

namespace {

// These messages are shared by the early payload check and the handlers, so the user reads the
// same text whichever of them finds the problem.
const QString kScreenClosed = QStringLiteral("当前页面已经关闭。");
const QString kNotWhitelisted = QStringLiteral("这个动作当前不在Pemmo的白名单里。");
const QString kNoBookToOpen = QStringLiteral("这次没有拿到要打开的书。");
const QString kUnknownTab = QStringLiteral("这个页面入口我还没识别出来。");
const QString kNoTagName = QStringLiteral("这次没有识别出标签名。");
const QString kNoBookForTags = QStringLiteral("这次没有识别出要设置标签的书籍。");
const QString kNoNoteForTags = QStringLiteral("这次没有识别出要设置标签的笔记。");
const QString kUnknownReaderMode = QStringLiteral("这次没有识别出要切换到哪种阅读模式。");
const QString kUnknownTheme = QStringLiteral("这次没有识别出要切换到哪个主题。");
const QString kBadPayload = QStringLiteral("这次的操作内容格式不对，我没有执行。");
// The preference entry that switchReaderMode writes. Code that reads the mode must use this exact
// key, and renaming it would orphan values already stored.
const QString kReaderModeKey = QStringLiteral("epub_v3_reader_mode");

AssistantActionExecutionResult succeeded(const QString &message)
{
    return {true, message};
}

AssistantActionExecutionResult failed(const QString &message)
{
    return {false, message};
}

// A payload value of the wrong kind. Payloads come from a model, so this is
// expected input: it ends the operation with a failure result, never a crash.
class PayloadError : public std::exception
{
public:
    // Carries just the name of the offending key, so the log can point at the field without
    // printing its value.
    explicit PayloadError(QString key)
        : m_key(std::move(key))
    {
    }
    const QString &key() const { return m_key; }
    const char *what() const noexcept override { return "wrong payload value"; }

private:
    QString m_key;
};

// An id: any number cut to its integer part; none when absent or null.
std::optional<qint64> readId(const JsonObject &payload, const QString &key)
{
    const JsonValue &value = payload.value(key);
    if (value.isNull())
        return std::nullopt;
    // Integers are returned directly. Going through a double would round ids above 2^53.
    if (value.isInteger())
        return value.toInteger();
    if (value.isReal()) {
        // A real such as 12.9 becomes 12, since some JSON writers turn whole numbers into reals.
        const double real = value.toReal();
        // Beyond this the cut integer does not fit into 64 bits.
        if (std::isfinite(real) && std::fabs(real) < 9.0e18)
            return value.toTruncatedInteger();
    }
    // Reached by texts, booleans, lists and objects as well as by infinite or too large numbers.
    // The text "12" is refused, not converted.
    throw PayloadError(key);
}

// A text, trimmed; none when absent or null.
std::optional<QString> readText(const JsonObject &payload, const QString &key)
{
    const JsonValue &value = payload.value(key);
    if (value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw PayloadError(key);
    // A blank text comes back as an empty string, which callers can still tell apart from an
    // absent one.
    return value.stringRef().trimmed();
}

// For callers that treat absent and blank alike. A value of the wrong kind still throws.
QString readTextOrEmpty(const JsonObject &payload, const QString &key)
{
    return readText(payload, key).value_or(QString());
}

// The first of the keys that is present (not null), trimmed.
QString readFirstText(const JsonObject &payload, const QString &key, const QString &fallbackKey)
{
    // Present but blank counts as found: a blank "destination" gives an empty text even if "tab"
    // holds "notes". The fallback key is not looked at in that case, so its kind is not checked
    // either.
    if (std::optional<QString> text = readText(payload, key))
        return *text;
    return readTextOrEmpty(payload, fallbackKey);
}

// "tag_names": a list of texts, trimmed, blank ones dropped, each name once
// in the order of its first appearance. Absent or null: no names (the
// record's tags are cleared). Anything else is refused rather than read as
// no names, which would clear the tags on a malformed call.
QStringList readTagNames(const JsonObject &payload)
{
    // For example, [" sci ", "", "sci", "art"] gives "sci" and "art": trimming comes before the
    // blank and duplicate tests.
    const QString key = QStringLiteral("tag_names");
    const JsonValue &value = payload.value(key);
    if (value.isNull())
        return {};
    if (!value.isArray())
        throw PayloadError(key);
    // The list keeps the order and the set answers quickly whether a name has been taken.
    QStringList names;
    QSet<QString> seen;
    for (const JsonValue &element : value.arrayRef()) {
        // One element of the wrong kind refuses the whole list, so no part of a malformed call is
        // applied.
        if (!element.isString())
            throw PayloadError(key);
        const QString name = element.stringRef().trimmed();
        if (name.isEmpty() || seen.contains(name))
            continue;
        seen.insert(name);
        names << name;
    }
    return names;
}

// One tag after another: two parallel get-or-create calls of the same name
// could both miss it and store it twice.
QCoro::Task<TagList> getOrCreateTags(DataRepository &repository, QStringList names)
{
    // The names were taken by value, so they live in the coroutine's frame while it is suspended.
    // The repository is held by reference and must outlive the task.
    TagList tags;
    for (const QString &name : names)
        tags << co_await repository.getOrCreateTag(name);
    co_return tags;
}

// Used for the message to the user, which shows the names of the tags the repository returned,
// while the log shows the names requested.
QStringList tagNames(const TagList &tags)
{
    QStringList names;
    for (const Tag &tag : tags)
        names << tag.name;
    return names;
}

// Gives "[a, b]" for two names and "[]" for none, so cleared tags remain visible in the log.
QString bracketed(const QStringList &names)
{
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Ties the word used in a payload to the tab's index and to the name shown in the reply.
struct TabDestination
{
    const char *key;
    int index;
    const char16_t *name;
};

// Both payloadProblem and openTab search this table, so a tab added here is accepted and opened
// without further changes.
constexpr std::array<TabDestination, 4> kTabs = {{
    {"home", AppTab::kHome, u"首页"},
    {"library", AppTab::kLibrary, u"书架"},
    {"notes", AppTab::kNotes, u"笔记"},
    {"settings", AppTab::kSettings, u"设置"},
}};

// Bundles what a handler needs. It holds only references, so copying it into a coroutine is cheap
// but does not extend any lifetime: the objects belong to executeOperation's frame or its caller
// and must stay until the handler ends.
struct Call
{
    AssistantActionHost &host;
    const AssistantProposedOperation &operation;
    const AssistantActionContext &context;
    const AssistantHomeState &homeState;

    const JsonObject &payload() const { return operation.payload; }
};

QCoro::Task<AssistantActionExecutionResult> openBook(Call call)
{
    const std::optional<qint64> id = readId(call.payload(), QStringLiteral("book_id"));
    if (!id)
        co_return failed(kNoBookToOpen);
    const std::optional<Book> book = co_await call.context.repository.getBookById(*id);
    // The page may have closed during the lookup, so the host is tested before it is used. Both
    // cases share the same reply.
    if (!book || !call.host.isAlive())
        co_return failed(QStringLiteral("没有找到这本书，可能已经被删除了。"));
    // The success message waits until the host's task has finished.
    co_await call.host.openBook(*book);
    Logger::log(QStringLiteral("[Pemmo][Action] Opened book: id=%1, title=%2")
                    .arg(book->id)
                    .arg(book->title));
    co_return succeeded(QStringLiteral("我已经帮你打开《%1》。").arg(book->title));
}

// Looks the destination up in kTabs and selects the tab by index. An unknown or blank word falls
// through the loop to the failure.
AssistantActionExecutionResult openTab(Call call)
{
    const QString destination
        = readFirstText(call.payload(), QStringLiteral("destination"), QStringLiteral("tab"));
    for (const TabDestination &tab : kTabs) {
        if (destination != QLatin1String(tab.key))
            continue;
        call.context.selectTab(tab.index);
        // Going to the home tab also reloads the assistant's content there; the other tabs are
        // just selected.
        if (tab.index == AppTab::kHome)
            call.context.refreshAssistantHome();
        Logger::log(QStringLiteral("[Pemmo][Action] Opened tab: destination=") + destination);
        return succeeded(QStringLiteral("我已经帮你切到") + QString::fromUtf16(tab.name)
                         + QStringLiteral("。"));
    }
    return failed(kUnknownTab);
}

QCoro::Task<AssistantActionExecutionResult> createTag(Call call)
{
    const QString name = readTextOrEmpty(call.payload(), QStringLiteral("name"));
    std::optional<QString> category = readText(call.payload(), QStringLiteral("category"));
    // A blank category is turned into none, so the repository is not handed an empty category
    // name.
    if (category && category->isEmpty())
        category.reset();
    if (name.isEmpty())
        co_return failed(kNoTagName);
    // An existing tag of that name also counts as success, which is why the reply says the tag is
    // ready rather than new.
    const Tag tag = co_await call.context.repository.getOrCreateTag(name, category);
    call.context.refreshAssistantHome();
    Logger::log(QStringLiteral("[Pemmo][Action] Created tag: name=") + tag.name);
    co_return succeeded(QStringLiteral("标签「%1」已经准备好了。").arg(tag.name));
}

QCoro::Task<AssistantActionExecutionResult> setBookTags(Call call)
{
    const std::optional<qint64> id = readId(call.payload(), QStringLiteral("book_id"));
    // Read before any repository call, so a malformed list throws while nothing has been changed.
    const QStringList names = readTagNames(call.payload());
    if (!id)
        co_return failed(kNoBookForTags);
    DataRepository &repository = call.context.repository;
    const std::optional<Book> book = co_await repository.getBookById(*id);
    // The book must exist before the tags are made; otherwise a wrong id would leave new tags
    // behind that belong to nothing.
    if (!book)
        co_return failed(QStringLiteral("没有找到 ID 为 %1 的书籍。").arg(*id));
    const TagList tags = co_await getOrCreateTags(repository, names);
    // An empty list is a valid request here and takes all tags off the book.
    co_await repository.updateBookTags(*book, tags);
    call.context.refreshAssistantHome();
    Logger::log(QStringLiteral("[Pemmo][Action] Set book tags: bookId=%1 tags=%2")
                    .arg(*id)
                    .arg(bracketed(names)));
    // The two-argument arg() fills both places in one pass, so a title containing "%2" is not
    // mistaken for a placeholder.
    co_return succeeded(QStringLiteral("已为《%1》设置标签：%2。")
                            .arg(book->title, tagNames(tags).join(QStringLiteral("、"))));
}

QCoro::Task<AssistantActionExecutionResult> setNoteTags(Call call)
{
    const std::optional<qint64> id = readId(call.payload(), QStringLiteral("note_id"));
    const QStringList names = readTagNames(call.payload());
    if (!id)
        co_return failed(kNoNoteForTags);
    DataRepository &repository = call.context.repository;
    // The note is found by searching the full list for its id. The iterator points into this local
    // list, which must stay unchanged until the last use of the note after the awaits below.
    const QList<Note> notes = co_await repository.getAllNotes();
    const auto note = std::find_if(notes.cbegin(), notes.cend(),
                                   [&](const Note &candidate) { return candidate.id == *id; });
    if (note == notes.cend())
        co_return failed(QStringLiteral("没有找到 ID 为 %1 的笔记。").arg(*id));
    // As with books, tags are created only once the note is known to exist.
    const TagList tags = co_await getOrCreateTags(repository, names);
    co_await repository.updateNoteTags(*note, tags);
    // Only the assistant home: the notes tab is not told of this change.
    call.context.refreshAssistantHome();
    Logger::log(QStringLiteral("[Pemmo][Action] Set note tags: noteId=%1 tags=%2")
                    .arg(*id)
                    .arg(bracketed(names)));
    co_return succeeded(QStringLiteral("已为笔记设置标签：")
                        + tagNames(tags).join(QStringLiteral("、")) + QStringLiteral("。"));
}

QCoro::Task<AssistantActionExecutionResult> draftNote(Call call)
{
    const std::optional<qint64> bookId = readId(call.payload(), QStringLiteral("book_id"));
    const QString comment
        = readFirstText(call.payload(), QStringLiteral("comment"), QStringLiteral("content"));
    // The book is optional. Without an id, or with an id that finds nothing, the draft opens as a
    // free note instead of failing.
    std::optional<Book> book;
    if (bookId)
        book = co_await call.context.repository.getBookById(*bookId);
    // Tested after the lookup, because the page can close while the repository is working.
    if (!call.host.isAlive())
        co_return failed(kScreenClosed);
    co_await call.host.openNoteDraft(book, comment);
    Logger::log(QStringLiteral("[Pemmo][Action] Opened note draft: book=")
                + (book ? book->title : QStringLiteral("free")));
    if (book)
        co_return succeeded(QStringLiteral("我已经帮你打开《%1》的笔记草稿。").arg(book->title));
    co_return succeeded(QStringLiteral("我已经帮你打开自由笔记草稿。"));
}

QCoro::Task<AssistantActionExecutionResult> openFeedback(Call call)
{
    if (!call.host.isAlive())
        co_return failed(kScreenClosed);
    // A default request opens the page without any prefilled values, in contrast to draftFeedback.
    const AssistantFeedbackRequest request;
    co_await call.host.openFeedback(request);
    Logger::log(QStringLiteral("[Pemmo][Action] Opened feedback page"));
    co_return succeeded(QStringLiteral("我已经帮你打开意见反馈页。"));
}

// Opens the feedback page filled in from the payload, with the current book of the home state
// filling gaps. All payload values are read first, so a wrong kind is reported before the page is
// touched.
QCoro::Task<AssistantActionExecutionResult> draftFeedback(Call call)
{
    const JsonObject &payload = call.payload();
    const QString category = readTextOrEmpty(payload, QStringLiteral("category"));
    const QString description = readTextOrEmpty(payload, QStringLiteral("description"));
    const std::optional<qint64> bookId = readId(payload, QStringLiteral("book_id"));
    const QString bookTitle = readTextOrEmpty(payload, QStringLiteral("book_title"));
    const QString bookFormat = readTextOrEmpty(payload, QStringLiteral("book_format"));
    if (!call.host.isAlive())
        co_return failed(kScreenClosed);

    // Refers into the home state held by executeOperation, so it stays valid across the await
    // below.
    const std::optional<AssistantBookContext> &current = call.homeState.payload.currentBook;
    AssistantFeedbackRequest request;
    // A blank category leaves the request's own default in place.
    if (!category.isEmpty())
        request.category = category;
    request.description = description;
    if (current)
        request.readerContext = QStringLiteral("assistant_home");
    // The payload's id comes first, then the current book's, then none. Title and format below
    // follow the same order, each on its own.
    request.bookId = bookId ? bookId : (current ? current->bookId : std::nullopt);
    if (!bookTitle.isEmpty())
        request.bookTitle = bookTitle;
    else if (current)
        request.bookTitle = current->title;
    if (!bookFormat.isEmpty())
        request.bookFormat = bookFormat;
    else if (current)
        request.bookFormat = current->format;
    co_await call.host.openFeedback(request);
    Logger::log(QStringLiteral("[Pemmo][Action] Opened feedback draft"));
    co_return succeeded(QStringLiteral("我已经帮你打开反馈页，并把内容预填好了。"));
}

// Accepts exactly "paginated" or "scrolled" and stores the word unchanged as a preference.
// Anything else, including a different letter case, fails without writing.
AssistantActionExecutionResult switchReaderMode(Call call)
{
    const QString mode = readTextOrEmpty(call.payload(), QStringLiteral("mode"));
    const bool paginated = mode == QLatin1String("paginated");
    if (!paginated && mode != QLatin1String("scrolled"))
        return failed(kUnknownReaderMode);
    call.context.preferences.setString(kReaderModeKey, mode);
    Logger::log(QStringLiteral("[Pemmo][Action] Switched reader mode: mode=") + mode);
    return succeeded(paginated ? QStringLiteral("我已经把 EPUB 阅读模式切换为左右翻页。")
                               : QStringLiteral("我已经把 EPUB 阅读模式切换为连续滚动。"));
}

QCoro::Task<AssistantActionExecutionResult> openAutoScanSettings(Call call)
{
    if (!call.host.isAlive())
        co_return failed(kScreenClosed);
    // The await keeps the reply back until the host's task is done.
    co_await call.host.openAutoScanSettings();
    Logger::log(QStringLiteral("[Pemmo][Action] Opened auto scan settings"));
    co_return succeeded(QStringLiteral("我已经帮你打开自动扫描导入设置。"));
}

// Serves both search types; the flag picks the tab, the search callback and the wording.
AssistantActionExecutionResult search(Call call, bool books)
{
    const QString query = readTextOrEmpty(call.payload(), QStringLiteral("query"));
    // The tab is selected before the query is handed over, so the search arrives at the tab the
    // user is being shown.
    call.context.selectTab(books ? AppTab::kLibrary : AppTab::kNotes);
    if (books)
        call.context.searchLibrary(query);
    else
        call.context.searchNotes(query);
    Logger::log((books ? QStringLiteral("[Pemmo][Action] Search books: query=")
                       : QStringLiteral("[Pemmo][Action] Search notes: query="))
                + query);
    const QString place = books ? QStringLiteral("书架") : QStringLiteral("笔记");
    // An empty query is not an error: it has been passed on as well, and the reply just says that
    // search is open.
    if (query.isEmpty())
        return succeeded(QStringLiteral("我已经帮你打开%1搜索。").arg(place));
    // Filling both places in one call keeps a query such as "%1" from being replaced by the place
    // name.
    return succeeded(QStringLiteral("我已经在%1里帮你搜索“%2”。").arg(place, query));
}

AssistantActionExecutionResult switchAppTheme(Call call)
{
    const QString theme = readTextOrEmpty(call.payload(), QStringLiteral("theme"));
    // The name must be one AppThemeStyles recognises, so an invented theme name does not reach
    // setThemeStyle.
    if (theme.isEmpty() || !AppThemeStyles::fromName(theme))
        return failed(kUnknownTheme);
    call.context.setThemeStyle(theme);
    Logger::log(QStringLiteral("[Pemmo][Action] Switched app theme: theme=") + theme);
    return succeeded(QStringLiteral("我已经把应用主题切换了。"));
}

// Deleting is not open to the assistant yet: the user is told where to do it.
AssistantActionExecutionResult refuseDeletion(Call call)
{
    const AssistantProposedOperation &operation = call.operation;
    Logger::log(QStringLiteral("[Pemmo][Action] Dangerous action blocked by feature gate: type=")
                + operation.type);
    // Only names the target in the message, so a value of another kind is
    // passed over rather than refused.
    const auto textOf = [&](const char *key) {
        const JsonValue &value = operation.payload.value(QString::fromLatin1(key));
        return value.isString() ? value.stringRef().trimmed() : QString();
    };
    // The target is named by the first text that is not blank: book title, note excerpt, then the
    // operation's label.
    QString target = textOf("book_title");
    if (target.isEmpty())
        target = textOf("note_excerpt");
    if (target.isEmpty())
        target = operation.label;
    // runHandler sends just the two delete types here, so whatever is not a book deletion concerns
    // a note.
    const QString kind = operation.type == AssistantActionCatalog::kDeleteBook
        ? QStringLiteral("书籍")
        : QStringLiteral("笔记");
    return failed(
        QStringLiteral(
            "删除类动作目前还没有开放给Pemmo直接执行。你可以在对应页面手动删除，目标%1是“%2”。")
            .arg(kind, target));
}

// What can be told from the payload alone, before the user is asked: values
// of the wrong kind throw PayloadError; a missing or unknown value gives the
// handler's own failure message.
std::optional<QString> payloadProblem(const QString &type, const JsonObject &payload)
{
    using Catalog = AssistantActionCatalog;
    // Each branch repeats the reads of the matching handler in the same way. When a handler starts
    // to need another value, add it here too, or the user may be asked to confirm something that
    // then fails.
    if (type == Catalog::kOpenBook) {
        if (!readId(payload, QStringLiteral("book_id")))
            return kNoBookToOpen;
    } else if (type == Catalog::kOpenTab) {
        const QString destination
            = readFirstText(payload, QStringLiteral("destination"), QStringLiteral("tab"));
        if (std::none_of(kTabs.cbegin(), kTabs.cend(), [&](const TabDestination &tab) {
                return destination == QLatin1String(tab.key);
            }))
            return kUnknownTab;
    } else if (type == Catalog::kCreateTag) {
        // The result is dropped on purpose: the call is made for the exception it throws on a
        // value of the wrong kind. Further calls below do the same.
        readText(payload, QStringLiteral("category"));
        if (readTextOrEmpty(payload, QStringLiteral("name")).isEmpty())
            return kNoTagName;
    } else if (type == Catalog::kSetBookTags || type == Catalog::kSetNoteTags) {
        const bool book = type == Catalog::kSetBookTags;
        const std::optional<qint64> id
            = readId(payload, book ? QStringLiteral("book_id") : QStringLiteral("note_id"));
        // Comes before the test for a missing id, as in the handlers, so a malformed list is
        // reported first when both are wrong.
        readTagNames(payload);
        if (!id)
            return book ? kNoBookForTags : kNoNoteForTags;
    } else if (type == Catalog::kDraftNote) {
        // A missing book id is fine for a draft, so only its kind is checked.
        readId(payload, QStringLiteral("book_id"));
        readFirstText(payload, QStringLiteral("comment"), QStringLiteral("content"));
    } else if (type == Catalog::kDraftFeedback) {
        for (const char *key : {"category", "description", "book_title", "book_format"})
            readText(payload, QString::fromLatin1(key));
        readId(payload, QStringLiteral("book_id"));
    } else if (type == Catalog::kSwitchReaderMode) {
        const QString mode = readTextOrEmpty(payload, QStringLiteral("mode"));
        if (mode != QLatin1String("paginated") && mode != QLatin1String("scrolled"))
            return kUnknownReaderMode;
    } else if (type == Catalog::kSearchBooks || type == Catalog::kSearchNotes) {
        readText(payload, QStringLiteral("query"));
    } else if (type == Catalog::kSwitchAppTheme) {
        const QString theme = readTextOrEmpty(payload, QStringLiteral("theme"));
        if (theme.isEmpty() || !AppThemeStyles::fromName(theme))
            return kUnknownTheme;
    }
    // Types without a branch, such as opening the feedback page, have nothing in their payload to
    // check and pass.
    return std::nullopt;
}

// Chooses the handler by type. Handlers that are coroutines are awaited and plain ones are called
// directly, and a PayloadError from either passes through to executeOperation.
QCoro::Task<AssistantActionExecutionResult> runHandler(Call call)
{
    const QString &type = call.operation.type;
    using Catalog = AssistantActionCatalog;
    if (type == Catalog::kOpenBook)
        co_return co_await openBook(call);
    if (type == Catalog::kOpenTab)
        co_return openTab(call);
    if (type == Catalog::kCreateTag)
        co_return co_await createTag(call);
    if (type == Catalog::kSetBookTags)
        co_return co_await setBookTags(call);
    if (type == Catalog::kSetNoteTags)
        co_return co_await setNoteTags(call);
    if (type == Catalog::kDraftNote)
        co_return co_await draftNote(call);
    if (type == Catalog::kOpenFeedback)
        co_return co_await openFeedback(call);
    if (type == Catalog::kDraftFeedback)
        co_return co_await draftFeedback(call);
    if (type == Catalog::kSwitchReaderMode)
        co_return switchReaderMode(call);
    if (type == Catalog::kOpenAutoScanSettings)
        co_return co_await openAutoScanSettings(call);
    if (type == Catalog::kSearchBooks)
        co_return search(call, true);
    if (type == Catalog::kSearchNotes)
        co_return search(call, false);
    if (type == Catalog::kSwitchAppTheme)
        co_return switchAppTheme(call);
    if (type == Catalog::kDeleteBook || type == Catalog::kDeleteNote)
        co_return refuseDeletion(call);
    // A whitelisted type without a handler would be a programming error; it
    // is still refused like any unknown type.
    co_return failed(kNotWhitelisted);
}

} // namespace

// Returns none when the operation may go ahead, otherwise the text to show. It asks nothing and
// changes nothing, so it can run before any dialog.
std::optional<QString> AssistantActionExecutor::checkOperation(const QString &type,
                                                              const JsonObject &payload)
{
    // The whitelist comes first, so the payload of an unknown type is not even read.
    if (!AssistantActionCatalog::specFor(type)) {
        Logger::log(QStringLiteral("[Pemmo][Action][Warning] Unsupported operation rejected: type=")
                    + type);
        return kNotWhitelisted;
    }
    // Turns the exception into an ordinary message here, so callers have just one kind of answer
    // to handle.
    try {
        return payloadProblem(type, payload);
    } catch (const PayloadError &error) {
        Logger::log(QStringLiteral("[Pemmo][Action][Warning] Invalid payload rejected: type=%1, "
                                   "key=%2")
                        .arg(type, error.key()));
        return kBadPayload;
    }
}

// Takes an operation through check, confirmation and execution. Operation, context and home state
// are taken by value and so live in the coroutine's frame, which keeps the references given to the
// handler valid while it is suspended. The host comes by reference and must outlive the task.
QCoro::Task<AssistantActionExecutionResult>
AssistantActionExecutor::executeOperation(AssistantActionHost &host,
                                          AssistantProposedOperation operation,
                                          AssistantActionContext context,
                                          AssistantHomeState homeState,
                                          Confirmation confirmation)
{
    const QString type = operation.type;
    // Nothing is asked about an operation that could not run anyway.
    if (const std::optional<QString> problem = checkOperation(type, operation.payload))
        co_return failed(*problem);
    // Holds a value at this point, because checkOperation has already turned away types that are
    // not on the whitelist. That order is what allows the dereferences below.
    const std::optional<AssistantActionSpec> spec = AssistantActionCatalog::specFor(type);

    // The whitelist's flag counts too, unless the user has already said yes
    // to this very action (a model's tool call confirmed on its sheet): one
    // confirmation per action.
    const bool needsConfirmation = confirmation == Confirmation::AskWhenNeeded
        && (operation.requiresConfirmation || spec->requiresConfirmation);
    // The question is the first text that is not empty: the operation's own message, its preview,
    // the whitelist's message, then a general question. A "create_tag" operation with neither
    // message nor preview gets the whitelist's sentence about creating a new tag.
    QString confirmationText = operation.confirmationMessage;
    if (confirmationText.isEmpty())
        confirmationText = operation.previewText;
    if (confirmationText.isEmpty())
        confirmationText = spec->confirmationMessage;
    // Written before the dialog, so the log shows the request even if the user declines it.
    Logger::log(QStringLiteral("[Pemmo][Action] Execute request: type=%1, risk=%2, "
                               "requiresConfirmation=%3")
                    .arg(type, operation.riskLevel,
                         needsConfirmation ? QStringLiteral("true") : QStringLiteral("false")));

    if (!host.isAlive())
        co_return failed(kScreenClosed);
    if (needsConfirmation) {
        const QString question
            = confirmationText.isEmpty() ? QStringLiteral("确认执行这个操作吗？") : confirmationText;
        const bool confirmed = co_await host.confirm(operation.label, question);
        // The dialog can stay open for any length of time. If the page has closed meanwhile, the
        // answer no longer matters, and the handler is not started even after a yes.
        if (!host.isAlive())
            co_return failed(kScreenClosed);
        // Declining is returned as a failure with its own text, and no handler has run by then.
        if (!confirmed) {
            Logger::log(QStringLiteral("[Pemmo][Action] User cancelled operation: type=") + type);
            co_return failed(QStringLiteral("这次先不执行，我会保留这个操作建议。"));
        }
    }

    // The key is copied out of the exception, which is gone once the catch block ends.
    std::optional<QString> badKey;
    AssistantActionExecutionResult result;
    // The payload passed the check above, so this catches reads that a handler makes and
    // payloadProblem does not. Other exception types are not handled here and reach whoever awaits
    // the task.
    try {
        result = co_await runHandler(Call {host, operation, context, homeState});
    } catch (const PayloadError &error) {
        badKey = error.key();
    }
    if (badKey) {
        Logger::log(QStringLiteral("[Pemmo][Action][Warning] Invalid payload rejected: type=%1, "
                                   "key=%2")
                        .arg(type, *badKey));
        co_return failed(kBadPayload);
    }
    co_return result;
}
