#include "epub_v3/parser/epub_package.h"

const EpubAssetRef *ParsedEpub::manifestItem(const QString &id) const
{
    for (const EpubAssetRef &item : manifest) {
        if (item.id == id)
            return &item;
    }
    return nullptr;
}
