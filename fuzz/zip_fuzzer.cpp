// The ZIP layer: the reader's archive (central directory, local headers,
// sizes, names), the compilers' archive reader and the backup reader, each
// listing and reading every entry the way their callers do.
#include "fuzz_support.h"

#include "epub_v3/parser/epub_archive.h"
#include "storage/backup_error.h"
#include "storage/backup_zip.h"
#include "utils/zip_package.h"

namespace {

// The cap counts per reader and input, so an archive that lists thousands of tiny entries still
// costs at most 64 reads in each of the three.
constexpr int kMaxEntries = 64;
constexpr quint64 kMaxEntryBytes = 8 * 1024 * 1024;

void readerArchive(const QByteArray &bytes)
{
    try {
        const std::shared_ptr<EpubArchive> archive = EpubArchive::fromBytes(bytes);
        const QStringList names = archive->entryNames();
        for (int i = 0; i < names.size() && i < kMaxEntries; ++i) {
            // The result is dropped: the lookup runs for its own sake, as in the two functions
            // below.
            archive->findFile(names.at(i));
            // A broken entry ends only its own read and the loop goes on to the next. Errors from
            // opening or listing reach the outer catch instead.
            try {
                archive->readEntry(i);
            } catch (const EpubError &) {
            }
        }
        archive->readFile(QStringLiteral("META-INF/container.xml"));
    } catch (const EpubError &) {
    }
}

void compilerArchive(const QByteArray &bytes)
{
    try {
        const ZipPackageReader archive(bytes);
        const QStringList names = archive.entryNames();
        for (int i = 0; i < names.size() && i < kMaxEntries; ++i) {
            archive.contains(names.at(i));
            try {
                archive.read(names.at(i));
            } catch (const ZipPackageError &) {
            }
        }
    } catch (const ZipPackageError &) {
    }
}

void backupArchive(const QByteArray &bytes)
{
    // This reader takes a path, not bytes, so the input goes to a scratch file first.
    const QString path = FuzzSupport::writeScratchFile(QStringLiteral("archive.vbk"), bytes);
    try {
        const BackupZipReader archive(path);
        int count = 0;
        for (const BackupZipReader::Entry &entry : archive.entries()) {
            // Counting before the test lets 64 entries through and stops at the 65th.
            if (++count > kMaxEntries)
                break;
            archive.find(entry.name);
            try {
                archive.read(entry, kMaxEntryBytes);
            } catch (const BackupError &) {
            }
        }
    } catch (const BackupError &) {
    }
}

} // namespace

// libFuzzer calls this once before the first input. The two limits are set on the classes, so they
// hold for the inputs that follow; the backup reader gets its limit with each read.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    EpubArchive::setMaxEntryBytes(kMaxEntryBytes);
    ZipPackageReader::setMaxEntryBytes(kMaxEntryBytes);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes = FuzzSupport::bytes(data, size);
    readerArchive(bytes);
    compilerArchive(bytes);
    backupArchive(bytes);
    return 0;
}
