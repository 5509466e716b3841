/*
 * Converts between the library's records and the JSON data document of a backup. Writing sends the
 * members to a sink one after another and turns one record at a time into text, so the whole
 * document need not be in memory. Reading runs the other way: a scanner calls the handlers with
 * top-level members and array elements, the handlers turn each element into an entry, and
 * Reader::finish() hands over the collected result once the required arrays have been seen. Ids
 * read from a document keep the backup's own numbering; mergeAnnotations shows how they are
 * translated with a map from old to new book ids.
 */
#include "storage/backup_document.h"

#include "storage/backup_error.h"
#include "storage/backup_fields.h"
#include "utils/text_utils.h"

#include <QSet>

namespace BackupDocument {

namespace {

JsonValue time(const Timestamp &value)
{
    return value.toLocalIso8601();
}

// A missing time is written as JSON null, so the member itself is still present in the document.
JsonValue time(const std::optional<Timestamp> &value)
{
    return value ? JsonValue(value->toLocalIso8601()) : JsonValue();
}

// Records refer to tags by id only; names and colours are written once, in the "tags" array.
JsonArray tagIds(const TagList &tags)
{
    JsonArray ids;
    for (const Tag &tag : tags)
        ids.emplace_back(tag.id);
    return ids;
}

JsonObject tagObject(const Tag &tag)
{
    return {{"id", tag.id},
            {"name", tag.name},
            {"category", tag.category},
            {"colorCode", tag.colorCode},
            {"createdAt", time(tag.createdAt)}};
}

// Stored paths are not written as they are: the export plan translates the main path, the path
// list and the cover alike, so the three stay consistent with each other. The source path is the
// exception and is written unchanged.
JsonObject bookObject(const Book &book, const BackupFiles::ExportPlan &files)
{
    JsonArray paths;
    for (const QString &path : book.filePaths)
        paths.push_back(files.pathForDocument(path));
    std::optional<QString> cover;
    if (book.coverPath)
        cover = files.pathForDocument(*book.coverPath);
    return {{"id", book.id},
            {"title", book.title},
            {"author", book.author},
            {"format", book.format},
            {"filePath", files.pathForDocument(book.filePath)},
            {"filePaths", std::move(paths)},
            {"coverPath", cover},
            {"progress", book.progress},
            {"epubCfi", book.epubCfi},
            {"currentPage", book.currentPage},
            {"totalPages", book.totalPages},
            {"lastReadAt", time(book.lastReadAt)},
            {"createdAt", time(book.createdAt)},
            {"importSourceType", book.importSourceType},
            {"sourceFingerprint", book.sourceFingerprint},
            {"sourceOriginalPath", book.sourceOriginalPath},
            {"importedAt", time(book.importedAt)},
            {"tagIds", tagIds(book.tags)}};
}

JsonObject noteObject(const Note &note)
{
    // One decoding of the body serves all four derived values.
    const QList<NoteBlock> blocks = note.blocks();
    // The image bytes are written as Base64 text, and the same string serves as both imageData and
    // thumbnailData.
    std::optional<QString> image;
    if (const std::optional<QByteArray> bytes = Note::imageDataOf(blocks))
        image = QString::fromLatin1(bytes->toBase64());
    return {{"id", note.id},
            {"bookId", note.bookId},
            {"bookTitle", note.bookTitle},
            {"title", note.title},
            {"documentType", note.documentType},
            {"templateId", note.templateId},
            {"metadataJson", note.metadataJson},
            {"sectionTreeJson", note.sectionTreeJson},
            {"bodyJson", note.bodyJson},
            {"plainText", note.plainText},
            {"summary", note.summary},
            {"type", Note::typeOf(blocks)},
            {"content", Note::contentOf(blocks)},
            {"imageData", image},
            {"thumbnailData", image},
            {"comment", Note::commentOf(blocks)},
            {"sourceProgress", note.sourceProgress},
            {"sourceCfi", note.sourceCfi},
            {"sourceType", note.sourceType},
            {"createdAt", time(note.createdAt)},
            {"updatedAt", time(note.updatedAt)},
            {"tagIds", tagIds(note.tags)}};
}

JsonObject folderObject(const ScanWatchFolder &folder)
{
    return {{"displayName", folder.displayName},
            {"platformUri", folder.platformUri},
            {"isEnabled", folder.isEnabled},
            {"lastScannedAt", time(folder.lastScannedAt)},
            {"createdAt", time(folder.createdAt)}};
}

JsonObject scanRecordObject(const ScanImportRecord &record)
{
    return {{"sourceFingerprint", record.sourceFingerprint},
            {"sourceFileName", record.sourceFileName},
            {"sourceExt", record.sourceExt},
            {"bookId", record.bookId},
            {"importStatus", record.importStatus},
            {"failReason", record.failReason},
            {"lastSeenAt", time(record.lastSeenAt)},
            {"createdAt", time(record.createdAt)}};
}

using Sink = std::function<void(QByteArrayView)>;

// The value becomes text in full before it reaches the sink, so memory use follows the largest
// single value passed in.
void writeValue(const JsonValue &value, const Sink &sink)
{
    sink(value.toJsonText().toUtf8());
}

// Each element is turned into text on its own and then let go.
template<typename T, typename Fn>
void writeArray(const QList<T> &items, Fn &&toObject, const Sink &sink)
{
    sink("[");
    // The comma goes before every element but the first, which gives "[]", "[a]" and "[a,b]"
    // without knowing which element is last.
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            sink(",");
        writeValue(toObject(items[i]), sink);
    }
    sink("]");
}

// Names a record's place for error messages: "books" and 3 give "books[3]", counted from zero.
QString where(const char *array, qsizetype index)
{
    return QStringLiteral("%1[%2]").arg(QLatin1String(array)).arg(index);
}

TagEntry readTag(const JsonObject &object, qsizetype index)
{
    const BackupFields f(object, where("tags", index));
    TagEntry tag;
    tag.name = f.text(u"name");
    // The id is kept beside the tag's data because books and notes in the same document refer to
    // tags by this number.
    tag.backupId = f.integer(u"id");
    tag.category = f.optionalText(u"category");
    tag.colorCode = f.optionalInteger(u"colorCode");
    tag.createdAt = f.optionalTime(u"createdAt");
    return tag;
}

BookEntry readBook(const JsonObject &object, qsizetype index, const Timestamp &restoreTime)
{
    const BackupFields f(object, where("books", index));
    BookEntry entry;
    Book &book = entry.book;
    book.title = f.text(u"title");
    book.author = f.text(u"author");
    book.format = f.text(u"format");
    book.filePath = f.text(u"filePath");
    book.filePaths = f.textList(u"filePaths");
    book.progress = f.number(u"progress");
    book.currentPage = f.integer(u"currentPage");
    book.totalPages = f.integer(u"totalPages");
    book.createdAt = f.time(u"createdAt");
    entry.tagIds = f.integerList(u"tagIds");
    // Unlike a tag's id, a book's id may be absent. It goes into the entry and not into the book,
    // since it is a number from the backup.
    entry.backupId = f.optionalInteger(u"id");
    book.coverPath = f.optionalText(u"coverPath");
    book.epubCfi = f.optionalText(u"epubCfi");
    // A book without a recorded source counts as imported by hand.
    book.importSourceType = f.optionalText(u"importSourceType").value_or(QStringLiteral("manual"));
    book.sourceFingerprint = f.optionalText(u"sourceFingerprint");
    book.sourceOriginalPath = f.optionalText(u"sourceOriginalPath");
    book.importedAt = f.optionalTime(u"importedAt");
    // A restored book counts as read at the moment of the restore.
    book.lastReadAt = restoreTime;
    return entry;
}

// The note's own id in the document is not read; what ties the note to other records is
// backupBookId and tagIds, both in the backup's numbering. Absent texts become empty strings,
// while the JSON fields get an empty object or an empty list so that they still hold valid JSON.
NoteEntry readNote(const JsonObject &object, qsizetype index)
{
    const BackupFields f(object, where("notes", index));
    NoteEntry entry;
    Note &note = entry.note;
    entry.backupBookId = f.integer(u"bookId");
    note.bookTitle = f.text(u"bookTitle");
    note.createdAt = f.time(u"createdAt");
    entry.tagIds = f.integerList(u"tagIds");
    note.title = f.optionalText(u"title").value_or(QString());
    note.templateId = f.optionalText(u"templateId").value_or(QString());
    note.plainText = f.optionalText(u"plainText").value_or(QString());
    note.summary = f.optionalText(u"summary").value_or(QString());
    note.documentType = f.optionalText(u"documentType").value_or(QStringLiteral("note"));
    note.metadataJson = f.optionalText(u"metadataJson").value_or(QStringLiteral("{}"));
    note.sectionTreeJson = f.optionalText(u"sectionTreeJson").value_or(QStringLiteral("[]"));
    // A bodyJson that is present is used as it is, even when empty. Only a document without one
    // has its body built from the separate content, comment and image fields.
    if (const auto body = f.optionalText(u"bodyJson"))
        note.bodyJson = *body;
    else
        note.bodyJson = legacyBodyJson(f.optionalText(u"content"), f.optionalText(u"comment"),
                                       f.optionalText(u"imageData"));
    note.sourceProgress = f.optionalNumber(u"sourceProgress");
    note.sourceCfi = f.optionalText(u"sourceCfi");
    note.sourceType = f.optionalText(u"sourceType").value_or(QStringLiteral("free"));
    // The fallback needs createdAt, which therefore has to be read before this line.
    note.updatedAt = f.optionalTime(u"updatedAt").value_or(note.createdAt);
    // Refreshing the derived texts also stamps updatedAt with the restore.
    note.upsertTextSummary(note.title, note.summary);
    return entry;
}

// The two reads below exist for their checks alone and their results are dropped; the annotation
// itself is built by fromJson from the same object. A format error from there is rethrown as a
// BackupError with the element's position in front, such as "readingAnnotations[2]".
ReadingAnnotation readAnnotation(const JsonObject &object, qsizetype index)
{
    const BackupFields f(object, where("readingAnnotations", index));
    // Stricter than the annotations file: a book id or colour with a fraction
    // is not something this program writes.
    f.optionalInteger(u"bookId");
    f.optionalInteger(u"colorValue");
    try {
        return ReadingAnnotation::fromJson(object);
    } catch (const JsonFormatError &error) {
        throw BackupError(QStringLiteral("Invalid backup: %1: %2")
                              .arg(where("readingAnnotations", index), error.message()));
    }
}

// A folder without isEnabled counts as enabled, and one without createdAt as created at the
// restore. A missing lastScannedAt stays unset, so no scan is claimed that the backup does not
// record.
ScanWatchFolder readFolder(const JsonObject &object, qsizetype index, const Timestamp &restoreTime)
{
    const BackupFields f(object, where("scanWatchFolders", index));
    ScanWatchFolder folder;
    folder.displayName = f.text(u"displayName");
    folder.platformUri = f.text(u"platformUri");
    folder.isEnabled = f.optionalBool(u"isEnabled").value_or(true);
    folder.lastScannedAt = f.optionalTime(u"lastScannedAt");
    folder.createdAt = f.optionalTime(u"createdAt").value_or(restoreTime);
    return folder;
}

// bookId is taken over in the backup's numbering, or left unset when absent; nothing here
// translates it. Both times fall back to the moment of the restore.
ScanRecordEntry readScanRecord(const JsonObject &object, qsizetype index,
                               const Timestamp &restoreTime)
{
    const BackupFields f(object, where("scanImportRecords", index));
    ScanRecordEntry entry;
    ScanImportRecord &record = entry.record;
    record.sourceFingerprint = f.text(u"sourceFingerprint");
    record.sourceFileName = f.text(u"sourceFileName");
    record.sourceExt = f.text(u"sourceExt");
    record.bookId = f.optionalInteger(u"bookId");
    record.importStatus = f.optionalText(u"importStatus").value_or(QStringLiteral("success"));
    record.failReason = f.optionalText(u"failReason");
    record.lastSeenAt = f.optionalTime(u"lastSeenAt").value_or(restoreTime);
    record.createdAt = f.optionalTime(u"createdAt").value_or(restoreTime);
    return entry;
}

} // namespace

// The outer object is written by hand, with each comma inside the literal that opens the next
// member. A new member therefore has to bring its own leading comma, and any record array added
// here also needs a branch in Reader's element handler to be read back. A failure thrown by the
// sink ends the writing midway, leaving the text incomplete.
void write(const BackupContents &contents, bool encrypted, const Timestamp &exportedAt,
           const BackupFiles::ExportPlan &files, const Sink &sink)
{
    sink("{\"version\":");
    writeValue(kVersion, sink);
    sink(",\"exportedAt\":");
    writeValue(time(exportedAt), sink);
    sink(",\"isEncrypted\":");
    writeValue(encrypted, sink);
    sink(",\"tags\":");
    writeArray(contents.tags, tagObject, sink);
    sink(",\"books\":");
    writeArray(
        contents.books, [&](const Book &book) { return bookObject(book, files); }, sink);
    sink(",\"notes\":");
    writeArray(contents.notes, noteObject, sink);
    sink(",\"readingAnnotations\":");
    writeArray(
        contents.readingAnnotations,
        [](const ReadingAnnotation &annotation) { return annotation.toJson(); }, sink);
    sink(",\"scanWatchFolders\":");
    writeArray(contents.scanWatchFolders, folderObject, sink);
    sink(",\"scanImportRecords\":");
    writeArray(contents.scanImportRecords, scanRecordObject, sink);
    sink(",\"pemmoUserMemory\":");
    // Missing memory is written as null, which the reader passes over without an error.
    writeValue(contents.pemmoUserMemory ? JsonValue(contents.pemmoUserMemory->toJson())
                                        : JsonValue(),
               sink);
    sink("}");
}

// Gives the document as a tree by writing it with write() and parsing the text, so the member
// names and their order of writing are defined in one place. Unlike write(), this holds the whole
// text and the whole tree in memory at once.
JsonObject build(const BackupContents &contents, bool encrypted, const Timestamp &exportedAt,
                 const BackupFiles::ExportPlan &files)
{
    QByteArray text;
    write(contents, encrypted, exportedAt, files, [&text](QByteArrayView piece) { text += piece; });
    const std::optional<JsonValue> parsed = JsonValue::parse(text);
    Q_ASSERT(parsed && parsed->isObject());
    return parsed ? parsed->toObject() : JsonObject();
}

namespace {

// The returned reference points into element, so it is good only as long as the caller keeps that
// value. Both callers use it within a single handler call.
const JsonObject &recordObject(const QString &array, qsizetype index, const JsonValue &element)
{
    if (!element.isObject())
        throw BackupError(
            QStringLiteral("Invalid backup: %1[%2] must be an object").arg(array).arg(index));
    return element.objectRef();
}

} // namespace

Reader::Reader(const Timestamp &restoreTime, bool keepNotes)
    : m_restoreTime(restoreTime)
    , m_keepNotes(keepNotes)
{
}

// The handlers capture this reader by address, so it has to stay alive and in place for as long as
// a scanner uses them. Members that match neither branch, such as "version", are ignored.
BackupDocumentScanner::Handlers Reader::handlers()
{
    BackupDocumentScanner::Handlers handlers;
    handlers.member = [this](const QString &key, JsonValue &&value) {
        // An explicit null is accepted for the three optional arrays but not for tags, books or
        // notes. "books": null fails here at once, whereas a document with no "books" at all is
        // only caught in finish().
        if (BackupDocumentScanner::recordArrays().contains(key)) {
            // An array streams its elements after this; anything else but an
            // absent optional array is wrong.
            if (value.isArray())
                m_arrays.insert(key);
            else if (!value.isNull() || key == u"tags" || key == u"books" || key == u"notes")
                throw BackupError(QStringLiteral("Invalid backup: %1 must be an array").arg(key));
        } else if (key == u"pemmoUserMemory" && value.isObject()) {
            // A memory object in the wrong format fails the restore, with the member's name in the
            // message, while a value that is not an object is skipped.
            try {
                m_restore.pemmoUserMemory = PemmoUserMemory::fromJson(value.objectRef());
            } catch (const JsonFormatError &error) {
                throw BackupError(QStringLiteral("Invalid backup: pemmoUserMemory: ")
                                  + error.message());
            }
        }
    };
    handlers.element = [this](const QString &array, qsizetype i, JsonValue &&element) {
        const JsonObject &object = recordObject(array, i, element);
        if (array == u"tags") {
            m_restore.tags.append(readTag(object, i));
        } else if (array == u"books") {
            m_restore.books.append(readBook(object, i, m_restoreTime));
        } else if (array == u"notes") {
            // The note is read even when it will not be kept, so it passes through the same
            // conversion and is counted either way. With keepNotes false, noteCount can be 500
            // while the notes list stays empty, which spares the memory for their bodies.
            NoteEntry note = readNote(object, i);
            ++m_restore.noteCount;
            if (m_keepNotes)
                m_restore.notes.append(std::move(note));
        } else if (array == u"readingAnnotations") {
            m_restore.readingAnnotations.append(readAnnotation(object, i));
        } else if (array == u"scanWatchFolders") {
            m_restore.scanWatchFolders.append(readFolder(object, i, m_restoreTime));
        } else if (array == u"scanImportRecords") {
            m_restore.scanImportRecords.append(readScanRecord(object, i, m_restoreTime));
        }
    };
    return handlers;
}

// Call this after the scanner has finished, as only then is it known which arrays the document
// had. An empty array satisfies the check, because m_arrays records that the member was seen and
// not that it had elements. The result is moved out, so a second call returns an empty Restore.
Restore Reader::finish()
{
    for (const char *required : {"tags", "books", "notes"}) {
        if (!m_arrays.contains(QLatin1String(required)))
            throw BackupError(QStringLiteral("Invalid backup: %1 must be an array")
                                  .arg(QLatin1String(required)));
    }
    return std::exchange(m_restore, Restore());
}

// Passes notes on one by one without collecting them, which suits a further reading of a document
// whose notes the Reader did not keep. The callback is copied into the handler, so the caller's
// function object may go away, but whatever it refers to may not. Nothing here checks that "notes"
// exists; without it the callback is simply not called.
BackupDocumentScanner::Handlers noteHandlers(const std::function<void(NoteEntry &&)> &note)
{
    BackupDocumentScanner::Handlers handlers;
    // Every other top-level key is declined, so this reading is about notes alone.
    handlers.wanted = [](const QString &key) { return key == u"notes"; };
    handlers.element = [note](const QString &, qsizetype i, JsonValue &&element) {
        note(readNote(recordObject(QStringLiteral("notes"), i, element), i));
    };
    return handlers;
}

// The tree is turned back into bytes and sent through the scanner, so a document in memory is held
// to the same rules as one streamed from an archive. A BackupError from the handlers passes
// through to the caller.
Restore read(const JsonObject &document, const Timestamp &restoreTime)
{
    Reader reader(restoreTime, true);
    BackupDocumentScanner scanner(reader.handlers(), BackupDocumentScanner::Utf8::Strict);
    try {
        scanner.feed(JsonValue(document).toJsonBytes());
        scanner.finish();
    } catch (const BackupDocumentScanner::SyntaxError &) {
        // A tree always writes as a JSON object.
        Q_UNREACHABLE();
    }
    return reader.finish();
}

// Stored annotations come first and are not changed; restored ones follow in their own order. A
// restored annotation keeps its id unless that id is below 1 or already in use, including by an
// earlier restored one.
QList<ReadingAnnotation> mergeAnnotations(const QList<ReadingAnnotation> &stored,
                                          const QList<ReadingAnnotation> &restored,
                                          const QHash<qint64, qint64> &bookIds)
{
    QList<ReadingAnnotation> merged = stored;
    QSet<qint64> taken;
    qint64 largest = 0;
    for (const ReadingAnnotation &annotation : stored) {
        taken.insert(annotation.id);
        largest = std::max(largest, annotation.id);
    }
    // New ids also stay clear of the ids that later restored ones keep.
    for (const ReadingAnnotation &annotation : restored)
        largest = std::max(largest, annotation.id);
    for (ReadingAnnotation annotation : restored) {
        // A book id that is missing from the map is kept unchanged.
        annotation.bookId = bookIds.value(annotation.bookId, annotation.bookId);
        if (annotation.id < 1 || taken.contains(annotation.id))
            annotation.id = ++largest;
        taken.insert(annotation.id);
        merged.append(annotation);
    }
    return merged;
}

// Builds a note body from the separate fields, with the blocks in the fixed order image, text,
// comment. Fields that are absent or hold nothing are left out; when all three are, the body is
// still a valid document with an empty block list.
QString legacyBodyJson(const std::optional<QString> &content, const std::optional<QString> &comment,
                       const std::optional<QString> &imageData)
{
    JsonArray blocks;
    // The clock may give the same microsecond for several calls, so the offsets 0, 1 and 2 keep
    // the ids within one body apart. For a clock reading of 1000 throughout, they are "1000",
    // "1001" and "1002".
    auto blockId = [](int offset) {
        return QString::number(Timestamp::now().microsSinceEpoch() + offset);
    };
    if (imageData && !imageData->isEmpty())
        blocks.push_back(JsonObject {{"id", blockId(0)},
                                     {"kind", "image"},
                                     {"data", *imageData},
                                     {"mimeType", "image/jpeg"},
                                     {"meta", JsonObject {}}});
    // The blank test only decides whether a block is made; the text goes in untrimmed, with its
    // surrounding spaces and line breaks.
    if (content && !TextUtils::isBlank(*content))
        blocks.push_back(JsonObject {
            {"id", blockId(1)}, {"kind", "text"}, {"text", *content}, {"meta", JsonObject {}}});
    if (comment && !TextUtils::isBlank(*comment))
        blocks.push_back(JsonObject {
            {"id", blockId(2)}, {"kind", "comment"}, {"text", *comment}, {"meta", JsonObject {}}});
    return JsonValue(JsonObject {{"version", 1}, {"blocks", std::move(blocks)}}).toJsonText();
}

} // namespace BackupDocument
