// The backup archive reader and the checks a restore makes before it writes
// anything: the archive, its data document read as a stream, and the "files/"
// entries unpacked into a scratch library folder (never a real store).
#include "fuzz_support.h"

#include "storage/backup_archive.h"
#include "storage/backup_document.h"
#include "storage/backup_error.h"
#include "storage/backup_files.h"
#include "storage/backup_zip.h"
#include "utils/timestamp.h"

#include <QDir>
#include <QFileInfo>

namespace {

const Timestamp kRestoreTime = Timestamp::fromMSecsSinceEpoch(1700000000000);

// The document's text as a restore reads it, in slices of a few bytes so
// that every state of the scanner meets a slice boundary.
void readDocument(const QByteArray &text)
{
    try {
        BackupDocument::Reader reader(kRestoreTime);
        BackupDocumentScanner scanner(reader.handlers(), BackupDocumentScanner::Utf8::Strict);
        for (qsizetype at = 0; at < text.size(); at += 7)
            scanner.feed(QByteArrayView(text).sliced(at, std::min<qsizetype>(7, text.size() - at)));
        scanner.finish();
        reader.finish();
    } catch (const AppError &) {
    } catch (const BackupDocumentScanner::SyntaxError &) {
    }
}

void restoreArchive(const QByteArray &zip)
{
    const QString path = FuzzSupport::writeScratchFile(QStringLiteral("backup.vbk"), zip);
    BackupArchive::Limits limits;
    limits.maxDocumentSize = 4 * 1024 * 1024;
    limits.maxFileSize = 4 * 1024 * 1024;
    try {
        BackupDocument::Reader reader(kRestoreTime);
        const BackupArchive::Opened opened
            = BackupArchive::open(path, std::nullopt, limits, reader.handlers());
        reader.finish();
        const QString library = FuzzSupport::scratchDir() + QStringLiteral("/library");
        const BackupFiles::RestoredFiles files
            = BackupFiles::restore(*opened.zip, library, opened.fileKey, limits.maxFileSize);
        // Whatever the entries are named, nothing lands outside the folder.
        const QString root = QFileInfo(library).canonicalFilePath() + u'/';
        for (const QString &written : files.writtenPaths())
            FUZZ_CHECK(QFileInfo(written).canonicalFilePath().startsWith(root));
        QDir(library).removeRecursively();
    } catch (const AppError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    if (input.startsWith('{')) {
        // The data document alone: the restore's checks, without a ZIP.
        readDocument(input);
        return 0;
    }
    const QByteArray zip = FuzzSupport::zipFromFileSet(input);
    if (!zip.isEmpty())
        restoreArchive(zip);
    return 0;
}
