/*
 * Feeds bytes to a LineSplitter in pieces and compares the lines it gives back. Lines completed by
 * a chunk come out of feed, and finish, called once after the last chunk, gives what is still
 * held. Malformed UTF-8 sets an error that callers have to ask for with hasError.
 */
#include "utils/line_splitter.h"

#include <QtTest/QtTest>

class TestLineSplitter : public QObject
{
    Q_OBJECT

private slots:
    // The same lines whatever the chunks: every split point of the input is
    // tried, and every pair of split points.
    void linesDoNotDependOnChunks_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("LF") << QByteArray("a\nb\n") << QStringList({"a", "b"});
        QTest::newRow("CRLF") << QByteArray("a\r\nb\r\n") << QStringList({"a", "b"});
        QTest::newRow("CR") << QByteArray("a\rb\r") << QStringList({"a", "b"});
        QTest::newRow("blank lines kept")
            << QByteArray("a\r\n\r\nb\n\n") << QStringList({"a", "", "b", ""});
        // The first CR ends "a"; the second pairs with the LF and ends one empty line, not two.
        QTest::newRow("CR then LF-only line")
            << QByteArray("a\r\r\nb") << QStringList({"a", "", "b"});
        QTest::newRow("no final line end")
            << QByteArray("data: x\ndata: y") << QStringList({"data: x", "data: y"});
        QTest::newRow("multi-byte characters")
            << QString::fromUtf8("书名\r\n进度 42.5%\n🔍").toUtf8()
            << QStringList({QString::fromUtf8("书名"), QString::fromUtf8("进度 42.5%"),
                            QString::fromUtf8("🔍")});
    }

    void linesDoNotDependOnChunks()
    {
        QFETCH(QByteArray, input);
        QFETCH(QStringList, lines);
        // Equal split points give empty chunks, which must change nothing. The four bytes of
        // "a\nb\n" are tried in 15 ways, among them cuts inside a CRLF or a multi-byte character
        // in other rows.
        for (int first = 0; first <= input.size(); ++first) {
            for (int second = first; second <= input.size(); ++second) {
                LineSplitter splitter;
                QStringList got = splitter.feed(input.left(first));
                got += splitter.feed(input.mid(first, second - first));
                got += splitter.feed(input.mid(second));
                // Without this call a last line with no line end, such as "data: y", would be
                // lost.
                got += splitter.finish();
                QVERIFY(!splitter.hasError());
                QCOMPARE(got, lines);
            }
        }
    }

    void malformedUtf8IsAnError()
    {
        // The lines before the malformed one in the same chunk still come out.
        LineSplitter bad;
        QCOMPARE(bad.feed(QByteArray("ok\nfine\r\n\xff\xfe\nafter\n")),
                 QStringList({"ok", "fine"}));
        QVERIFY(bad.hasError());
        // The error is final: even a well-formed line fed later gives nothing.
        QVERIFY(bad.feed(QByteArray("more\n")).isEmpty());

        // A character cut off by the end of the body.
        LineSplitter cut;
        const QByteArray word = QString::fromUtf8("书").toUtf8();
        // The character takes three bytes. Two of them are a valid beginning, so the error appears
        // only when finish shows that no more will come.
        QCOMPARE(cut.feed("a\n" + word.left(2)), QStringList({"a"}));
        QVERIFY(!cut.hasError());
        cut.finish();
        QVERIFY(cut.hasError());
    }
};

QTEST_GUILESS_MAIN(TestLineSplitter)
#include "tst_line_splitter.moc"
