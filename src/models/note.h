#pragma once

#include "models/note_body.h"
#include "models/record_id.h"
#include "models/tag.h"
#include "utils/timestamp.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// A stored note, collection "Note". The body lives only as JSON text in
// bodyJson; the accessors decode it afresh at each call, and plainText,
// title and summary are derived from it (upsertTextSummary).
struct Note
{
    static constexpr int titleLimit = 32;
    static constexpr int summaryLimit = 120;

    qint64 id = RecordId::autoIncrement;
    // The to-many link "tags": loaded by getAllNotes, saved only by
    // updateNoteTags (saveNote ignores it).
    TagList tags;
    qint64 bookId = 0; // the capture sheet writes -1 for a note of no book
    QString bookTitle;
    QString title;
    QString documentType = QStringLiteral("note");
    QString templateId;
    QString metadataJson = QStringLiteral("{}");
    QString sectionTreeJson = QStringLiteral("[]");
    QString bodyJson = NoteBody::emptyJsonString();
    QString plainText;
    QString summary;
    std::optional<double> sourceProgress;
    std::optional<QString> sourceCfi;
    QString sourceType = QStringLiteral("free"); // "reader_selection", "camera", "gallery"
    Timestamp createdAt = Timestamp::now();
    Timestamp updatedAt = Timestamp::now();

    bool isStored() const { return RecordId::isStored(id); }

    NoteBody body() const { return NoteBody::fromJsonString(bodyJson); }
    // Stores the body unchanged and refreshes the derived texts with no
    // preferred title or summary.
    void setBody(const NoteBody &body);
    QList<NoteBlock> blocks() const { return body().blocks; }
    // Stores a version-1 body with these blocks and refreshes.
    void setBlocks(const QList<NoteBlock> &blocks);

    // The trimmed text of the first text, ocrText or comment block; none when
    // there is none or it is empty.
    std::optional<QString> content() const;
    // The trimmed text of the first comment block; none when empty.
    std::optional<QString> comment() const;
    // Replaces every comment block by one at the end (none for an empty text).
    void setComment(const std::optional<QString> &text);
    std::optional<QByteArray> imageData() const;
    bool hasImageBlock() const;
    QString type() const { return typeOf(blocks()); }

    // The accessors above over blocks decoded once, for callers that need
    // several of them.
    static std::optional<QString> contentOf(const QList<NoteBlock> &blocks);
    static std::optional<QString> commentOf(const QList<NoteBlock> &blocks);
    static std::optional<QByteArray> imageDataOf(const QList<NoteBlock> &blocks);
    static bool hasImageBlockIn(const QList<NoteBlock> &blocks);
    static QString typeOf(const QList<NoteBlock> &blocks)
    {
        return hasImageBlockIn(blocks) ? QStringLiteral("image") : QStringLiteral("text");
    }

    // Refreshes plainText, title and summary; a non-empty preferred value (or
    // the current one when none is given) wins over the derived one. Sets
    // updatedAt to now.
    void upsertTextSummary(const std::optional<QString> &preferredTitle = std::nullopt,
                           const std::optional<QString> &preferredSummary = std::nullopt);
    void touch() { updatedAt = Timestamp::now(); }

    // White-space runs to one blank, trimmed; empty gives emptyText; longer
    // than limit UTF-16 units gives the first limit units + "...".
    static QString truncate(const QString &text, int limit, const QString &emptyText = QString());

    bool operator==(const Note &) const = default;
};
