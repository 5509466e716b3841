// The request-context records of assistant_models.h.

#include "models/assistant_json.h"
#include "models/assistant_models.h"
#include "models/note.h"

using namespace AssistantJson;

// Missing or null fields become empty text, 0 or none, so a sparse object still gives a usable
// record. A field of the wrong JSON type throws, except "last_read_at", which then simply reads as
// none.
AssistantBookContext AssistantBookContext::fromJson(const JsonObject &json)
{
    AssistantBookContext book;
    book.bookId = optionalInteger(json, u"book_id");
    book.contentKey = optionalText(json, u"content_key");
    book.title = text(json, u"title");
    book.author = text(json, u"author");
    book.format = text(json, u"format");
    book.progress = real(json, u"progress");
    book.epubCfi = optionalText(json, u"epub_cfi");
    book.currentPage = integer(json, u"current_page");
    book.totalPages = integer(json, u"total_pages");
    book.lastReadAt = readDate(json, u"last_read_at");
    return book;
}

// The keys mirror those of fromJson and have to change together with them. The time is converted
// to UTC, or written as null when there is none, so a local time comes back from a round trip as
// the same moment in UTC.
JsonObject AssistantBookContext::toJson() const
{
    return {{QStringLiteral("book_id"), bookId},
            {QStringLiteral("content_key"), contentKey},
            {QStringLiteral("title"), title},
            {QStringLiteral("author"), author},
            {QStringLiteral("format"), format},
            {QStringLiteral("progress"), progress},
            {QStringLiteral("epub_cfi"), epubCfi},
            {QStringLiteral("current_page"), currentPage},
            {QStringLiteral("total_pages"), totalPages},
            {QStringLiteral("last_read_at"), apiDate(lastReadAt)}};
}

AssistantNoteContext AssistantNoteContext::fromNote(const Note &note)
{
    AssistantNoteContext context;
    // Only ids from 1 up count as real: 7 is copied, while 0 or -1 leaves the field as a new
    // record has it. The book id below follows the same rule.
    if (note.id >= 1)
        context.noteId = note.id;
    if (note.bookId >= 1)
        context.bookId = note.bookId;
    context.bookTitle = note.bookTitle;
    context.content = note.content();
    context.comment = note.comment();
    context.title = note.title;
    context.plainText = note.plainText;
    context.summary = note.summary;
    context.documentType = note.documentType;
    context.sourceProgress = note.sourceProgress;
    context.sourceCfi = note.sourceCfi;
    context.createdAt = note.createdAt;
    // Only the names travel with the context; a tag's category is dropped.
    for (const Tag &tag : note.tags)
        context.tags.append(tag.name);
    return context;
}

AssistantNoteContext AssistantNoteContext::fromJson(const JsonObject &json)
{
    AssistantNoteContext note;
    note.noteId = optionalInteger(json, u"note_id");
    note.bookId = optionalInteger(json, u"book_id");
    note.bookTitle = text(json, u"book_title");
    note.content = optionalText(json, u"content");
    note.comment = optionalText(json, u"comment");
    note.title = text(json, u"title");
    // Needs "content" to be read already, as the next line needs "comment": they stand in when the
    // newer-style key is absent. {"content": "a"} gives a plain text of "a" too, while a
    // "plain_text" that is present wins.
    note.plainText = text(json, u"plain_text", note.content.value_or(QString()));
    note.summary = text(json, u"summary", note.comment.value_or(QString()));
    note.documentType = text(json, u"document_type", QStringLiteral("note"));
    note.sourceProgress = optionalReal(json, u"source_progress");
    note.sourceCfi = optionalText(json, u"source_cfi");
    note.createdAt = readDate(json, u"created_at");
    note.tags = texts(json, u"tags");
    return note;
}

// The full form, with every key that fromJson reads, so title, plain text, summary and document
// type survive a round trip. toApiJson is the shorter one.
JsonObject AssistantNoteContext::toJson() const
{
    return {{QStringLiteral("note_id"), noteId},
            {QStringLiteral("book_id"), bookId},
            {QStringLiteral("book_title"), bookTitle},
            {QStringLiteral("content"), content},
            {QStringLiteral("comment"), comment},
            {QStringLiteral("title"), title},
            {QStringLiteral("plain_text"), plainText},
            {QStringLiteral("summary"), summary},
            {QStringLiteral("document_type"), documentType},
            {QStringLiteral("source_progress"), sourceProgress},
            {QStringLiteral("source_cfi"), sourceCfi},
            {QStringLiteral("created_at"), apiDate(createdAt)},
            {QStringLiteral("tags"), JsonValue::fromStringList(tags)}};
}

// Leaves out "title", "plain_text", "summary" and "document_type". Should fromJson read this form,
// the title would be empty, plain text and summary would be filled from content and comment, and
// the type would be "note".
JsonObject AssistantNoteContext::toApiJson() const
{
    return {{QStringLiteral("note_id"), noteId},
            {QStringLiteral("book_id"), bookId},
            {QStringLiteral("book_title"), bookTitle},
            {QStringLiteral("content"), content},
            {QStringLiteral("comment"), comment},
            {QStringLiteral("source_progress"), sourceProgress},
            {QStringLiteral("source_cfi"), sourceCfi},
            {QStringLiteral("created_at"), apiDate(createdAt)},
            {QStringLiteral("tags"), JsonValue::fromStringList(tags)}};
}

// Assembles the request context from the parts' own writers. Notes go through toApiJson, not
// toJson, so the four fields it omits are not sent; events use their toJson, with times in UTC.
JsonObject AssistantClientContext::toJson() const
{
    JsonArray notes;
    for (const AssistantNoteContext &note : recentNotes)
        notes.push_back(note.toApiJson());
    // Stays null without a current book, so the "current_book" key is present either way.
    JsonValue book;
    if (currentBook)
        book = currentBook->toJson();
    return {{QStringLiteral("current_book"), std::move(book)},
            {QStringLiteral("recent_notes"), std::move(notes)},
            {QStringLiteral("recent_events"), toArray(recentEvents)},
            {QStringLiteral("user_memory"), userMemory.toApiJson()},
            {QStringLiteral("persona_id"), personaId},
            {QStringLiteral("persona_name"), personaName}};
}

// The fields are written as they are held. The image travels inside the JSON itself, as the data
// URI.
JsonObject AssistantImageInput::toJson() const
{
    return {{QStringLiteral("data_uri"), dataUri},
            {QStringLiteral("mime_type"), mimeType},
            {QStringLiteral("asset_href"), assetHref},
            {QStringLiteral("alt_text"), altText}};
}
