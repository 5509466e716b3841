#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One book of a catalog folder as the catalog endpoints describe it; read
// once at start from the EPUB file by the reader's own EPUB engine.
struct CatalogTocNode
{
    QString title;
    QString href; // empty when the book's target is not a link a preview keeps
    QList<CatalogTocNode> children;
};

// A chapter of the spine, as the chapter endpoint shows its start.
struct CatalogChapter
{
    QString path; // archive path
    QString title; // "Chapter N" when the book gives none
    bool picture = false; // a picture page: the spine item is a picture, no text
};

// Reading figures of a book's running text, and the bands they place it in.
struct CatalogReadingLevel
{
    QString level; // "Beginner", "Intermediate", "Advanced"
    QString gradeBand; // "K-2", "3-5", "6-8", "9-12", "College"
    QString audienceStage; // "Children", "Middle grade", "Teen", "Adult"
    QString ageRange; // "5-8", ..., "18+"
    double difficultyScore = 0; // an estimated school grade
    double avgSentenceLength = 0; // words per sentence
    double avgChapterWords = 0;
};

struct CatalogBook
{
    QString id; // stable: derived from the file's name in the folder
    QString title;
    QString subtitle;
    QString author;
    QString language; // primary language subtag, lower case; "" when unknown
    QString filename; // path within the folder
    QString filePath; // absolute
    QStringList categories; // the package's subjects
    QStringList tags; // what the content holds: "Illustrated", "Fixed layout"
    int chapterCount = 0;
    qint64 wordCount = 0;
    int pictureCount = 0; // picture pages of the spine
    std::optional<CatalogReadingLevel> readingLevel; // none for text without sentences
    QList<CatalogTocNode> toc;
    QList<CatalogChapter> chapters; // in spine order
    int previewChapter = -1; // spine index of the chapter shown as a preview
    int audienceRank = 99; // for the "audience" order

    // Case-folded texts a search looks through; the search text also with
    // punctuation folded to spaces (CatalogBookReader::searchWords).
    QString foldedTitle;
    QString foldedAuthor;
    QString foldedSearch;
};

namespace CatalogBookReader {
// The most one book's chapters may hold once inflated, all together; a
// larger book is not read (one chapter may hold at most the archive's entry
// cap, EpubArchive::maxEntryBytes()).
constexpr qint64 kMaxBookTextBytes = qint64(64) * 1024 * 1024;

// Reads the book at `filePath` (`relativeName` within the catalog folder).
// Throws EpubError when the file is not a readable EPUB or holds more than
// the caps allow.
CatalogBook read(const QString &filePath, const QString &relativeName);

// Sets the case-folded texts a search looks through from the book's title,
// subtitle, author, categories and tags: again whenever one of them changes.
void foldSearchTexts(CatalogBook &book);

// Case-folded text with every run of characters other than letters and
// digits made one space, trimmed: "Moby-Dick; or" -> "moby dick or".
QString searchWords(const QString &text);

// Words of running text: every CJK character counts as a word, every other
// run of letters and digits as one.
qint64 countWords(const QString &text);

// The bands of an estimated school grade.
CatalogReadingLevel levelForGrade(double grade);
} // namespace CatalogBookReader
