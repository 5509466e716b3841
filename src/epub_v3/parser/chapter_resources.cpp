#include "epub_v3/parser/chapter_resources.h"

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
    {
        QMutexLocker locker(&m_mutex);
        if (const auto it = m_sheets.constFind(fullPath); it != m_sheets.constEnd())
            return *it;
    }
    auto sheet = std::make_shared<PictureStyles::StyleSheet>();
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
                    const QString text = decoder(bytes);
                    *sheet = PictureStyles::StyleSheet::parse(text);
                }
            }
        } catch (const EpubError &) {
            // an unreadable sheet sizes nothing
        }
    }
    QMutexLocker locker(&m_mutex);
    m_sheets.insert(fullPath, sheet);
    return sheet;
}

std::optional<QSizeF> BookResources::pictureSize(const QString &src) const
{
    if (!m_book)
        return std::nullopt;
    const EpubAssetRef *record = EpubAssetResolver::findRecord(*m_book, src);
    if (!record)
        return std::nullopt;
    {
        QMutexLocker locker(&m_mutex);
        if (const auto it = m_sizes.constFind(record->fullPath); it != m_sizes.constEnd())
            return *it;
    }
    const std::optional<QSizeF> size = PictureNaturalSize::ofBookPicture(*m_book, src);
    QMutexLocker locker(&m_mutex);
    m_sizes.insert(record->fullPath, size);
    return size;
}

std::shared_ptr<const PictureStyles::StyleSheet>
ChapterResources::linkedSheet(const QString &href) const
{
    if (!book)
        return nullptr;
    QString path = href.section(QLatin1Char('#'), 0, 0).section(QLatin1Char('?'), 0, 0).trimmed();
    // An address outside the book is never read.
    if (path.isEmpty() || path.contains(QLatin1String("://"))
        || path.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
        return nullptr;
    path = EpubXml::percentDecoded(path);
    return book->styleSheet(ArchivePath::join(ArchivePath::dirname(chapterFullPath), path));
}

std::optional<QSizeF> ChapterResources::pictureSize(const QString &src) const
{
    return book ? book->pictureSize(src) : std::nullopt;
}
