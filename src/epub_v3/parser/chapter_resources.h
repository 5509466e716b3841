#pragma once

#include "epub_v3/parser/epub_package.h"
#include "epub_v3/parser/picture_style_sheet.h"

#include <QHash>
#include <QMutex>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>

// What the chapter parser reads of the rest of an open book to size its
// pictures: the style sheets a chapter links and each picture's own size.
// One per open book, shared by the threads that parse its chapters; each
// sheet and each picture is read once.
class BookResources
{
public:
    explicit BookResources(std::shared_ptr<const ParsedEpub> book);

    // The sizing rules of the style sheet at `fullPath` in the archive;
    // empty when there is none or it cannot be read. Each sheet is read
    // once for the whole book, however many chapters and threads ask for
    // it: the sheets kept (read or empty) hold at most kMaxKeptBytes in all.
    // One past that serves the chapter that read it, and is then kept as
    // empty (the chapters after go without it); once even that cannot be
    // kept, or the book has read kMaxReadBytes of sheets, the sheets not yet
    // read are not read at all.
    std::shared_ptr<const PictureStyles::StyleSheet> styleSheet(const QString &fullPath) const;
    static constexpr qsizetype kMaxKeptBytes = 2 * PictureStyles::kMaxChapterHeldBytes;
    // Forty sheets as large as one may be: far more than any book's sheets.
    static constexpr qsizetype kMaxReadBytes = 40 * PictureStyles::kMaxSheetBytes;
    // What the sheets kept take in memory, about.
    qsizetype keptBytes() const;

    // How many times a sheet was read and parsed.
    qsizetype sheetsRead() const;

    // The matching work the book's chapters may still take, shared by them.
    PictureStyles::MatchBudget &matchBudget() const { return m_matchBudget; }

    // What is known of the picture `src` names (as a chapter writes it,
    // found as the reading views find it): its own size, none when it cannot
    // be read; and whether the book holds it at all (its manifest names a
    // file for it that the archive has).
    struct Picture
    {
        std::optional<QSizeF> size;
        bool held = true;
    };
    Picture picture(const QString &src) const;

private:
    std::shared_ptr<const ParsedEpub> m_book;
    // A sheet being read or read: those asking for it meanwhile wait for it.
    struct SheetEntry
    {
        QMutex mutex;
        std::shared_ptr<const PictureStyles::StyleSheet> sheet; // once read
    };
    mutable QMutex m_mutex;
    mutable QHash<QString, std::shared_ptr<SheetEntry>> m_sheets;
    mutable qsizetype m_keptBytes = 0;
    mutable qsizetype m_sheetsRead = 0;
    mutable qsizetype m_sheetBytesRead = 0;
    // No room is left even to remember a sheet as left out.
    mutable bool m_sheetsFull = false;
    mutable PictureStyles::MatchBudget m_matchBudget;
    mutable QHash<QString, Picture> m_pictures; // by the picture's archive path
};

// The book's resources as one chapter (at `chapterFullPath` in the archive)
// names them.
struct ChapterResources
{
    std::shared_ptr<const BookResources> book;
    QString chapterFullPath;

    // The archive path of the sheet a link of the chapter names (relative to
    // the chapter); none for an address outside the book.
    std::optional<QString> linkedSheetPath(const QString &href) const;
    BookResources::Picture picture(const QString &src) const;
};
