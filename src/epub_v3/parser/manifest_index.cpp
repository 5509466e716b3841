#include "epub_v3/parser/manifest_index.h"

#include <algorithm>

namespace {

// <0, 0 or >0 as `a` read from its end sorts before, with or after `b` read
// from its end (UTF-16 code units compared, as QString::endsWith() does).
int compareFromEnd(QStringView a, QStringView b)
{
    qsizetype i = a.size();
    qsizetype j = b.size();
    while (i > 0 && j > 0) {
        const char16_t x = a[--i].unicode();
        const char16_t y = b[--j].unicode();
        if (x != y)
            return x < y ? -1 : 1;
    }
    return int(i > 0) - int(j > 0);
}

// Whether `position` is now the one kept for `key`: the first one given.
bool keepFirst(QHash<QStringView, qsizetype> &positions, QStringView key, qsizetype position)
{
    if (positions.contains(key))
        return false;
    positions.insert(key, position);
    return true;
}

} // namespace

ManifestIndex::ManifestIndex(const QList<EpubAssetRef> &manifest)
    : m_manifest(manifest)
{
    const qsizetype size = m_manifest.size();
    m_byId.reserve(size);
    m_byPath.reserve(size);
    for (qsizetype i = 0; i < size; ++i) {
        const EpubAssetRef &record = m_manifest.at(i);
        keepFirst(m_byId, record.id, i);
        // A path listed again ends as the first record of it does, after
        // it: only the first is ordered (sorting a path listed many times
        // compared it whole with itself, its folders and all, each time).
        if (keepFirst(m_byPath, record.fullPath, i))
            m_byReversedPath.push_back(i);
    }
    std::stable_sort(m_byReversedPath.begin(), m_byReversedPath.end(),
                     [this](qsizetype a, qsizetype b) {
                         return compareFromEnd(m_manifest.at(a).fullPath,
                                               m_manifest.at(b).fullPath)
                             < 0;
                     });
    const qsizetype leaves = qsizetype(m_byReversedPath.size());
    m_firstOf.assign(2 * size_t(leaves), -1);
    for (qsizetype i = 0; i < leaves; ++i)
        m_firstOf[size_t(leaves + i)] = m_byReversedPath[size_t(i)];
    for (qsizetype node = leaves - 1; node > 0; --node)
        m_firstOf[size_t(node)]
            = std::min(m_firstOf[size_t(2 * node)], m_firstOf[size_t(2 * node + 1)]);
}

bool ManifestIndex::indexes(const QList<EpubAssetRef> &manifest) const
{
    // A list changed since is no longer shared with this copy.
    return manifest.constData() == m_manifest.constData() && manifest.size() == m_manifest.size();
}

qsizetype ManifestIndex::withId(QStringView id) const
{
    return m_byId.value(id, -1);
}

qsizetype ManifestIndex::withPath(QStringView fullPath) const
{
    return m_byPath.value(fullPath, -1);
}

const EpubAssetRef *ManifestIndex::recordAt(qsizetype position) const
{
    return position < 0 ? nullptr : &m_manifest.at(position);
}

qsizetype ManifestIndex::endingWith(QStringView end) const
{
    const auto pathAt = [this](qsizetype position) -> QStringView {
        return m_manifest.at(position).fullPath;
    };
    // The paths ending with `end` follow those sorting before it.
    const auto from = std::partition_point(
        m_byReversedPath.cbegin(), m_byReversedPath.cend(),
        [&](qsizetype position) { return compareFromEnd(pathAt(position), end) < 0; });
    const auto to = std::partition_point(from, m_byReversedPath.cend(), [&](qsizetype position) {
        return pathAt(position).endsWith(end);
    });
    // The first position among leaves [from, to).
    const qsizetype size = qsizetype(m_byReversedPath.size());
    qsizetype first = -1;
    const auto keep = [&first](qsizetype position) {
        if (position >= 0 && (first < 0 || position < first))
            first = position;
    };
    for (qsizetype low = size + (from - m_byReversedPath.cbegin()),
                   high = size + (to - m_byReversedPath.cbegin());
         low < high; low /= 2, high /= 2) {
        if (low & 1)
            keep(m_firstOf[size_t(low++)]);
        if (high & 1)
            keep(m_firstOf[size_t(--high)]);
    }
    return first;
}
