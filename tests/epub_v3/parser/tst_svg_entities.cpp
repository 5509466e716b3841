#include "epub_v3/parser/svg_entities.h"

#include <QtTest/QtTest>

#include <ctime>

namespace {

QByteArray page(const QByteArray &entities, const QByteArray &body)
{
    return "<?xml version='1.0'?><!DOCTYPE svg [" + entities
        + "]><svg xmlns='http://www.w3.org/2000/svg'>" + body + "</svg>";
}

const QByteArray kSvgStart = "<svg xmlns='http://www.w3.org/2000/svg'>";

} // namespace

class TestSvgEntities : public QObject
{
    Q_OBJECT

private slots:
    // What a page's document type declares is expanded where the page
    // refers to it, and the document type dropped.
    void entitiesAreExpanded_data()
    {
        QTest::addColumn<QByteArray>("svg");
        QTest::addColumn<QByteArray>("expected"); // the expanded page after its root's start tag

        QTest::newRow("in text") << page("<!ENTITY t 'Bay'>", "<text>&t; &t;</text>")
                                 << QByteArray("<text>Bay Bay</text></svg>");
        QTest::newRow("nested") << page("<!ENTITY a 'x&b;x'><!ENTITY b 'y'>", "<text>&a;</text>")
                                << QByteArray("<text>xyx</text></svg>");
        QTest::newRow("in an attribute, kept inside the value")
            << page("<!ENTITY q 'a\"b&lt;'>", "<text id=\"&q;\"/>")
            << QByteArray("<text id=\"a&quot;b&lt;\"/></svg>");
        QTest::newRow("external left out, undeclared and predefined kept")
            << page("<!ENTITY s SYSTEM 'file:///etc/passwd'>", "<text>[&s;] &u; &amp; &#65;</text>")
            << QByteArray("<text>[] &u; &amp; &#65;</text></svg>");
        const QByteArray longest(SvgEntities::kMaxEntityNameBytes, 'n');
        QTest::newRow("a name as long as a name may be")
            << page("<!ENTITY " + longest + " 'long'>", "<text>&" + longest + ";</text>")
            << QByteArray("<text>long</text></svg>");
        QTest::newRow("a reference past that length names nothing")
            << page("<!ENTITY t 'Bay'>", "<text>&" + longest + "n;&t;</text>")
            << "<text>&" + longest + "n;Bay</text></svg>";
        QTest::newRow("many references within the work")
            << page("<!ENTITY t 'Bay'>", "<text>" + QByteArray("&t;").repeated(10000) + "</text>")
            << "<text>" + QByteArray("Bay").repeated(10000) + "</text></svg>";
    }

    void entitiesAreExpanded()
    {
        QFETCH(QByteArray, svg);
        QFETCH(QByteArray, expected);
        QString error;
        const std::optional<QByteArray> expanded = SvgEntities::withEntitiesExpanded(svg, &error);
        QVERIFY2(expanded, qPrintable(error));
        QVERIFY(!expanded->contains("<!DOCTYPE"));
        QCOMPARE(expanded->mid(expanded->indexOf(kSvgStart) + kSvgStart.size()), expected);
    }

    // A page written to make the expansion work without end is refused in a
    // moment: what each reference costs (its name and its value) counts, and
    // names are short. A page of 2 MB whose entity's name is 1 MB long, named
    // a hundred thousand times through another entity, took 87 s of CPU.
    void costlyEntitiesAreRefusedQuickly_data()
    {
        QTest::addColumn<QByteArray>("svg");
        QTest::addColumn<QString>("refusal");

        const QByteArray megabyteName(1024 * 1024, 'L');
        QTest::newRow("a name of a megabyte")
            << page("<!ENTITY " + megabyteName + " ''><!ENTITY e '&" + megabyteName + ";'>",
                    "<text>" + QByteArray("&e;").repeated(100000) + "</text>")
            << QStringLiteral("name is longer than");
        const QByteArray longest(SvgEntities::kMaxEntityNameBytes, 'L');
        QTest::newRow("the longest names, named very often")
            << page("<!ENTITY " + longest + " ''><!ENTITY e '&" + longest + ";'>",
                    "<text>" + QByteArray("&e;").repeated(100000) + "</text>")
            << QStringLiteral("bytes of work");
        QTest::newRow("ten references a level to nothing")
            << page("<!ENTITY n0 ''><!ENTITY n1 '" + QByteArray("&n0;").repeated(10)
                        + "'><!ENTITY n2 '" + QByteArray("&n1;").repeated(10) + "'><!ENTITY n3 '"
                        + QByteArray("&n2;").repeated(10) + "'><!ENTITY n4 '"
                        + QByteArray("&n3;").repeated(10) + "'><!ENTITY n5 '"
                        + QByteArray("&n4;").repeated(10) + "'><!ENTITY n6 '"
                        + QByteArray("&n5;").repeated(10) + "'>",
                    "<text>&n6;</text>")
            << QStringLiteral("bytes of work");
    }

    void costlyEntitiesAreRefusedQuickly()
    {
        QFETCH(QByteArray, svg);
        QFETCH(QString, refusal);
        const std::clock_t start = std::clock();
        QString error;
        const std::optional<QByteArray> expanded = SvgEntities::withEntitiesExpanded(svg, &error);
        const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
        qInfo("%s: refused after %.3f s of CPU (%s)", QTest::currentDataTag(), seconds,
              qPrintable(error));
        QVERIFY(!expanded);
        QVERIFY2(error.contains(refusal), qPrintable(error));
        // A generous bound, for a busy machine and the sanitizer build: it
        // takes milliseconds.
        QVERIFY2(seconds < 10, qPrintable(QString::number(seconds)));
    }
};

QTEST_GUILESS_MAIN(TestSvgEntities)
#include "tst_svg_entities.moc"
