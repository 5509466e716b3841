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
    std::shared_ptr<SheetEntry> entry;
    {
        QMutexLocker locker(&m_mutex);
        std::shared_ptr<SheetEntry> &slot = m_sheets[fullPath];
        if (!slot)
            slot = std::make_shared<SheetEntry>();
        entry = slot;
    }
    QMutexLocker reading(&entry->mutex);
    if (entry->sheet)
        return entry->sheet;
    QString text;
    if (m_book) {
        try {
            const std::shared_ptr<EpubArchive> archive
                = EpubAssetResolver::archiveFor(m_book->filePath);
            if (const std::optional<int> index = archive->findFile(fullPath)) {
                // A sheet too large to be one is not read at all.
                const QByteArray bytes
                    = archive->readEntryStart(*index, PictureStyles::kMaxSheetBytes + 1);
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
    entry->sheet = PictureStyles::StyleSheet::parse(text);
    // Its rules, and its entry and path: a book may name many sheets that
    // hold nothing.
    const qsizetype held = entry->sheet->heldBytes() + qsizetype(sizeof(SheetEntry))
        + qsizetype(sizeof(PictureStyles::StyleSheet)) + 2 * fullPath.size() + 128;
    QMutexLocker locker(&m_mutex);
    ++m_sheetsRead;
    if (m_keptBytes + held <= kMaxKeptBytes)
        m_keptBytes += held;
    else if (m_sheets.value(fullPath) == entry)
        m_sheets.remove(fullPath);
    return entry->sheet;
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
    if (!record)
        return {std::nullopt, false};
    {
        QMutexLocker locker(&m_mutex);
        if (const auto it = m_pictures.constFind(record->fullPath); it != m_pictures.constEnd())
            return *it;
    }
    Picture found {PictureNaturalSize::ofBookPicture(*m_book, src), true};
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
    path = EpubXml::percentDecoded(path);
    return ArchivePath::join(ArchivePath::dirname(chapterFullPath), path);
}

BookResources::Picture ChapterResources::picture(const QString &src) const
{
    return book ? book->picture(src) : BookResources::Picture {};
}
