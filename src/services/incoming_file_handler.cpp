/*
 * Takes links and paths opened with the program, turns each into a local path and, by its
 * extension, restores a backup, imports and opens a document, or makes an image book of a picture.
 * The flows are coroutines that await one another; their exceptions climb to handleUri, which logs
 * and shows them, while restoreFlow reports a failed restore itself. Document imports share two
 * tables of imports under way, by path and by content fingerprint, so that a file arriving twice
 * ends in one book. The handler can go while a flow is suspended, hence the QPointer to test after
 * a co_await before touching a member.
 */
#include "services/incoming_file_handler.h"

#include "l10n/app_localizations.h"
#include "services/book_import_service.h"
#include "services/event_log.h"
#include "services/existing_book_finder.h"
#include "services/image_book_builder.h"
#include "services/image_ocr_service.h"
#include "services/restore_queue.h"
#include "storage/data_repository.h"
#include "utils/app_error.h"
#include "utils/completion.h"
#include "utils/error_text.h"
#include "utils/image_page_probe.h"
#include "utils/logger.h"
#include "utils/special_file.h"
#include "utils/storage_helper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>

namespace {

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole text; "/books/a.txt" gives
// "a.txt".
QString fileNameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

const QString kExternalAuthor = QStringLiteral("外部导入");

} // namespace

// The ui is kept by reference and must outlive the handler. The context's functions are called
// only at the point of use.
IncomingFileHandler::IncomingFileHandler(IncomingFileContext context, IncomingFileUi &ui,
                                         QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
    , m_ui(ui)
{
}

IncomingFileHandler::~IncomingFileHandler() = default;

QString IncomingFileHandler::toLocalPath(const QString &uri)
{
    const QString text = uri.trimmed();
    if (text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(text);
        const bool onThisHost = url.host().isEmpty() || url.host() == QLatin1String("localhost");
        if (!url.isValid() || !url.isLocalFile() || !onThisHost || url.toLocalFile().isEmpty())
            throw AppError(QStringLiteral("Cannot open link: ") + text);
        return QDir::cleanPath(url.toLocalFile());
    }
    // "scheme:" before any slash is a link to somewhere else, not a file.
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (colon > 1 && (slash < 0 || colon < slash))
        throw AppError(QStringLiteral("Cannot open link: ") + text);
    // Without this check an empty argument would resolve to the current folder.
    if (text.isEmpty())
        throw AppError(QStringLiteral("Cannot open link: empty path"));
    return QDir::cleanPath(QDir::current().absoluteFilePath(text));
}

// With no dot in the file name the result is no real extension: "/a.b/c" gives "b/c" and
// "/a/readme" the whole path. Neither matches a kind in handleUri, so such files are ignored.
QString IncomingFileHandler::extensionOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('.')) + 1).toLower();
}

QString IncomingFileHandler::pick(QStringView english, QStringView chinese) const
{
    return m_context.l10n().pick(english, chinese);
}

// The book is taken by reference across a suspension, so the caller must keep it alive until the
// task has ended; the callers here await it with the book in their own frame. The title and format
// replace entries of the same name in the metadata.
QCoro::Task<void> IncomingFileHandler::logImported(const Book &book, QJsonObject metadata)
{
    metadata.insert(QStringLiteral("title"), book.title);
    metadata.insert(QStringLiteral("format"), book.format);
    co_await m_context.eventLog().log(
        QStringLiteral("book.imported"), metadata,
        book.id >= 1 ? std::optional<qint64>(book.id) : std::nullopt);
}

void IncomingFileHandler::handleAll(const QStringList &uris)
{
    // The lambda captures nothing: its object dies at the end of the statement, while parameters
    // are copied into the coroutine frame and live on. A QCoro task starts at once and runs on
    // when its Task is dropped, so each link gets as far as its first suspension before the next
    // begins, and backups join the restore queue in list order.
    for (const QString &uri : uris) {
        // Each runs on by itself; the handler outlives none of them on
        // purpose: they only touch it between suspensions while it exists.
        [](QPointer<IncomingFileHandler> self, QString uri) -> QCoro::Task<void> {
            if (self)
                co_await self->handleIncomingUri(uri);
        }(this, uri);
    }
}

QCoro::Task<void> IncomingFileHandler::handleIncomingUri(QString uri)
{
    QPointer<IncomingFileHandler> self(this);
    co_await handleUri(uri);
    if (self)
        emit self->uriHandled(uri);
}

// Lets no exception out, so handleIncomingUri gets to emit uriHandled after a failure too, as long
// as the handler still exists.
QCoro::Task<void> IncomingFileHandler::handleUri(QString uri)
{
    QPointer<IncomingFileHandler> self(this);
    std::optional<QString> failure;
    try {
        const QString path = toLocalPath(uri);
        const QString extension = extensionOf(path);
        Logger::log(QStringLiteral("[Incoming] 收到文件: path=") + path);
        // Refused by its kind before anything opens it, whatever it is to
        // become: a named pipe would hold the open (and the window) for ever.
        SpecialFile::refuse(path);
        // With no shelf to ask on, a backup is dropped without a message. Documents go on
        // regardless, and only their notices and the opening depend on the shelf.
        if (extension == QLatin1String("vbk")) {
            if (m_ui.isMounted())
                co_await restoreSerialised(path);
            co_return;
        }
        if (extension == QLatin1String("txt") || extension == QLatin1String("epub")
            || extension == QLatin1String("pdf") || extension == QLatin1String("docx")) {
            co_await importDocument(path, extension);
        } else if (extension == QLatin1String("png") || extension == QLatin1String("jpg")
                   || extension == QLatin1String("jpeg")) {
            co_await importImage(path);
        }
    } catch (const std::exception &error) {
        // A refusal in the interface language while the handler is there to
        // say it in.
        failure = self ? importFailureText(error, m_context.l10n()) : errorText(error);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    if (failure && self) {
        Logger::log(QStringLiteral("[Incoming][Error] 打开文件失败: ") + *failure);
        if (m_ui.isMounted())
            m_ui.showMessage(pick(u"Could not open the file: ", u"打开文件失败: ") + *failure);
    }
}

QCoro::Task<void> IncomingFileHandler::importDocument(QString path, QString extension)
{
    QPointer<IncomingFileHandler> self(this);
    QCoro::Task<std::optional<Book>> importing = importDocumentOnce(path, extension);
    const std::optional<Book> book = co_await importing;
    // No book without an exception means that the handler went away or that a joined import
    // failed. The import that was joined throws in its own flow, so the user sees one message, not
    // two.
    if (!self || !book)
        co_return;
    co_await openAndReload(*book);
}

// Holds the record by shared_ptr, because the import that owns it removes it from both tables
// before completing it.
QCoro::Task<std::optional<Book>>
IncomingFileHandler::joinImport(std::shared_ptr<PendingImport> pending)
{
    QCoro::Task<QVariant> waiting = pending->done->wait();
    co_await waiting;
    // A copy: co_return moves from any non-const object it names, and the
    // other imports joined to this one read the same book after.
    std::optional<Book> book = pending->book;
    co_return book;
}

QCoro::Task<std::optional<Book>> IncomingFileHandler::importDocumentOnce(QString path,
                                                                         QString extension)
{
    QPointer<IncomingFileHandler> self(this);
    // One file may be named by several paths (links, "a/../b"): the same
    // canonical path is the same file for sure.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // The canonical path is empty when the file does not exist; the given path then serves as the
    // key, and the import goes on to fail in the usual way.
    const QString pathKey = canonical.isEmpty() ? path : canonical;
    if (std::shared_ptr<PendingImport> running = m_importsByPath.value(pathKey)) {
        Logger::log(QStringLiteral("[Incoming] Import of this file under way, joined: path=")
                    + path);
        QCoro::Task<std::optional<Book>> joining = joinImport(running);
        const std::optional<Book> joined = co_await joining;
        co_return joined;
    }

    auto pending = std::make_shared<PendingImport>();
    pending->done = makeSharedCompletion();
    // No co_await may come between the lookup above and this insert, or two arrivals of one path
    // could both miss each other and both import.
    m_importsByPath.insert(pathKey, pending);
    // Stays empty unless this import enters itself in the fingerprint table, which is how the
    // cleanup below knows whether there is an entry to remove.
    QString fingerprint;
    std::exception_ptr failure;
    try {
        // A file that is already on the shelf opens the book that is there.
        QCoro::Task<ExistingBookFinder::Lookup> looking
            = ExistingBookFinder::find(m_context.repository(), path);
        const ExistingBookFinder::Lookup lookup = co_await looking;
        std::shared_ptr<PendingImport> sameContent;
        // Asked only after the lookup has resumed. Two paths with equal content can both be
        // looking at once; the first to resume registers its fingerprint below without suspending
        // in between, and the second finds it here.
        if (self && !lookup.book && !lookup.fingerprint.isEmpty())
            sameContent = m_importsByFingerprint.value(lookup.fingerprint);
        if (!self) {
            // The handler is gone with the window: nothing more to add.
        } else if (lookup.book) {
            Logger::log(QStringLiteral("[Incoming] 书架上已有此书，直接打开: bookId=")
                        + QString::number(lookup.book->id) + QStringLiteral(", path=") + path);
            pending->book = lookup.book;
        } else if (sameContent) {
            // The same content under another path is being imported.
            Logger::log(QStringLiteral("[Incoming] Import of this content under way, joined: path=")
                        + path);
            QCoro::Task<std::optional<Book>> joining = joinImport(sameContent);
            const std::optional<Book> joined = co_await joining;
            // Passed on through this import's own record, so that arrivals joined to this path get
            // the book too. It stays empty if the other import failed.
            pending->book = joined;
        } else {
            fingerprint = lookup.fingerprint;
            if (!fingerprint.isEmpty())
                m_importsByFingerprint.insert(fingerprint, pending);
            BookImportOptions options;
            options.author = kExternalAuthor;
            options.l10n = &m_context.l10n();
            // The callback may fire after the handler has gone, so it carries the QPointer and
            // tests it before reaching m_ui through this.
            options.onNote = [self, this](const QString &note) {
                if (self && m_ui.isMounted())
                    m_ui.showMessage(note);
            };
            if (!fingerprint.isEmpty())
                options.sourceFingerprint = fingerprint;
            QCoro::Task<Book> building = BookImportService::buildImportedBook(
                extension, path, fileNameOf(path), std::move(options));
            Book book = co_await building;
            if (self) {
                QCoro::Task<void> saving = m_context.repository().saveBook(book);
                co_await saving;
                // Set only once the save has ended, so a joined import is never handed a book that
                // is not stored.
                pending->book = book;
            }
            if (self) {
                QJsonObject metadata;
                metadata.insert(QStringLiteral("source"), QStringLiteral("incoming_uri"));
                QCoro::Task<void> logging = logImported(book, metadata);
                co_await logging;
            }
        }
    } catch (...) {
        // Kept rather than thrown on, because the table entries must be removed and the completion
        // fired first; otherwise joined imports would wait for ever and later arrivals would join
        // a dead import.
        failure = std::current_exception();
    }
    // Later arrivals of this file find the book on the shelf from now on.
    if (self) {
        // Compares the record, so that only this import's own entry is removed.
        if (m_importsByPath.value(pathKey) == pending)
            m_importsByPath.remove(pathKey);
        if (!fingerprint.isEmpty() && m_importsByFingerprint.value(fingerprint) == pending)
            m_importsByFingerprint.remove(fingerprint);
    }
    // Runs even when the handler has gone: the record is held by this frame, and others may still
    // be waiting on it.
    pending->done->complete();
    if (failure)
        std::rethrow_exception(failure);
    // A copy, as in joinImport: the imports joined to this one read it yet.
    std::optional<Book> book = pending->book;
    co_return book;
}

QCoro::Task<void> IncomingFileHandler::importImage(QString path)
{
    if (!m_ui.isMounted())
        co_return;
    QPointer<IncomingFileHandler> self(this);
    // A picture that cannot be shown is refused before the question and
    // before anything is copied, whichever way it is to be read.
    ImagePageProbe::checkFile(path);
    // Three answers: true keeps a gallery, false compiles an EPUB, and none cancels with nothing
    // copied yet.
    const std::optional<bool> gallery = co_await m_ui.askImageImportMode();
    if (!self || !gallery)
        co_return;

    const QString stored = co_await StorageHelper::copyToSandbox(path);
    // A named list: GCC 12 miscompiles braced lists inside coroutines.
    QStringList images;
    images.append(stored);
    Book book
        = ImageBookBuilder::buildImageCollectionBook(images, fileNameOf(path), kExternalAuthor);
    std::exception_ptr failure;
    try {
        // Compiling replaces the book before the save, so the store receives just the final form,
        // and a failed compile leaves no record behind.
        if (!*gallery)
            book = co_await ImageBookBuilder::compileBookAsEpub(std::move(book), images);
        co_await m_context.repository().saveBook(book);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // No book keeps the copy.
        QFile::remove(StorageHelper::getAbsolutePath(stored));
        std::rethrow_exception(failure);
    }
    if (!*gallery) {
        // Runs on by itself; it swallows its own failures.
        m_context.imageOcr().recognizeBookBestEffort(book);
    }
    QJsonObject metadata;
    metadata.insert(QStringLiteral("source"), QStringLiteral("incoming_image"));
    metadata.insert(QStringLiteral("image_import_mode"),
                    *gallery ? QStringLiteral("gallery") : QStringLiteral("epub"));
    co_await logImported(book, metadata);
    co_await openAndReload(std::move(book));
}

// The first reload lets the shelf show the new book before the reader covers it. openBook ends
// when the reader is closed, so the second reload picks up what reading changed.
QCoro::Task<void> IncomingFileHandler::openAndReload(Book book)
{
    QPointer<IncomingFileHandler> self(this);
    co_await m_ui.reloadShelf();
    if (!self || !m_ui.isMounted())
        co_return;
    co_await m_ui.openBook(std::move(book));
    if (self && m_ui.isMounted())
        co_await m_ui.reloadShelf();
}

// The turn is a local of this coroutine, so it lasts through the prompt, the import and every
// password try in restoreFlow. It is taken before the first suspension, which makes arrival order
// the queue order.
QCoro::Task<void> IncomingFileHandler::restoreSerialised(QString path)
{
    // Wait for the restores before this one (also those started from the
    // settings); the queue keeps their order.
    RestoreQueue::Turn turn = m_context.restores().join();
    QPointer<IncomingFileHandler> self(this);
    if (turn.mustWait()) {
        Logger::log(QStringLiteral("[Incoming] 等待上一个恢复结束: path=") + path);
        co_await turn.wait();
    }
    // The shelf may have gone during the wait, and without it nobody could confirm the restore.
    if (!self || !m_ui.isMounted())
        co_return;
    co_await restoreFlow(path);
}

QCoro::Task<void> IncomingFileHandler::restoreFlow(QString path)
{
    QPointer<IncomingFileHandler> self(this);
    const bool confirmed = co_await m_ui.confirmRestore(path);
    if (!confirmed) {
        Logger::log(QStringLiteral("[Incoming] 用户取消恢复: path=") + path);
        co_return;
    }

    std::optional<QString> password;
    // One pass per try. A locked backup fails the first pass without a password and asks for one;
    // a wrong password fails the next pass and asks again with the wrong mark set. Success,
    // cancelling, any other failure or a missing shelf ends the loop.
    while (true) {
        if (!self || !m_ui.isMounted())
            co_return;
        Logger::log(QStringLiteral("[Incoming] 开始恢复备份: path=") + path
                    + QStringLiteral(", withPassword=") + (password ? QStringLiteral("true") : QStringLiteral("false")));
        m_ui.showBusy();
        std::optional<QString> failure;
        try {
            co_await m_context.repository().importData(path, password);
        } catch (const std::exception &error) {
            // The plain error text is needed here, since the tests below search it for marker
            // words.
            failure = errorText(error);
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        // Comes before any use of m_ui, which is itself a member of the handler.
        if (!self)
            co_return;

        if (!failure) {
            Logger::log(QStringLiteral("[Incoming] 恢复成功: path=") + path);
            if (m_ui.isMounted()) {
                // The other views are told to read their data again before the busy indicator
                // goes.
                m_context.libraryDataImported();
                m_ui.hideBusy();
                m_ui.showMessage(pick(u"Data restored, page refreshed", u"数据恢复成功，页面已刷新"));
                co_await m_ui.reloadShelf();
            }
            co_return;
        }

        Logger::log(QStringLiteral("[Incoming][Error] 恢复失败: ") + *failure);
        if (m_ui.isMounted())
            m_ui.hideBusy();
        const bool locked = failure->contains(QLatin1String("BACKUP_LOCKED"));
        const bool wrong = failure->contains(QLatin1String("INVALID_PASSWORD"));
        // Once a password has been given, only INVALID_PASSWORD asks again. A BACKUP_LOCKED at
        // that point is shown as a failure, so the prompt cannot repeat on it without end.
        const bool askAgain = password ? wrong : (locked || wrong);
        if (!askAgain) {
            if (m_ui.isMounted())
                m_ui.showMessage(QStringLiteral("恢复失败: ") + *failure);
            co_return;
        }
        if (!m_ui.isMounted())
            co_return;
        const std::optional<QString> entered = co_await m_ui.askRestorePassword(path, wrong);
        if (!entered)
            co_return;
        password = *entered;
    }
}

int IncomingFileHandler::pendingRestores() const
{
    return m_context.restores().pending();
}
