#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class ManifestIndex;

// What the package reader learns about one EPUB file. Archive paths are
// normalised POSIX paths inside the ZIP ("OEBPS/Text/ch1.xhtml"), compared
// case-sensitively and never percent-decoded; they never name a file on disk.

struct EpubAssetRef
{
    QString id;
    QString href; // as in the manifest, path-normalised
    QString fullPath; // archive path: OPF directory joined with href
    QString mediaType; // "" when missing
    QStringList properties; // the properties attribute split on white space

    bool operator==(const EpubAssetRef &other) const = default;
};

struct SpineChapter
{
    int index = 0; // position among kept spine items, from 0, no gaps
    QString idref;
    QString href; // relative to the OPF directory
    QString fullPath; // archive path
    std::optional<QString> title; // from the table of contents
    QString mediaType;
    // A picture page (mediaType is a picture the reader draws, see
    // PicturePage): the chapter document along the item's fallback chain,
    // read instead when the picture cannot be drawn; empty when there is none.
    QString fallbackHref; // relative to the OPF directory
    QString fallbackFullPath; // archive path

    bool operator==(const SpineChapter &other) const = default;
};

struct TocEntry
{
    QString title; // white space collapsed; may be empty
    // Relative to the OPF directory, with "#fragment" when there is one;
    // an address outside the book ("http://...", "//host/x") as written;
    // empty when the entry has no target.
    QString href;
    QList<TocEntry> children;

    bool operator==(const TocEntry &other) const = default;
};

struct ParsedEpub
{
    QString title; // the package title, else the caller's fallback
    std::optional<QString> author; // first non-empty creator
    QString opfPath;
    QString filePath; // the EPUB file as the caller passed it; cache key
    QList<SpineChapter> chapters;
    QList<TocEntry> toc; // top level
    bool isFixedLayout = false;
    // Manifest records in document order; ids are unique (a later item with
    // the same id replaced the earlier record in place).
    QList<EpubAssetRef> manifest;
    // The index of the manifest, made once when the book is read and shared
    // by its copies; a manifest changed since is looked through as it is.
    std::shared_ptr<const ManifestIndex> manifestIndex;

    // Makes manifestIndex for the manifest as it is now.
    void indexManifest();
    // manifestIndex when it indexes the manifest as it is now, else null.
    const ManifestIndex *currentIndex() const;

    // The manifest record with this id, if any.
    const EpubAssetRef *manifestItem(const QString &id) const;
};
