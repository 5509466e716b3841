#pragma once

#include "models/note.h"
#include "utils/timestamp.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class AppLocalizations;

// How a note reads on its card and in its detail: the texts and the preview,
// without widgets. Nothing is cached; the body is decoded at every call.
namespace NotePresentation {

// Highlight colours of search matches: near-black on yellow.
inline constexpr const char *kHighlightText = "#1A1A1A";
inline constexpr const char *kHighlightBackground = "#FFEB3B";

// The body's blocks without its comment blocks, in body order.
QList<NoteBlock> visibleBlocks(const Note &note);

struct PreviewItem
{
    enum class Kind { image, text, ocrText };
    Kind kind = Kind::text;
    QString text; // trimmed; empty for a picture
    QByteArray imageBytes; // a picture's decoded bytes
};

// The card's preview: of the first three visible blocks, each picture that
// decodes and each text that is not blank (a picture that does not decode
// counts as its text). Later blocks are never consulted.
QList<PreviewItem> previewItems(const Note &note);

// Where `query` occurs in `text`, case-insensitively: (start, length) pairs,
// searching on after each match so matches never overlap. None for an empty
// query.
QList<QPair<qsizetype, qsizetype>> matchRanges(const QString &text, const QString &query);

// Rich text (HTML) of `text` with every case-insensitive match of `query`
// marked, searching on after each match so matches never overlap. The note's
// own text is escaped first: the only markup is the one added here. An empty
// query gives the escaped text alone. Line breaks are kept.
QString highlightHtml(const QString &text, const QString &query);

// The card's time: month-day hour:minute, only the minute padded ("3-7 9:05").
QString cardDateText(const Timestamp &createdAt);
// "《" + book title + "》", or the stored document type without a book title.
QString cardSourceText(const Note &note);
// "Source: " + title in English, "出处: 《" + title + "》" in Chinese.
QString detailSourceText(const Note &note, const AppLocalizations &l10n);

} // namespace NotePresentation
