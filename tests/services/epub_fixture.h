#pragma once

// Small EPUB archives built in code for the import and cover tests.

#include "utils/zip_package.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

namespace EpubFixture {

struct Entry
{
    QString name;
    QByteArray bytes;
};

inline QByteArray container(const QString &opfPath)
{
    return QStringLiteral("<?xml version=\"1.0\"?>\n"
                          "<container version=\"1.0\" "
                          "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
                          "<rootfiles><rootfile full-path=\"%1\" "
                          "media-type=\"application/oebps-package+xml\"/>"
                          "</rootfiles></container>")
        .arg(opfPath)
        .toUtf8();
}

// A package document: `metadata` goes inside <metadata>, `manifest` inside
// <manifest>, `guide` (when not empty) inside <guide>.
inline QByteArray opf(const QString &metadata, const QString &manifest,
                      const QString &guide = QString())
{
    QString text = QStringLiteral("<?xml version=\"1.0\"?>\n"
                                  "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
                                  "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                                  "<dc:title>Fixture</dc:title>%1</metadata>"
                                  "<manifest><item id=\"c1\" href=\"text/c1.xhtml\" "
                                  "media-type=\"application/xhtml+xml\"/>%2</manifest>"
                                  "<spine><itemref idref=\"c1\"/></spine>")
                       .arg(metadata, manifest);
    if (!guide.isEmpty())
        text += QStringLiteral("<guide>%1</guide>").arg(guide);
    text += QStringLiteral("</package>");
    return text.toUtf8();
}

inline QByteArray xhtml(const QString &body)
{
    return QStringLiteral("<?xml version=\"1.0\"?>\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                          "xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                          "<head><title>t</title></head><body>%1</body></html>")
        .arg(body)
        .toUtf8();
}

// A tiny but real PNG.
inline QByteArray pngBytes()
{
    return QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ"
                                  "DwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
}

inline QByteArray zipBytes(const QList<Entry> &entries, bool withMimetype = true)
{
    ZipPackageWriter writer;
    if (withMimetype)
        writer.addBytes(QStringLiteral("mimetype"), "application/epub+zip",
                        ZipPackageWriter::Compression::Stored);
    for (const Entry &entry : entries)
        writer.addBytes(entry.name, entry.bytes, ZipPackageWriter::Compression::Deflated);
    return writer.close();
}

// Manifest items of the picture (id "p1") and the SVG page (id "p2") that
// spineBook() puts in the archive; "%1" takes more attributes.
inline QString pictureItem()
{
    return QStringLiteral("<item id=\"p1\" href=\"images/p1.png\" media-type=\"image/png\"%1/>");
}

inline QString svgPageItem()
{
    return QStringLiteral(
        "<item id=\"p2\" href=\"images/p2.svg\" media-type=\"image/svg+xml\"%1/>");
}

// Manifest items of a sound (id "s1") and a PDF file (id "s2") that
// spineBook() puts in the archive: items no reader lays out; "%1" takes more
// attributes.
inline QString soundItem()
{
    return QStringLiteral("<item id=\"s1\" href=\"media/s1.mp3\" media-type=\"audio/mpeg\"%1/>");
}

inline QString pdfItem()
{
    return QStringLiteral(
        "<item id=\"s2\" href=\"media/s2.pdf\" media-type=\"application/pdf\"%1/>");
}

// A book whose manifest holds `items` and whose spine lists `idrefs`, with
// one chapter document (id "c1", text/c1.xhtml) that the spine need not
// list, a picture, an SVG page, a sound and a PDF file.
inline QByteArray spineBook(const QString &items, const QStringList &idrefs)
{
    const QString opfPath = QStringLiteral("OEBPS/content.opf");
    QString spine;
    for (const QString &idref : idrefs)
        spine += QStringLiteral("<itemref idref=\"%1\"/>").arg(idref);
    const QString opf
        = QStringLiteral("<?xml version=\"1.0\"?>\n"
                         "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
                         "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                         "<dc:title>Pictures</dc:title></metadata>"
                         "<manifest><item id=\"c1\" href=\"text/c1.xhtml\" "
                         "media-type=\"application/xhtml+xml\"/>%1</manifest>"
                         "<spine>%2</spine></package>")
              .arg(items, spine);
    return zipBytes(
        {{QStringLiteral("META-INF/container.xml"), container(opfPath)},
         {opfPath, opf.toUtf8()},
         {QStringLiteral("OEBPS/text/c1.xhtml"), xhtml(QStringLiteral("<p>Hi</p>"))},
         {QStringLiteral("OEBPS/images/p1.png"), pngBytes()},
         {QStringLiteral("OEBPS/images/p2.svg"),
          QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"9\" "
                     "height=\"9\"/></svg>")},
         {QStringLiteral("OEBPS/media/s1.mp3"), QByteArray("ID3 not really a sound")},
         {QStringLiteral("OEBPS/media/s2.pdf"), QByteArray("%PDF-1.4 not a document")}});
}

inline QString writeFile(const QString &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

} // namespace EpubFixture
