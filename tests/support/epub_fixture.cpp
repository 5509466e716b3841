#include "support/epub_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <zip.h>

EpubFixture &EpubFixture::add(const QString &name, const QByteArray &bytes, Compression compression)
{
    m_entries.append(Entry {name, bytes, compression});
    return *this;
}

bool EpubFixture::write(const QString &path) const
{
    int error = 0;
    zip_t *archive
        = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        qWarning("zip_open failed: %d", error);
        return false;
    }
    for (const Entry &entry : m_entries) {
        // libzip reads the buffer at zip_close; m_entries outlives that.
        zip_source_t *source = zip_source_buffer(archive, entry.bytes.constData(),
                                                 zip_uint64_t(entry.bytes.size()), 0);
        const zip_int64_t index = source ? zip_file_add(archive, entry.name.toUtf8().constData(),
                                                        source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE)
                                         : -1;
        if (index < 0) {
            if (source)
                zip_source_free(source);
            qWarning("zip_file_add failed: %s", zip_strerror(archive));
            zip_discard(archive);
            return false;
        }
        zip_set_file_compression(
            archive, zip_uint64_t(index),
            entry.compression == Compression::Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(archive) != 0) {
        qWarning("zip_close failed: %s", zip_strerror(archive));
        zip_discard(archive);
        return false;
    }
    return true;
}

QByteArray EpubFixture::toBytes() const
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("book.epub"));
    if (!write(path))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

EpubFixture EpubFixture::package(const QString &opfPath, const QString &opf)
{
    EpubFixture fixture;
    fixture.add(QStringLiteral("mimetype"), QByteArray("application/epub+zip"),
                Compression::Stored);
    fixture.add(QStringLiteral("META-INF/container.xml"),
                QStringLiteral("<?xml version=\"1.0\"?>\n"
                               "<container version=\"1.0\" "
                               "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
                               "  <rootfiles><rootfile full-path=\"%1\" "
                               "media-type=\"application/oebps-package+xml\"/></rootfiles>\n"
                               "</container>\n")
                    .arg(opfPath));
    fixture.add(opfPath, opf);
    return fixture;
}

QString EpubFixture::opf(const QString &metadata, const QString &manifest, const QString &spine,
                         const QString &spineAttributes)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
                          "unique-identifier=\"uid\">\n"
                          "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">%1</metadata>\n"
                          "<manifest>%2</manifest>\n"
                          "<spine%4>%3</spine>\n"
                          "</package>\n")
        .arg(metadata, manifest, spine, spineAttributes);
}

QString EpubFixture::xhtml(const QString &body, const QString &head)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                          "xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
                          "<head>%2</head>\n<body>%1</body>\n</html>\n")
        .arg(body, head);
}

bool EpubFixture::writeBook(const QString &path, const QString &title, const QStringList &bodies)
{
    QString manifest;
    QString spine;
    for (int i = 0; i < bodies.size(); ++i) {
        manifest += QStringLiteral("<item id=\"c%1\" href=\"c%1.xhtml\" "
                                   "media-type=\"application/xhtml+xml\"/>")
                        .arg(i);
        spine += QStringLiteral("<itemref idref=\"c%1\"/>").arg(i);
    }
    EpubFixture book = package(
        QStringLiteral("OEBPS/content.opf"),
        opf(QStringLiteral("<dc:title>%1</dc:title><dc:identifier id=\"uid\">book</dc:identifier>")
                .arg(title),
            manifest, spine));
    for (int i = 0; i < bodies.size(); ++i)
        book.add(QStringLiteral("OEBPS/c%1.xhtml").arg(i), xhtml(bodies.at(i)));
    return book.write(path);
}

EpubFixture EpubFixture::withoutChapters(const QString &title)
{
    EpubFixture book = package(
        QStringLiteral("OEBPS/content.opf"),
        opf(QStringLiteral("<dc:title>%1</dc:title><dc:identifier id=\"uid\">book</dc:identifier>")
                .arg(title),
            QStringLiteral("<item id=\"p1\" href=\"p1.png\" media-type=\"image/png\"/>"
                           "<item id=\"p2\" href=\"p2.svg\" media-type=\"image/svg+xml\"/>"),
            QStringLiteral("<itemref idref=\"p1\"/><itemref idref=\"p2\"/>")));
    book.add(
        QStringLiteral("OEBPS/p1.png"),
        QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ"
                               "DwAEhQGAhKmMIQAAAABJRU5ErkJggg=="));
    book.add(QStringLiteral("OEBPS/p2.svg"),
             QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">"
                            "<rect width=\"10\" height=\"10\"/></svg>"));
    return book;
}
