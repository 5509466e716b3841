#pragma once

#include "epub_v3/parser/epub_package.h"

#include <QHash>
#include <QList>
#include <QStringView>

#include <vector>

// A book's manifest records by id, by archive path and by the ends of their
// archive paths: what the chapters' references name is found without a walk
// of the whole manifest, however many records it has. Where several records
// match, the first in the manifest's order is the one found.
//
// The index keeps a copy of the list it was made of (shared, not copied):
// any change to the book's manifest after it was made gives the book a list
// of its own, which indexes() tells. Once made it is only read, from any
// thread.
class ManifestIndex
{
public:
    explicit ManifestIndex(const QList<EpubAssetRef> &manifest);

    // Whether this is the index of `manifest` as it stands.
    bool indexes(const QList<EpubAssetRef> &manifest) const;

    // Positions in the manifest, or -1 for none.
    qsizetype withId(QStringView id) const;
    qsizetype withPath(QStringView fullPath) const;
    // The first record whose archive path ends with `end`.
    qsizetype endingWith(QStringView end) const;
    // The record at a position found above (from the manifest indexed),
    // null for -1.
    const EpubAssetRef *recordAt(qsizetype position) const;
    // How many paths the index orders from their ends: one for each path
    // however many records list it.
    qsizetype orderedPaths() const { return qsizetype(m_byReversedPath.size()); }

private:
    QList<EpubAssetRef> m_manifest;
    // The keys view the paths and ids of m_manifest, which nothing changes.
    QHash<QStringView, qsizetype> m_byId;
    QHash<QStringView, qsizetype> m_byPath;
    // The first position of each path, ordered by the paths read from the
    // end, so that the paths ending alike stand together; and over them, a
    // tree of the first position in each run (leaves from
    // m_firstOf[orderedPaths()]).
    std::vector<qsizetype> m_byReversedPath;
    std::vector<qsizetype> m_firstOf;
};
