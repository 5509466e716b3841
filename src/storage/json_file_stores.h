#pragma once

#include "models/image_ocr_page.h"
#include "models/pemmo_user_memory.h"
#include "models/reading_annotation.h"

#include <QList>
#include <QString>

#include <optional>

// The three JSON files of the documents folder: reading annotations, image
// recognition pages and the learner memory. Synchronous and stateless: each
// call reads the whole file and a change rewrites it whole, through
// QSaveFile (temporary file + rename), so an interrupted write leaves the old
// file intact.
//
// A missing or blank file, or one whose top level has the wrong shape, reads
// as empty. A file that is not valid JSON, or holds a value of the wrong type,
// makes every operation on that store fail with JsonStoreError naming the
// file; the file is never rewritten until the user replaces or removes it.
// Other file-system failures throw StorageError.
//
// Calls on one file must not overlap (SqliteRepository runs them all on its
// one worker thread).
class JsonFileStores
{
public:
    static inline const QString annotationsFileName = QStringLiteral("reading_annotations.json");
    static inline const QString imageOcrFileName = QStringLiteral("image_ocr_pages.json");
    static inline const QString userMemoryFileName = QStringLiteral("pemmo_user_memory.json");

    explicit JsonFileStores(QString documentsDir);

    // ---- Reading annotations
    QList<ReadingAnnotation> getAnnotationsByBook(qint64 bookId); // by createdAt, earliest first
    // Inserts (new id: largest + 1) or replaces the first with the same id;
    // writes the id and updatedAt back into the given record.
    void saveReadingAnnotation(ReadingAnnotation &annotation);
    void deleteReadingAnnotation(qint64 id);

    // ---- Image recognition pages
    std::optional<ImageOcrPage> getImageOcrPage(qint64 bookId, qint64 pageIndex);
    QList<ImageOcrPage> getImageOcrPagesByBook(qint64 bookId); // by pageIndex
    // Matches by contentKey, or by bookId and pageIndex together; writes
    // updatedAt and the id back into the given record.
    void saveImageOcrPage(ImageOcrPage &page);
    void saveImageOcrPages(QList<ImageOcrPage> &pages);
    void deleteImageOcrPagesByBook(qint64 bookId);

    // ---- Learner memory
    std::optional<PemmoUserMemory> getPemmoUserMemory();
    void savePemmoUserMemory(const PemmoUserMemory &memory);
    void clearPemmoUserMemory();

    // ---- Whole files (also used by clearAllBooks and the backup)
    QString annotationStorageFile() const;
    QString imageOcrStorageFile() const;
    QString userMemoryStorageFile() const;
    QList<ReadingAnnotation> readAllAnnotations();
    QList<ImageOcrPage> readAllImageOcrPages();
    void writeAllAnnotations(const QList<ReadingAnnotation> &annotations);
    void writeAllImageOcrPages(const QList<ImageOcrPage> &pages);

private:
    QString m_documentsDir;
};
