/*
 * Keeps two lists of records and one memory object as JSON files, with no cache between calls. The
 * lists pass through readRecords and toArray, which need only fromJson and toJson from a record
 * type; the memory object is read straight from readJsonFile. Saving or deleting a record loads
 * the full list, changes it in memory and writes it back, so unreadable contents throw before the
 * write is reached. The whole-file writers do not look at the old contents, so their callers must
 * read first and pass a complete list.
 */
#include "storage/json_file_stores.h"

#include "utils/app_error.h"
#include "utils/text_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace {

// The file's JSON, or none when it is missing or blank. Throws
// JsonStoreError when the text is not JSON.
std::optional<JsonValue> readJsonFile(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw StorageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll returns whatever it got, even after a read error. Without this check a cut-off file
    // could pass for a blank one and be overwritten by the next save.
    if (file.error() != QFileDevice::NoError)
        throw StorageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    QString error;
    const QString text = QString::fromUtf8(bytes);
    // Tested before parsing, because blank text is not valid JSON and would be reported as a
    // damaged file. The parser gets the raw bytes; the decoded text serves this test only.
    if (TextUtils::isBlank(text))
        return std::nullopt;
    std::optional<JsonValue> parsed = JsonValue::parse(bytes, &error);
    if (!parsed)
        throw JsonStoreError(QStringLiteral("The file %1 cannot be read (%2). It has been left "
                                            "unchanged; repair or remove it to go on.")
                                 .arg(path, error));
    return parsed;
}

// Creates the folder when needed, so the first save works on a fresh install. The commit is tried
// only after a complete write; on any failure the temporary file is dropped and the old file
// stays.
void writeJsonFile(const QString &documentsDir, const QString &path, const JsonValue &value)
{
    if (!QDir().mkpath(documentsDir))
        throw StorageError(QStringLiteral("Cannot create the folder %1").arg(documentsDir));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw StorageError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = value.toJsonBytes();
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw StorageError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

// A top level that is not an array gives an empty list, and elements that are not objects are
// skipped. One object that fails to convert makes the whole read fail, so that a later save cannot
// drop it. The number in the message counts from 1 over the objects read: after two good records
// the next is record 3.
template<typename Record> QList<Record> readRecords(const QString &path)
{
    const std::optional<JsonValue> json = readJsonFile(path);
    QList<Record> records;
    if (!json || !json->isArray())
        return records;
    for (const JsonValue &element : json->arrayRef()) {
        if (!element.isObject())
            continue;
        try {
            records.append(Record::fromJson(element.objectRef()));
        } catch (const JsonFormatError &error) {
            throw JsonStoreError(
                QStringLiteral("The file %1 cannot be read (record %2: %3). It has "
                               "been left unchanged; repair or remove it to go on.")
                    .arg(path, QString::number(records.size() + 1), error.message()));
        }
    }
    return records;
}

// Keeps the order of the list. That order decides which record a lookup finds first and how
// records with equal sort keys are arranged.
template<typename Record> JsonValue toArray(const QList<Record> &records)
{
    JsonArray array;
    array.reserve(size_t(records.size()));
    for (const Record &record : records)
        array.push_back(JsonValue(record.toJson()));
    return JsonValue(std::move(array));
}

// Largest id + 1, searching from 0: the first record gets 1 and ids below 1
// never raise it.
template<typename Record> qint64 allocateId(const QList<Record> &records)
{
    // Ids 3, 7 and -2 give 8, and an empty list gives 1. The id of a deleted last record is given
    // out again: after removing 3 from 1, 2, 3 the next is 3.
    qint64 largest = 0;
    for (const Record &record : records)
        largest = std::max(largest, record.id);
    return largest + 1;
}

} // namespace

JsonFileStores::JsonFileStores(QString documentsDir)
    : m_documentsDir(std::move(documentsDir))
{
}

QString JsonFileStores::annotationStorageFile() const
{
    return QDir(m_documentsDir).filePath(annotationsFileName);
}

QString JsonFileStores::imageOcrStorageFile() const
{
    return QDir(m_documentsDir).filePath(imageOcrFileName);
}

QString JsonFileStores::userMemoryStorageFile() const
{
    return QDir(m_documentsDir).filePath(userMemoryFileName);
}

QList<ReadingAnnotation> JsonFileStores::readAllAnnotations()
{
    return readRecords<ReadingAnnotation>(annotationStorageFile());
}

QList<ImageOcrPage> JsonFileStores::readAllImageOcrPages()
{
    return readRecords<ImageOcrPage>(imageOcrStorageFile());
}

// Replaces the stored list rather than adding to it, so records left out of the argument are gone
// afterwards.
void JsonFileStores::writeAllAnnotations(const QList<ReadingAnnotation> &annotations)
{
    writeJsonFile(m_documentsDir, annotationStorageFile(), toArray(annotations));
}

void JsonFileStores::writeAllImageOcrPages(const QList<ImageOcrPage> &pages)
{
    writeJsonFile(m_documentsDir, imageOcrStorageFile(), toArray(pages));
}

// --------------------------------------------------------------- annotations

QList<ReadingAnnotation> JsonFileStores::getAnnotationsByBook(qint64 bookId)
{
    QList<ReadingAnnotation> result;
    for (const ReadingAnnotation &annotation : readAllAnnotations()) {
        if (annotation.bookId == bookId)
            result.append(annotation);
    }
    // A stable sort, so annotations with the same createdAt stay in file order.
    std::stable_sort(result.begin(), result.end(),
                     [](const ReadingAnnotation &a, const ReadingAnnotation &b) {
                         return a.createdAt < b.createdAt;
                     });
    return result;
}

// Works on a copy and touches the caller's record only after the write, so a save that throws
// leaves that record as it was.
void JsonFileStores::saveReadingAnnotation(ReadingAnnotation &annotation)
{
    QList<ReadingAnnotation> all = readAllAnnotations();
    ReadingAnnotation copy = annotation;
    qsizetype index = -1;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i].id == copy.id) {
            index = i;
            break;
        }
    }
    copy.updatedAt = Timestamp::now();
    // An id below 1 marks a new record. One of 1 or more is kept even when the file does not hold
    // it, and the record is then appended under that id.
    if (copy.id < 1)
        copy.id = allocateId(all);
    if (index < 0)
        all.append(copy);
    else
        all[index] = copy;
    writeAllAnnotations(all);
    annotation.id = copy.id;
    annotation.updatedAt = copy.updatedAt;
}

// Rewrites the file even when no record has this id, and creates it with an empty array if it was
// missing.
void JsonFileStores::deleteReadingAnnotation(qint64 id)
{
    QList<ReadingAnnotation> all = readAllAnnotations();
    all.removeIf([id](const ReadingAnnotation &a) { return a.id == id; });
    writeAllAnnotations(all);
}

// --------------------------------------------------------------------- pages

std::optional<ImageOcrPage> JsonFileStores::getImageOcrPage(qint64 bookId, qint64 pageIndex)
{
    for (const ImageOcrPage &page : readAllImageOcrPages()) {
        if (page.bookId == bookId && page.pageIndex == pageIndex)
            return page;
    }
    return std::nullopt;
}

QList<ImageOcrPage> JsonFileStores::getImageOcrPagesByBook(qint64 bookId)
{
    QList<ImageOcrPage> result;
    for (const ImageOcrPage &page : readAllImageOcrPages()) {
        if (page.bookId == bookId)
            result.append(page);
    }
    std::stable_sort(
        result.begin(), result.end(),
        [](const ImageOcrPage &a, const ImageOcrPage &b) { return a.pageIndex < b.pageIndex; });
    return result;
}

// Sets the caller's updatedAt before the write but its id only after it, so after a failed write
// the page has a new time and its old id.
void JsonFileStores::saveImageOcrPage(ImageOcrPage &page)
{
    QList<ImageOcrPage> all = readAllImageOcrPages();
    ImageOcrPage copy = page;
    const Timestamp now = Timestamp::now();
    page.updatedAt = now;
    copy.updatedAt = now;
    qsizetype index = -1;
    for (qsizetype i = 0; i < all.size(); ++i) {
        // Either match is enough, and the search stops at the first in file order, so at most one
        // stored page is replaced.
        if (all[i].contentKey == copy.contentKey
            || (all[i].bookId == copy.bookId && all[i].pageIndex == copy.pageIndex)) {
            index = i;
            break;
        }
    }
    // An id of 1 or more is kept. Otherwise the page takes over the id of the one it replaces, so
    // a page recognised again keeps its id: with id 0, a match with id 12 gives 12, while no match
    // and a largest id of 12 gives 13.
    if (copy.id < 1)
        copy.id = index < 0 ? allocateId(all) : all[index].id;
    if (index < 0)
        all.append(copy);
    else
        all[index] = copy;
    writeAllImageOcrPages(all);
    page.id = copy.id;
}

// Each page is a full read and write of its own, so every new id takes the pages before it into
// account. If one fails, the earlier ones remain saved.
void JsonFileStores::saveImageOcrPages(QList<ImageOcrPage> &pages)
{
    for (ImageOcrPage &page : pages)
        saveImageOcrPage(page);
}

void JsonFileStores::deleteImageOcrPagesByBook(qint64 bookId)
{
    QList<ImageOcrPage> all = readAllImageOcrPages();
    all.removeIf([bookId](const ImageOcrPage &p) { return p.bookId == bookId; });
    writeAllImageOcrPages(all);
}

// -------------------------------------------------------------- user memory

std::optional<PemmoUserMemory> JsonFileStores::getPemmoUserMemory()
{
    const QString path = userMemoryStorageFile();
    const std::optional<JsonValue> json = readJsonFile(path);
    // A missing or blank file and a top level that is not an object all count as no memory yet.
    if (!json || !json->isObject())
        return std::nullopt;
    try {
        return PemmoUserMemory::fromJson(json->objectRef());
    } catch (const JsonFormatError &error) {
        throw JsonStoreError(QStringLiteral("The file %1 cannot be read (%2). It has been left "
                                            "unchanged; repair or remove it to go on.")
                                 .arg(path, error.message()));
    }
}

void JsonFileStores::savePemmoUserMemory(const PemmoUserMemory &memory)
{
    // A file that cannot be read is kept for the user rather than replaced.
    getPemmoUserMemory();
    writeJsonFile(m_documentsDir, userMemoryStorageFile(), JsonValue(memory.toJson()));
}

// Does not read the file first, so one with damaged JSON can be cleared as well. A missing file
// counts as already cleared.
void JsonFileStores::clearPemmoUserMemory()
{
    const QString path = userMemoryStorageFile();
    if (QFile::exists(path) && !QFile::remove(path))
        throw StorageError(QStringLiteral("Cannot delete %1").arg(path));
}
