#pragma once

// Opening compiled books the way the reader does, for the compiler tests.

#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_parser.h"
#include "utils/storage_helper.h"

#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <iconv.h>
#include <pugixml.hpp>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace CompiledBookCheck {

template<typename T>
QCoro::Task<> runAndStore(QCoro::Task<T> &task, std::optional<T> &result, std::exception_ptr &error,
                          QEventLoop &loop, bool &done)
{
    try {
        result.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

// QCoro::waitFor, but a failure of the task comes back as its exception
// instead of leaving the loop running forever.
template<typename T> T awaitTask(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    QCoro::Task<> runner = runAndStore(task, result, error, loop, done);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

// `text` in `charset`, through iconv.
inline QByteArray encodeAs(const char *charset, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out(utf8.size() * 2 + 16, Qt::Uninitialized);
    iconv_t cd = iconv_open(charset, "UTF-8");
    char *in = const_cast<char *>(utf8.constData());
    size_t inLeft = static_cast<size_t>(utf8.size());
    char *o = out.data();
    size_t oLeft = static_cast<size_t>(out.size());
    iconv(cd, &in, &inLeft, &o, &oLeft);
    iconv_close(cd);
    out.truncate(out.size() - static_cast<qsizetype>(oLeft));
    return out;
}

inline QByteArray toGbk(const QString &text)
{
    return encodeAs("GBK", text);
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline std::unique_ptr<pugi::xml_document> parseXml(const QByteArray &bytes)
{
    auto doc = std::make_unique<pugi::xml_document>();
    if (!doc->load_buffer(bytes.constData(), static_cast<size_t>(bytes.size()),
                          pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8))
        return nullptr;
    return doc;
}

// A compiled book, opened with the reader's package parser.
struct Book
{
    ParsedEpub parsed;
    std::shared_ptr<EpubArchive> archive;

    QByteArray entry(const QString &path) const
    {
        return archive->readFile(path).value_or(QByteArray());
    }
    QByteArray chapterXhtml(int index) const { return entry(parsed.chapters.at(index).fullPath); }
    // The chapter as the reader's chapter parser sees it.
    NormalizedChapter chapter(int index) const
    {
        return ChapterXhtmlParser::parse(parsed.chapters.at(index).href, chapterXhtml(index));
    }
    // Its plain text: block texts, headings included, joined by blank lines.
    QString chapterText(int index) const { return chapter(index).plainText; }
    // The picture sources of the chapter, in order.
    QStringList chapterImages(int index) const
    {
        QStringList sources;
        for (const ContentBlockPtr &block : chapter(index).blocks) {
            if (const auto *image = blockAs<ImageBlock>(block))
                sources << image->src;
        }
        return sources;
    }
    QStringList tocTitles() const
    {
        QStringList titles;
        for (const TocEntry &entry : parsed.toc)
            titles << entry.title;
        return titles;
    }
    // Every XML document of the package parses.
    bool allXmlWellFormed() const
    {
        for (const QString &name : archive->entryNames()) {
            if (name.endsWith(u".xhtml") || name.endsWith(u".opf") || name.endsWith(u".xml")) {
                if (!parseXml(entry(name)))
                    return false;
            }
        }
        return true;
    }
};

inline Book open(const QString &storedName)
{
    const QString path = StorageHelper::getAbsolutePath(storedName);
    return {EpubParser::parseSync(QStringLiteral("test"), path, QStringLiteral("fallback")),
            EpubArchive::fromFile(path)};
}

inline QStringList libraryFiles()
{
    return QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files, QDir::Name);
}

// Points the system temporary folder at a private one for one test, so work
// folders left behind can be seen.
class PrivateTempDir
{
public:
    PrivateTempDir()
        : m_old(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", m_dir.path().toLocal8Bit());
    }
    ~PrivateTempDir() { qputenv("TMPDIR", m_old); }
    QStringList leftovers() const
    {
        return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

} // namespace CompiledBookCheck
