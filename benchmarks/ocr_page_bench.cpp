// Seconds per page of on-device text recognition for an A5 page scanned at
// 150 dpi (874 × 1240 pixels), for English, Chinese and mixed text with the
// language hints an image book uses.
//
// Usage: ocr_page_bench [pages per case, default 3]
// Debian's Tesseract uses OpenMP; compare with OMP_THREAD_LIMIT=1 in the
// environment, which saves most of the CPU time at about the same speed.

#include "platform/tesseract_ocr_service.h"
#include "services/native_ocr_platform.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>

namespace {

constexpr int kWidth = 874; // 148 mm at 150 dpi
constexpr int kHeight = 1240; // 210 mm at 150 dpi

// Draws the paragraph's lines over and over, top to bottom, until the page is full, so each case
// is recognized on a full page however few lines it has. The index wraps with a modulo, so the
// list must not be empty.
QImage renderPage(const QStringList &paragraph)
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    image.fill(Qt::white);
    // 150 dots per inch / 0.0254 m per inch = 5905.5, rounded up.
    image.setDotsPerMeterX(5906); // 150 dpi
    image.setDotsPerMeterY(5906);
    QPainter painter(&image);
    QFont font;
    font.setFamilies({QStringLiteral("Noto Serif CJK SC"), QStringLiteral("DejaVu Serif")});
    // 11 / 72 × 150 = 22.9. A size in pixels keeps the glyphs the same whatever resolution the
    // image reports.
    font.setPixelSize(23); // 11 pt at 150 dpi
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QFontMetrics metrics(font);
    const int margin = 90;
    // drawText takes the baseline, so the ascent is added to put the top of the first line at the
    // margin.
    int y = margin + metrics.ascent();
    int i = 0;
    while (y < kHeight - margin) {
        painter.drawText(margin, y, paragraph[i++ % paragraph.size()]);
        y += int(metrics.lineSpacing() * 1.4);
    }
    return image;
}

struct Case
{
    const char *name;
    QStringList lines;
    QStringList hints;
};

// Runs the recognition coroutine to its end from ordinary code by spinning a local event loop. The
// coroutine writes into this frame's variables through the lambda's captures, so neither the
// lambda nor the locals may go away before it has finished.
NativeOcrPageResult recognize(NativeOcrPlatform &platform, const QString &path,
                              const QStringList &hints)
{
    QEventLoop loop;
    std::optional<NativeOcrPageResult> result;
    std::exception_ptr error;
    auto run = [&]() -> QCoro::Task<> {
        try {
            QCoro::Task<NativeOcrPageResult> task = platform.recognizeImage(path, hints);
            result = co_await task;
        } catch (...) {
            // Kept and rethrown below, on the caller's own stack, once the loop has ended; the
            // quit still runs after a failure.
            error = std::current_exception();
        }
        loop.quit();
    };
    QCoro::Task<> running = run();
    // A coroutine that finishes without suspending has already called quit() on a loop that was
    // not running, which has no effect. Entering exec() then would wait forever.
    if (!result && !error)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return *result;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    // atoi gives 0 for text that is no number; raising it to 1 also keeps the division by the page
    // count valid.
    const int pages = argc > 1 ? qMax(1, atoi(argv[1])) : 3;

    const QList<Case> cases = {
        {"english",
         {QStringLiteral("It was the best of times, it was the worst of times, it was"),
          QStringLiteral("the age of wisdom, it was the age of foolishness, it was the"),
          QStringLiteral("epoch of belief, it was the epoch of incredulity, it was the")},
         {QStringLiteral("en-US")}},
        {"chinese",
         {QStringLiteral("天下大势，分久必合，合久必分。周末七国分争，并入于秦。"),
          QStringLiteral("及秦灭之后，楚、汉分争，又并入于汉。汉朝自高祖斩白蛇"),
          QStringLiteral("而起义，一统天下，后来光武中兴，传至献帝，遂分为三国。")},
         {QStringLiteral("zh-Hans")}},
        {"mixed, default hints",
         {QStringLiteral("第一章 Chapter One：读书的方法与 reading notes"),
          QStringLiteral("我们在图书馆里找到了 The Old Man and the Sea。"),
          QStringLiteral("这本书一共有 127 页，每页大约三百个字。")},
         {QStringLiteral("zh-Hans"), QStringLiteral("zh-Hant"), QStringLiteral("en-US")}},
    };

    QTemporaryDir dir;
    TesseractOcrService service;
    NativeOcrPlatform platform(service);
    std::printf("Tesseract %s, A5 page at 150 dpi (%d x %d px), %d pages per case\n",
                qPrintable(TesseractOcrService::engineVersion()), kWidth, kHeight, pages);

    for (const Case &c : cases) {
        // Spaces become underscores: "mixed, default hints" is saved as
        // "mixed,_default_hints.png".
        const QString path = dir.filePath(QString::fromLatin1(c.name).replace(u' ', u'_') + ".png");
        renderPage(c.lines).save(path);
        // The first call loads the language data; report it apart.
        QElapsedTimer clock;
        clock.start();
        NativeOcrPageResult result = recognize(platform, path, c.hints);
        const double first = clock.nsecsElapsed() / 1e9;
        clock.restart();
        for (int i = 0; i < pages; ++i)
            result = recognize(platform, path, c.hints);
        const double perPage = clock.nsecsElapsed() / 1e9 / pages;
        // Lines, characters and confidence are taken from the last repeat; the repeats all read
        // the same picture.
        int lines = 0;
        for (const NativeOcrTextBlock &block : result.blocks)
            lines += int(block.lines.size());
        std::printf("%-22s %.2f s/page (first page with language loading %.2f s), %d lines, "
                    "%lld chars, mean confidence %.2f\n",
                    c.name, perPage, first, lines, static_cast<long long>(result.text.size()),
                    result.averageConfidence);
    }
    return 0;
}
