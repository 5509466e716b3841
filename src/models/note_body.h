#pragma once

#include "utils/json_value.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// A note's content: an ordered list of blocks, stored as compact JSON text in
// Note::bodyJson (the only stored form; nothing is cached).

enum class NoteBlockKind { text, image, ocrText, comment };

// "text", "image", "ocr_text", "comment".
QString noteBlockKindName(NoteBlockKind kind);

struct NoteBlock
{
    QString id; // creation time in microseconds since the epoch, decimal
    NoteBlockKind kind = NoteBlockKind::text;
    std::optional<QString> text;
    std::optional<QString> data; // Base64 of a picture
    std::optional<QString> mimeType; // "image/jpeg" for pictures the program makes
    std::optional<QString> engine; // recognition engine of an ocrText block
    JsonObject meta;

    // Factories, each with a fresh id and an empty meta. (The text factory
    // cannot share its name with the text field, hence the "make" prefix.)
    static NoteBlock makeText(const QString &text);
    static NoteBlock makeOcrText(const QString &text, const std::optional<QString> &engine);
    // Always "image/jpeg", whatever the bytes are.
    static NoteBlock makeImage(const QByteArray &bytes);
    static NoteBlock makeComment(const QString &text);
    static QString newBlockId();

    // The decoded picture; none when data is none, empty or not Base64.
    std::optional<QByteArray> bytes() const;

    JsonObject toJson() const;
    // Throws JsonFormatError when a member has the wrong JSON type.
    static NoteBlock fromJson(const JsonObject &object);

    bool operator==(const NoteBlock &) const = default;
};

struct NoteBody
{
    qint64 version = 1;
    QList<NoteBlock> blocks;

    JsonObject toJson() const;
    // Throws JsonFormatError when a member has the wrong JSON type.
    static NoteBody fromJson(const JsonObject &object);
    QString toJsonString() const;
    // Never fails: anything unreadable is the empty version-1 body.
    static NoteBody fromJsonString(const QString &text);
    // {"version":1,"blocks":[]}
    static QString emptyJsonString();

    bool operator==(const NoteBody &) const = default;
};
