/*
 * Reads, when first asked, the style sheets and picture sizes that chapters need, and keeps the
 * answers for chapters parsed on other threads. A chapter's link is first turned into an archive
 * path, which then keys the sheet. One mutex guards the maps and counters and is let go before the
 * archive is read; a sheet is read under its own entry's mutex instead.
 */
#include "epub_v3/parser/chapter_resources.h"

#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/picture_natural_size.h"

#include <QMutexLocker>
#include <QStringDecoder>

BookResources::BookResources(std::shared_ptr<const ParsedEpub> book)
    : m_book(std::move(book))
{
}

std::shared_ptr<const PictureStyles::StyleSheet>
BookResources::styleSheet(const QString &fullPath) const
{
    // What stands for a sheet the book has no room for.
    static const std::shared_ptr<const PictureStyles::StyleSheet> none
        = PictureStyles::StyleSheet::parse(QString());
    std::shared_ptr<SheetEntry> entry;
    {
        QMutexLocker locker(&m_mutex);
        // A path already entered is answered even once the limits are reached; they turn away new
        // paths only.
        if (const auto it = m_sheets.constFind(fullPath); it != m_sheets.constEnd())
            entry = *it;
        else if (m_sheetsFull || m_sheetBytesRead >= kMaxReadBytes)
            return none;
        else
            entry = m_sheets[fullPath] = std::make_shared<SheetEntry>();
    }
    // The first thread here reads the sheet while others wait, then find it set. The book's mutex
    // is taken again below with this one held, so never lock an entry while holding the book's
    // mutex.
    QMutexLocker reading(&entry->mutex);
    if (entry->sheet)
        return entry->sheet;
    QString text;
    qsizetype bytesRead = 0;
    if (m_book) {
        try {
            const std::shared_ptr<EpubArchive> archive
                = EpubAssetResolver::archiveFor(m_book->filePath);
            if (const std::optional<int> index = archive->findFile(fullPath)) {
                // A sheet too large to be one is not read at all.
                const QByteArray bytes
                    = archive->readEntryStart(*index, PictureStyles::kMaxSheetBytes + 1);
                // One byte past the limit is asked for, so a longer result marks a sheet too
                // large: its text stays empty, but its bytes still count as read.
                bytesRead = bytes.size();
                if (bytes.size() <= PictureStyles::kMaxSheetBytes) {
                    QStringDecoder decoder(QStringDecoder::Utf8,
                                           QStringDecoder::Flag::ConvertInitialBom);
                    text = decoder(bytes);
                }
            }
        } catch (const EpubError &) {
            // an unreadable sheet sizes nothing
        }
    }
    const std::shared_ptr<const PictureStyles::StyleSheet> sheet
        = PictureStyles::StyleSheet::parse(text);
    text.clear();
    // Its entry and path: a book may name many sheets that hold nothing.
    const qsizetype entryBytes = qsizetype(sizeof(SheetEntry))
        + qsizetype(sizeof(PictureStyles::StyleSheet)) + 2 * fullPath.size() + 128;
    QMutexLocker locker(&m_mutex);
    ++m_sheetsRead;
    m_sheetBytesRead += bytesRead;
    // With 1000 bytes of room, an entry of 300 and a sheet of 900 do not fit together, but the
    // entry alone does: 300 is charged and the empty sheet kept.
    if (m_keptBytes + entryBytes + sheet->heldBytes() <= kMaxKeptBytes) {
        m_keptBytes += entryBytes + sheet->heldBytes();
        entry->sheet = sheet;
    } else if (m_keptBytes + entryBytes <= kMaxKeptBytes) {
        // Read once however the chapters ask for it: the chapters after go
        // without it.
        m_keptBytes += entryBytes;
        entry->sheet = none;
    } else {
        m_sheetsFull = true;
        entry->sheet = none;
        // Those waiting for it meanwhile go without it too.
    }
    return sheet;
}

qsizetype BookResources::keptBytes() const
{
    QMutexLocker locker(&m_mutex);
    return m_keptBytes;
}

qsizetype BookResources::sheetsRead() const
{
    QMutexLocker locker(&m_mutex);
    return m_sheetsRead;
}

BookResources::Picture BookResources::picture(const QString &src) const
{
    if (!m_book)
        return {};
    const EpubAssetRef *record = EpubAssetResolver::findRecord(*m_book, src);
    // Only here, or when the archive lacks the file, is a picture reported as not held; without a
    // book it stays held with no size.
    if (!record)
        return {std::nullopt, false};
    {
        QMutexLocker locker(&m_mutex);
        if (const auto it = m_pictures.constFind(record->fullPath); it != m_pictures.constEnd())
            return *it;
    }
    Picture found {PictureNaturalSize::ofBookPicture(*m_book, src), true};
    // A size already proves the file is there, so the archive is searched only without one.
    if (!found.size) {
        try {
            found.held = EpubAssetResolver::archiveFor(m_book->filePath)
                             ->findFile(record->fullPath)
                             .has_value();
        } catch (const EpubError &) {
            // the book cannot be read: not a picture it lacks
        }
    }
    QMutexLocker locker(&m_mutex);
    m_pictures.insert(record->fullPath, found);
    return found;
}

std::optional<QString> ChapterResources::linkedSheetPath(const QString &href) const
{
    if (!book)
        return std::nullopt;
    QString path = href.section(QLatin1Char('#'), 0, 0).section(QLatin1Char('?'), 0, 0).trimmed();
    // An address outside the book is never read.
    if (path.isEmpty() || path.contains(QLatin1String("://"))
        || path.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
        return std::nullopt;
    // Decoded after the cuts above, so an escaped mark stays in the name: "a%23b.css" becomes
    // "a#b.css", not "a".
    path = EpubXml::percentDecoded(path);
    return ArchivePath::join(ArchivePath::dirname(chapterFullPath), path);
}

BookResources::Picture ChapterResources::picture(const QString &src) const
{
    return book ? book->picture(src) : BookResources::Picture {};
}
