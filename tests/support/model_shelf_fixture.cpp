/*
 * Fills a temporary library with books, notes and a small EPUB for a test to read back. The
 * constructor waits for the repository's init, which has to come before any save, and each helper
 * likewise waits for its save to end before it returns. Dates and page numbers are fixed, so
 * results do not depend on when the test runs.
 */
#include "support/model_shelf_fixture.h"

#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "utils/storage_helper.h"

ModelShelf::ModelShelf()
    : m_repository(std::make_unique<SqliteRepository>(m_env.documentsDir()))
{
    awaitTask(m_repository->init());
}

Book ModelShelf::addBook(const QString &title, const QString &format, const QString &filePath,
                         double progress)
{
    Book book;
    book.title = title;
    book.author = QStringLiteral("Author of ") + title;
    book.format = format;
    book.filePath = filePath;
    book.progress = progress;
    // The page numbers stay the same whatever `progress` is: with the default 0.0 the book is
    // still on page 12 of 40, so the two need not agree.
    book.currentPage = 12;
    book.totalPages = 40;
    book.lastReadAt = Timestamp::fromLocal(2024, 5, 1, 8, 30);
    awaitTask(m_repository->saveBook(book));
    return book;
}

Note ModelShelf::addNote(qint64 bookId, const QString &bookTitle, const QString &text,
                         const QString &comment, int minute)
{
    Note note;
    note.bookId = bookId;
    note.bookTitle = bookTitle;
    QList<NoteBlock> blocks {NoteBlock::makeText(text)};
    // Without a comment the note has a single text block, not a second, empty one.
    if (!comment.isEmpty())
        blocks << NoteBlock::makeComment(comment);
    note.setBlocks(blocks);
    note.sourceProgress = 0.25;
    // Counts from 9:00, so minute 5 gives 9:05; notes given different minutes have a definite
    // order by time.
    note.createdAt = Timestamp::fromLocal(2024, 6, 1, 9, 0).addSecs(minute * 60);
    awaitTask(m_repository->saveNote(note));
    return note;
}

void ModelShelf::writeSampleEpub(const QString &fileName)
{
    const QString opf = EpubFixture::opf(
        QStringLiteral("<dc:title>Sample</dc:title><dc:identifier id=\"uid\">s-1</dc:identifier>"),
        QStringLiteral("<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
                       "properties=\"nav\"/>"
                       "<item id=\"c0\" href=\"c0.xhtml\" media-type=\"application/xhtml+xml\"/>"
                       "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
                       "<item id=\"c2\" href=\"c2.xhtml\" media-type=\"application/xhtml+xml\"/>"),
        QStringLiteral("<itemref idref=\"c0\"/><itemref idref=\"c1\"/><itemref idref=\"c2\"/>"));
    const QString nav = EpubFixture::xhtml(
        QStringLiteral("<nav epub:type=\"toc\"><ol><li><a href=\"c0.xhtml\">Opening</a></li>"
                       "<li><a href=\"c1.xhtml\">Whales</a></li></ol></nav>"));
    // Holds the awkward cases for text extraction: a padded cell, rows of two cells and of one, a
    // list item of spaces alone and an item of two paragraphs.
    const QString opening = EpubFixture::xhtml(
        QStringLiteral("<h1>Opening</h1><p>Call me Ishmael.</p>"
                       "<table><tr><td> x </td><td>y</td></tr><tr><td>z</td></tr></table>"
                       "<ul><li>  </li><li><p>first part</p><p>second part</p></li></ul>"));
    QString whales;
    // Each paragraph has "whale" once, numbered 0 to 24. Another "whale" in this text would change
    // the count of 25 that the header promises.
    for (int i = 0; i < 25; ++i)
        whales += QStringLiteral("<p>The whale number %1 swims.</p>").arg(i);
    EpubFixture epub = EpubFixture::package(QStringLiteral("OEBPS/content.opf"), opf);
    // c2.xhtml is left out on purpose, though the manifest and spine above name it.
    epub.add(QStringLiteral("OEBPS/nav.xhtml"), nav)
        .add(QStringLiteral("OEBPS/c0.xhtml"), opening)
        .add(QStringLiteral("OEBPS/c1.xhtml"), EpubFixture::xhtml(whales));
    epub.write(StorageHelper::getAbsolutePath(fileName));
}
