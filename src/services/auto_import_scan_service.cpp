/*
 * Searches the enabled watch folders for book files and imports those not yet on the shelf, one
 * folder and one file after the other. scanAll lets a single scan run at a time, calls scanFolder
 * for each folder and rescales its progress to the whole scan. Listing a folder and fingerprinting
 * a file run in the background; looking up, importing and recording are awaited in turn by the
 * coroutine. Running flag, progress, last result and importer share one ScanState, and listeners
 * hear of changes through queued signals. A failing file is noted and passed over, while an error
 * outside the file loop ends the scan.
 */
#include "services/auto_import_scan_service.h"

#include "l10n/app_localizations.h"
#include "services/event_log.h"
#include "services/existing_book_finder.h"
#include "storage/data_repository.h"
#include "utils/app_error.h"
#include "utils/background.h"
#include "utils/file_fingerprint.h"
#include "utils/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>

#include <algorithm>

namespace {

// One instance serves the whole process and has no lock, so scans and the readers of its fields
// belong on one thread. An empty importer stands for the default,
// BookImportService::buildImportedBook.
struct ScanState
{
    bool isScanning = false;
    std::optional<ScanProgress> currentProgress;
    std::optional<ScanResult> lastResult;
    AutoImportScanService::BookImporter importer;
};

ScanState &state()
{
    static ScanState s;
    return s;
}

// The extension as the scan compares it: the file name from its last dot,
// lower-cased, without the dot; a name whose only dot comes first has none.
QString extensionOf(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // “Novel.v2.EPUB” has its last dot at index 8 and gives epub; “.epub” has it at 0 and gives
    // nothing, so the scan passes it over.
    if (dot <= 0)
        return QString();
    return fileName.mid(dot + 1).toLower();
}

// Cuts at the same dot as extensionOf, so “Novel.v2.epub” becomes “Novel.v2”. The result serves as
// the title handed to the importer.
QString baseNameWithoutExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot <= 0 ? fileName : fileName.left(dot);
}

// Walks depth first and appends to one shared list; the order is settled later by the sort in
// collectSupportedCandidates.
void collectInto(const QString &dirPath, QList<ScanCandidate> &out)
{
    const QFileInfo dirInfo(dirPath);
    // Listing a folder needs the read right, and reaching its entries needs the execute right on
    // Unix. Throwing keeps a locked folder from looking like an empty one, at any depth.
    if (!dirInfo.isReadable() || !dirInfo.isExecutable())
        throw StorageError(QStringLiteral("无法读取目录：") + dirPath);
    const QDir dir(dirPath);
    // Leaving out “.” and “..” is what lets the recursion end. Hidden folders are entered as well,
    // and the System flag brings in pipes and devices.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        // A link may lead out of the folder or round in a circle: neither
        // followed nor imported.
        if (entry.isSymLink())
            continue;
        if (entry.isDir()) {
            collectInto(entry.filePath(), out);
            continue;
        }
        // A named pipe or a device named like a book is kept: the scan
        // refuses it in words (reading it is refused by its kind, before
        // anything opens it). A link or a folder is never one here.
        const QString extension = extensionOf(entry.fileName());
        if (!AutoImportScanService::supportedExtensions.contains(extension))
            continue;
        out.append(ScanCandidate{entry.fileName(), extension, entry.filePath()});
    }
}

QString timeText(const std::optional<Timestamp> &time)
{
    return time ? time->toIso8601() : QStringLiteral("null");
}

QString idText(const std::optional<qint64> &id)
{
    return id ? QString::number(*id) : QStringLiteral("null");
}

// Plain functions, not coroutines: GCC 12 mis-copies a closure that a
// coroutine body hands to runInBackground (see utils/background.h).
QCoro::Task<std::optional<QList<ScanCandidate>>> collectInBackground(const QString &folderPath)
{
    // The path is copied into the closure, which runs on another thread and must not depend on the
    // caller's string.
    return runInBackground(
        [folderPath] { return AutoImportScanService::collectSupportedCandidates(folderPath); });
}

QCoro::Task<QString> fingerprintInBackground(const QString &path)
{
    return runInBackground([path] { return FileFingerprint::generateSync(path); });
}

// Fills in only what identifies the file. Status, book id and the time last seen are left to the
// caller, which sets them according to the outcome.
ScanImportRecord newRecord(const QString &fingerprint, const ScanCandidate &candidate)
{
    ScanImportRecord record;
    record.sourceFingerprint = fingerprint;
    record.sourceFileName = candidate.name;
    record.sourceExt = candidate.extension;
    return record;
}

} // namespace

// A scan of a folder copies the importer when it reaches its file loop, so a change takes effect
// from the next folder on. An empty function brings the default back.
void AutoImportScanService::setBookImporter(BookImporter importer)
{
    state().importer = std::move(importer);
}

// The first call must come after the application object exists, since instance() is null before
// that and the object would have no parent.
ScanEvents *AutoImportScanService::events()
{
    // Parented to the application so that it goes away with it; lives on
    // the UI thread.
    static ScanEvents *instance = new ScanEvents(QCoreApplication::instance());
    return instance;
}

bool AutoImportScanService::isScanning()
{
    return state().isScanning;
}

std::optional<ScanProgress> AutoImportScanService::currentProgress()
{
    return state().currentProgress;
}

// Emptied when a scan starts and filled only when one runs to its end, so it stays empty after a
// scan that found no enabled folder or threw.
std::optional<ScanResult> AutoImportScanService::lastResult()
{
    return state().lastResult;
}

// An importer set earlier and the events object stay in place; only the traces of a scan are
// cleared.
void AutoImportScanService::resetForTests()
{
    ScanState &s = state();
    s.isScanning = false;
    s.currentProgress.reset();
    s.lastResult.reset();
}

// The value is stored at once but the signal is queued, so listeners run from the event loop and
// not in the middle of a scan. A slot that reads currentProgress() may thus see a newer value than
// the one it was sent.
void AutoImportScanService::emitProgress(const ScanProgress &progress)
{
    state().currentProgress = progress;
    ScanEvents *target = events();
    QMetaObject::invokeMethod(
        target, [target, progress] { emit target->progressed(progress); }, Qt::QueuedConnection);
}

// Posted to the same object as the progress signals, so it arrives after those already queued.
void AutoImportScanService::emitDone()
{
    state().currentProgress.reset();
    ScanEvents *target = events();
    QMetaObject::invokeMethod(
        target, [target] { emit target->finished(); }, Qt::QueuedConnection);
}

std::optional<QList<ScanCandidate>>
AutoImportScanService::collectSupportedCandidates(const QString &folderPath)
{
    // No value means the path is not a reachable folder; an empty list means it is one without
    // supported files. scanFolder reports the two differently.
    if (!QFileInfo(folderPath).isDir())
        return std::nullopt;
    QList<ScanCandidate> candidates;
    collectInto(folderPath, candidates);
    // The file system returns entries in no fixed order. Sorting makes scans repeatable, and of
    // several equal files the one with the smallest path is met first.
    std::sort(candidates.begin(), candidates.end(),
              [](const ScanCandidate &a, const ScanCandidate &b) { return a.path < b.path; });
    return candidates;
}

// The repository, the event log and the localizations are held by reference across suspensions, so
// the caller must keep them alive until the task has ended.
QCoro::Task<ScanResult> AutoImportScanService::scanAll(DataRepository &repository,
                                                       EventLog &eventLog,
                                                       const AppLocalizations &l10n,
                                                       std::function<void()> onBookImported)
{
    ScanState &s = state();
    // Tested and set before the first suspension: two scans never overlap.
    if (s.isScanning)
        co_return ScanResult{};
    s.isScanning = true;
    s.lastResult.reset();

    try {
        const QList<ScanWatchFolder> folders = co_await repository.getEnabledScanFolders();
        if (folders.isEmpty()) {
            // The flag must be cleared on this early way out too, or later calls would return an
            // empty result at once. Neither progress nor finished is signalled here.
            s.isScanning = false;
            co_return ScanResult{};
        }
        emitProgress(
            ScanProgress {0.0, std::nullopt, std::nullopt,
                          l10n.pick(u"Preparing to scan the folders…", u"正在准备扫描目录…")});

        ScanResult sum;
        const double count = folders.size();
        for (qsizetype k = 0; k < folders.size(); ++k) {
            const ScanWatchFolder &folder = folders.at(k);
            const double base = static_cast<double>(k);
            const QString displayName = folder.displayName;
            auto relay = [base, count, displayName](const ScanProgress &event) {
                // Each folder gets an equal share of the bar, whatever its number of files:
                // halfway through the second of four folders this gives (1 + 0.5) / 4 = 0.375. The
                // double count keeps the division from truncating.
                emitProgress(ScanProgress{(base + event.progress) / count,
                                          event.folderName ? event.folderName
                                                           : std::optional<QString>(displayName),
                                          event.fileName, event.message});
            };
            const ScanResult folderResult
                = co_await scanFolder(folder, repository, eventLog, l10n, onBookImported, relay);
            sum = sum + folderResult;
        }

        emitProgress(ScanProgress {1.0, std::nullopt, std::nullopt,
                                   l10n.pick(u"Scan complete", u"扫描完成")});
        // Set before finished is queued, so that a listener can fetch the result from
        // lastResult(). No suspension lies between here and the clearing of the flag.
        s.lastResult = sum;
        emitDone();
        s.isScanning = false;
        co_return sum;
    } catch (...) {
        // Without this, one failed scan would block all later ones, because the flag is tested at
        // the start.
        s.isScanning = false;
        throw;
    }
}

QCoro::Task<ScanResult>
AutoImportScanService::scanFolder(const ScanWatchFolder &folderRef, DataRepository &repository,
                                  EventLog &eventLog, const AppLocalizations &l10n,
                                  std::function<void()> onBookImported,
                                  std::function<void(const ScanProgress &)> onProgress)
{
    // A coroutine keeps a reference parameter as a reference, so the folder is copied before the
    // first co_await in case the caller's object goes away.
    const ScanWatchFolder folder = folderRef;
    const QString name = folder.displayName;
    // Capturing by reference works because the callback and the name live in the coroutine frame
    // as long as this lambda does. An empty callback is allowed.
    auto report = [&](double progress, const QString &message,
                      std::optional<QString> fileName = std::nullopt) {
        if (onProgress)
            onProgress(ScanProgress{progress, name, std::move(fileName), message});
    };

    Logger::log(QStringLiteral("[AutoScan] 开始扫描目录: name=") + name + QStringLiteral(", uri=")
                + folder.platformUri + QStringLiteral(", force=true, lastScannedAt=")
                + timeText(folder.lastScannedAt));
    report(0.0, l10n.pick(u"Reading the folder ", u"正在读取目录 ") + name);

    const std::optional<QList<ScanCandidate>> collected
        = co_await collectInBackground(folder.platformUri);
    if (!collected) {
        Logger::log(QStringLiteral("[AutoScan][Warning] 目录不可访问：") + folder.platformUri);
        report(1.0, l10n.pick(u"The folder %1 cannot be reached", u"目录 %1 不可访问").arg(name));
        co_await repository.updateScanFolderLastScanned(folder.id, Timestamp::now());
        ScanResult unreachable;
        // The folder stands in for a file here. failedFiles and failureReasons are parallel lists,
        // so each name needs exactly one reason at the same index.
        unreachable.failedFiles.append(l10n.pick(u"Folder cannot be reached: ", u"目录不可访问：")
                                       + name);
        unreachable.failureReasons.append(folder.platformUri);
        co_return unreachable;
    }
    const QList<ScanCandidate> &candidates = *collected;
    const qsizetype n = candidates.size();
    Logger::log(QStringLiteral("[AutoScan] 目录扫描完成: name=") + name
                + QStringLiteral(", supportedFiles=") + QString::number(n));

    // Built once per folder so that most files need no store query.
    QHash<QString, Book> bySourcePath;
    QHash<QString, Book> byFingerprint;
    // The full list is kept beside the two maps because ExistingBookFinder searches it for books
    // that have no stored fingerprint.
    const QList<Book> storedBooks = co_await repository.getAllBooks();
    // Empty paths and fingerprints are left out, otherwise unrelated books would share one empty
    // key. When two books have the same key, the later one replaces the earlier.
    for (const Book &book : storedBooks) {
        if (book.sourceOriginalPath && !book.sourceOriginalPath->isEmpty())
            bySourcePath.insert(*book.sourceOriginalPath, book);
        if (book.sourceFingerprint && !book.sourceFingerprint->isEmpty())
            byFingerprint.insert(*book.sourceFingerprint, book);
    }

    // There is no early return: the loop below runs zero times, and the folder still gets its scan
    // time and closing report.
    if (n == 0) {
        Logger::log(QStringLiteral("[AutoScan][Warning] 未发现可导入文件: name=") + name
                    + QStringLiteral(", uri=") + folder.platformUri
                    + QStringLiteral(", supported={txt, epub, pdf}"));
        report(1.0,
               l10n.pick(u"No file to import in the folder %1", u"目录 %1 中未发现可导入文件")
                   .arg(name));
    }

    int imported = 0;
    int skipped = 0;
    QStringList failed;
    QStringList reasons;
    const BookImporter importer = state().importer ? state().importer
                                                   : BookImporter(&BookImportService::buildImportedBook);

    for (qsizetype i = 0; i < n; ++i) {
        const ScanCandidate &candidate = candidates.at(i);
        const QString &file = candidate.name;
        const QString &ext = candidate.extension;
        // The loop body runs only for n of at least 1, so the division is defined. For the second
        // of four files the values are 0.25 and 0.5: steps under way report the first, outcomes
        // the second.
        const double before = static_cast<double>(i) / static_cast<double>(n);
        const double after = static_cast<double>(i + 1) / static_cast<double>(n);

        report(before, l10n.pick(u"Checking ", u"正在检查 ") + file, file);
        Logger::log(QStringLiteral("[AutoScan] 检查文件: path=") + candidate.path
                    + QStringLiteral(", name=") + file + QStringLiteral(", ext=") + ext);

        // Declared outside the try block because the failure handling after it needs them: the
        // fingerprint tells whether a record can be written, the record whether an old one is
        // reused.
        std::optional<QString> fingerprint;
        std::optional<ScanImportRecord> record;
        std::optional<QString> failure;
        try {
            // A file met again at a known path is not read at all.
            if (const auto hit = bySourcePath.constFind(candidate.path);
                hit != bySourcePath.constEnd()) {
                ++skipped;
                report(after, l10n.pick(u"Skipped a duplicate: ", u"已跳过重复文件 ") + file);
                Logger::log(QStringLiteral("[AutoScan] 跳过重复文件（命中原始路径）: name=") + file
                            + QStringLiteral(", original=") + candidate.path
                            + QStringLiteral(", bookId=") + QString::number(hit->id));
                continue;
            }

            fingerprint = co_await fingerprintInBackground(candidate.path);
            Logger::log(QStringLiteral("[AutoScan] 文件指纹生成成功: name=") + file
                        + QStringLiteral(", fingerprint=") + *fingerprint);

            // A success record settles the matter without looking the book up. Any other status
            // leads on to a new attempt, and the loaded record is kept to be updated at the end.
            record = co_await repository.getScanRecordByFingerprint(*fingerprint);
            if (record) {
                record->lastSeenAt = Timestamp::now();
                if (record->importStatus == QLatin1String("success")) {
                    ++skipped;
                    report(after, l10n.pick(u"Skipped a duplicate: ", u"已跳过重复文件 ") + file);
                    Logger::log(QStringLiteral("[AutoScan] 跳过重复文件（命中扫描记录）: name=")
                                + file + QStringLiteral(", fingerprint=") + *fingerprint
                                + QStringLiteral(", bookId=") + idText(record->bookId));
                    co_await repository.saveScanImportRecord(*record);
                    continue;
                }
                Logger::log(QStringLiteral("[AutoScan] 命中过往失败记录，准备重试: name=") + file
                            + QStringLiteral(", fingerprint=") + *fingerprint
                            + QStringLiteral(", reason=")
                            + record->failReason.value_or(QStringLiteral("null")));
            }

            std::optional<Book> known;
            // The lookups go from cheap to costly: the map built for this folder, then the store,
            // which also knows books added since the map was filled, then the comparison with
            // books that lack a fingerprint.
            if (const auto hit = byFingerprint.constFind(*fingerprint);
                hit != byFingerprint.constEnd())
                known = *hit;
            else
                known = co_await repository.getBookByFingerprint(*fingerprint);
            // A book imported before fingerprints were kept, from a copy of
            // this very file.
            if (!known)
                known = ExistingBookFinder::findIn(storedBooks, *fingerprint,
                                                   QFileInfo(candidate.path).size());

            qint64 bookId = 0;
            if (known) {
                ++skipped;
                report(after, l10n.pick(u"Skipped a duplicate: ", u"已跳过重复文件 ") + file);
                Logger::log(QStringLiteral("[AutoScan] 跳过重复文件（命中书籍指纹）: name=") + file
                            + QStringLiteral(", fingerprint=") + *fingerprint
                            + QStringLiteral(", bookId=") + QString::number(known->id));
                bookId = known->id;
            } else {
                const QString title = baseNameWithoutExtension(file);
                Logger::log(QStringLiteral("[AutoScan] 开始导入文件: name=") + file
                            + QStringLiteral(", title=") + title + QStringLiteral(", ext=") + ext);
                report(before, l10n.pick(u"Importing ", u"正在导入 ") + file, file);
                BookImportOptions options;
                options.importSourceType = QStringLiteral("auto_scan");
                options.sourceFingerprint = fingerprint;
                options.sourceOriginalPath = candidate.path;
                Book book = co_await importer(ext, candidate.path, title, std::move(options));
                // The book is saved before the callback and the event log hear of it, so both
                // refer to a stored book. Its id is read only after this call.
                co_await repository.saveBook(book);
                if (onBookImported)
                    onBookImported();
                // Keeping the maps current lets a later file in the same folder be matched with
                // the book just imported, without another query.
                if (book.sourceOriginalPath && !book.sourceOriginalPath->isEmpty())
                    bySourcePath.insert(*book.sourceOriginalPath, book);
                if (book.sourceFingerprint && !book.sourceFingerprint->isEmpty())
                    byFingerprint.insert(*book.sourceFingerprint, book);
                QJsonObject metadata;
                metadata.insert(QStringLiteral("title"), book.title);
                metadata.insert(QStringLiteral("format"), book.format);
                metadata.insert(QStringLiteral("source"), QStringLiteral("auto_scan"));
                co_await eventLog.log(QStringLiteral("book.imported"), metadata,
                                    book.id >= 1 ? std::optional<qint64>(book.id) : std::nullopt);
                bookId = book.id;
            }

            // After an earlier failure the old record is updated instead of a second one being
            // started. A file matched with a known book is recorded as a success too, so the next
            // scan can stop at the record.
            ScanImportRecord outcome = record ? *record : newRecord(*fingerprint, candidate);
            // Ids below 1 count as not assigned and are stored as no id.
            outcome.bookId = bookId >= 1 ? std::optional<qint64>(bookId) : std::nullopt;
            outcome.importStatus = QStringLiteral("success");
            outcome.failReason.reset();
            outcome.lastSeenAt = Timestamp::now();
            co_await repository.saveScanImportRecord(outcome);

            // An import is counted only after its record is saved, so an exception in a step
            // before this puts the file among the failures instead.
            if (!known) {
                ++imported;
                report(after, l10n.pick(u"Imported ", u"已导入 ") + file);
                Logger::log(QStringLiteral("[AutoScan] 导入成功：") + file);
            }
        } catch (const std::exception &error) {
            // Only the text is taken here, because C++ does not allow co_await inside a catch
            // handler. Writing the failed record has to wait until the block is left.
            failure = importFailureText(error, l10n);
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        if (!failure)
            continue;

        Logger::log(QStringLiteral("[AutoScan][Error] 导入失败：") + file + QStringLiteral("，原因：")
                    + *failure);
        failed.append(file);
        reasons.append(*failure);
        report(after, l10n.pick(u"Import failed: ", u"导入失败：") + file);
        // Without a fingerprint there is nothing to file a record under, as when reading the file
        // failed. Such a file appears only in the result.
        if (fingerprint) {
            ScanImportRecord outcome = record ? *record : newRecord(*fingerprint, candidate);
            outcome.importStatus = QStringLiteral("failed");
            outcome.failReason = *failure;
            outcome.lastSeenAt = Timestamp::now();
            // This inner try keeps a failing write of the record from ending the loop, so the
            // remaining files still get their turn.
            try {
                co_await repository.saveScanImportRecord(outcome);
            } catch (...) {
                // The file is named in the result; the next scan tries it again.
            }
        }
    }

    // The time is stored even when files failed; it marks the scan, not its success.
    co_await repository.updateScanFolderLastScanned(folder.id, Timestamp::now());
    // Passing all three values in one arg() call replaces the markers in a single pass, so a
    // folder name that itself contains %2 is left as it is. Chained calls would fill it with a
    // count.
    report(1.0,
           l10n.pick(u"Folder %1 scanned: %2 new, %3 already on the shelf",
                     u"目录 %1 扫描完成，新增 %2，本地跳过 %3")
               .arg(name, QString::number(imported), QString::number(skipped)));
    Logger::log(QStringLiteral("[AutoScan] 目录扫描结束: name=") + name
                + QStringLiteral(", newImported=") + QString::number(imported)
                + QStringLiteral(", skippedDuplicate=") + QString::number(skipped)
                + QStringLiteral(", failedCount=") + QString::number(failed.size()));
    co_return ScanResult{imported, skipped, failed, reasons};
}
