#pragma once

#include "catalog_book.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// One answer of the catalog: JSON in `body`, or the file at `filePath`.
struct CatalogReply
{
    int status = 200;
    QByteArray contentType = "application/json; charset=utf-8";
    QByteArray body;
    QString filePath;
    QByteArray contentDisposition;
};

// The remote EPUB catalog over a folder of EPUB files: listing with search,
// six filters, three orders and pages; suggestions; facet counts; a book's
// table of contents, preview chapter and file. The folder is read once at
// start; afterwards everything is read-only, so any server thread may ask.
class CatalogService
{
public:
    static constexpr int kMaxPageSize = 100;
    static constexpr int kMaxSuggestions = 8;
    // The most one chapter may inflate to, when the books are read and for a
    // preview: a file whose chapter expands further is left out.
    static constexpr qint64 kMaxChapterBytes = qint64(16) * 1024 * 1024;

    // Reads every *.epub below `folder` (sub-folders included, links to
    // folders not followed) on `threads` threads. Files that are not readable
    // EPUBs, or whose text is larger than the caps, are left out and named in
    // `skipped` with the reason.
    static std::unique_ptr<CatalogService> load(const QString &folder, int threads,
                                                QStringList *skipped = nullptr);
    explicit CatalogService(std::vector<CatalogBook> books);

    int size() const { return int(m_books.size()); }
    const std::vector<CatalogBook> &books() const { return m_books; }

    // Whether a request path belongs to the catalog.
    static bool serves(const QByteArray &target);
    CatalogReply handle(const QByteArray &method, const QByteArray &target) const;

    // Form-style query of a target ("+" is a space), in order.
    static QList<std::pair<QString, QString>> parseQuery(const QByteArray &target);
    // The Content-Disposition of a download named `name`.
    static QByteArray contentDispositionFor(const QString &name);

private:
    using Query = QList<std::pair<QString, QString>>;

    CatalogReply listBooks(const Query &query) const;
    CatalogReply suggest(const Query &query) const;
    CatalogReply toc(const Query &query) const;
    CatalogReply chapter(const Query &query) const;
    CatalogReply download(const Query &query) const;
    const CatalogBook *bookFor(const Query &query, CatalogReply &error) const;

    QJsonObject cardJson(const CatalogBook &book) const;
    QJsonObject facetsJson() const;

    std::vector<CatalogBook> m_books; // in the default ("recommended") order
    std::vector<int> m_byTitle;
    std::vector<int> m_byAudience;
    // The key by which requests name a book ("b"): its title as listed,
    // which is unique (CatalogBook::title is made so) -> its index.
    QHash<QString, int> m_byKey;
    std::vector<QJsonObject> m_cards;
    QJsonObject m_facets;
};
