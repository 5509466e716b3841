#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "utils/app_error.h"

// The one EPUB 3 package form that every compiled book shares, and the text
// helpers that keep what goes into it well-formed.

// One chapter document to write.
struct EpubChapter
{
    QString title; // plain text; cleaned and escaped where it is written
    QString fileName; // inside "OEBPS/", e.g. "chapter_0001.xhtml"
    QString body; // an XHTML fragment, already escaped and well formed
};

// A file placed under "OEBPS/" beside the chapters (pictures of a book).
struct EpubAsset
{
    QString path; // relative to "OEBPS/", e.g. "images/page_0001.png"
    QByteArray bytes;
};
using EpubAssets = QList<EpubAsset>; // manifest and archive order

// A compile that failed; message() is a text for the user.
class EpubCompileError : public AppError
{
public:
    using AppError::AppError;
};

namespace EpubText {

// White space by the Unicode White_Space property, plus U+FEFF.
bool isTrimSpace(QChar c);
QString trimmed(QStringView text);
QStringView trimmedView(QStringView text);

// Removes what XML 1.0 cannot carry: U+0000..U+0008, U+000B, U+000C,
// U+000E..U+001F, U+007F, U+FFFE, U+FFFF and unpaired surrogates.
QString sanitizeForXml(QStringView text);
// Element text: & < > escaped; quotes stay.
QString escapeHtml(QStringView text);
// Attribute values additionally escape the double quote.
QString escapeAttribute(QStringView text);
// sanitizeForXml, then escapeHtml / escapeAttribute.
QString xmlText(QStringView text);
QString xmlAttribute(QStringView text);

// `number` in decimal, zero-padded to at least `width` digits.
QString padded(qint64 number, int width = 4);

} // namespace EpubText

namespace EpubPackage {

inline constexpr char kMimetype[] = "application/epub+zip";

qint64 currentMicrosSinceEpoch();
// "urn:brindova:" + microseconds since the epoch.
QString publicationIdentifier(qint64 micros);
// UTC, seconds precision: "2024-03-05T07:08:09Z".
QString formatEpubModified(const QDateTime &time);
// Given a lower-cased extension with its dot (or empty).
QString mimeTypeForExtension(const QString &extension);
// Lower-cased extension of a POSIX path's last segment, with its dot; empty
// when there is none (a leading dot does not start an extension).
QString lowerExtension(const QString &path);
// Last path segment without its extension: "a/Vol.2" gives "Vol".
QString titleBaseName(const QString &title);
// "chapter_" + 4-digit number + ".xhtml" (1-based).
QString chapterFileName(int number);

QString containerXml();
QString cssRule(const QString &selector, const QStringList &declarations);
// The template, the extra rules and a final line feed.
QString styleSheet(const QString &extraCss);
// A complete chapter document; the body class "image-book" drops the heading.
QString chapterDocument(const EpubChapter &chapter, const QString &bodyClass);

// Lines of the package and navigation documents.
QString chapterItemId(int position); // 1-based: "item_0001"
QString navManifestLine();
QString cssManifestLine();
QString chapterManifestLine(int position, const QString &fileName);
QString assetManifestLine(int index, const QString &path); // 0-based: "asset_0"
QString spineLine(int position);
QString navLine(const QString &fileName, const QString &title);

// The package document; title and author are cleaned and escaped here
// ("Untitled" / "未知" when empty).
QString buildContentOpf(const QString &author, const QStringList &manifestLines,
                        const QString &modified, const QString &identifier,
                        const QStringList &spineLines, const QString &title);
QString buildNavXhtml(const QStringList &navLines);

// Builds a whole package in memory and returns its bytes. Throws
// EpubCompileError("生成 EPUB 失败") when the archive cannot be made.
QByteArray buildReflowableEpub(const QString &title, const QString &author,
                               const QList<EpubChapter> &chapters, const QString &bodyClass = {},
                               const EpubAssets &extraAssets = {}, const QString &extraCss = {});

} // namespace EpubPackage

// Writes a package one chapter document at a time into a work folder and then
// streams the folder into "output.epub", so a long book never sits in memory
// whole. Synchronous and free of shared state: usable from a worker thread.
// Throws EpubCompileError on any file error.
class EpubDirectoryWriter
{
public:
    // Creates "epub_compile_" + microseconds inside `parentDir` and writes
    // "mimetype", the container and the style sheet (no extra rules).
    EpubDirectoryWriter(const QString &parentDir, const QString &title, const QString &author);

    QString workDir() const { return m_workDir; }
    int chapterCount() const { return static_cast<int>(m_fileNames.size()); }

    void addChapter(const EpubChapter &chapter);
    // Writes the navigation and package documents and zips everything into
    // "output.epub" in the work folder; returns that path.
    QString finish();
    // Removes the work folder and everything in it; safe to call twice.
    void removeWorkDir();

private:
    void writeFile(const QString &relativePath, const QByteArray &bytes);

    QString m_workDir;
    QString m_title;
    QString m_author;
    QString m_identifier;
    QString m_modified;
    QStringList m_manifest;
    QStringList m_spine;
    QStringList m_nav;
    QStringList m_fileNames;
};
