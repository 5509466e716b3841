#pragma once

#include "models/book.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AppLocalizations;
class Completion;
class DataRepository;
class EventLog;
class ImageOcrService;
class RestoreQueue;

// What files opened with the program need of the shelf: its dialogs and
// notices, its list reload and the reader router. The UI implements it over
// the Library tab (screens/library/incoming_file_prompts).
class IncomingFileUi
{
public:
    virtual ~IncomingFileUi() = default;

    // False while no shelf is there to answer (it has gone, or the first-run
    // screen is still up).
    virtual bool isMounted() const = 0;
    // "Import Backup": true for "Restore Now".
    virtual QCoro::Task<bool> confirmRestore(QString path) = 0;
    // The backup's password, or none when cancelled. `wrongPassword` marks
    // a second try after a password that did not open it.
    virtual QCoro::Task<std::optional<QString>> askRestorePassword(QString path,
                                                                   bool wrongPassword)
        = 0;
    // True keeps pictures as an image gallery, false compiles them into an
    // EPUB, none cancels.
    virtual QCoro::Task<std::optional<bool>> askImageImportMode() = 0;
    // A modal busy indicator the user cannot dismiss.
    virtual void showBusy() = 0;
    virtual void hideBusy() = 0;
    virtual void showMessage(const QString &text) = 0;
    // The shelf reads its books again.
    virtual QCoro::Task<void> reloadShelf() = 0;
    // Opens the book through the reader router; completes when the reader
    // has been closed.
    virtual QCoro::Task<void> openBook(Book book) = 0;
};

// What the handler works with; the container fills it in. Each is asked for
// when it is needed, so nothing is made before the first file comes.
struct IncomingFileContext
{
    std::function<DataRepository &()> repository;
    std::function<EventLog &()> eventLog;
    std::function<ImageOcrService &()> imageOcr;
    // The interface texts of the active language.
    std::function<const AppLocalizations &()> l10n;
    // The program's one restore queue, shared with the settings' restores.
    std::function<RestoreQueue &()> restores;
    // After a restore: books, notes and the assistant home read their data again.
    std::function<void()> libraryDataImported;
};

// Files opened with the program (command-line arguments at start and files
// handed over by a second launch): a backup ("vbk") leads to the restore
// prompt with its password loop; TXT, EPUB, PDF and DOCX are imported and
// opened (a file already on the shelf opens the book that is there); PNG and
// JPEG become an image book of the user's chosen kind; anything else is
// ignored. Imports go through BookImportService and are recorded as
// "book.imported" in the event log.
//
// Restores are serialised through the program's RestoreQueue: a backup
// that arrives while another one is being restored (or asked about), here
// or from the settings, waits until that one has ended, so two restores
// never write the store at once. Other files are handled at once, each on
// its own; a document that arrives again while its import is still under
// way (the same path, or the same content by another path) joins that
// import instead of adding the book a second time, and then opens the one
// book like any later arrival. UI thread only.
class IncomingFileHandler : public QObject
{
    Q_OBJECT
public:
    IncomingFileHandler(IncomingFileContext context, IncomingFileUi &ui, QObject *parent = nullptr);
    ~IncomingFileHandler() override;

    // Handles each without waiting.
    void handleAll(const QStringList &uris);
    // One link or path; completes when everything it started has ended (for
    // a book: when its reader has been closed).
    QCoro::Task<void> handleIncomingUri(QString uri);

    // A link or path as a local file path: "file:" URLs and plain paths
    // (relative ones against the current folder). Throws AppError for any
    // other scheme.
    static QString toLocalPath(const QString &uri);
    // The text after the last "." of the whole path, lower-cased.
    static QString extensionOf(const QString &path);

    // Number of restore flows started and not yet ended (the running one
    // and those waiting for it), the settings' restores included.
    int pendingRestores() const;

signals:
    // A handleIncomingUri has ended (successfully or not).
    void uriHandled(const QString &uri);

private:
    // A document import under way, and the book it ended with.
    struct PendingImport
    {
        std::shared_ptr<Completion> done;
        std::optional<Book> book;
    };

    QCoro::Task<void> handleUri(QString uri);
    QCoro::Task<void> importDocument(QString path, QString extension);
    // The book of the file at `path`: the one on the shelf, the one an
    // import under way ends with, or a new one; none when an import joined
    // here failed (its first arrival reports that).
    QCoro::Task<std::optional<Book>> importDocumentOnce(QString path, QString extension);
    static QCoro::Task<std::optional<Book>> joinImport(std::shared_ptr<PendingImport> pending);
    QCoro::Task<void> importImage(QString path);
    QCoro::Task<void> openAndReload(Book book);
    QCoro::Task<void> restoreSerialised(QString path);
    QCoro::Task<void> restoreFlow(QString path);
    QCoro::Task<void> logImported(const Book &book, QJsonObject metadata);
    QString pick(QStringView english, QStringView chinese) const;

    IncomingFileContext m_context;
    IncomingFileUi &m_ui;
    // Document imports under way by file path and by content fingerprint.
    QHash<QString, std::shared_ptr<PendingImport>> m_importsByPath;
    QHash<QString, std::shared_ptr<PendingImport>> m_importsByFingerprint;
};
