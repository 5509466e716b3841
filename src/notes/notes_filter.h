#pragma once

#include "models/note.h"
#include "models/tag.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// The notes tab's list rules, free of widgets: search, the tag filter, the
// book groups and the chip row. Everything is derived from the loaded list on
// demand; nothing is cached.
namespace NotesFilter {

// The id that stands for the "No Tag" chip.
inline constexpr qint64 kNoTagId = -1;

// The notes whose lower-cased title, plain text or summary contains the
// lower-cased query; the query is not trimmed, and an empty query keeps all.
QList<Note> applySearch(const QList<Note> &notes, const QString &query);
bool matchesSearch(const Note &note, const QString &lowerQuery);

// No chosen id: every note. "No Tag" chosen: only notes without tags,
// whatever else is chosen. Otherwise a note must carry every chosen tag.
QList<Note> filterByTags(const QList<Note> &notes, const QSet<qint64> &selectedTagIds);
bool passesTags(const Note &note, const QSet<qint64> &selectedTagIds);

struct NoteGroup
{
    qint64 bookId = 0;
    QString title; // the book title of the group's first note
    QList<Note> notes;
};

// Groups by book id, in the order of each group's first note; notes keep
// their order inside a group. Notes of no book (-1) form one group.
QList<NoteGroup> groupByBook(const QList<Note> &notes);

// The same groups as positions in `notes`: no note is copied, which keeps
// grouping a large list cheap enough for the UI thread.
struct NoteGroupPositions
{
    qint64 bookId = 0;
    QString title;
    QList<qsizetype> positions;
};
QList<NoteGroupPositions> groupPositionsByBook(const QList<Note> &notes);

// Every tag some note carries, once per id, in order of first appearance.
TagList usedTags(const QList<Note> &notes);
int untaggedCount(const QList<Note> &notes);
int countForTag(const QList<Note> &notes, qint64 tagId);

struct TagChip
{
    qint64 id = kNoTagId;
    std::optional<Tag> tag; // none for "No Tag"
    int count = 0;
    bool selected = false;
};

// "No Tag" first (always), then the used tags by note count, most first;
// equal counts keep their order of first appearance.
QList<TagChip> tagChips(const QList<Note> &notes, const QSet<qint64> &selectedTagIds);

} // namespace NotesFilter
