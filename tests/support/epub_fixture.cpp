/*
 * Builds small EPUB books in memory and packs them with libzip. The static builders assemble
 * manifest, spine and page markup as strings, package() wraps them with the fixed container
 * entries, and further add() calls supply the files that the manifest names. Nothing reaches the
 * disk until write() or toBytes() runs, and entries are packed in the order they were added.
 * Titles, bodies and hrefs go into the XML unescaped, so callers pass text that is already valid
 * markup.
 */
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
    // Truncating means an archive already at this path is replaced rather than extended.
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
        // With the overwrite flag, a name added twice replaces the earlier entry instead of
        // failing, so a test can take a ready-made book and add() its own version of one file.
        const zip_int64_t index = source ? zip_file_add(archive, entry.name.toUtf8().constData(),
                                                        source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE)
                                         : -1;
        // A successful zip_file_add takes ownership of the source; after a failure it still
        // belongs to this function and has to be freed here. The error text is read before
        // zip_discard, which frees the archive holding it.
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
    // libzip does the real writing here, so a bad path or full disk may show up only now. A failed
    // close leaves the archive open, hence the discard.
    if (zip_close(archive) != 0) {
        qWarning("zip_close failed: %s", zip_strerror(archive));
        zip_discard(archive);
        return false;
    }
    return true;
}

// Goes through a real file in a temporary directory that is removed on return, after the content
// has been read into memory. A failed write or read gives an empty array.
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

// The mimetype entry comes first and uncompressed, as the EPUB container format demands, so this
// has to stay the first add(). The same opfPath goes into container.xml and names the package
// entry, which keeps the two in step.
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

// The spine attributes follow the tag name directly, so a non-empty value must begin with a space:
// " toc=\"ncx\"" gives <spine toc="ncx">. The metadata should hold an identifier with the id
// "uid", which the package element refers to.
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
    // Both values are filled in by a single arg() call, so a "%2" inside the body text stays as it
    // is and is not taken for the head's place.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                          "xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
                          "<head>%2</head>\n<body>%1</body>\n</html>\n")
        .arg(body, head);
}

// Chapters are numbered from 0 and contents pairs titles with them by position. Three bodies with
// two titles give c0 to c2 in the spine but links to c0 and c1 alone; surplus titles are ignored,
// and an empty list leaves out the contents page altogether.
bool EpubFixture::writeBook(const QString &path, const QString &title, const QStringList &bodies,
                            const QStringList &contents)
{
    QString manifest;
    QString spine;
    QString entries;
    for (int i = 0; i < bodies.size(); ++i) {
        manifest += QStringLiteral("<item id=\"c%1\" href=\"c%1.xhtml\" "
                                   "media-type=\"application/xhtml+xml\"/>")
                        .arg(i);
        spine += QStringLiteral("<itemref idref=\"c%1\"/>").arg(i);
        if (i < contents.size())
            entries += QStringLiteral("<li><a href=\"c%1.xhtml\">%2</a></li>")
                           .arg(QString::number(i), contents.at(i));
    }
    // The contents page is listed in the manifest but not in the spine, so it does not count as a
    // page of the reading order.
    if (!contents.isEmpty())
        manifest += QStringLiteral("<item id=\"nav\" href=\"nav.xhtml\" "
                                   "media-type=\"application/xhtml+xml\" properties=\"nav\"/>");
    EpubFixture book = package(
        QStringLiteral("OEBPS/content.opf"),
        opf(QStringLiteral("<dc:title>%1</dc:title><dc:identifier id=\"uid\">book</dc:identifier>")
                .arg(title),
            manifest, spine));
    // Manifest hrefs are relative to the package file in OEBPS, so href c0.xhtml needs the entry
    // OEBPS/c0.xhtml.
    for (int i = 0; i < bodies.size(); ++i)
        book.add(QStringLiteral("OEBPS/c%1.xhtml").arg(i), xhtml(bodies.at(i)));
    if (!contents.isEmpty())
        book.add(QStringLiteral("OEBPS/nav.xhtml"),
                 xhtml(QStringLiteral("<nav epub:type=\"toc\"><ol>%1</ol></nav>").arg(entries)));
    return book.write(path);
}

// Makes a book of one chapter, c0, without a contents page. Each picture is declared as image/png
// whatever its bytes are. Items passed in moreManifest are only declared; their files are for the
// caller to add to the returned fixture.
EpubFixture EpubFixture::chapterWithPictures(const QString &title, const QString &body,
                                             const QList<std::pair<QString, QByteArray>> &pictures,
                                             const QString &head, const QString &moreManifest)
{
    QString manifest = QStringLiteral(
        "<item id=\"c0\" href=\"c0.xhtml\" media-type=\"application/xhtml+xml\"/>");
    for (qsizetype i = 0; i < pictures.size(); ++i)
        manifest += QStringLiteral("<item id=\"p%1\" href=\"%2\" media-type=\"image/png\"/>")
                        .arg(QString::number(i), pictures.at(i).first);
    manifest += moreManifest;
    // The identifier is the title in lower case, so books with different titles get different
    // identifiers, unless the titles differ in case alone.
    EpubFixture book = package(
        QStringLiteral("OEBPS/content.opf"),
        opf(QStringLiteral("<dc:title>%1</dc:title><dc:identifier id=\"uid\">%2</dc:identifier>")
                .arg(title, title.toLower()),
            manifest, QStringLiteral("<itemref idref=\"c0\"/>")));
    book.add(QStringLiteral("OEBPS/c0.xhtml"), xhtml(body, head));
    for (const auto &[href, bytes] : pictures)
        book.add(QStringLiteral("OEBPS/") + href, bytes);
    return book;
}

// Both spine items are media files, a sound and a PDF, so the reading order is not empty yet holds
// no XHTML page. The bytes merely start like their formats and cannot be played or shown.
EpubFixture EpubFixture::withoutChapters(const QString &title)
{
    EpubFixture book = package(
        QStringLiteral("OEBPS/content.opf"),
        opf(QStringLiteral("<dc:title>%1</dc:title><dc:identifier id=\"uid\">book</dc:identifier>")
                .arg(title),
            QStringLiteral("<item id=\"s1\" href=\"s1.mp3\" media-type=\"audio/mpeg\"/>"
                           "<item id=\"s2\" href=\"s2.pdf\" media-type=\"application/pdf\"/>"),
            QStringLiteral("<itemref idref=\"s1\"/><itemref idref=\"s2\"/>")));
    book.add(QStringLiteral("OEBPS/s1.mp3"), QByteArray("ID3 not really a sound"));
    book.add(QStringLiteral("OEBPS/s2.pdf"), QByteArray("%PDF-1.4 not really a document"));
    return book;
}

// Puts image files straight into the spine, with no XHTML page around them. The contents page
// exists even for an empty picture list, since its manifest item is written first and the fallback
// attributes point to its id.
EpubFixture EpubFixture::pictureBook(const QString &title, const QList<Picture> &pictures,
                                     bool fallbackToContents)
{
    QString manifest
        = QStringLiteral("<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
                         "properties=\"nav\"/>");
    QString spine;
    QString entries;
    for (int i = 0; i < pictures.size(); ++i) {
        const Picture &picture = pictures.at(i);
        const QString id = QStringLiteral("pic%1").arg(i + 1);
        manifest
            += QStringLiteral("<item id=\"%1\" href=\"%2\" media-type=\"%3\"%4/>")
                   .arg(id, picture.href, picture.mediaType,
                        fallbackToContents && picture.inSpine ? QStringLiteral(" fallback=\"nav\"")
                                                              : QString());
        // A picture outside the spine keeps its manifest item and its file but gets no itemref or
        // contents link. Numbers follow the list position, so with the second of three left out,
        // the links read Picture 1 and Picture 3.
        if (!picture.inSpine)
            continue;
        spine += QStringLiteral("<itemref idref=\"%1\"/>").arg(id);
        entries += QStringLiteral("<li><a href=\"%1\">Picture %2</a></li>")
                       .arg(picture.href)
                       .arg(i + 1);
    }
    EpubFixture book = package(
        QStringLiteral("OEBPS/content.opf"),
        opf(QStringLiteral("<dc:title>%1</dc:title><dc:identifier id=\"uid\">book</dc:identifier>")
                .arg(title),
            manifest, spine));
    book.add(QStringLiteral("OEBPS/nav.xhtml"),
             xhtml(QStringLiteral("<nav epub:type=\"toc\"><h1>Contents</h1><ol>%1</ol></nav>")
                       .arg(entries)));
    for (const Picture &picture : pictures)
        book.add(QStringLiteral("OEBPS/") + picture.href, picture.bytes);
    return book;
}
