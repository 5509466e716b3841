#pragma once

#include "models/assistant_models.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The pieces of the local responder that its replies and its proposed
// operations share, and the operation rules themselves. Pure functions of
// their arguments; texts are Chinese only.
namespace AssistantLocalRules {

// True when the text contains any of the keywords (case-sensitive).
bool containsAny(const QString &text, const QStringList &keywords);

// The current book when it has a non-empty title: a book without a title
// counts as no book for every text.
const AssistantBookContext *titledBook(const AssistantClientContext &context);

// The book's progress as a whole percentage, halves away from zero.
qint64 progressPercent(const AssistantBookContext &book);

// The note's comment, else its content, else the placeholder; line feeds
// become blanks.
QString noteExcerpt(const AssistantNoteContext &note, const QString &placeholder);

// The first text between quote marks (“ " ' opening, ” " ' closing) of 1 to
// maxLength characters, none of them a closing mark.
std::optional<QString> quotedText(const QString &message, int maxLength);
std::optional<QString> extractTagName(const QString &message);
// noun is "书" for the shelf and "笔记" for the notes.
std::optional<QString> extractSearchQuery(const QString &message, const QString &noun);
// The style code name of a theme named in the message.
std::optional<QString> extractThemeName(const QString &message);
QString shortNoteExcerpt(const AssistantNoteContext &note);

// The proposed operations for a trimmed message: each matching rule adds
// one, in rule order, at most three; none for an empty message.
QList<AssistantProposedOperation> operations(const AssistantClientContext &context,
                                             const QString &message);

} // namespace AssistantLocalRules
