#pragma once

#include "models/note.h"

#include <QString>

#include <optional>

class AppLocalizations;
class PreferenceStore;

// The picture card of a note: its choices and the texts it writes, which
// follow the card language rather than the interface language. The drawing
// lives in widgets/poster_generator.

enum class ShareCardStyle { classic, focus, magazine };
enum class ShareCardLanguage { system, zh, en };

struct ShareCardOptions
{
    ShareCardStyle style = ShareCardStyle::classic;
    ShareCardLanguage language = ShareCardLanguage::system;

    ShareCardOptions copyWith(std::optional<ShareCardStyle> newStyle = std::nullopt,
                              std::optional<ShareCardLanguage> newLanguage = std::nullopt) const
    {
        return {newStyle.value_or(style), newLanguage.value_or(language)};
    }
    bool operator==(const ShareCardOptions &) const = default;
};

namespace ShareCard {

// "classic", "focus", "magazine"; "system", "zh", "en".
QString styleName(ShareCardStyle style);
QString languageName(ShareCardLanguage language);
// The labels of the preview dialog's chips, in the interface language.
QString styleLabel(const AppLocalizations &l10n, ShareCardStyle style);
QString languageLabel(const AppLocalizations &l10n, ShareCardLanguage language);

// The product's web address that the card's QR code carries: a setting.
inline const QString kWebAddressKey = QStringLiteral("product_web_address");
inline const QString kDefaultWebAddress = QStringLiteral("https://brindova.example/");
QString webAddress(const PreferenceStore &preferences);

inline const QString kBrandName = QStringLiteral("Brindova");
QString slogan(const AppLocalizations &cardTexts);
// The text handed to the share sheet with the picture.
QString shareText(const AppLocalizations &cardTexts);

// The texts of one note's card.
struct Texts
{
    QString quote; // text and recognised-text blocks, blank-line joined; may be empty
    QString comment; // the note's comment; may be empty
    QString sourceLine;
    QString date;
    bool hasPicture = false;
};
Texts textsFor(const Note &note, const AppLocalizations &cardTexts);

QString quoteText(const Note &note);
// "摘自《title》" or "From \"title\"".
QString sourceLine(const QString &bookTitle, const AppLocalizations &cardTexts);
// Year, abbreviated month and day: "Jan 5, 2025" or "2025年1月5日".
QString dateText(const Timestamp &createdAt, const AppLocalizations &cardTexts);

} // namespace ShareCard

// "en" for en, "zh" for zh; for system the interface language ("zh" when
// it begins with "zh", else "en").
QString resolveShareCardLocale(const AppLocalizations &interfaceTexts, ShareCardLanguage language);
// The interface texts of the card locale.
const AppLocalizations &shareCardL10n(const AppLocalizations &interfaceTexts,
                                      ShareCardLanguage language);
