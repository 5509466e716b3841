#pragma once

#include "models/book.h"
#include "models/note.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

class AppLocalizations;

// What the note capture sheet keeps of a picture when it saves.
enum class NoteImageSaveMode { rich, textOnly, imageOnly };
// Where the sheet's first picture comes from.
enum class NoteImageSource { camera, gallery };

// Everything the capture sheet hands over at Save, and the note it makes.
// Free of widgets so each mode and source can be checked on its own.
struct NoteCaptureDraft
{
    std::optional<Book> book;
    QString bodyText; // as typed; trimmed here
    QString commentText;
    QByteArray imageBytes; // empty: no picture
    NoteImageSaveMode saveMode = NoteImageSaveMode::rich;
    std::optional<NoteImageSource> imageSource; // the sheet's parameter
    std::optional<QString> recognisedText; // trimmed, none when empty
    std::optional<QString> recognitionEngine;
    std::optional<double> progress;
    std::optional<QString> cfi;
};

namespace NoteCaptureBuilder {

// "gallery" or "camera" with a picture (gallery only for the gallery
// source); without one "free" for no book, else "reader_selection".
QString sourceType(const NoteCaptureDraft &draft);

// Picture (unless text only), body (recognised text when it equals the
// recognition result), comment; a picture after all when nothing else made a
// block.
QList<NoteBlock> buildBlocks(const NoteCaptureDraft &draft);

// A new, unsaved note with its body, derived texts and source fields. A note
// of no book gets book id -1 and the title "Free Note" / "自由笔记".
Note buildNote(const NoteCaptureDraft &draft, const AppLocalizations &l10n);

// The metadata of the "note.created" event of a stored note.
QJsonObject createdEventMetadata(const Note &note, const std::optional<QString> &ocrEngine);

} // namespace NoteCaptureBuilder
