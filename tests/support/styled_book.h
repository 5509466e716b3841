/*
 * Packs chapter texts and style sheets into an EPUB in a temporary folder, parses it and lets a
 * test look at single chapters. write() has to succeed first, since it fills the fields that
 * parse(), styles() and chapterResources() read. parse() gives a chapter's content and styles()
 * just its style rules; describeSize() turns a picture's sizes into a short text that a test can
 * compare. Destroying the book also drops what EpubAssetResolver keeps under its path.
 */
#pragma once

// Books of chapters and style sheets, written and opened as the reading
// screen opens them, for the tests of how style sheets size pictures.

#include "epub_v3/parser/chapter_resources.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/picture_style_sheet.h"
#include "support/epub_fixture.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The size a book gives its first picture: width, height, max-width and
// max-height ("-" for none), e.g. "120px 13px - 100%".
inline QString describeSize(const BlockList &blocks)
{
    std::shared_ptr<const ImageBlock> image;
    // Blocks are taken in order, and one that is not a picture is searched for pictures inside it,
    // so a nested picture comes before a later block that is a picture itself.
    for (const ContentBlockPtr &block : blocks) {
        if (blockAs<ImageBlock>(block)) {
            image = std::static_pointer_cast<const ImageBlock>(block);
            break;
        }
        const QList<std::shared_ptr<const ImageBlock>> inside = allBlockPictures(*block);
        if (!inside.isEmpty()) {
            image = inside.first();
            break;
        }
    }
    // Kept apart from "- - - -", which is a picture with no sizes.
    if (!image)
        return QStringLiteral("no picture");
    const auto length = [](const std::optional<CssLength> &value) {
        if (!value)
            return QStringLiteral("-");
        const char *unit = value->unit == CssLength::Unit::Px ? "px"
            : value->unit == CssLength::Unit::Em              ? "em"
                                                              : "%";
        // Four significant digits without trailing zeros: 120.0 px gives "120px" and 33.3333 %
        // gives "33.33%".
        return QString::number(value->value, 'g', 4) + QLatin1String(unit);
    };
    return QStringList {length(image->width), length(image->height), length(image->maxWidth),
                        length(image->maxHeight)}
        .join(QLatin1Char(' '));
}

// A book of chapters ("OEBPS/text/c<i>.xhtml") and style sheets
// ("OEBPS/styles/<name>"), opened as the reading screen opens it, with the
// resources its chapters are parsed with.
struct StyledBook
{
    QTemporaryDir dir;
    // Empty until write() is called; the destructor relies on that.
    QString path;
    std::shared_ptr<const ParsedEpub> parsed;
    std::shared_ptr<const BookResources> resources;
    // The texts as given to write(). parse() and styles() read these and not the archive, so index
    // i here must be the same chapter as in parsed->chapters.
    QList<QByteArray> chapters;

    // False when the file could not be written or the parser found another number of chapters. In
    // the first case `parsed` and `resources` are still unset on a new book, and the methods below
    // must not be called.
    bool write(const QList<QByteArray> &chapterTexts, const QHash<QString, QByteArray> &sheets)
    {
        path = dir.filePath(QStringLiteral("book.epub"));
        chapters = chapterTexts;
        QString manifest;
        QString spine;
        for (qsizetype i = 0; i < chapters.size(); ++i) {
            // The href is relative to the folder of content.opf: "text/c0.xhtml" stands for the
            // entry "OEBPS/text/c0.xhtml" added below.
            manifest += QStringLiteral("<item id=\"c%1\" href=\"text/c%1.xhtml\" "
                                       "media-type=\"application/xhtml+xml\"/>")
                            .arg(i);
            spine += QStringLiteral("<itemref idref=\"c%1\"/>").arg(i);
        }
        EpubFixture book = EpubFixture::package(
            QStringLiteral("OEBPS/content.opf"),
            EpubFixture::opf(QStringLiteral("<dc:title>Styled</dc:title>"), manifest, spine));
        for (qsizetype i = 0; i < chapters.size(); ++i)
            book.add(QStringLiteral("OEBPS/text/c%1.xhtml").arg(i), chapters.at(i));
        // Sheets get no manifest item. A chapter in OEBPS/text reaches one as "../styles/<name>".
        for (auto it = sheets.constBegin(); it != sheets.constEnd(); ++it)
            book.add(QStringLiteral("OEBPS/styles/") + it.key(), it.value());
        if (!book.write(path))
            return false;
        parsed = std::make_shared<const ParsedEpub>(
            EpubParser::parseArchive(*EpubArchive::fromFile(path), path, QStringLiteral("Styled")));
        resources = std::make_shared<const BookResources>(parsed);
        // With a chapter missing or added, an index would no longer pair a text with its parsed
        // chapter.
        return parsed->chapters.size() == chapters.size();
    }

    // `i` counts from 0 and must be below the number of chapters.
    ChapterResources chapterResources(int i) const
    {
        return ChapterResources {resources, parsed->chapters.at(i).fullPath};
    }

    NormalizedChapter parse(int i) const
    {
        // Passed on by address, so it needs a name and has to outlive the call.
        const ChapterResources here = chapterResources(i);
        return ChapterXhtmlParser::parse(QStringLiteral("text/c%1.xhtml").arg(i), chapters.at(i),
                                         EpubXml::Malformed::Refuse, &here);
    }

    // The sheets chapter `i` uses, as its parse gathers them.
    PictureStyles::ChapterStyles styles(int i) const
    {
        // Loads the chapter into a document of its own, so parse() need not have run.
        pugi::xml_document doc;
        EpubXml::load(doc, chapters.at(i), QStringLiteral("c.xhtml"));
        const ChapterResources here = chapterResources(i);
        return PictureStyles::chapterStyles(doc, &here);
    }

    ~StyledBook()
    {
        // write() sets the path before anything can fail, so a book that could not be written is
        // cleared too. This runs before `dir` is destroyed, while the folder still exists.
        if (!path.isEmpty())
            EpubAssetResolver::clearBook(path);
    }
};

// `count` links to the sheet `href`.
inline QString links(const QString &href, int count)
{
    // A count of 3 gives the same link three times in a row, 0 an empty text.
    return QStringLiteral("<link rel=\"stylesheet\" type=\"text/css\" href=\"%1\"/>")
        .arg(href)
        .repeated(count);
}
