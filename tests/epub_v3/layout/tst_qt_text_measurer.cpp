/*
 * Checks how QtTextMeasurer breaks text into lines: that the lines cover the text without gaps,
 * that their heights add up, that room kept for a picture counts towards the width, and that
 * worker threads get the same breaks. Line positions are compared as offsets in UTF-16 code units.
 * The last test shares the wide-script font between threads and counts the mappings of its file,
 * so its steps depend on their order: measure, share, count, then measure on threads and count
 * again.
 */
#include "epub_v3/layout/shared_layout_font.h"
#include "epub_v3/layout/text_measurer.h"

#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QSemaphore>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

namespace {

QString prose()
{
    return QStringLiteral(
        "Call me Ishmael. Some years ago, never mind how long precisely, having "
        "little or no money in my purse, and nothing particular to interest me on "
        "shore, I thought I would sail about a little and see the watery part of "
        "the world.");
}

// How many times the process maps a file: Qt's font engines map the file
// of their font, one mapping per thread.
int mappingsOf(const QString &path)
{
    const QByteArray wanted = QFile::encodeName(QFileInfo(path).canonicalFilePath());
    QFile maps(QStringLiteral("/proc/self/maps"));
    // canonicalFilePath() is empty for a file that does not exist. Both failures give -1, which a
    // caller must tell from a count of zero or more.
    if (wanted.isEmpty() || !maps.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    // Read in one go, because files under /proc report a size of zero and a loop on atEnd() would
    // stop at once.
    for (const QByteArray &line : maps.readAll().split('\n')) {
        // The path is the last column. The space before the absolute path makes the whole column
        // match, not just the tail of a longer path.
        if (line.trimmed().endsWith(" " + wanted))
            ++count;
    }
    return count;
}

// Uses the calling thread's fonts, so the same call made on several threads shows whether they
// break lines alike.
QList<int> lineEnds(const QString &text, double width)
{
    QList<int> ends;
    for (const MeasuredTextLine &line : QtTextMeasurer::instance().measure(text, width, 17, 1.75).lines)
        ends.append(line.end);
    return ends;
}

} // namespace

class TestQtTextMeasurer : public QObject
{
    Q_OBJECT

private slots:
    void linesCoverTheTextInOrder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("width");
        QTest::newRow("prose, narrow") << prose() << 180.0;
        QTest::newRow("prose, wide") << prose() << 700.0;
        QTest::newRow("one long word") << QString(200, u'x') << 120.0;
        QTest::newRow("Chinese") << QStringLiteral(
            "我们从哪里来，又要到哪里去？这是一个古老的问题，也是每个读者都会问的问题。")
                                 << 150.0;
        // Two code units per character: the seven letters before " text" take offsets 0 to 14, and
        // the ends below are checked in such units.
        QTest::newRow("surrogate pairs")
            << QStringLiteral("𝔘𝔫𝔦𝔠𝔬𝔡𝔢 text 😀😀😀 more text after") << 90.0;
    }
    void linesCoverTheTextInOrder()
    {
        QFETCH(QString, text);
        QFETCH(double, width);
        const TextMeasurement measured = QtTextMeasurer::instance().measure(text, width, 17, 1.75);
        QVERIFY(!measured.lines.isEmpty());
        int position = 0;
        for (const MeasuredTextLine &line : measured.lines) {
            // Starting where the line before ended rules out both gaps and overlaps, so a space at
            // a break has to belong to one of the two lines.
            QCOMPARE(line.start, position);
            QVERIFY(line.end > line.start);
            QCOMPARE(line.height, 17 * 1.75);
            position = line.end;
        }
        QCOMPARE(position, int(text.size()));
        // With 17 and 1.75 a line is 29.75 high, so three lines would make 89.25.
        QCOMPARE(measured.height, 17 * 1.75 * measured.lines.size());
        // The height-only call has to agree with the full measurement, or room reserved by one
        // would not fit lines placed by the other.
        QCOMPARE(QtTextMeasurer::instance().measureHeight(text, width, 17, 1.75), measured.height);
    }

    void widthAndSizeChangeTheLineCount()
    {
        const auto &measurer = QtTextMeasurer::instance();
        const auto lines = [&](double width, double size) {
            return measurer.measure(prose(), width, size, 1.5).lines.size();
        };
        QVERIFY(lines(200, 17) > lines(600, 17));
        QVERIFY(lines(400, 24) > lines(400, 12));
        QCOMPARE(lines(100000, 17), 1);
    }

    // A picture's room after a character written with more than one code
    // unit (an emoji, a character of CJK Extension B, a letter and its
    // accent) is kept after all of it: a line of the text and the picture
    // is as wide as the text drawn whole and the picture.
    void roomAfterAWholeCharacter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("emoji") << QStringLiteral("ab\U0001F600");
        QTest::newRow("Extension B") << QStringLiteral("第\U00020000");
        QTest::newRow("letter and accent") << QStringLiteral("cafe\u0301");
    }
    void roomAfterAWholeCharacter()
    {
        QFETCH(QString, text);
        constexpr double kRoom = 30;
        // The room sits at the end of the text in code units: 4 for "ab" and the emoji, which is
        // past both halves of the pair.
        const QList<InlinePictures::Room> rooms {{int(text.size()), kRoom, 0}};
        const auto oneLine = [&](double width) {
            return QtTextMeasurer::instance()
                       .measureWithRoom(text, width, 17, 1.75, rooms)
                       .lines.size()
                == 1;
        };
        // The narrowest width that holds it on one line.
        double low = 1;
        // A bisection in which high is a width that gives one line throughout; the check below
        // establishes that before the loop. Twelve halvings bring the span from 999 to about 0.24,
        // so high ends at most 0.25 above the narrowest fitting width.
        double high = 1000;
        QVERIFY(oneLine(high));
        while (high - low > 0.25) {
            const double middle = (low + high) / 2;
            (oneLine(middle) ? high : low) = middle;
        }
        const double expected
            = QFontMetricsF(QtTextMeasurer::font(17)).horizontalAdvance(text) + kRoom;
        // The tolerance has to take in the 0.25 left by the search as well as rounding in the
        // layout.
        QVERIFY2(std::abs(high - expected) < 1.5,
                 qPrintable(QStringLiteral("%1 wide, expected %2").arg(high).arg(expected)));
    }

    void lineFeedsBreakLines()
    {
        // A line feed belongs to the line it ends: the lines are 0–6, 6–13, 13–14 and 14–20. The
        // blank line is therefore not an empty range, as it holds its own line feed.
        const QString text = QStringLiteral("first\nsecond\n\nfourth");
        const TextMeasurement measured = QtTextMeasurer::instance().measure(text, 1000, 16, 1.5);
        QCOMPARE(measured.lines.size(), 4);
        QCOMPARE(text.mid(measured.lines[1].start, measured.lines[1].end - measured.lines[1].start),
                 QStringLiteral("second\n"));
        QCOMPARE(measured.lines[3].start, 14);
    }

    void emptyTextIsOneLineHigh()
    {
        // The one case where the height is not the line count times the line height: no lines, yet
        // 20 × 1.5 = 30.
        const TextMeasurement measured
            = QtTextMeasurer::instance().measure(QString(), 100, 20, 1.5);
        QVERIFY(measured.lines.isEmpty());
        QCOMPARE(measured.height, 30.0);
    }

    // Whole books are laid out on worker threads.
    void sameResultOnWorkerThreads()
    {
        // The int is ignored; it is there because blockingMapped() passes an element of its list
        // to the function.
        const auto measureOnce = [](int) {
            const TextMeasurement m = QtTextMeasurer::instance().measure(prose(), 233, 17, 1.75);
            QList<int> ends;
            for (const MeasuredTextLine &line : m.lines)
                ends.append(line.end);
            return ends;
        };
        const QList<int> expected = measureOnce(0);
        const QList<QList<int>> results
            = QtConcurrent::blockingMapped(QList<int>(64, 0), measureOnce);
        for (const QList<int> &result : results)
            QCOMPARE(result, expected);
    }

    // Once the CJK font is shared, threads that measure Chinese text do not
    // map its file again, and they break lines where a thread with a font
    // file of its own does.
    void wideScriptFontIsSharedBetweenThreads()
    {
        QString chinese;
        for (int i = 0; i < 12; ++i)
            chinese += QStringLiteral("第一回　宴桃园豪杰三结义，斩黄巾英雄首立功。话说天下大势，分久必合，合久必分。");
        // Taken before the font is shared, so these are the breaks made with this thread's own
        // font file. Sharing first would leave nothing independent to compare with.
        const QList<int> expected = lineEnds(chinese, 233);
        QVERIFY(expected.size() > 10);

        SharedLayoutFont::shareWideScriptFont();
        // Sharing may finish later than the call that starts it, so wait for it; the font file and
        // its mappings are read only afterwards.
        QVERIFY(QTest::qWaitFor([] { return SharedLayoutFont::wideScriptFontShared(); },
                                 TestWait::kLimitMs));
        const QString fontFile = SharedLayoutFont::sharedFontFile();
        const int mapped = mappingsOf(fontFile);
        // Also rejects -1: without this, two failed counts would compare as equal further down.
        QVERIFY2(mapped > 0, qPrintable(fontFile));

        // Four threads measure, and stay (with their engines) until the
        // mappings are counted.
        constexpr int kThreads = 4;
        QSemaphore measured;
        QSemaphore release;
        // Sized before the threads start, so that they write to separate elements of a list that
        // does not grow.
        QList<QList<int>> results(kThreads);
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = 0; i < kThreads; ++i) {
            // i is captured by value because the loop moves on. The rest is captured by reference,
            // so the threads must have ended before this function returns.
            threads.emplace_back(QThread::create([&, i] {
                results[i] = lineEnds(chinese, 233);
                measured.release();
                release.acquire();
            }));
            threads.back()->start();
        }
        // Only the result is kept here. A failing QVERIFY returns at once, which would leave
        // threads blocked on release and destroy what they refer to, so the checks come after the
        // join.
        const bool allMeasured = measured.tryAcquire(kThreads, 60000);
        // Must come before the release: a thread that ends takes its font engines with it, and a
        // mapping of its own could be missed.
        const int mappedWhileMeasuring = mappingsOf(fontFile);
        release.release(kThreads);
        for (const std::unique_ptr<QThread> &thread : threads)
            thread->wait();
        QVERIFY(allMeasured);
        QCOMPARE(mappedWhileMeasuring, mapped);
        for (const QList<int> &result : std::as_const(results))
            QCOMPARE(result, expected);
    }
};

QTEST_MAIN(TestQtTextMeasurer)
#include "support/test_wait.h"
#include "tst_qt_text_measurer.moc"
