/*
 * Runs the Tesseract service against real language data and pictures rendered on the spot. Some
 * tests call the service by method name and look at the raw reply or error code; others go through
 * NativeOcrPlatform, which turns replies into typed results. Recognition is judged by a tolerant
 * character match, while line boxes, confidences and error codes are checked strictly. The last
 * tests cover the time limits, including a caller queued behind a slow page, and a method name the
 * service does not know. Without the eng and chi_sim data the whole class is skipped.
 */
#include "platform/tesseract_ocr_service.h"
#include "services/native_ocr_platform.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "support/text_image.h"

#include <QRegularExpression>
#include <QtTest/QtTest>

namespace {

// Drops all whitespace, so spacing and line breaks that the engine places differently do not count
// as errors. The text is taken by value because remove() edits it in place.
QString squeezed(QString text)
{
    return text.remove(QRegularExpression(QStringLiteral("\\s+")));
}

// Share of `expected`'s characters found in order in `actual`, so a few
// misread characters do not fail the test.
double orderedHitRate(const QString &expected, const QString &actual)
{
    // Greedy scan: a hit moves the start just past the match, and a miss leaves it where it was.
    // For expected "abcd" and actual "abxd", a, b and d are found and c is not, which gives 3 / 4
    // = 0.75. A match far ahead costs the characters it jumps over: "abc" against "bca" finds a at
    // the end and scores 1 / 3.
    int from = 0;
    int hits = 0;
    for (const QChar c : expected) {
        const int at = actual.indexOf(c, from);
        if (at >= 0) {
            ++hits;
            from = at + 1;
        }
    }
    // The cast comes before the division, which would otherwise be integer division and yield 0
    // for a partial match. An empty expectation counts as fully met and avoids dividing by zero.
    return expected.isEmpty() ? 1.0 : double(hits) / expected.size();
}

} // namespace

class TestTesseractOcrService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A skip raised in initTestCase skips every test function of the class, so the tests below
        // may count on both languages.
        const QStringList installed =
            TesseractOcrService::installedLanguageCodes(TesseractOcrService::defaultTessdataDir());
        if (!installed.contains(QStringLiteral("eng")) || !installed.contains(QStringLiteral("chi_sim")))
            QSKIP("Tesseract language data (eng, chi_sim) is not installed");
    }

    void availabilityNamesEngineAndLanguages()
    {
        TesseractOcrService service;
        const QVariantMap reply =
            awaitTask(service.invokeMethod(QStringLiteral("getAvailability"))).toMap();
        QCOMPARE(reply.value(QStringLiteral("available")), QVariant(true));
        QCOMPARE(reply.value(QStringLiteral("engine")).toString(), QStringLiteral("tesseract"));
        QVERIFY(reply.value(QStringLiteral("engineVersion")).toString().startsWith(u'5'));
        const QStringList tags = reply.value(QStringLiteral("supportedLanguages")).toStringList();
        QVERIFY(tags.contains(QStringLiteral("en-US")));
        QVERIFY(tags.contains(QStringLiteral("zh-Hans")));
        // When the engine is available the key is absent, not present with an empty value.
        QVERIFY(!reply.contains(QStringLiteral("unavailableReason")));
    }

    void availabilityWithoutLanguageData()
    {
        // An empty directory stands in for the language data folder, so this holds even on a
        // machine where languages are installed.
        QTemporaryDir empty;
        TesseractOcrService service({empty.path()});
        NativeOcrPlatform platform(service);
        const NativeOcrAvailability availability = awaitTask(platform.getAvailability());
        QVERIFY(!availability.available);
        // The engine is still named when it cannot be used; the missing data is reported through
        // the reason code.
        QCOMPARE(availability.engine.value_or(QString()), QStringLiteral("tesseract"));
        QVERIFY(availability.supportedLanguages.isEmpty());
        QCOMPARE(availability.unavailableReason.value_or(QString()),
                 QStringLiteral("language_data_missing"));
    }

    void hintsToLanguages_data()
    {
        QTest::addColumn<QStringList>("hints");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("codes");
        // osd is in the installed list but in none of the expected results: it must not be offered
        // as a language to read.
        const QStringList all{"chi_sim", "chi_tra", "eng", "osd"};
        QTest::newRow("defaults") << QStringList{"zh-Hans", "zh-Hant", "en-US"} << all
                                  << QStringList{"chi_sim", "chi_tra", "eng"};
        // A bare zh means simplified Chinese, so chi_tra stays out although it is installed.
        QTest::newRow("note sheet hints") << QStringList{"zh", "en"} << all
                                          << QStringList{"chi_sim", "eng"};
        // Codes come out in the order their first hint appears, without repeats: en-GB gives eng,
        // zh-TW gives chi_tra, zh-CN gives chi_sim. en_US, written with an underscore, and
        // zh-Hant-HK then add nothing new.
        QTest::newRow("regions and repeats")
            << QStringList{"en-GB", "zh-TW", "zh-CN", "en_US", "zh-Hant-HK"} << all
            << QStringList{"eng", "chi_tra", "chi_sim"};
        QTest::newRow("not installed skipped") << QStringList{"zh-Hant", "en"}
                                               << QStringList{"eng"} << QStringList{"eng"};
        // When no hint matches, the fallback is the installed languages the service knows, not an
        // empty list.
        QTest::newRow("nothing fits: all known")
            << QStringList{"ja", "fr"} << all << QStringList{"chi_sim", "chi_tra", "eng"};
        // The fallback has nothing to offer here either, as osd does not count, so callers must be
        // ready for an empty list.
        QTest::newRow("nothing installed") << QStringList{"en"} << QStringList{"osd"}
                                           << QStringList{};
    }

    void hintsToLanguages()
    {
        QFETCH(QStringList, hints);
        QFETCH(QStringList, installed);
        // QTEST compares the result with the named column of the current row, so codes needs no
        // QFETCH.
        QTEST(TesseractOcrService::languageCodesForHints(hints, installed), "codes");
    }

    void recognizesRenderedText_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("hints");
        QTest::newRow("english") << QStringList{"The quick brown fox", "jumps over the lazy dog"}
                                 << QStringList{"en-US"};
        QTest::newRow("chinese") << QStringList{QStringLiteral("我们一起读书"),
                                                QStringLiteral("今天天气很好")}
                                 << QStringList{"zh-Hans"};
        QTest::newRow("mixed, default hints")
            << QStringList{QStringLiteral("读书笔记 Reading notes"), QStringLiteral("第一章 Chapter one")}
            << QStringList{"zh-Hans", "zh-Hant", "en-US"};
    }

    void recognizesRenderedText()
    {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, hints);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("page.png"));
        // Kept in a variable because the line boxes are checked against the same size further
        // down.
        const QSize size(1000, 320);
        QVERIFY(TextImage::save(path, lines, size, 44));

        TesseractOcrService service;
        NativeOcrPlatform platform(service);
        const NativeOcrPageResult result = awaitTask(platform.recognizeImage(path, hints));

        // The lines are joined with nothing between them, since whitespace is stripped from both
        // sides anyway.
        const QString expected = squeezed(lines.join(QString()));
        const QString actual = squeezed(result.text);
        qInfo("recognised: %s", qPrintable(result.text));
        // For the english row the squeezed text has 35 characters, so 25 must be found in order
        // (25 / 35 is about 0.71) and 24 would fail.
        QVERIFY2(orderedHitRate(expected, actual) >= 0.7, qPrintable(result.text));

        QVERIFY(!result.blocks.isEmpty());
        int lineCount = 0;
        for (const NativeOcrTextBlock &block : result.blocks) {
            for (const NativeOcrTextLine &line : block.lines) {
                ++lineCount;
                QVERIFY(!line.text.isEmpty());
                QVERIFY(line.confidence >= 0.0 && line.confidence <= 1.0);
                // A line box must have an area and lie wholly inside the picture; its right and
                // bottom edges may touch the border.
                QVERIFY(line.boundingBox.width > 0 && line.boundingBox.height > 0);
                QVERIFY(line.boundingBox.x >= 0 && line.boundingBox.y >= 0);
                QVERIFY(line.boundingBox.x + line.boundingBox.width <= size.width());
                QVERIFY(line.boundingBox.y + line.boundingBox.height <= size.height());
            }
        }
        // Tesseract may split a mixed-script line in two.
        QVERIFY(lineCount >= lines.size());
        QVERIFY(result.averageConfidence > 0.5 && result.averageConfidence <= 1.0);
        // Low-confidence lines are a subset of the lines counted above, so their number cannot
        // exceed it.
        QVERIFY(result.lowConfidenceLineCount >= 0 && result.lowConfidenceLineCount <= lineCount);
    }

    void reportsErrors_data()
    {
        QTest::addColumn<QString>("fileName"); // empty: a relative path
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("code");
        QTest::newRow("missing file") << "absent.png" << QByteArray() << "file_not_found";
        QTest::newRow("not an image") << "notes.png" << QByteArray("plain text") << "image_decode_failed";
        QTest::newRow("relative path") << QString() << QByteArray() << "invalid_argument";
    }

    void reportsErrors()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        // This relative path stays in place only for the row without a file name; the other rows
        // replace it with an absolute one.
        QString path = QStringLiteral("pages/p1.png");
        if (!fileName.isEmpty()) {
            path = dir.filePath(fileName);
            // Without content no file is created, which is what makes the missing file row
            // missing.
            if (!content.isEmpty()) {
                // The QFile is closed at the end of this block, so the bytes are on disk before
                // the service opens the path.
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(content);
            }
        }
        TesseractOcrService service;
        try {
            // Called by method name with a raw map, so the error is checked as the service raises
            // it, without the typed wrapper in between.
            awaitTask(service.invokeMethod(
                QStringLiteral("recognizeImage"),
                QVariantMap{{QStringLiteral("absolutePath"), path},
                            {QStringLiteral("languageHints"), QVariantList{QStringLiteral("en")}}}));
            QFAIL("recognition did not fail");
        } catch (const PlatformException &error) {
            QTEST(error.code(), "code");
            QVERIFY(!error.message().isEmpty());
        }
    }

    void timeLimitStopsRecognition()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dense.png"));
        QStringList lines;
        for (int i = 0; i < 30; ++i)
            lines << QStringLiteral("Line %1 of a dense page that takes a while to read").arg(i);
        QVERIFY(TextImage::save(path, lines, QSize(1600, 2400), 28));

        TesseractOcrService::Options options;
        // One millisecond is far less than a page of 30 lines needs, so the limit is sure to pass
        // during the work.
        options.timeoutMs = 1;
        TesseractOcrService service(options);
        NativeOcrPlatform platform(service);
        try {
            awaitTask(platform.recognizeImage(path, {QStringLiteral("en-US")}));
            QFAIL("recognition was not stopped");
        } catch (const PlatformException &error) {
            QCOMPARE(error.code(), QStringLiteral("timeout"));
        }
    }

    void callerStopsWaitingBehindASlowCall()
    {
        QTemporaryDir dir;
        const QString slow = dir.filePath(QStringLiteral("slow.png"));
        const QString quick = dir.filePath(QStringLiteral("quick.png"));
        QStringList lines;
        for (int i = 0; i < 30; ++i)
            lines << QStringLiteral("Line %1 of a dense page that takes a while to read").arg(i);
        QVERIFY(TextImage::save(slow, lines, QSize(1600, 2400), 28));
        QVERIFY(TextImage::save(quick, {QStringLiteral("Hello")}, QSize(400, 120), 40));

        TesseractOcrService::Options options;
        // With no grace on top, a caller gives up after 300 ms, which the message checked below
        // words as 0.3 s.
        options.timeoutMs = 300;
        options.waitGraceMs = 0;
        TesseractOcrService service(options);
        NativeOcrPlatform platform(service);
        QStringList codes;
        // The path is taken by value so that the coroutine frame owns its copy across the
        // suspension. The captured locals are references, so they and the lambda must stay alive
        // until both calls have ended.
        auto call = [&](QString path) -> QCoro::Task<> {
            try {
                QCoro::Task<NativeOcrPageResult> task =
                    platform.recognizeImage(path, {QStringLiteral("en-US")});
                co_await task;
                // A call that ends adds one entry, either ok or the error code and message, so two
                // entries mean that both callers were answered.
                codes << QStringLiteral("ok");
            } catch (const PlatformException &error) {
                codes << error.code() + u':' + error.message();
            }
        };
        // The second call waits behind the first on the one worker thread
        // and gives up once its own limit has passed.
        auto first = call(slow);
        auto second = call(quick);
        QTRY_COMPARE_WITH_TIMEOUT(codes.size(), 2, TestWait::kLimitMs);
        // At least one, not exactly one: the slow call may run out of time as well, and its own
        // message may be worded the same.
        QVERIFY2(codes.filter(QStringLiteral("did not finish within 0.3 s")).size() >= 1,
                 qPrintable(codes.join(u'|')));
    }

    void unknownMethodHasNoHandler()
    {
        TesseractOcrService service;
        // An unknown method raises a different exception type than a failed recognition, so
        // callers can tell the two apart.
        QVERIFY_THROWS_EXCEPTION(MissingPluginException,
                                 awaitTask(service.invokeMethod(QStringLiteral("scan"))));
    }
};

QTEST_MAIN(TestTesseractOcrService)
#include "tst_tesseract_ocr_service.moc"
