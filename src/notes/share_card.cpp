/*
 * Supplies the words on a note's share card and the names and labels of its options. The card
 * language is first resolved to "en" or "zh", shareCardL10n fetches the matching texts, and
 * textsFor then uses them to fill one Texts value from the note. The option labels instead take
 * the interface texts, so the dialog and the card may be in different languages. Apart from the
 * web address, which is read from the preferences, the results depend only on the arguments.
 */
#include "notes/share_card.h"

#include "l10n/app_localizations.h"
#include "storage/preference_store.h"
#include "utils/text_utils.h"

#include <QLocale>

namespace ShareCard {

QString styleName(ShareCardStyle style)
{
    switch (style) {
    case ShareCardStyle::focus:
        return QStringLiteral("focus");
    case ShareCardStyle::magazine:
        return QStringLiteral("magazine");
    // The default style leaves the switch and shares the final return, which also answers for a
    // value outside the enum.
    case ShareCardStyle::classic:
        break;
    }
    return QStringLiteral("classic");
}

QString languageName(ShareCardLanguage language)
{
    switch (language) {
    case ShareCardLanguage::zh:
        return QStringLiteral("zh");
    case ShareCardLanguage::en:
        return QStringLiteral("en");
    case ShareCardLanguage::system:
        break;
    }
    return QStringLiteral("system");
}

QString styleLabel(const AppLocalizations &l10n, ShareCardStyle style)
{
    switch (style) {
    case ShareCardStyle::focus:
        return l10n.pick(u"Study Card", u"学习卡片");
    case ShareCardStyle::magazine:
        return l10n.pick(u"Magazine Poster", u"海报杂志");
    case ShareCardStyle::classic:
        break;
    }
    return l10n.pick(u"Classic Paper", u"经典纸张");
}

QString languageLabel(const AppLocalizations &l10n, ShareCardLanguage language)
{
    switch (language) {
    case ShareCardLanguage::zh:
        return l10n.pick(u"Chinese", u"中文");
    case ShareCardLanguage::en:
        // Does not go through pick: this label reads the same in both interface languages.
        return QStringLiteral("English");
    case ShareCardLanguage::system:
        break;
    }
    return l10n.pick(u"Follow System", u"跟随系统");
}

QString webAddress(const PreferenceStore &preferences)
{
    const std::optional<QString> stored = preferences.getString(kWebAddressKey);
    // A stored value of nothing but spaces counts as unset and gives the default address.
    if (stored && !stored->trimmed().isEmpty())
        return stored->trimmed();
    return kDefaultWebAddress;
}

QString slogan(const AppLocalizations &cardTexts)
{
    return cardTexts.pick(u"Read deeply. Keep more.", u"读得更深，留住要紧的。");
}

QString shareText(const AppLocalizations &cardTexts)
{
    return cardTexts.pick(u"Shared from Brindova", u"分享了一张Brindova笔记卡片");
}

QString quoteText(const Note &note)
{
    QStringList parts;
    for (const NoteBlock &block : note.blocks()) {
        // Pictures and comments are left out; textsFor passes the comment on in a field of its
        // own.
        if (block.kind != NoteBlockKind::text && block.kind != NoteBlockKind::ocrText)
            continue;
        const QString text = TextUtils::trimmed(block.text.value_or(QString()));
        // Blank blocks are dropped before joining, so "a", " ", "b" gives one blank line between
        // "a" and "b", not a wider gap.
        if (!text.isEmpty())
            parts.append(text);
    }
    return TextUtils::trimmed(parts.join(QStringLiteral("\n\n")));
}

QString sourceLine(const QString &bookTitle, const AppLocalizations &cardTexts)
{
    if (cardTexts.isChinese())
        return QStringLiteral("摘自《") + bookTitle + QStringLiteral("》");
    return QStringLiteral("From \"") + bookTitle + QStringLiteral("\"");
}

QString dateText(const Timestamp &createdAt, const AppLocalizations &cardTexts)
{
    // Converted to local time before the date is taken: 23:30 UTC falls on the next day at UTC+2.
    const QDate date = createdAt.toLocal().toDateTime().toLocalTime().date();
    if (cardTexts.isChinese())
        return QStringLiteral("%1年%2月%3日").arg(date.year()).arg(date.month()).arg(date.day());
    // The explicit locale keeps the month name English whatever the system's locale is.
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(date, QStringLiteral("MMM d, yyyy"));
}

Texts textsFor(const Note &note, const AppLocalizations &cardTexts)
{
    Texts texts;
    texts.quote = quoteText(note);
    texts.comment = note.comment().value_or(QString());
    texts.sourceLine = sourceLine(note.bookTitle, cardTexts);
    texts.date = dateText(note.createdAt, cardTexts);
    // Both are needed: an image block without obtainable data leaves the card without a picture.
    texts.hasPicture = note.hasImageBlock() && note.imageData().has_value();
    return texts;
}

} // namespace ShareCard

QString resolveShareCardLocale(const AppLocalizations &interfaceTexts, ShareCardLanguage language)
{
    switch (language) {
    case ShareCardLanguage::en:
        return QStringLiteral("en");
    case ShareCardLanguage::zh:
        return QStringLiteral("zh");
    case ShareCardLanguage::system:
        break;
    }
    // The prefix test takes in regional codes such as "zh-TW"; a code like "fr" ends up as "en".
    return interfaceTexts.languageCode().toLower().startsWith(QLatin1String("zh"))
        ? QStringLiteral("zh")
        : QStringLiteral("en");
}

const AppLocalizations &shareCardL10n(const AppLocalizations &interfaceTexts,
                                      ShareCardLanguage language)
{
    // The view points into a temporary string that lives until this statement ends, long enough
    // for the lookup call.
    return lookupAppLocalizations(QStringView(resolveShareCardLocale(interfaceTexts, language)));
}
