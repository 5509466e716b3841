#pragma once

// What the SVG page tests share: pages and pictures written for them, the
// drawing helpers they watch or stand in for, and the reading screen of a
// book of picture pages.

#include "app/app_container.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/svg_drawing.h"
#include "screens/readers/v3/v3_image_block.h"
#include "support/child_processes.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "widgets/navigator.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTest>

#include <algorithm>
#include <tuple>

inline QByteArray encoded(const QImage &image, const char *format = "PNG")
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

inline QByteArray svgPage(const QString &body,
                          const QString &size = QStringLiteral("width='400' height='400'"))
{
    return (QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' "
                           "xmlns:xlink='http://www.w3.org/1999/xlink' %1>")
                .arg(size)
            + body + QStringLiteral("</svg>"))
        .toUtf8();
}

// A PNG whose header claims `side` x `side` pixels (its data is a single
// pixel's worth: the header is all a reader looks at before decoding).
inline QByteArray claimedPng(quint32 side)
{
    QImage one(1, 1, QImage::Format_RGB32);
    one.fill(Qt::blue);
    QByteArray png = encoded(one);
    // The IHDR chunk: length, type, width, height, ..., its CRC over type
    // and data.
    const qsizetype ihdr = png.indexOf("IHDR");
    if (ihdr < 0)
        return {};
    for (int i = 0; i < 4; ++i) {
        png[ihdr + 4 + i] = char(side >> (24 - 8 * i));
        png[ihdr + 8 + i] = char(side >> (24 - 8 * i));
    }
    quint32 crc = 0xffffffffu;
    for (qsizetype at = ihdr; at < ihdr + 4 + 13; ++at) {
        crc ^= quint8(png.at(at));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    for (int i = 0; i < 4; ++i)
        png[ihdr + 17 + i] = char(crc >> (24 - 8 * i));
    return png;
}

// Rows of a table of reasons a page is not shown, each in English and in
// Chinese: the columns "language", "why" and "line".
inline void addReasonRows(const QList<std::tuple<QString, QString, QString>> &reasons)
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("line");
    for (const auto &[why, english, chinese] : reasons) {
        QTest::addRow("%s, English", qPrintable(why)) << QStringLiteral("en-US") << why << english;
        QTest::addRow("%s, Chinese", qPrintable(why)) << QStringLiteral("zh-CN") << why << chinese;
    }
}

// The helpers drawing a page now: those running that are not kept ready.
inline QList<qint64> busyHelpers()
{
    QList<qint64> busy = childProcesses(QStringLiteral("brindova-svg"));
    const QList<qint64> ready = SvgDrawing::readyHelpers();
    busy.removeIf([&ready](qint64 pid) { return ready.contains(pid); });
    return busy;
}

// A shell script standing in for the helper, in `folder`.
inline QString standIn(const QString &folder, const QByteArray &body)
{
    QFile script(folder + QStringLiteral("/brindova-svg"));
    if (!script.open(QIODevice::WriteOnly))
        return {};
    script.write("#!/bin/sh\n" + body);
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script.fileName();
}

inline Book fixtureBook(const QString &path)
{
    Book book;
    book.id = 5;
    book.title = QStringLiteral("Pictures");
    book.author = QStringLiteral("Fixture");
    book.format = QStringLiteral("epub");
    book.filePath = path;
    return book;
}

// Draws under a bound of its own for as long as it lives (and a memory
// bound, when one is given).
class DrawingBound
{
public:
    explicit DrawingBound(int cpuSeconds, qint64 memoryBytes = 0)
        : m_saved(SvgDrawing::limits())
    {
        SvgDrawing::Limits limits = m_saved;
        limits.cpuSeconds = cpuSeconds;
        limits.wallSeconds = std::max(limits.wallSeconds, 2 * cpuSeconds);
        if (memoryBytes > 0)
            limits.memoryBytes = memoryBytes;
        SvgDrawing::setLimits(limits);
    }
    ~DrawingBound() { SvgDrawing::setLimits(m_saved); }

private:
    SvgDrawing::Limits m_saved;
};

// The reading screen, paged, of books of picture pages in a window of
// 700 x 1000.
struct SvgPageReader
{
    TestEnvironment env;
    AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
    Navigator navigator;
    QWidget *root = new QWidget;

    explicit SvgPageReader(const QString &language = QStringLiteral("en-US"))
    {
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setSystemLanguages({language});
        navigator.replace(root);
        navigator.resize(700, 1000);
        navigator.show();
    }

    // The reading screen of a book of these picture pages (each naming the
    // contents as its fallback when `fallback`), pushed, once all its
    // chapters are ready.
    EpubV3ReaderScreen *open(const QList<EpubFixture::Picture> &pictures, bool fallback = false)
    {
        const QString path = write(pictures, fallback);
        return path.isEmpty() ? nullptr : openFile(path);
    }

    // The book of these picture pages, written; its path.
    QString write(const QList<EpubFixture::Picture> &pictures, bool fallback = false)
    {
        const QString path = env.path(QStringLiteral("pictures.epub"));
        if (!EpubFixture::pictureBook(QStringLiteral("Pictures"), pictures, fallback).write(path))
            return {};
        return path;
    }

    // The reading screen of the book at `path`, pushed, once all its
    // chapters are ready.
    EpubV3ReaderScreen *openFile(const QString &path)
    {
        container.preferences().setString(V3ReadingPrefs::kReaderModeKey,
                                          QStringLiteral("paginated"));
        auto *screen = new EpubV3ReaderScreen(container, {fixtureBook(path), {}, {}, {}});
        navigator.push(screen);
        const bool ready = QTest::qWaitFor(
            [screen] {
                return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                    && screen->allChaptersReady();
            },
            TestWait::kLimitMs);
        return ready ? screen : nullptr;
    }
};

// The visible picture block of `screen` once it is drawn or settled as not
// drawn; none by the limit, which the caller reports.
inline V3ImageBlock *settledBlock(QWidget *screen)
{
    V3ImageBlock *found = nullptr;
    [[maybe_unused]] const bool settled = QTest::qWaitFor(
        [&] {
            for (V3ImageBlock *block : screen->findChildren<V3ImageBlock *>()) {
                if (block->isVisible()
                    && (!block->decodedImage().isNull() || block->decodeFailed()))
                    found = block;
            }
            return found != nullptr;
        },
        TestWait::kLimitMs);
    return found;
}
