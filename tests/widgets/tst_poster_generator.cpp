#include "l10n/app_localizations.h"
#include "notes/share_card.h"
#include "support/qr_scan.h"
#include "widgets/poster_generator.h"

#include <QBuffer>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest/QtTest>

namespace {

QByteArray pictureBytes(QSize size, QColor color)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QPainter painter(&image);
    painter.fillRect(QRect(QPoint(size.width() / 4, size.height() / 4), size / 2), Qt::white);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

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
    void renderedCardHasTheWidthAtRatioTwo()
    {
        const AppLocalizationsEn en;
        const NotePoster poster(richNote(), {}, en, ShareCard::kDefaultWebAddress);
        QCOMPARE(poster.cardSize().width(), 420.0);
        const QByteArray png = poster.renderPng(2.0);
        QVERIFY(png.startsWith("\x89PNG"));
        const QImage image = QImage::fromData(png, "PNG");
        QCOMPARE(image.width(), int((420 + 2 * NotePoster::kCaptureMargin) * 2));
        QCOMPARE(image.height(), int(std::ceil(poster.captureSize().height() * 2)));
        // Transparent outside the card, opaque in its middle.
        QCOMPARE(qAlpha(image.pixel(2, 2)), 0);
        QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
    }

    void partsFollowTheNote()
    {
        const AppLocalizationsEn en;
        Note blank;
        blank.bookTitle = QStringLiteral("B");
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
            QVERIFY(withQuote > headerAndFooter + 20);
            // The picture frame is 372 wide: a square picture adds 352 + 20 + the gap.
            QCOMPARE(qRound(withPicture - headerAndFooter), 352 + 20 + 20);
        }
    }

    // At the pixel ratios of common screens, the card as rendered (not
    // scaled afterwards) scans; each module is whole pixels.
    void qrCodeDecodesToTheWebAddress_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<QString>("address");
        QTest::addColumn<qreal>("ratio");
        const QString longer = QStringLiteral("https://example.org/brindova/app?from=card");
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
    void qrCodeDecodesToTheWebAddress()
    {
        QFETCH(int, style);
        QFETCH(QString, address);
        QFETCH(qreal, ratio);
        if (!canScanQr())
            QSKIP("zbarimg (zbar-tools) is not installed");
        QTemporaryDir dir;
        const AppLocalizationsZh zh;
        const NotePoster poster(richNote(), {ShareCardStyle(style), ShareCardLanguage::system}, zh,
                                address);
        QCOMPARE(decodeQr(poster.render(ratio), dir.path()), address);
    }

    void screenshotsOfEveryStyle()
    {
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR is not set");
        const AppLocalizationsEn en;
        Note plain = richNote();
        plain.setBlocks({NoteBlock::makeText(QStringLiteral("Short quote with no picture.")),
                         NoteBlock::makeComment(QStringLiteral("一点想法"))});
        for (const ShareCardStyle style :
             {ShareCardStyle::classic, ShareCardStyle::focus, ShareCardStyle::magazine}) {
            for (const ShareCardLanguage language :
                 {ShareCardLanguage::en, ShareCardLanguage::zh}) {
                const QString name = ShareCard::styleName(style) + QLatin1Char('_')
                    + ShareCard::languageName(language);
                NotePoster(richNote(), {style, language}, en, ShareCard::kDefaultWebAddress)
                    .render(2.0)
                    .save(dir + QStringLiteral("/poster_") + name + QStringLiteral(".png"));
                NotePoster(plain, {style, language}, en, ShareCard::kDefaultWebAddress)
                    .render(2.0)
                    .save(dir + QStringLiteral("/poster_plain_") + name + QStringLiteral(".png"));
            }
        }
    }
};

QTEST_MAIN(TestPosterGenerator)
#include "tst_poster_generator.moc"
