/*
 * Checks the small rules that decide what the shelf shows: date texts, cover placeholder sizes,
 * titles and icons, image collections, renaming, import counts and the names and groups of tags.
 * These are free functions without shared state, so the tests can run in any order. The date rule
 * receives the current time as an argument, which keeps its results independent of the clock.
 */
#include "l10n/app_localizations.h"
#include "library/shelf_rules.h"
#include "library/tag_names.h"
#include "utils/cover_palette.h"

#include <QtTest/QtTest>

class TestShelfRules : public QObject
{
    Q_OBJECT

private slots:
    void formatDate_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("expected");
        // formatDate() builds the same moment again. The two must stay equal, because the rows are
        // offsets from this one.
        const QDateTime now(QDate(2024, 5, 10), QTime(9, 30));
        QTest::newRow("earlier today") << now.addSecs(-3600) << QStringLiteral("今天 08:30");
        // This is 9 May 09:31, less than 24 hours back, yet the change of calendar day already
        // makes it "昨天".
        QTest::newRow("23:59 ago on the day before")
            << now.addSecs(-(23 * 3600 + 59 * 60)) << QStringLiteral("昨天 09:31");
        // Works out to 8 May 21:00, which is 36.5 hours before now. Two calendar days back still
        // reads as "昨天" while less than 48 hours have passed.
        QTest::newRow("30 hours ago, two calendar days back")
            << QDateTime(QDate(2024, 5, 9), QTime(3, 0)).addSecs(-3600 * 6)
            << QStringLiteral("昨天 21:00");
        // This is 8 May 08:30, the same calendar day as the row above, but past 48 hours the date
        // is shown.
        QTest::newRow("49 hours ago") << now.addSecs(-49 * 3600) << QStringLiteral("5月8日 08:30");
        // Month and day are written without a leading zero, hour and minute with one.
        QTest::newRow("last year, no year shown")
            << QDateTime(QDate(2023, 1, 2), QTime(7, 5)) << QStringLiteral("1月2日 07:05");
    }

    void formatDate()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, expected);
        const QDateTime now(QDate(2024, 5, 10), QTime(9, 30));
        QCOMPARE(ShelfRules::formatDate(time, now), expected);
    }

    void placeholderMetrics()
    {
        // The list card's 64-pixel box.
        auto m = ShelfRules::placeholderCoverMetrics(64);
        // 28.8 is 0.45 of the height 64.
        QCOMPARE(m.glyphSize, 28.8);
        QCOMPARE(m.titleSize, 8.0);
        QCOMPARE(m.iconSize, 8.0);
        QVERIFY(qAbs(m.titleBottom - 4.48) < 1e-9);
        QCOMPARE(m.iconBottom, 2.0);
        // Unknown height falls back to 120; huge boxes clamp.
        m = ShelfRules::placeholderCoverMetrics(std::numeric_limits<double>::quiet_NaN());
        // 0.45 of the fallback height 120.
        QCOMPARE(m.glyphSize, 54.0);
        m = ShelfRules::placeholderCoverMetrics(1000);
        // 0.45 of 1000 would be 450, so this is the upper limit.
        QCOMPARE(m.glyphSize, 200.0);
        QCOMPARE(m.titleSize, 15.0);
        QCOMPARE(m.titleBottom, 20.0);
        QCOMPARE(m.iconSize, 20.0);
        QCOMPARE(m.iconBottom, 6.0);
    }

    void displayTitleAndIcon()
    {
        // The ending is judged by its form, not by known formats: ".2" is cut off as an extension,
        // while ".中" stays.
        QCOMPARE(CoverPalette::titleWithoutExtension(QStringLiteral("Notes version 1.2")),
                 QStringLiteral("Notes version 1"));
        QCOMPARE(CoverPalette::titleWithoutExtension(QStringLiteral("Book.中")),
                 QStringLiteral("Book.中"));
        QCOMPARE(CoverPalette::formatIconName(QStringLiteral("PDF")),
                 QStringLiteral("picture_as_pdf"));
        QCOMPARE(CoverPalette::formatIconName(QStringLiteral("mobi")), QStringLiteral("book"));
    }

    void imageCollection_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<bool>("expected");
        QTest::newRow("gallery") << "gallery" << QStringList{} << true;
        // An epub counts when it has further paths and each one is an image; the case of the file
        // ending does not matter.
        QTest::newRow("epub from images") << "epub" << QStringList{"a.PNG", "b.jpeg"} << true;
        QTest::newRow("epub without further paths") << "epub" << QStringList{} << false;
        QTest::newRow("epub with a non-image path") << "epub" << QStringList{"a.png", "b.gif"}
                                                    << false;
        QTest::newRow("pdf with images") << "pdf" << QStringList{"a.png"} << false;
        // Unlike file endings, the format is compared with its case.
        QTest::newRow("upper-case gallery") << "GALLERY" << QStringList{} << false;
    }

    void imageCollection()
    {
        QFETCH(QString, format);
        QFETCH(QStringList, paths);
        QFETCH(bool, expected);
        Book book;
        book.format = format;
        book.filePaths = paths;
        QCOMPARE(ShelfRules::isImageCollectionBook(book), expected);
    }

    void rename_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected"); // empty: nothing saved
        QTest::newRow("same title") << "Dune" << QString();
        QTest::newRow("same title with spaces") << "  Dune \t" << QString();
        QTest::newRow("spaces only") << "   " << QString();
        QTest::newRow("new title trimmed") << " Dune II " << "Dune II";
    }

    void rename()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        // "Nothing to save" and an empty title look the same here, as a missing value becomes an
        // empty string.
        QCOMPARE(ShelfRules::renamedTitle(QStringLiteral("Dune"), typed).value_or(QString()),
                 expected);
    }

    void plannedAdditions_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<int>("expected");
        // The photos become one book together and each PDF one of its own: 1 + 2 = 3.
        QTest::newRow("3 photos and 2 PDFs")
            << QStringList{"/a/1.jpg", "/a/2.PNG", "/a/3.jpeg", "/b/x.pdf", "/b/y.Pdf"} << 3;
        QTest::newRow("one unsupported file") << QStringList{"/a/notes.odt"} << 0;
        // Four known formats give one book each, and the file without an ending adds none.
        QTest::newRow("every book format")
            << QStringList{"a.txt", "b.epub", "c.docx", "d.pdf", "noext"} << 4;
    }

    void plannedAdditions()
    {
        QFETCH(QStringList, files);
        QFETCH(int, expected);
        QCOMPARE(ShelfRules::countPlannedBookAdditions(files), expected);
    }

    void progressLogText()
    {
        // Whole numbers keep one decimal place, so 0 is written "0.0" and not "0".
        QCOMPARE(ShelfRules::progressLogText(0.0), QStringLiteral("0.0"));
        QCOMPARE(ShelfRules::progressLogText(0.35), QStringLiteral("0.35"));
        QCOMPARE(ShelfRules::progressLogText(1.0), QStringLiteral("1.0"));
    }

    void tagNamesAndGroups()
    {
        const AppLocalizationsEn en;
        const AppLocalizationsZh zh;
        Tag red;
        red.name = QStringLiteral("red");
        red.category = TagNames::colorsCategory;
        QCOMPARE(TagNames::tagDisplayName(red, en), QStringLiteral("Red"));
        QCOMPARE(TagNames::tagDisplayName(red, zh), QStringLiteral("红"));
        // The same name outside the colour category is the user's own word and is not translated.
        red.category = QStringLiteral("mine");
        QCOMPARE(TagNames::tagDisplayName(red, en), QStringLiteral("red"));
        QCOMPARE(TagNames::categoryDisplayName(TagNames::colorsCategory, zh),
                 QStringLiteral("颜色"));
        QCOMPARE(TagNames::categoryDisplayName(TagNames::customCategory, en),
                 QStringLiteral("自定义"));

        auto tag = [](const char *name, const QString &category) {
            Tag t;
            t.name = QString::fromUtf8(name);
            t.category = category;
            return t;
        };
        // The input order differs from the expected one on purpose: "zeta" comes before "Alpha",
        // and the colours and the custom group stand in the middle. Colours must move to the
        // front, the custom group to the end, and the named categories between them are sorted.
        const TagList tags{tag("z1", QStringLiteral("zeta")), tag("g", TagNames::colorsCategory),
                           tag("c1", TagNames::customCategory), tag("a1", QStringLiteral("Alpha")),
                           tag("z2", QStringLiteral("zeta"))};
        const auto groups = TagNames::groupByCategory(tags);
        QStringList order;
        for (const auto &g : groups)
            order << g.first;
        QCOMPARE(order, (QStringList{"colors", "Alpha", "zeta", QStringLiteral("自定义")}));
        QCOMPARE(groups[2].second.size(), 2);
        // Within a group the tags keep their input order, "z1" before "z2".
        QCOMPARE(groups[2].second[1].name, QStringLiteral("z2"));
    }
};

QTEST_GUILESS_MAIN(TestShelfRules)
#include "tst_shelf_rules.moc"
