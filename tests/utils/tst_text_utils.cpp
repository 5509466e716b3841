/*
 * Checks trimming, the blank test and the merging of white space in Unicode text. The byte order
 * mark counts as white space at the ends, while the zero width space is kept.
 */
#include "utils/text_utils.h"

#include <QtTest/QtTest>

class TestTextUtils : public QObject
{
    Q_OBJECT
private slots:
    void trimsUnicodeWhiteSpaceAndBom_data();
    void trimsUnicodeWhiteSpaceAndBom();
    void collapsesRuns();
};

void TestTextUtils::trimsUnicodeWhiteSpaceAndBom_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ascii") << QStringLiteral(" \t\na b\r\n") << QStringLiteral("a b");
    QTest::newRow("ideographic space")
        << QStringLiteral("\u3000笔记\u3000") << QStringLiteral("笔记");
    QTest::newRow("bom and nbsp") << QStringLiteral("\uFEFF\u00A0x\u2029") << QStringLiteral("x");
    QTest::newRow("zero width space stays")
        << QStringLiteral("\u200Bx") << QStringLiteral("\u200Bx");
    QTest::newRow("blank") << QStringLiteral("\u2003 \u205F") << QString();
}

void TestTextUtils::trimsUnicodeWhiteSpaceAndBom()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(TextUtils::trimmed(text), expected);
    // A text is blank exactly when trimming leaves nothing, so both functions must agree on what
    // white space is.
    QCOMPARE(TextUtils::isBlank(text), expected.isEmpty());
}

void TestTextUtils::collapsesRuns()
{
    // Line breaks and ideographic spaces also merge into one plain blank, and the ends are
    // trimmed.
    QCOMPARE(TextUtils::collapseWhiteSpace(QStringLiteral("  a\n\n b\u3000\u3000c  ")),
             QStringLiteral("a b c"));
    QCOMPARE(TextUtils::collapseWhiteSpace(QStringLiteral(" \n ")), QString());
}

QTEST_GUILESS_MAIN(TestTextUtils)
#include "tst_text_utils.moc"
