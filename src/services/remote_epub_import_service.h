#pragma once

#include "models/book.h"
#include "models/remote_epub_catalog_models.h"

#include <QString>

#include <qcoro/qcorotask.h>

class DataRepository;
class RemoteEpubCatalogClient;

struct RemoteEpubImportResult
{
    Book book; // the stored book: the new one, or the one already on the shelf
    // Already on the shelf: found by its catalog fingerprint (nothing was
    // downloaded) or holding the downloaded bytes (nothing was added).
    bool duplicate = false;
};

// Turns one catalog card into a book on the shelf, at most once per catalog
// book and version and once per content: a stored book with the card's
// fingerprint is returned as it is; otherwise the file is downloaded, and a
// stored book holding the same bytes (ExistingBookFinder, as the shelf's own
// imports look) is returned; else the file is imported as an EPUB and saved.
// Lives for one call; UI thread.
class RemoteEpubImportService
{
public:
    RemoteEpubImportService(DataRepository &repository, RemoteEpubCatalogClient &client);

    // `fileName`: the download's fallback name (the card's filename, else its
    // title). Errors of the download, the import and the save reach the
    // caller; the temporary download is removed either way, and a failed save
    // takes the library and cover copies of the import with it.
    QCoro::Task<RemoteEpubImportResult> downloadAndImport(RemoteEpubBookCard card,
                                                          QString fileName);

    // "tessary:" + id + ":" + the version part (order, filename, chapter
    // count, "v1": the first the card has).
    static QString fingerprintFor(const RemoteEpubBookCard &card);

private:
    DataRepository &m_repository;
    RemoteEpubCatalogClient &m_client;
};
