// Opens an EPUB in the real reading screen (offscreen, 1400 × 900, standard
// settings) and times how long the reader waits for the first page to be
// drawn, then how long until every chapter is ready in the background, and
// the peak memory with the book open. Each open runs in a fresh child process
// (this program started again with "--open"), so one open's heap gives the
// next no head start and the peak is the open's own.
//
// Two opens per run: a new book (first page) and a book reopened at a place
// in its middle (a stored location string, as the screen stores it).
//
// Usage: epub_open_bench [book.epub] [runs]   (default moby-dick.epub, 3 runs)
//        epub_open_bench --make-book cjk|devanagari out.epub [megabytes] [chapters]
//        makes a big book of generated text through the TXT compiler
//        (default 20 MB in 2000 chapters).

#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "providers/app_container.h"
#include "repositories/data_repository.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "utils/storage_helper.h"
#include "utils/unified_epub_compiler.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

namespace {

qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

template<typename T> std::optional<T> runTask(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr error;
    QEventLoop loop;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            result.emplace(co_await task);
        } catch (...) {
            error = std::current_exception();
        }
        loop.quit();
    };
    QCoro::Task<> running = runner();
    if (!result && !error)
        loop.exec();
    return result;
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (!done())
            QThread::usleep(200);
    }
    return true;
}

// --- the child: one open ---------------------------------------------------

int openChild(const QString &path, const QString &location)
{
    BrindovaApp::prepareApplication();
    QTemporaryDir work;
    qputenv("BRINDOVA_DATA_DIR", work.filePath(QStringLiteral("documents")).toLocal8Bit());
    qputenv("BRINDOVA_CONFIG_DIR", work.filePath(QStringLiteral("config")).toLocal8Bit());
    AppContainer container({work.filePath(QStringLiteral("documents")),
                            work.filePath(QStringLiteral("config/preferences.json"))});
    runTask([&]() -> QCoro::Task<bool> {
        co_await container.repository().init();
        co_return true;
    }());
    Book book;
    book.title = QFileInfo(path).completeBaseName();
    book.format = QStringLiteral("epub");
    book.filePath = path;
    if (!location.isEmpty())
        book.epubCfi = location;
    const std::optional<bool> saved = runTask([&]() -> QCoro::Task<bool> {
        co_await container.repository().saveBook(book);
        co_return true;
    }());
    if (!saved)
        return 2;
    const qint64 baseKiB = statusKiB("VmRSS:");

    QElapsedTimer clock;
    clock.start();
    auto *screen = new EpubV3ReaderScreen(container, {book, std::nullopt, std::nullopt, {}});
    screen->resize(1400, 900);
    screen->show();
    const bool shown = waitUntil(
        [&] {
            return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                && !screen->pageWindow().isRebuilding();
        },
        120000);
    if (!shown) {
        std::printf("FAILED: no page (%s)\n", qPrintable(screen->bodyText()));
        return 1;
    }
    // Drawn: the body paints its page now.
    const QPixmap firstPage = screen->grab();
    const double firstPageMs = double(clock.nsecsElapsed()) / 1e6;
    // BRINDOVA_SCREENSHOT_DIR keeps the first page as drawn.
    if (qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR"))
        firstPage.save(
            QDir(qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR"))
                .filePath(QFileInfo(path).completeBaseName() + QStringLiteral("-first-page.png")));
    const int chapter = screen->pageWindow().currentChapterIndex();

    // Everything that needs the whole book: every chapter's text length.
    const int chapterCount = int(screen->parsedEpub() ? screen->parsedEpub()->chapters.size() : 0);
    waitUntil(
        [&] {
            return screen->chapterTextLengths().size() == chapterCount
                && screen->allChaptersReady();
        },
        120000);
    const double allMs = double(clock.nsecsElapsed()) / 1e6;
    // Preloads of the neighbours settle.
    waitUntil([] { return false; }, 1500);
    std::printf("%.1f %.1f %lld %lld %lld %d\n", firstPageMs, allMs, statusKiB("VmHWM:"), baseKiB,
                statusKiB("VmRSS:"), chapter);
    delete screen;
    return 0;
}

// --- making big books ---------------------------------------------------------

QString pool(bool cjk)
{
    if (cjk)
        return QStringLiteral(
            "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主"
            "发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电"
            "力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因"
            "由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又"
            "么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提");
    return {};
}

// Devanagari words of two to five syllables from common consonants and signs.
QString devanagariWord(QRandomGenerator &random)
{
    static const QString consonants = QStringLiteral("कखगघचछजझटठडढतथदधनपफबभमयरलवशसह");
    static const QString signs = QStringLiteral("ािीुूेैोौं");
    QString word;
    const int syllables = 2 + int(random.bounded(4));
    for (int i = 0; i < syllables; ++i) {
        word += consonants.at(random.bounded(consonants.size()));
        if (random.bounded(3) != 0)
            word += signs.at(random.bounded(signs.size()));
    }
    return word;
}

QByteArray bigText(bool cjk, qint64 bytes, int chapters)
{
    QRandomGenerator random(20261214);
    const QString chars = pool(true);
    const qint64 perChapter = bytes / chapters;
    QByteArray out;
    out.reserve(bytes + 65536);
    for (int chapter = 1; chapter <= chapters; ++chapter) {
        QString text = cjk ? QStringLiteral("第%1章 风雨夜归人\n\n").arg(chapter)
                           : QStringLiteral("Chapter %1\n\n").arg(chapter);
        qint64 chapterBytes = 0;
        while (chapterBytes < perChapter) {
            QString paragraph;
            if (cjk) {
                paragraph = QStringLiteral("\u3000\u3000");
                const int length = 60 + int(random.bounded(340));
                for (int i = 0; i < length; ++i) {
                    paragraph += chars.at(random.bounded(chars.size()));
                    if (random.bounded(18) == 0)
                        paragraph
                            += random.bounded(3) == 0 ? QStringLiteral("。") : QStringLiteral("，");
                }
                paragraph += QStringLiteral("。");
            } else {
                const int words = 20 + int(random.bounded(90));
                for (int i = 0; i < words; ++i) {
                    if (i > 0)
                        paragraph += u' ';
                    paragraph += devanagariWord(random);
                    if (random.bounded(12) == 0)
                        paragraph += QStringLiteral(",");
                }
                paragraph += QStringLiteral("।");
            }
            paragraph += QStringLiteral("\n\n");
            const QByteArray utf8 = paragraph.toUtf8();
            chapterBytes += utf8.size();
            text += paragraph;
        }
        out += text.toUtf8();
    }
    return out;
}

int makeBook(const QString &kind, const QString &out, qint64 megabytes, int chapters)
{
    QTemporaryDir work;
    qputenv("BRINDOVA_DATA_DIR", work.filePath(QStringLiteral("documents")).toLocal8Bit());
    const bool cjk = kind == u"cjk";
    const QString source = work.filePath(QStringLiteral("book.txt"));
    QFile file(source);
    const QByteArray bytes = bigText(cjk, megabytes * 1000 * 1000, chapters);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return 2;
    file.close();
    const std::optional<CompiledPublication> result = runTask(UnifiedEpubCompiler::compileTxt(
        source, cjk ? QStringLiteral("大书") : QStringLiteral("विशाल पुस्तक"),
        QStringLiteral("bench")));
    if (!result) {
        std::fprintf(stderr, "compile failed\n");
        return 1;
    }
    QFile::remove(out);
    if (!QFile::copy(StorageHelper::getAbsolutePath(result->epubPath), out))
        return 2;
    std::printf("%s: %lld bytes of text, %lld bytes of EPUB\n", qPrintable(out),
                qlonglong(bytes.size()), qlonglong(QFileInfo(out).size()));
    return 0;
}

// A location string in the middle of the book, as the screen stores one.
QString middleLocation(const QString &path)
{
    try {
        const ParsedEpub book = EpubParser::parseSync(QStringLiteral("bench"), path, QString());
        for (int i = int(book.chapters.size()) / 2; i < book.chapters.size(); ++i) {
            const std::optional<QByteArray> bytes
                = EpubAssetResolver::loadBytesSync(book, book.chapters.at(i).href);
            if (!bytes)
                continue;
            const ChapterTextIndex index = ChapterTextIndexer::build(*bytes);
            if (index.isEmpty())
                continue;
            return EpubCfiCodec::generate(book, index, ReadingPosition {i, 0});
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "no middle place: %s\n", error.what());
    }
    return {};
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args.at(1) == u"--open")
        return openChild(args.at(2), args.value(3));
    if (args.size() >= 4 && args.at(1) == u"--make-book")
        return makeBook(args.at(2), QFileInfo(args.at(3)).absoluteFilePath(),
                        args.size() > 4 ? args.at(4).toLongLong() : 20,
                        args.size() > 5 ? args.at(5).toInt() : 2000);

    const QString path = QFileInfo(args.size() > 1 && !args.at(1).isEmpty()
                                       ? args.at(1)
                                       : QStringLiteral(BRINDOVA_CORPUS_DIR "/moby-dick.epub"))
                             .absoluteFilePath();
    const int runs = args.size() > 2 ? std::max(1, args.at(2).toInt()) : 3;
    if (!QFileInfo::exists(path)) {
        std::fprintf(stderr, "No such book: %s\n", qPrintable(path));
        return 1;
    }
    const QString middle = middleLocation(path);
    std::printf("book: %s, reading screen 1400x900 offscreen, %d runs each, one process per open\n",
                qPrintable(QFileInfo(path).fileName()), runs);
    std::printf("%-8s %14s %14s %12s %12s %8s\n", "open at", "first page ms", "all chapters",
                "peak MiB", "open MiB", "chapter");
    int failures = 0;
    for (const bool atMiddle : {false, true}) {
        if (atMiddle && middle.isEmpty())
            continue;
        QList<double> first, all, peak, rss;
        QString chapter;
        for (int run = 0; run < runs; ++run) {
            QProcess child;
            child.setProcessChannelMode(QProcess::SeparateChannels);
            child.setStandardErrorFile(QProcess::nullDevice());
            QStringList childArgs {QStringLiteral("--open"), path};
            if (atMiddle)
                childArgs << middle;
            child.start(app.applicationFilePath(), childArgs);
            child.waitForFinished(-1);
            const QList<QByteArray> figures
                = child.readAllStandardOutput().trimmed().split('\n').last().split(' ');
            if (child.exitCode() != 0 || figures.size() != 6) {
                std::printf("open failed: %s\n", figures.join(' ').constData());
                ++failures;
                break;
            }
            first << figures[0].toDouble();
            all << figures[1].toDouble();
            peak << figures[2].toDouble() / 1024.0;
            rss << figures[4].toDouble() / 1024.0;
            chapter = QString::fromLatin1(figures[5]);
        }
        if (first.isEmpty())
            continue;
        std::printf("%-8s %8.1f (best %6.1f) %8.1f %9.1f %12.1f %8s   (medians)\n",
                    atMiddle ? "middle" : "start", median(first),
                    *std::min_element(first.cbegin(), first.cend()), median(all), median(peak),
                    median(rss), qPrintable(chapter));
    }
    return failures;
}
