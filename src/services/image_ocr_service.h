#pragma once

#include "models/book.h"
#include "models/image_ocr_page.h"
#include "services/native_ocr_platform.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include <optional>

class DataRepository;

// One event of a recognition job: the job has moved on.
struct ImageOcrProgress
{
};

// Recognises the text of image books (EPUBs compiled from page images) page
// by page through the host's recognition service and keeps one ImageOcrPage
// record per page. One job runs at a time in the whole program; a job asked
// for while another runs is dropped, not queued. UI thread only.
class ImageOcrService
{
public:
    // Both must outlive the service.
    ImageOcrService(DataRepository &repository, NativeOcrPlatform &platform);

    // format "epub" (any case) and a non-empty filePaths of image files only.
    static bool isImageBook(const Book &book);
    // By the file name's extension: png, jpg, jpeg, webp, bmp, gif (any case).
    static bool isImagePath(const QString &path);
    // "zh-Hans", "zh-Hant", "en-US" as far as the engine lists them; all
    // three when it lists nothing; its whole list when it lists none of them.
    static QStringList defaultLanguageHints(const NativeOcrAvailability &availability);

    // Asked once per service, then kept (also when unavailable).
    QCoro::Task<NativeOcrAvailability> getCapability();

    // The job over one book as a stream of progress events; nothing runs
    // until it is iterated, and destroying the stream stops the job at its
    // next event. A failure outside the recognition of a page (the image file
    // gone, the store unwritable) ends the stream with that exception.
    QCoro::AsyncGenerator<ImageOcrProgress> recognizeBook(Book book, bool force = false);
    // Runs recognizeBook to its end; failures are only logged.
    QCoro::Task<> recognizeBookBestEffort(Book book, bool force = false);

    QCoro::Task<std::optional<ImageOcrPage>> loadPageOcr(Book book, qint64 pageIndex);
    // The book's records in page order.
    QCoro::Task<QList<ImageOcrPage>> loadBookOcrPages(qint64 bookId);

    // Whether a job is running anywhere in the program.
    static bool isJobRunning();

private:
    QCoro::Task<> markUnsupported(Book book, NativeOcrAvailability availability);

    DataRepository &m_repository;
    NativeOcrPlatform &m_platform;
    std::optional<NativeOcrAvailability> m_availability;
};
