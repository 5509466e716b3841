/*
 * Turns a capture draft into a note and describes that note for its created event. buildNote does
 * the main work: it links the book or marks a free note, picks the reading position, and takes the
 * source type and blocks from the two functions above it. createdEventMetadata comes afterwards,
 * as it reads the finished note.
 */
#include "notes/note_capture_builder.h"

#include "l10n/app_localizations.h"
#include "utils/text_utils.h"

namespace NoteCaptureBuilder {

QString sourceType(const NoteCaptureDraft &draft)
{
    // The image is tested first, so a photo taken with a book attached counts as "camera" or
    // "gallery", not "reader_selection".
    if (!draft.imageBytes.isEmpty()) {
        return draft.imageSource == NoteImageSource::gallery ? QStringLiteral("gallery")
                                                             : QStringLiteral("camera");
    }
    return draft.book ? QStringLiteral("reader_selection") : QStringLiteral("free");
}

QList<NoteBlock> buildBlocks(const NoteCaptureDraft &draft)
{
    const bool hasImage = !draft.imageBytes.isEmpty();
    const QString body = TextUtils::trimmed(draft.bodyText);
    const QString comment = TextUtils::trimmed(draft.commentText);
    QList<NoteBlock> blocks;
    if (hasImage && draft.saveMode != NoteImageSaveMode::textOnly)
        blocks.append(NoteBlock::makeImage(draft.imageBytes));
    if (!body.isEmpty()) {
        // Text counts as recognised only while it equals the recognition result apart from outer
        // whitespace. Correcting "hallo" to "hello" makes it a plain text block, without the
        // engine.
        const bool recognised
            = draft.recognisedText && TextUtils::trimmed(*draft.recognisedText) == body;
        blocks.append(recognised ? NoteBlock::makeOcrText(body, draft.recognitionEngine)
                                 : NoteBlock::makeText(body));
    }
    if (!comment.isEmpty())
        blocks.append(NoteBlock::makeComment(comment));
    // With textOnly and no text at all, the image is kept after all, so that the capture is not
    // lost. Without an image the list stays empty.
    if (blocks.isEmpty() && hasImage)
        blocks.append(NoteBlock::makeImage(draft.imageBytes));
    return blocks;
}

Note buildNote(const NoteCaptureDraft &draft, const AppLocalizations &l10n)
{
    Note note;
    if (draft.book) {
        note.bookId = draft.book->id;
        note.bookTitle = draft.book->title;
    } else {
        note.bookId = -1;
        note.bookTitle = l10n.pick(u"Free Note", u"自由笔记");
    }
    note.documentType = QStringLiteral("note");
    // The draft's own position wins over the book's saved one. Progress and location are chosen
    // separately, so one can come from the draft and the other from the book.
    if (draft.progress)
        note.sourceProgress = draft.progress;
    else if (draft.book)
        note.sourceProgress = draft.book->progress;
    if (draft.cfi)
        note.sourceCfi = draft.cfi;
    else if (draft.book)
        note.sourceCfi = draft.book->epubCfi;
    note.sourceType = sourceType(draft);
    // The clock is read once so that both times of a new note are equal.
    const Timestamp now = Timestamp::now();
    note.createdAt = now;
    note.updatedAt = now;
    note.setBlocks(buildBlocks(draft));
    return note;
}

QJsonObject createdEventMetadata(const Note &note, const std::optional<QString> &ocrEngine)
{
    QJsonObject metadata;
    metadata.insert(QStringLiteral("book_title"), note.bookTitle);
    metadata.insert(QStringLiteral("document_type"), QStringLiteral("note"));
    metadata.insert(QStringLiteral("source_type"), note.sourceType);
    metadata.insert(QStringLiteral("has_image"), note.hasImageBlock());
    metadata.insert(QStringLiteral("has_plain_text"), !note.plainText.isEmpty());
    // Without an engine the key is written as null rather than left out.
    metadata.insert(QStringLiteral("ocr_engine"),
                    ocrEngine ? QJsonValue(*ocrEngine) : QJsonValue(QJsonValue::Null));
    return metadata;
}

} // namespace NoteCaptureBuilder
