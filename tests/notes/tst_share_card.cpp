/*
 * Checks the contents of a share card before it is drawn: the quote and comment taken from a
 * note's blocks, the wording in the card's language, the style and language options, the web
 * address and its QR code. The card's language can differ from the interface's, so the tests first
 * resolve a localization for the card and then pass that one to the text functions. Note texts are
 * built from blocks in memory, and only the web address test uses a preferences file.
 */
#include "l10n/app_localizations.h"
#include "notes/share_card.h"
#include "services/qr_code.h"
#include "storage/preference_store.h"
#include "support/test_env.h"

#include <QtTest/QtTest>

namespace {

NoteBlock block(NoteBlockKind kind, const QString &text)
{
    NoteBlock b;
    b.kind = kind;
    b.text = text;
    return b;
}

} // namespace

class TestShareCard : public QObject
{
    Q_OBJECT

private slots:
    void quoteTakesTextAndRecognisedBlocks()
    {
        Note note;
        NoteBlock picture = NoteBlock::makeImage(QByteArrayLiteral("x"));
        // Quote parts are trimmed, blank ones dropped, and the rest joined by an empty line: "
        // first " and "second\n" become "first\n\nsecond". The comment is kept out of the quote
        // and returned separately.
        note.setBlocks({picture, block(NoteBlockKind::text, QStringLiteral("  first ")),
                        block(NoteBlockKind::comment, QStringLiteral("my view")),
                        block(NoteBlockKind::text, QStringLiteral("   ")),
                        block(NoteBlockKind::ocrText, QStringLiteral("second\n"))});
        QCOMPARE(ShareCard::quoteText(note), QStringLiteral("first\n\nsecond"));
        const AppLocalizationsEn en;
        const ShareCard::Texts texts = ShareCard::textsFor(note, en);
        QCOMPARE(texts.comment, QStringLiteral("my view"));
        QVERIFY(texts.hasPicture);

        // Blank blocks must give truly empty strings, not leftover spaces or separators, so that
        // emptiness can be tested with isEmpty().
        Note blank;
        blank.setBlocks({block(NoteBlockKind::text, QStringLiteral(" ")),
                         block(NoteBlockKind::comment, QStringLiteral("  "))});
        const ShareCard::Texts empty = ShareCard::textsFor(blank, en);
        QVERIFY(empty.quote.isEmpty());
        QVERIFY(empty.comment.isEmpty());
        QVERIFY(!empty.hasPicture);

        Note broken;
        NoteBlock bad;
        bad.kind = NoteBlockKind::image;
        // None of these characters belongs to the base64 alphabet. An image block alone is not
        // enough for hasPicture; its data must decode as well.
        bad.data = QStringLiteral("%%%");
        broken.setBlocks({bad});
        QVERIFY(!ShareCard::textsFor(broken, en).hasPicture);
    }

    void textsFollowTheCardLanguage_data()
    {
        QTest::addColumn<QString>("interfaceLanguage");
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("shareText");
        // The book title stays in its own script on both cards; only the words and quotation marks
        // around it follow the card's language.
        const QString en = QStringLiteral("From \"三体\"");
        const QString zh = QStringLiteral("摘自《三体》");
        // With the system choice the card follows the interface language. The last two rows set an
        // explicit language against the opposite interface, which then has no say.
        QTest::newRow("system, English interface")
            << "en" << int(ShareCardLanguage::system) << "en" << en << "Jan 5, 2025"
            << "Shared from Brindova";
        QTest::newRow("system, Chinese interface")
            << "zh" << int(ShareCardLanguage::system) << "zh" << zh << "2025年1月5日"
            << "分享了一张Brindova笔记卡片";
        QTest::newRow("zh whatever the interface")
            << "en" << int(ShareCardLanguage::zh) << "zh" << zh << "2025年1月5日"
            << "分享了一张Brindova笔记卡片";
        QTest::newRow("en with a Chinese interface")
            << "zh" << int(ShareCardLanguage::en) << "en" << en << "Jan 5, 2025"
            << "Shared from Brindova";
    }
    void textsFollowTheCardLanguage()
    {
        QFETCH(QString, interfaceLanguage);
        QFETCH(int, language);
        QFETCH(QString, locale);
        QFETCH(QString, source);
        QFETCH(QString, date);
        QFETCH(QString, shareText);
        const AppLocalizations &ui = lookupAppLocalizations(QStringView(interfaceLanguage));
        // The table carries the enum as an int, so it is turned back here before use.
        const auto cardLanguage = ShareCardLanguage(language);
        QCOMPARE(resolveShareCardLocale(ui, cardLanguage), locale);
        const AppLocalizations &card = shareCardL10n(ui, cardLanguage);
        QCOMPARE(card.languageCode(), locale);
        QCOMPARE(ShareCard::sourceLine(QStringLiteral("三体"), card), source);
        // The time of day, 22:30, is given but must not show in the text, which holds the date
        // alone.
        QCOMPARE(ShareCard::dateText(Timestamp::fromLocal(2025, 1, 5, 22, 30), card), date);
        QCOMPARE(ShareCard::shareText(card), shareText);
        QVERIFY(!ShareCard::slogan(card).isEmpty());
    }

    void labelsAndOptions()
    {
        const AppLocalizationsEn en;
        const AppLocalizationsZh zh;
        QCOMPARE(ShareCard::styleLabel(en, ShareCardStyle::focus), QStringLiteral("Study Card"));
        QCOMPARE(ShareCard::styleLabel(zh, ShareCardStyle::magazine), QStringLiteral("海报杂志"));
        // English is listed under its own name even in the Chinese interface, while the system
        // choice is translated.
        QCOMPARE(ShareCard::languageLabel(zh, ShareCardLanguage::en), QStringLiteral("English"));
        QCOMPARE(ShareCard::languageLabel(zh, ShareCardLanguage::system),
                 QStringLiteral("跟随系统"));
        const ShareCardOptions start;
        QCOMPARE(start.style, ShareCardStyle::classic);
        QCOMPARE(start.language, ShareCardLanguage::system);
        // An argument of nullopt means "leave as it is": the style stays classic and only the
        // language changes. The call returns a new value; start is const.
        const ShareCardOptions changed = start.copyWith(std::nullopt, ShareCardLanguage::zh);
        QCOMPARE(changed.style, ShareCardStyle::classic);
        QCOMPARE(changed.language, ShareCardLanguage::zh);
        // These names do not take a localization, unlike the labels above, so they are the same in
        // every interface language.
        QCOMPARE(ShareCard::styleName(ShareCardStyle::magazine), QStringLiteral("magazine"));
        QCOMPARE(ShareCard::languageName(ShareCardLanguage::system), QStringLiteral("system"));
    }

    void webAddressIsASetting()
    {
        TestEnvironment env;
        PreferenceStore preferences(env.preferencesFile());
        // With nothing stored the default applies. A stored address replaces it and is trimmed, as
        // the spaces around the next value show.
        QCOMPARE(ShareCard::webAddress(preferences), ShareCard::kDefaultWebAddress);
        preferences.setString(ShareCard::kWebAddressKey,
                              QStringLiteral(" https://example.org/app "));
        QCOMPARE(ShareCard::webAddress(preferences), QStringLiteral("https://example.org/app"));
    }

    void qrCodeUsesTheSmallestVersion()
    {
        const QrCode code = QrCode::encode(ShareCard::kDefaultWebAddress);
        QVERIFY(code.isValid());
        QCOMPARE(code.version(), 2); // 25 bytes fit version 2 at level L
        // Modules along one side, which is 17 + 4 x version, so 17 + 8 = 25 for version 2. That it
        // equals the number of bytes is chance.
        QCOMPARE(code.size(), 25);
        // The finder pattern's corner modules are dark, the separator light.
        QVERIFY(code.isDark(0, 0));
        // The finder pattern covers modules 0 to 6 in both directions, so (0, 0) and (6, 6) are
        // its opposite corners and (7, 7) lies just outside, in the light border.
        QVERIFY(code.isDark(6, 6));
        QVERIFY(!code.isDark(7, 7));
        // Lower-case letters need byte mode, which holds at most 2953 bytes even in version 40 at
        // level L. 3000 cannot fit, and the result must be an invalid code, not a shortened one.
        QVERIFY(QrCode::encode(QString(3000, QLatin1Char('x'))).isValid() == false);
    }
};

QTEST_GUILESS_MAIN(TestShareCard)
#include "tst_share_card.moc"
