/*
 * Looks up manifest records by id, through the shared index while it matches the manifest and by a
 * plain scan when it is missing or stale; a returned pointer must not outlive a manifest change.
 */
#include "epub_v3/parser/epub_package.h"

#include "epub_v3/parser/manifest_index.h"

void ParsedEpub::indexManifest()
{
    manifestIndex = std::make_shared<const ManifestIndex>(manifest);
}

const ManifestIndex *ParsedEpub::currentIndex() const
{
    return manifestIndex && manifestIndex->indexes(manifest) ? manifestIndex.get() : nullptr;
}

const EpubAssetRef *ParsedEpub::manifestItem(const QString &id) const
{
    if (const ManifestIndex *index = currentIndex()) {
        const qsizetype position = index->withId(id);
        return position < 0 ? nullptr : &manifest.at(position);
    }
    for (const EpubAssetRef &item : manifest) {
        if (item.id == id)
            return &item;
    }
    return nullptr;
}
