/*
 * Derives what the notes list shows from a list of notes: the search result, the tag filter, the
 * groups by book and the row of tag chips. The single-note tests matchesSearch and passesTags
 * decide, and the list functions apply them in order, so results keep the order of the input.
 * Grouping uses a hash from book id to group index, while the chip row combines usedTags with its
 * own counts. The functions share no state, and positions from groupPositionsByBook hold only for
 * the very list passed in.
 */
#include "notes/notes_filter.h"

#include <QHash>

#include <algorithm>

namespace NotesFilter {

bool matchesSearch(const Note &note, const QString &lowerQuery)
{
    if (lowerQuery.isEmpty())
        return true;
    // Only the note's side is lower-cased here, so the caller must pass a lower-cased query: "Qt"
    // would never match.
    return note.title.toLower().contains(lowerQuery)
        || note.plainText.toLower().contains(lowerQuery)
        || note.summary.toLower().contains(lowerQuery);
}

QList<Note> applySearch(const QList<Note> &notes, const QString &query)
{
    if (query.isEmpty())
        return notes;
    const QString lower = query.toLower();
    QList<Note> kept;
    for (const Note &note : notes) {
        if (matchesSearch(note, lower))
            kept.append(note);
    }
    return kept;
}

bool passesTags(const Note &note, const QSet<qint64> &selectedTagIds)
{
    if (selectedTagIds.isEmpty())
        return true;
    // Decided before the loop, which would otherwise look for a tag with the id -1 on the note.
    if (selectedTagIds.contains(kNoTagId))
        return note.tags.isEmpty();
    // With 1 and 2 selected, a note that carries only 1 fails at 2.
    for (const qint64 id : selectedTagIds) {
        const bool carried = std::any_of(note.tags.cbegin(), note.tags.cend(),
                                         [id](const Tag &tag) { return tag.id == id; });
        if (!carried)
            return false;
    }
    return true;
}

QList<Note> filterByTags(const QList<Note> &notes, const QSet<qint64> &selectedTagIds)
{
    if (selectedTagIds.isEmpty())
        return notes;
    QList<Note> kept;
    for (const Note &note : notes) {
        if (passesTags(note, selectedTagIds))
            kept.append(note);
    }
    return kept;
}

QList<NoteGroupPositions> groupPositionsByBook(const QList<Note> &notes)
{
    QList<NoteGroupPositions> groups;
    QHash<qint64, qsizetype> indexOf;
    for (qsizetype i = 0; i < notes.size(); ++i) {
        const Note &note = notes.at(i);
        auto it = indexOf.constFind(note.bookId);
        if (it == indexOf.cend()) {
            // The size is read before the append, so it is the index the new group is about to
            // get.
            it = indexOf.insert(note.bookId, groups.size());
            groups.append({note.bookId, note.bookTitle, {}});
        }
        groups[*it].positions.append(i);
    }
    return groups;
}

QList<NoteGroup> groupByBook(const QList<Note> &notes)
{
    QList<NoteGroup> groups;
    QHash<qint64, qsizetype> indexOf;
    // Remembers each note's group, so the second pass needs no lookup. Book ids 7, 3, 7 give
    // groupOf 0, 1, 0 and sizes 2, 1.
    QList<qsizetype> groupOf(notes.size());
    QList<qsizetype> sizes;
    // Two passes, so every group's list is allocated once at its final size.
    for (qsizetype i = 0; i < notes.size(); ++i) {
        const Note &note = notes.at(i);
        auto it = indexOf.constFind(note.bookId);
        if (it == indexOf.cend()) {
            it = indexOf.insert(note.bookId, groups.size());
            groups.append({note.bookId, note.bookTitle, {}});
            sizes.append(0);
        }
        groupOf[i] = *it;
        ++sizes[*it];
    }
    for (qsizetype g = 0; g < groups.size(); ++g)
        groups[g].notes.reserve(sizes.at(g));
    for (qsizetype i = 0; i < notes.size(); ++i)
        groups[groupOf.at(i)].notes.append(notes.at(i));
    return groups;
}

TagList usedTags(const QList<Note> &notes)
{
    TagList tags;
    QSet<qint64> seen;
    for (const Note &note : notes) {
        for (const Tag &tag : note.tags) {
            // When notes carry the same id with differing tag data, the copy met first is the one
            // kept.
            if (!seen.contains(tag.id)) {
                seen.insert(tag.id);
                tags.append(tag);
            }
        }
    }
    return tags;
}

int untaggedCount(const QList<Note> &notes)
{
    return int(std::count_if(notes.cbegin(), notes.cend(),
                             [](const Note &note) { return note.tags.isEmpty(); }));
}

int countForTag(const QList<Note> &notes, qint64 tagId)
{
    return int(std::count_if(notes.cbegin(), notes.cend(), [tagId](const Note &note) {
        // any_of stops at the first hit, so a note counts once even if the tag is on it twice.
        return std::any_of(note.tags.cbegin(), note.tags.cend(),
                           [tagId](const Tag &tag) { return tag.id == tagId; });
    }));
}

QList<TagChip> tagChips(const QList<Note> &notes, const QSet<qint64> &selectedTagIds)
{
    // One pass for every count: a note carrying a tag twice counts once.
    QHash<qint64, int> counts;
    for (const Note &note : notes) {
        // Most notes carry one tag or none: no set needed to count them once.
        if (note.tags.size() <= 1) {
            for (const Tag &tag : note.tags)
                ++counts[tag.id];
            continue;
        }
        QSet<qint64> carried;
        for (const Tag &tag : note.tags)
            carried.insert(tag.id);
        for (const qint64 id : std::as_const(carried))
            ++counts[id];
    }
    QList<TagChip> chips;
    chips.append({kNoTagId, std::nullopt, untaggedCount(notes), selectedTagIds.contains(kNoTagId)});
    // Sorted in a list of its own, so that the "No Tag" chip stays in front whatever its count.
    QList<TagChip> tagChips;
    for (const Tag &tag : usedTags(notes))
        tagChips.append({tag.id, tag, counts.value(tag.id), selectedTagIds.contains(tag.id)});
    // usedTags delivers order of first appearance, and only a stable sort keeps it among ties:
    // counts 1, 3, 1 for tags A, B, C give B, A, C.
    std::stable_sort(tagChips.begin(), tagChips.end(),
                     [](const TagChip &a, const TagChip &b) { return a.count > b.count; });
    chips.append(tagChips);
    return chips;
}

} // namespace NotesFilter
