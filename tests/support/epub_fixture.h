#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

// Builds small EPUB (ZIP) files in tests. Entries keep the order they were
// added in; "mimetype" is not added automatically.
class EpubFixture
{
public:
    enum class Compression { Stored, Deflated };

    EpubFixture &add(const QString &name, const QByteArray &bytes,
                     Compression compression = Compression::Deflated);
    EpubFixture &add(const QString &name, const QString &text,
                     Compression compression = Compression::Deflated)
    {
        return add(name, text.toUtf8(), compression);
    }

    // Writes the archive; returns false (with a test warning) on failure.
    bool write(const QString &path) const;
    QByteArray toBytes() const;

    // "mimetype" + a container pointing at `opfPath` + the OPF text.
    static EpubFixture package(const QString &opfPath, const QString &opf);

    // An OPF with the given metadata, manifest and spine element contents.
    static QString opf(const QString &metadata, const QString &manifest, const QString &spine,
                       const QString &spineAttributes = QString());

    // An XHTML document whose body holds `body`.
    static QString xhtml(const QString &body, const QString &head = QString());

    // A book of one chapter per body ("OEBPS/c<i>.xhtml", in reading
    // order) under a title (its XML text), written to `path`; with
    // `contents`, a navigation document lists each chapter under its entry
    // (XML text too).
    static bool writeBook(const QString &path, const QString &title, const QStringList &bodies,
                          const QStringList &contents = {});

    // A book of one chapter ("OEBPS/c0.xhtml", `head` in its head) holding
    // `body`, titled `title` (its identifier the title in lower case), with
    // the PNG pictures given (each its href below "OEBPS/" and its bytes) in
    // its manifest as "p0", "p1", ..., followed by `moreManifest`.
    static EpubFixture chapterWithPictures(const QString &title, const QString &body,
                                           const QList<std::pair<QString, QByteArray>> &pictures,
                                           const QString &head = QString(),
                                           const QString &moreManifest = QString());

    // A book whose spine lists only a sound and a PDF file, neither with a
    // chapter document to fall back on: the reader has nothing to show.
    static EpubFixture withoutChapters(const QString &title);

    struct Picture
    {
        QString href; // below "OEBPS/", e.g. "images/p1.jpg"
        QString mediaType;
        QByteArray bytes;
        bool inSpine = true; // else only in the manifest (a picture an SVG page frames)
    };
    // A book whose spine lists only pictures ("pic1", "pic2", ... in order),
    // with a navigation document ("nav", "OEBPS/nav.xhtml") listing them as
    // "Picture 1", "Picture 2", ...; each picture of the spine names the
    // navigation document as its fallback when `fallbackToContents`.
    static EpubFixture pictureBook(const QString &title, const QList<Picture> &pictures,
                                   bool fallbackToContents);

private:
    struct Entry
    {
        QString name;
        QByteArray bytes;
        Compression compression;
    };
    QList<Entry> m_entries;
};
