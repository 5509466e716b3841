// The backup archive reader and the checks a restore makes before it writes
// anything: the archive, its data document read as a whole, and the "files/"
// entries unpacked into a scratch library folder (never a real store).
#include "fuzz_support.h"

#include "repositories/backup_archive.h"
#include "repositories/backup_document.h"
#include "repositories/backup_error.h"
#include "repositories/backup_files.h"
#include "repositories/backup_zip.h"
#include "utils/timestamp.h"

#include <QDir>
#include <QFileInfo>

namespace {

const Timestamp kRestoreTime = Timestamp::fromMSecsSinceEpoch(1700000000000);

void readDocument(const JsonObject &document)
{
    try {
        BackupDocument::read(document, kRestoreTime);
    } catch (const AppError &) {
    }
}

void restoreArchive(const QByteArray &zip)
{
    const QString path = FuzzSupport::writeScratchFile(QStringLiteral("backup.vbk"), zip);
    BackupArchive::Limits limits;
    limits.maxDocumentSize = 4 * 1024 * 1024;
    limits.maxFileSize = 4 * 1024 * 1024;
    try {
        const BackupArchive::Opened opened = BackupArchive::open(path, std::nullopt, limits);
        readDocument(opened.document);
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
        const std::optional<JsonValue> parsed = JsonValue::parse(input);
        if (parsed && parsed->isObject())
            readDocument(parsed->objectRef());
        return 0;
    }
    const QByteArray zip = FuzzSupport::zipFromFileSet(input);
    if (!zip.isEmpty())
        restoreArchive(zip);
    return 0;
}
