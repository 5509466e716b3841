#include "epub_v3/layout/text_measurer.h"

#include <QtConcurrent/QtConcurrentMap>
#include <QtTest/QtTest>

namespace {

QString prose()
{
    return QStringLiteral(
        "Call me Ishmael. Some years ago, never mind how long precisely, having "
        "little or no money in my purse, and nothing particular to interest me on "
        "shore, I thought I would sail about a little and see the watery part of "
        "the world.");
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
            QCOMPARE(line.start, position);
            QVERIFY(line.end > line.start);
            QCOMPARE(line.height, 17 * 1.75);
            position = line.end;
        }
        QCOMPARE(position, int(text.size()));
        QCOMPARE(measured.height, 17 * 1.75 * measured.lines.size());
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

    void lineFeedsBreakLines()
    {
        const QString text = QStringLiteral("first\nsecond\n\nfourth");
        const TextMeasurement measured = QtTextMeasurer::instance().measure(text, 1000, 16, 1.5);
        QCOMPARE(measured.lines.size(), 4);
        QCOMPARE(text.mid(measured.lines[1].start, measured.lines[1].end - measured.lines[1].start),
                 QStringLiteral("second\n"));
        QCOMPARE(measured.lines[3].start, 14);
    }

    void emptyTextIsOneLineHigh()
    {
        const TextMeasurement measured
            = QtTextMeasurer::instance().measure(QString(), 100, 20, 1.5);
        QVERIFY(measured.lines.isEmpty());
        QCOMPARE(measured.height, 30.0);
    }

    // Whole books are laid out on worker threads.
    void sameResultOnWorkerThreads()
    {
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
};

QTEST_MAIN(TestQtTextMeasurer)
#include "tst_qt_text_measurer.moc"
