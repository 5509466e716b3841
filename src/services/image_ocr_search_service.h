#pragma once

#include "models/image_ocr_page.h"
#include "services/epub_search_service.h"

#include <QList>
#include <QString>

// In-book search for image books: the text recognised on their pages. A hit's
// chapterIndex is the recognised page's pageIndex (its picture's position in
// the book's file list), and its offsets count in that page's text.
class ImageOcrSearchService
{
public:
    // Pages that succeeded and hold text, in page order; every occurrence of
    // the trimmed query ignoring case, overlapping ones included. Titled
    // "第 N 页". Synchronous and thread-safe.
    static QList<EpubSearchResult> search(const QList<ImageOcrPage> &pages, const QString &query);
};
