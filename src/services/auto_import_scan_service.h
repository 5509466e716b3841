#pragma once

#include "models/book.h"
#include "models/scan_records.h"
#include "services/book_import_service.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppLocalizations;
class EventLog;
class DataRepository;

// One progress event of a watched-folder scan. `message` is Chinese only.
struct ScanProgress
{
    double progress = 0.0; // 0..1 of the whole scan (of one folder within scanFolder)
    std::optional<QString> folderName;
    std::optional<QString> fileName;
    QString message;

    bool operator==(const ScanProgress &) const = default;
};

// The summed outcome of a scan.
struct ScanResult
{
    int newImported = 0;
    int skippedDuplicate = 0;
    QStringList failedFiles; // file names, or one text for a folder that is gone
    // Beside each entry of failedFiles: why the file failed (the error's
    // text; a refusal in the scan's language), or the path of the folder
    // that is gone.
    QStringList failureReasons;

    ScanResult operator+(const ScanResult &other) const
    {
        return ScanResult{newImported + other.newImported,
                          skippedDuplicate + other.skippedDuplicate,
                          failedFiles + other.failedFiles,
                          failureReasons + other.failureReasons};
    }
    bool operator==(const ScanResult &) const = default;
};

// A file found in a watched folder.
struct ScanCandidate
{
    QString name; // file name with extension
    QString extension; // lower case, without the dot
    QString path; // where it was found, also its path before import
};

// Delivers the running scan's events to screens. Events are queued, so a
// listener sees them after the emitting step has gone on, in emitting order.
// Lives on the UI thread for the whole process.
class ScanEvents : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void progressed(const ScanProgress &progress);
    // The scan has finished; AutoImportScanService::lastResult() holds its result.
    void finished();
};

// Scans the enabled watched folders for TXT, EPUB and PDF files and imports
// those the library does not hold yet. One scan at a time per process, started
// only on request; it goes on when the screen that started it closes.
//
// A file is recognised by the path it was found at (Book::sourceOriginalPath)
// and by its content fingerprint (Book::sourceFingerprint and the key of its
// ScanImportRecord). A file whose import failed is tried again next time.
// Listing folders and hashing files run on the thread pool; the scan itself
// is a chain of steps on the UI thread.
class AutoImportScanService
{
public:
    static inline const QSet<QString> supportedExtensions = {QStringLiteral("txt"),
                                                             QStringLiteral("epub"),
                                                             QStringLiteral("pdf")};

    // Builds the book of one found file; BookImportService::buildImportedBook
    // unless a test holds or fails imports through setBookImporter.
    using BookImporter = std::function<QCoro::Task<Book>(QString extension, QString path,
                                                         QString title, BookImportOptions options)>;
    // An empty importer puts the import service back.
    static void setBookImporter(BookImporter importer);

    // Scans every enabled folder in store order. Returns an empty result at
    // once, touching nothing, while another scan runs; also an empty result,
    // with no event at all, when no folder is enabled. Errors outside the
    // per-file steps end the scan and reach the caller.
    // Each imported book is recorded as "book.imported" in `eventLog`; a
    // file the reader cannot read is refused with its reason in `l10n`'s
    // language.
    static QCoro::Task<ScanResult> scanAll(DataRepository &repository, EventLog &eventLog,
                                           const AppLocalizations &l10n,
                                           std::function<void()> onBookImported);

    // One folder; `onProgress` gets its events with progress relative to it.
    // `folder` is copied before the first suspension.
    static QCoro::Task<ScanResult> scanFolder(const ScanWatchFolder &folder,
                                              DataRepository &repository, EventLog &eventLog,
                                              const AppLocalizations &l10n,
                                              std::function<void()> onBookImported,
                                              std::function<void(const ScanProgress &)> onProgress);

    static ScanEvents *events();
    static bool isScanning();
    // The last event; none before the first and after the finish.
    static std::optional<ScanProgress> currentProgress();
    // The result of the last finished scan; none while one runs.
    static std::optional<ScanResult> lastResult();

    // Entries with a supported extension below `folderPath` that are no
    // folder (regular files, and named pipes or devices, which the scan
    // refuses), sorted by path; symbolic links are neither followed nor
    // collected. None when the
    // folder does not exist; an unreadable subfolder throws StorageError.
    // Blocking: runs on any thread.
    static std::optional<QList<ScanCandidate>> collectSupportedCandidates(const QString &folderPath);

    // For tests: forget the state of earlier scans.
    static void resetForTests();

private:
    static void emitProgress(const ScanProgress &progress);
    static void emitDone();
};

Q_DECLARE_METATYPE(ScanProgress)
