/*
 * Checks the arithmetic that links a reading position stored as a fraction with a PDF page number
 * or an image index. Qt Test runs a slot ending in _data first and then calls the slot of the same
 * name once per row, so a new case is a new row and the check itself stays as it is. PDF pages
 * count from 1 and store page / total, while images count from 0 and store index / count, which is
 * why the expected values of the two halves differ. The slots share no state and can run in any
 * order.
 */
#include "utils/reader_page_math.h"

#include <QtTest/QtTest>

#include <limits>

using IntList = QList<int>;

class TestReaderPageMath : public QObject
{
    Q_OBJECT

private slots:
    // A stored page below 1 opens page 1. With a jump pending the result is -1 instead of a page,
    // even though page 12 is stored.
    void pdfInitialPage_data()
    {
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<bool>("hasJump");
        QTest::addColumn<int>("expected");
        QTest::newRow("never read") << qint64(0) << false << 1;
        QTest::newRow("stored page") << qint64(12) << false << 12;
        QTest::newRow("negative stored page") << qint64(-3) << false << 1;
        QTest::newRow("jump pending") << qint64(12) << true << -1;
    }
    void pdfInitialPage()
    {
        QFETCH(qint64, stored);
        QFETCH(bool, hasJump);
        QFETCH(int, expected);
        // The value 0.4 plays no part in the expected result; that a jump is present at all is
        // what decides.
        const std::optional<double> jump = hasJump ? std::optional<double>(0.4) : std::nullopt;
        QCOMPARE(PdfPageMath::initialPage(stored, jump), expected);
    }

    // The product of page count and fraction is rounded, then held between 1 and the page count:
    // 45 * 0.5 = 22.5 gives 23, and 10 * 3.0 = 30 gives 10. NaN has its own row because
    // comparisons with it are false, so a plain clamp would let it through.
    void pdfPageForProgress_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<int>("expected");
        QTest::newRow("start") << 45 << 0.0 << 1;
        QTest::newRow("end") << 45 << 1.0 << 45;
        QTest::newRow("half of 45 rounds up") << 45 << 0.5 << 23;
        QTest::newRow("beyond the end") << 10 << 3.0 << 10;
        QTest::newRow("negative") << 10 << -0.5 << 1;
        QTest::newRow("not a number") << 10 << std::numeric_limits<double>::quiet_NaN() << 1;
        QTest::newRow("empty document") << 0 << 0.5 << 1;
    }
    void pdfPageForProgress()
    {
        QFETCH(int, pages);
        QFETCH(double, fraction);
        QFETCH(int, expected);
        QCOMPARE(PdfPageMath::pageForProgress(pages, fraction), expected);
    }

    void pdfProgressForPage_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("total");
        QTest::addColumn<double>("expected"); // -1: none
        QTest::newRow("page 3 of 10") << 3 << 10 << 0.3;
        QTest::newRow("last page") << 10 << 10 << 1.0;
        QTest::newRow("first page") << 1 << 4 << 0.25;
        QTest::newRow("past the end") << 12 << 10 << 1.0;
        QTest::newRow("not loaded") << 1 << 0 << -1.0;
    }
    void pdfProgressForPage()
    {
        QFETCH(int, page);
        QFETCH(int, total);
        QFETCH(double, expected);
        const auto progress = PdfPageMath::progressForPage(page, total);
        // A real fraction is not negative, so a negative expected value is free to stand for an
        // empty optional.
        if (expected < 0) {
            QVERIFY(!progress);
        } else {
            // QVERIFY leaves the slot on failure, which keeps the next line from dereferencing an
            // empty optional.
            QVERIFY(progress);
            // QCOMPARE accepts a tiny relative error between doubles, so 3 / 10 need not equal 0.3
            // bit for bit.
            QCOMPARE(*progress, expected);
        }
    }

    // A step of total / 20 rounded up fits these rows: 20 pages give step 1, 21 and 40 give 2, 45
    // gives 3. Page 21 lies on its step and must appear once, whereas 45 comes after 43 and 40
    // after 39 as an extra entry, so the last page can be picked in any case.
    void pdfPageListEntries_data()
    {
        QTest::addColumn<int>("total");
        QTest::addColumn<IntList>("expected");
        QTest::newRow("none") << 0 << IntList{};
        QTest::newRow("one") << 1 << IntList{1};
        QTest::newRow("20: every page") << 20 << [] {
            IntList all;
            for (int i = 1; i <= 20; ++i)
                all.append(i);
            return all;
        }();
        QTest::newRow("21: step 2, last added")
            << 21 << IntList{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21};
        QTest::newRow("45: step 3, last added")
            << 45 << IntList{1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 43, 45};
        QTest::newRow("40: step 2, last added")
            << 40 << IntList{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35,
                             37, 39, 40};
    }
    void pdfPageListEntries()
    {
        QFETCH(int, total);
        QFETCH(IntList, expected);
        QCOMPARE(PdfPageMath::pageListEntries(total), expected);
    }

    void pdfPageListStaysShortForLongDocuments()
    {
        // With the same rule 1001 pages give step 51: twenty entries from 1 to 970, then 1001 as
        // the 21st, within the limit of 22.
        const IntList entries = PdfPageMath::pageListEntries(1001);
        QVERIFY(entries.size() <= 22);
        QCOMPARE(entries.first(), 1);
        QCOMPARE(entries.last(), 1001);
        QVERIFY(std::is_sorted(entries.begin(), entries.end()));
    }

    void pdfPageIndicator()
    {
        QCOMPARE(PdfPageMath::pageIndicator(7, 45), QStringLiteral("7 / 45"));
        // Without a page count there is nothing to show, so the text is empty instead of "1 / 0".
        QCOMPARE(PdfPageMath::pageIndicator(1, 0), QString());
    }

    // The product is rounded to the nearest index and held within the list: 10 * 0.35 = 3.5 gives
    // index 4, and 10 * 1.0 = 10 is pulled back to 9. An empty list still gives 0, so a caller has
    // to check the count before using the index.
    void imageIndexForProgress_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<int>("expected");
        QTest::newRow("10 at 0.35 -> fifth") << 10 << 0.35 << 4;
        QTest::newRow("10 at 0") << 10 << 0.0 << 0;
        QTest::newRow("10 at 1 -> last") << 10 << 1.0 << 9;
        QTest::newRow("4 at 0.75 -> last") << 4 << 0.75 << 3;
        QTest::newRow("single image") << 1 << 0.9 << 0;
        QTest::newRow("negative") << 5 << -1.0 << 0;
        QTest::newRow("empty") << 0 << 0.5 << 0;
    }
    void imageIndexForProgress()
    {
        QFETCH(int, count);
        QFETCH(double, fraction);
        QFETCH(int, expected);
        QCOMPARE(ImagePageMath::indexForProgress(count, fraction), expected);
    }

    void imageProgressRoundTrips()
    {
        // What leaving stores must reopen the same picture.
        for (int count : {1, 3, 4, 7, 10, 33}) {
            // Rounding makes the round trip exact: index / count * count may land a hair below the
            // index, and cutting off the decimals would then open the picture before it.
            for (int index = 0; index < count; ++index) {
                const double progress = ImagePageMath::progressForIndex(index, count);
                QCOMPARE(ImagePageMath::indexForProgress(count, progress), index);
            }
        }
        // The last of four pictures stores 3 / 4 and not 1.0. A count of 0 must give 0.0 without
        // dividing by it.
        QCOMPARE(ImagePageMath::progressForIndex(3, 4), 0.75);
        QCOMPARE(ImagePageMath::progressForIndex(0, 0), 0.0);
    }

    // The counter appears from two images on and shows index + 1, so index 7 of 8 reads 8/8.
    void imageTitle_data()
    {
        QTest::addColumn<QString>("book");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        QTest::newRow("single image, no counter") << "Trip" << 0 << 1 << QStringLiteral("Trip");
        QTest::newRow("loading, no counter") << "Trip" << 0 << 0 << QStringLiteral("Trip");
        QTest::newRow("first of two") << "Trip" << 0 << 2 << QStringLiteral("Trip - 1/2");
        QTest::newRow("eighth of eight") << "Trip" << 7 << 8 << QStringLiteral("Trip - 8/8");
        // Chained QString::arg calls would fill the markers inside the book title itself; this row
        // fails if the title is put in before the numbers.
        QTest::newRow("title holding %1 and %3")
            << "scan%1 %3.png" << 1 << 3 << QStringLiteral("scan%1 %3.png - 2/3");
    }
    void imageTitle()
    {
        QFETCH(QString, book);
        QFETCH(int, index);
        QFETCH(int, count);
        QFETCH(QString, expected);
        QCOMPARE(ImagePageMath::title(book, index, count), expected);
    }

    void imageAppend_data()
    {
        QTest::addColumn<QStringList>("filePaths");
        QTest::addColumn<QString>("filePath");
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("single image keeps its picture first")
            << QStringList{} << QStringLiteral("main.jpg") << QStringList{"a.jpg", "b.jpg"}
            << QStringList{"main.jpg", "a.jpg", "b.jpg"};
        // The main file is already in the list here, so it must not be put in front a second time.
        QTest::newRow("gallery appends after its list")
            << QStringList{"1.jpg", "2.jpg"} << QStringLiteral("1.jpg") << QStringList{"3.jpg"}
            << QStringList{"1.jpg", "2.jpg", "3.jpg"};
        // Only an empty list takes the main file as its first entry; a filled list is extended
        // without looking for it.
        QTest::newRow("gallery whose main file is not listed is left as it is")
            << QStringList{"2.jpg"} << QStringLiteral("cover.jpg") << QStringList{"3.jpg"}
            << QStringList{"2.jpg", "3.jpg"};
        // An empty main path must not become a blank first entry.
        QTest::newRow("no main file") << QStringList{} << QString() << QStringList{"a.jpg"}
                                      << QStringList{"a.jpg"};
    }
    void imageAppend()
    {
        QFETCH(QStringList, filePaths);
        QFETCH(QString, filePath);
        QFETCH(QStringList, added);
        QFETCH(QStringList, expected);
        QCOMPARE(ImagePageMath::appendedFilePaths(filePaths, filePath, added), expected);
    }

    void imageSourcePaths()
    {
        QCOMPARE(ImagePageMath::sourcePaths({}, QStringLiteral("one.png")),
                 QStringList{QStringLiteral("one.png")});
        // A filled list wins over the single path. The expected list stands in parentheses because
        // the macro would otherwise split it at the comma between the braces.
        QCOMPARE(ImagePageMath::sourcePaths({QStringLiteral("a"), QStringLiteral("b")},
                                            QStringLiteral("a")),
                 (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The moc file must be
// included below because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestReaderPageMath)
#include "tst_reader_page_math.moc"
