#pragma once

#include "utils/epub_package.h"

#include <QList>
#include <QSize>
#include <QSizeF>
#include <QString>

// The PDF side of the compiler: page texts grouped into chapters, and page
// pictures. Synchronous and thread-safe.
namespace PdfCompile {

inline constexpr qsizetype kChapterTextLength = 3200; // UTF-16 units

struct PdfTextSection
{
    int page; // 1-based
    QString text;
};

// NULs removed, line ends unified, trailing blanks of lines dropped, three
// or more line feeds cut to two, trimmed.
QString normalizePdfText(QString text);

// "第 n 章 · PDF 第 a 页" or "第 n 章 · PDF 第 a-b 页".
QString buildPdfTextChapterTitle(int number, int firstPage, int lastPage);

// Twice the point size, width clamped to 1200..1800, height to 1..100000.
QSize pagePixelSize(const QSizeF &points);

// Pages gathered until 3200 units or more, each page its own paragraph run.
QList<EpubChapter> textChapters(const QList<PdfTextSection> &sections);

QString textModeCss();
QString imageModeCss();

// The normalised non-empty page texts. Throws EpubCompileError when the file
// cannot be opened; the document is closed on every path.
QList<PdfTextSection> extractTextSections(const QString &path);

// Renders every page to PNG and returns the chapters and pictures of the
// page-picture book. Throws EpubCompileError.
struct PageImages
{
    QList<EpubChapter> chapters;
    EpubAssets pictures;
};
PageImages renderPageImages(const QString &path);

} // namespace PdfCompile
