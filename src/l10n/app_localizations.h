#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// The interface text bundle. Screens pick each text from an English/Chinese
// pair: `l10n.pick(u"Library", u"书架")`. Texts that only exist in Chinese are
// plain literals.
class AppLocalizations
{
public:
    virtual ~AppLocalizations() = default;

    // "en" or "zh".
    virtual QString languageCode() const = 0;
    bool isChinese() const { return languageCode() == QLatin1String("zh"); }
    QString pick(QStringView english, QStringView chinese) const
    {
        return (isChinese() ? chinese : english).toString();
    }
    QLocale locale() const;

    // True when the language code is "en" or "zh"; region and script are
    // ignored.
    static bool isSupported(const QLocale &locale);
    static bool isSupportedCode(QStringView languageCode);
    // The language code of a locale or BCP 47 name: "zh-Hans-CN" gives "zh".
    static QString languageCodeOf(QStringView localeName);
};

class AppLocalizationsEn final : public AppLocalizations
{
public:
    QString languageCode() const override { return QStringLiteral("en"); }
};

class AppLocalizationsZh final : public AppLocalizations
{
public:
    QString languageCode() const override { return QStringLiteral("zh"); }
};

// The bundle of a locale without a view: "en" and "zh" resolve; any other
// language throws std::invalid_argument naming the locale.
const AppLocalizations &lookupAppLocalizations(const QLocale &locale);
const AppLocalizations &lookupAppLocalizations(QStringView languageCode);

// Which language the interface shows: the chosen code when there is one,
// else the first of the system's preferred languages that is Chinese or
// English, else Chinese.
QString resolveInterfaceLanguage(const std::optional<QString> &chosen,
                                 const QStringList &systemLanguages);
