/*
 * Renders notes as poster cards and measures the result: the size of the card, the content of the
 * encoded PNG and whether its QR code can be scanned. Heights are mostly tested by difference,
 * with a card compared to a second one that lacks a single part, so the checks do not depend on
 * the layout of header and footer. `cardSize` gives the card alone in logical units, `captureSize`
 * includes the margin around it, and the image has that size times the pixel ratio. The last test
 * only writes pictures to look at.
 */
#include "l10n/app_localizations.h"
#include "notes/share_card.h"
#include "support/qr_scan.h"
#include "support/solid_png.h"
#include "widgets/poster_generator.h"

#include <QBuffer>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest/QtTest>

namespace {

// Returns a JPEG of one colour with a white rectangle in the middle, half as wide and half as high
// as the picture. At 640 x 360 the rectangle starts at (160, 90) and measures 320 x 180.
QByteArray pictureBytes(QSize size, QColor color)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QPainter painter(&image);
    painter.fillRect(QRect(QPoint(size.width() / 4, size.height() / 4), size / 2), Qt::white);
    // The painter has to be finished before the image is saved.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// Counts the opaque pixels whose red, green and blue each differ from the colour by less than 40.
// For (224, 16, 16) a pixel of (200, 50, 50) still counts, while white does not.
int pixelsNear(const QImage &image, QColor color)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        // Reads each row as 32-bit pixels, so the caller has to pass an image in such a format.
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            if (qAlpha(pixel) == 255 && std::abs(qRed(pixel) - color.red()) < 40
                && std::abs(qGreen(pixel) - color.green()) < 40
                && std::abs(qBlue(pixel) - color.blue()) < 40)
                ++count;
        }
    }
    return count;
}

// One block of each kind the card can show: picture, text, recognised text and comment, in Latin
// and Chinese script. The creation time is fixed, so the card does not change from run to run.
Note richNote()
{
    Note note;
    note.bookTitle = QStringLiteral("The Old Man and the Sea");
    note.createdAt = Timestamp::fromLocal(2025, 1, 5, 9, 30);
    note.setBlocks({NoteBlock::makeImage(pictureBytes(QSize(640, 360), QColor(0x5A, 0x76, 0x6D))),
                    NoteBlock::makeText(QStringLiteral(
                        "A man can be destroyed but not defeated. 人可以被毁灭，但不能被打败。")),
                    NoteBlock::makeOcrText(QStringLiteral("Every day is a new day."),
                                           QStringLiteral("tesseract")),
                    NoteBlock::makeComment(QStringLiteral("Read this again before exams."))});
    return note;
}

// The scanner reads a file, so the image is first written to `dir`, which has to exist. PNG is
// lossless, and the modules reach the scanner as they were drawn.
QString decodeQr(const QImage &image, const QString &dir)
{
    const QString path = dir + QStringLiteral("/card.png");
    image.save(path);
    return scanQr(path);
}

} // namespace

class TestPosterGenerator : public QObject
{
    Q_OBJECT

private slots:
    // The card is 420 logical units wide, and the capture adds a margin on both sides before the
    // ratio of 2 is applied.
    void renderedCardHasTheWidthAtRatioTwo()
    {
        const AppLocalizationsEn en;
        const NotePoster poster(richNote(), {}, en, ShareCard::kDefaultWebAddress);
        QCOMPARE(poster.cardSize().width(), 420.0);
        const QByteArray png = poster.renderPng(2.0);
        QVERIFY(png.startsWith("\x89PNG"));
        const QImage image = QImage::fromData(png, "PNG");
        QCOMPARE(image.width(), int((420 + 2 * NotePoster::kCaptureMargin) * 2));
        // The height follows the text and need not be a whole number, so it is rounded up to keep
        // the last partial row.
        QCOMPARE(image.height(), int(std::ceil(poster.captureSize().height() * 2)));
        // Transparent outside the card, opaque in its middle.
        QCOMPARE(qAlpha(image.pixel(2, 2)), 0);
        QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
    }

    // Takes a note whose only text is blank as the base, then replaces the blank text by a quote
    // or a picture. What the height gains over the base is the space that part takes up.
    void partsFollowTheNote()
    {
        const AppLocalizationsEn en;
        Note blank;
        blank.bookTitle = QStringLiteral("B");
        // Spaces alone count as no text, so the card made from this note has just its header and
        // footer.
        blank.setBlocks({NoteBlock::makeText(QStringLiteral("   "))});
        Note quoted = blank;
        quoted.setBlocks({NoteBlock::makeText(QStringLiteral("Quote"))});
        Note pictured = blank;
        pictured.setBlocks({NoteBlock::makeImage(pictureBytes(QSize(400, 400), Qt::darkGreen))});
        for (const ShareCardStyle style :
             {ShareCardStyle::classic, ShareCardStyle::focus, ShareCardStyle::magazine}) {
            const ShareCardOptions options {style, ShareCardLanguage::en};
            const qreal headerAndFooter
                = NotePoster(blank, options, en, ShareCard::kDefaultWebAddress).cardSize().height();
            const qreal withQuote = NotePoster(quoted, options, en, ShareCard::kDefaultWebAddress)
                                        .cardSize()
                                        .height();
            const qreal withPicture
                = NotePoster(pictured, options, en, ShareCard::kDefaultWebAddress)
                      .cardSize()
                      .height();
            // A quote's height depends on the font, so only a lower bound is checked. The
            // picture's height follows from its proportions and is compared exactly below.
            QVERIFY(withQuote > headerAndFooter + 20);
            // The picture frame is 372 wide: a square picture adds 352 + 20 + the gap.
            QCOMPARE(qRound(withPicture - headerAndFooter), 352 + 20 + 20);
        }
    }

    void picturesOfExtremeProportionsFitTheCard_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qreal>("boxHeight");
        QTest::addColumn<int>("minimumPixels"); // of the picture's colour, at ratio 2
        // A strip 15,000 times taller than wide: the box stops at its
        // bound, the strip drawn down its middle as a line a pixel wide.
        QTest::newRow("4 x 60000") << QSize(4, 60000) << NotePoster::kMaxPictureHeight << 600;
        // Even narrower than the row above, with the same bound on the box and the same least
        // number of pixels expected.
        QTest::newRow("1 x 30000") << QSize(1, 30000) << NotePoster::kMaxPictureHeight << 600;
        // As wide the other way: a box still tall enough to see, the strip
        // drawn across it.
        QTest::newRow("60000 x 4") << QSize(60000, 4) << NotePoster::kMinPictureHeight << 600;
        // An ordinary picture within the bounds: 352 wide and 352 * 4 / 3 = 469.33 high. At ratio
        // 2 that covers about 660,000 pixels, so the 120,000 asked for is a loose floor.
        QTest::newRow("3 x 4") << QSize(300, 400) << 352.0 * 4 / 3 << 300 * 400;
        // Scaled to the full width this picture would be higher than the bound, so it is narrowed
        // to keep its proportions. The integer arithmetic gives a floor of 600 * 600 / 16 * 9 =
        // 202,500 pixels.
        QTest::newRow("9 x 16") << QSize(900, 1600) << NotePoster::kMaxPictureHeight
                                << 600 * 600 / 16 * 9;
    }
    // A picture note of a picture far taller or wider than the card makes
    // a card of bounded height that encodes as PNG, with the picture whole
    // in it.
    void picturesOfExtremeProportionsFitTheCard()
    {
        QFETCH(QSize, size);
        QFETCH(qreal, boxHeight);
        QFETCH(int, minimumPixels);
        const AppLocalizationsEn en;
        const QColor red(0xE0, 0x10, 0x10);
        Note note;
        note.bookTitle = QStringLiteral("Scroll");
        note.setBlocks({NoteBlock::makeImage(solidPng(red, size)),
                        NoteBlock::makeComment(QStringLiteral("The whole strip."))});
        // The same note without its picture. Only the picture sets the two cards apart, so the
        // difference in height is its frame and gap.
        Note plain = note;
        plain.setBlocks({NoteBlock::makeComment(QStringLiteral("The whole strip."))});
        for (const ShareCardStyle style :
             {ShareCardStyle::classic, ShareCardStyle::focus, ShareCardStyle::magazine}) {
            const ShareCardOptions options {style, ShareCardLanguage::en};
            const NotePoster poster(note, options, en, ShareCard::kDefaultWebAddress);
            // In the 3 x 4 row the two heights should differ by 469.33 + 20 + 20 = 509.33, and the
            // check allows 1 either way.
            const qreal without
                = NotePoster(plain, options, en, ShareCard::kDefaultWebAddress).cardSize().height();
            // The frame (10 around the box) and the gap above it, give or
            // take the card's rounding to whole pixels.
            QVERIFY2(std::abs(poster.cardSize().height() - without - (boxHeight + 20 + 20)) <= 1,
                     qPrintable(QString::number(poster.cardSize().height() - without)));
            const QByteArray png = poster.renderPng(2.0);
            QVERIFY2(png.startsWith("\x89PNG"), "the card should encode as PNG");
            // `pixelsNear` reads 32-bit pixels, and the PNG reader may choose another format, so
            // the image is converted first.
            const QImage image = QImage::fromData(png, "PNG")
                                     .convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(image.height(), int(std::ceil(poster.captureSize().height() * 2)));
            // The height alone would also be right for an empty frame. Counting the picture's
            // colour shows that the strip was really drawn: the wide one spans 352 units, or 704
            // pixels at ratio 2, which is above the 600 required.
            const int shown = pixelsNear(image, red);
            QVERIFY2(shown >= minimumPixels,
                     qPrintable(QStringLiteral("%1 pixels of the picture").arg(shown)));
        }
    }

    // At the pixel ratios of common screens, the card as rendered (not
    // scaled afterwards) scans; each module is whole pixels.
    void qrCodeDecodesToTheWebAddress_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<QString>("address");
        QTest::addColumn<qreal>("ratio");
        // More characters can need a code with more and therefore smaller modules, which is harder
        // to scan.
        const QString longer = QStringLiteral("https://example.org/brindova/app?from=card");
        // Five rows for each of four ratios give 20 cases. The fractional ratios are the ones at
        // which a module could end up between whole pixels.
        for (const qreal ratio : {1.0, 1.25, 1.5, 2.0}) {
            const QByteArray at = " at " + QByteArray::number(ratio);
            QTest::newRow(QByteArray("classic" + at).constData())
                << int(ShareCardStyle::classic) << ShareCard::kDefaultWebAddress << ratio;
            QTest::newRow(QByteArray("focus" + at).constData())
                << int(ShareCardStyle::focus) << ShareCard::kDefaultWebAddress << ratio;
            QTest::newRow(QByteArray("magazine" + at).constData())
                << int(ShareCardStyle::magazine) << ShareCard::kDefaultWebAddress << ratio;
            QTest::newRow(QByteArray("classic, longer address" + at).constData())
                << int(ShareCardStyle::classic) << longer << ratio;
            QTest::newRow(QByteArray("magazine, longer address" + at).constData())
                << int(ShareCardStyle::magazine) << longer << ratio;
        }
    }
    // Renders the card at the given ratio and has an external scanner read it back. The decoded
    // text has to equal the address exactly.
    void qrCodeDecodesToTheWebAddress()
    {
        QFETCH(int, style);
        QFETCH(QString, address);
        QFETCH(qreal, ratio);
        // Scanning depends on a tool outside the program, so without it the case is skipped and
        // not failed.
        if (!canScanQr())
            QSKIP("zbarimg (zbar-tools) is not installed");
        // The directory and the card in it are removed when this goes out of scope.
        QTemporaryDir dir;
        const AppLocalizationsZh zh;
        const NotePoster poster(richNote(), {ShareCardStyle(style), ShareCardLanguage::system}, zh,
                                address);
        QCOMPARE(decodeQr(poster.render(ratio), dir.path()), address);
    }

    // Three notes in three styles and two languages make 18 files. Nothing is compared here; the
    // pictures are meant to be looked at, so the test is skipped unless a target directory is
    // named. Saving does not create that directory.
    void screenshotsOfEveryStyle()
    {
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR is not set");
        const AppLocalizationsEn en;
        Note plain = richNote();
        plain.setBlocks({NoteBlock::makeText(QStringLiteral("Short quote with no picture.")),
                         NoteBlock::makeComment(QStringLiteral("一点想法"))});
        // A picture 4 pixels wide and 60,000 high.
        Note strip = richNote();
        strip.setBlocks({NoteBlock::makeImage(solidPng(QColor(0xB4, 0x5A, 0x2C), QSize(4, 60000))),
                         NoteBlock::makeComment(QStringLiteral("The whole scroll."))});
        for (const ShareCardStyle style :
             {ShareCardStyle::classic, ShareCardStyle::focus, ShareCardStyle::magazine}) {
            for (const ShareCardLanguage language :
                 {ShareCardLanguage::en, ShareCardLanguage::zh}) {
                // Style and language together make the name unique, so no combination overwrites
                // another. The prefixes below keep the three notes apart.
                const QString name = ShareCard::styleName(style) + QLatin1Char('_')
                    + ShareCard::languageName(language);
                NotePoster(richNote(), {style, language}, en, ShareCard::kDefaultWebAddress)
                    .render(2.0)
                    .save(dir + QStringLiteral("/poster_") + name + QStringLiteral(".png"));
                NotePoster(plain, {style, language}, en, ShareCard::kDefaultWebAddress)
                    .render(2.0)
                    .save(dir + QStringLiteral("/poster_plain_") + name + QStringLiteral(".png"));
                NotePoster(strip, {style, language}, en, ShareCard::kDefaultWebAddress)
                    .render(2.0)
                    .save(dir + QStringLiteral("/poster_strip_") + name + QStringLiteral(".png"));
            }
        }
    }
};

QTEST_MAIN(TestPosterGenerator)
#include "tst_poster_generator.moc"
