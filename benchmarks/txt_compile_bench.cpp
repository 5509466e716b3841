// Compiles a generated 20 MB UTF-8 novel and a 20 MB GBK novel to EPUB and
// prints the wall time and the peak memory of each compile.
//
// Each compile runs in a fresh child process (this program started again
// with "--compile <file>"), so generating the novels does not count towards
// the peak and one compile's heap does not leave the next one a head start.
//
// Usage: txt_compile_bench [megabytes]   (default 20)
//        txt_compile_bench --compile <file>   one compile: ms, peak KiB, base KiB, EPUB bytes
//        txt_compile_bench --decode <file>    reading the text alone: ms, peak KiB, base KiB,
//                                             encoding, damaged bytes, UTF-16 units
//        (a damaged or hostile file of any size, made elsewhere)

#include "utils/epub_compiler_support.h"
#include "utils/storage_helper.h"
#include "utils/txt_compile.h"
#include "utils/unified_epub_compiler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <iconv.h>

#include <cstdio>
#include <exception>
#include <optional>

namespace {

// Measures compiles in child processes and tabulates them in the parent. The parent writes a novel
// to a temporary folder, starts this program again on it and parses the line of numbers the child
// prints, so the order of the fields in compileChild and main must agree. Memory figures come from
// the Linux file /proc/self/status: the child notes its resident size before the work and its peak
// afterwards. A figure of -1 means that the field could not be read.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // For "VmHWM:     1234 kB" the field name is cut off, the rest is trimmed to "1234 kB" and the
    // first word gives 1234.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QByteArray toGbk(const QByteArray &utf8)
{
    // The input size is enough room: ASCII takes one byte in both encodings, and other characters
    // take two in GBK but at least two in UTF-8.
    QByteArray out(utf8.size(), Qt::Uninitialized);
    // The target encoding comes first, the source second.
    iconv_t cd = iconv_open("GBK", "UTF-8");
    // iconv takes a non-const pointer but does not change the input.
    char *in = const_cast<char *>(utf8.constData());
    size_t inLeft = static_cast<size_t>(utf8.size());
    char *o = out.data();
    size_t oLeft = static_cast<size_t>(out.size());
    iconv(cd, &in, &inLeft, &o, &oLeft);
    iconv_close(cd);
    // oLeft counts the bytes not used: a 300-byte buffer with 100 left is cut to 200.
    out.truncate(out.size() - static_cast<qsizetype>(oLeft));
    return out;
}

// A novel of chapters of about 9000 characters, paragraphs of 60 to 400
// characters over a few thousand common characters, until `bytes` UTF-8 or
// GBK bytes.
QByteArray novel(qint64 bytes, bool gbk)
{
    const QString pool = QStringLiteral("的一是在不了有和人这中大为上个国我以要他时来用们生到作地于"
                                        "出就分对成会可主发年动同工也能下过子说产种面而方后多定"
                                        "行学法所民得经十三之进着等部度家电力里如水化高自二理起小物"
                                        "现实加量都两体制机当使点从业本去把性好应开它合还因由其"
                                        "些然前外天政四日那社义事平形相全表间样与关各重新线内数正心"
                                        "反你明看原又么利比或但质气第向道命此变条只没结解问意建"
                                        "月公无系军很情者最立代想已通并提直题党程展五果料象员革位入"
                                        "常文总次品式活设及管特件长求老头基资边流路级少图山统接"
                                        "知较将组见计别她手角期根论运农指几九区强放决西被干做必战先"
                                        "回则任取据处队南给色光门即保治北造百规热领七海口东导器"
                                        "压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转"
                                        "更单风切打白教速花带安场身车例真务具万每目至达走积示议"
                                        "声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步"
                                        "群广石记需段研界拉林律叫且究观越织装影算低持音众书布复"
                                        "容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般"
                                        "史感劳便团往酸历市克何除消构府称太准精值号率族维划选标");
    // A fixed seed, so the same size gives the same novel on each run.
    QRandomGenerator random(20241214);
    QByteArray out;
    out.reserve(bytes + 4096);
    int chapter = 0;
    // The size is checked between chapters only, so the text ends with a whole chapter and can
    // exceed the target by nearly one chapter, about 27 KB in UTF-8.
    while (out.size() < bytes) {
        QString text = QStringLiteral("第%1章 风雨夜归人\n\n").arg(++chapter);
        qsizetype chapterLength = 0;
        while (chapterLength < 9000) {
            // Gives 60 to 399 characters from the pool; punctuation comes on top.
            const int length = 60 + int(random.bounded(340));
            QString paragraph(QStringLiteral("\u3000\u3000"));
            for (int i = 0; i < length; ++i) {
                paragraph += pool.at(random.bounded(pool.size()));
                // About one character in 18 is followed by a mark, and a third of the marks are
                // full stops.
                if (random.bounded(18) == 0)
                    paragraph
                        += random.bounded(3) == 0 ? QStringLiteral("。") : QStringLiteral("，");
            }
            paragraph += QStringLiteral("。\n\n");
            // Counts the indent, punctuation and line breaks as well.
            chapterLength += paragraph.size();
            text += paragraph;
        }
        const QByteArray utf8 = text.toUtf8();
        // Converted before the size is checked, so the target holds for the bytes of the chosen
        // encoding. At two bytes a character instead of three, the GBK novel has about half as
        // much text again as the UTF-8 one.
        out += gbk ? toGbk(utf8) : utf8;
    }
    return out;
}

// Awaits the task and leaves either its value or its exception with the caller, then ends the
// caller's loop. The arguments are references, so they must live until the coroutine has finished.
template<typename T>
QCoro::Task<> runAndStore(QCoro::Task<T> &task, std::optional<T> &result, std::exception_ptr &error,
                          QEventLoop &loop)
{
    try {
        result.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
    // Has no effect on a loop that is not running yet, which is why compileChild looks at the
    // results before it calls exec.
    loop.quit();
}

int compileChild(const QString &source)
{
    // Read before the compile begins, so that the parent can subtract what the process needed
    // anyway.
    const qint64 baselineKiB = statusKiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    QCoro::Task<CompiledPublication> task = UnifiedEpubCompiler::compileTxt(
        source, QStringLiteral("benchmark.txt"), QStringLiteral("bench"));
    std::optional<CompiledPublication> result;
    std::exception_ptr error;
    QEventLoop loop;
    QCoro::Task<> runner = runAndStore(task, result, error, loop);
    // If the compile ended without suspending, the outcome is already stored and quit has already
    // been called; exec would then never return.
    if (!result && !error)
        loop.exec();
    const qint64 ms = timer.elapsed();
    // Rethrown to get at the message. It goes to standard output, where the parent picks it up and
    // prints it in the row for this novel.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const AppError &e) {
            std::printf("FAILED: %s\n", qPrintable(e.message()));
        }
        return 1;
    }
    const qint64 epubBytes = QFileInfo(StorageHelper::getAbsolutePath(result->epubPath)).size();
    // The order is time, peak, base and EPUB size, which main reads by index. VmHWM is the highest
    // resident size since the process started, so it does not fall when memory is freed.
    std::printf("%lld %lld %lld %lld\n", ms, statusKiB("VmHWM:"), baselineKiB, epubBytes);
    return 0;
}

// Reading the file and decoding it are timed together. The six fields are meant for a run by hand,
// as main starts children with --compile only.
int decodeChild(const QString &source)
{
    const qint64 baselineKiB = statusKiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    const TxtCompile::TextDecoding read
        = TxtCompile::readText(EpubCompilerSupport::readWholeFile(source));
    const qint64 ms = timer.elapsed();
    std::printf("%lld %lld %lld %s %lld %lld\n", ms, statusKiB("VmHWM:"), baselineKiB,
                qPrintable(read.encoding), qint64(read.damagedBytes), qint64(read.text.size()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The child modes branch off before the setup below, so that a child neither makes a work
    // folder nor generates a novel.
    if (args.size() >= 3 && args.at(1) == u"--compile")
        return compileChild(args.at(2));
    if (args.size() >= 3 && args.at(1) == u"--decode")
        return decodeChild(args.at(2));

    const qint64 megabytes = args.size() >= 2 ? args.at(1).toLongLong() : 20;
    QTemporaryDir work;
    // Set before the children are started, because they inherit the environment.
    qputenv("BRINDOVA_DATA_DIR", work.filePath(QStringLiteral("documents")).toLocal8Bit());
    std::printf("TXT -> EPUB, %lld MB novels, one child process per compile\n", megabytes);
    std::printf("%-8s %10s %10s %14s %14s %12s %10s\n", "source", "bytes", "time ms",
                "peak RSS MiB", "peak - base", "x file size", "epub MiB");
    int failures = 0;
    for (const bool gbk : {false, true}) {
        const QString path = work.filePath(gbk ? QStringLiteral("novel_gbk.txt")
                                               : QStringLiteral("novel_utf8.txt"));
        // Decimal megabytes: 20 means 20,000,000 bytes, which is about 19.07 MiB in the ratio
        // below.
        const QByteArray bytes = novel(megabytes * 1000 * 1000, gbk);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 2;
        // Closed so that the file is complete on disk before the child opens it.
        file.close();

        QProcess child;
        // The child's error output goes straight to the terminal, while its standard output stays
        // in the pipe for parsing.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(app.applicationFilePath(), {QStringLiteral("--compile"), path});
        // No time limit, since a large novel may take long.
        child.waitForFinished(-1);
        // Only the last line counts, so other output printed before it does no harm.
        const QList<QByteArray> figures
            = child.readAllStandardOutput().trimmed().split('\n').last().split(' ');
        if (child.exitCode() != 0 || figures.size() != 4) {
            std::printf("%-8s compile failed: %s\n", gbk ? "GBK" : "UTF-8",
                        figures.join(' ').constData());
            ++failures;
            continue;
        }
        // KiB to MiB: a peak of 204800 with a base of 51200 gives 200 and a difference of 150. The
        // ratio to the file size uses the whole peak, not the difference.
        const double peakMiB = figures[1].toDouble() / 1024.0;
        const double deltaMiB = (figures[1].toDouble() - figures[2].toDouble()) / 1024.0;
        const double fileMiB = double(bytes.size()) / (1024.0 * 1024.0);
        std::printf("%-8s %10lld %10s %14.1f %14.1f %12.2f %10.1f\n", gbk ? "GBK" : "UTF-8",
                    qint64(bytes.size()), figures[0].constData(), peakMiB, deltaMiB,
                    peakMiB / fileMiB, figures[3].toDouble() / (1024.0 * 1024.0));
    }
    // 0 when both compiles succeeded, otherwise how many failed.
    return failures;
}
