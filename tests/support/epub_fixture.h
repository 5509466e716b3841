#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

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
    // order) under a title, written to `path`.
    static bool writeBook(const QString &path, const QString &title, const QStringList &bodies);

    // A book whose spine lists only a picture and an SVG page, neither with
    // a chapter document to fall back on: the reader has nothing to show.
    static EpubFixture withoutChapters(const QString &title);

private:
    struct Entry
    {
        QString name;
        QByteArray bytes;
        Compression compression;
    };
    QList<Entry> m_entries;
};
