/*
 * Reduces locale names to a language code and maps the code to one of two shared text bundles.
 * languageCodeOf does the reduction for QLocale values and system language names. The lookup by
 * code and the check of the chosen language compare exactly, so they need a code that is already
 * reduced.
 */
#include "l10n/app_localizations.h"

#include <optional>
#include <stdexcept>

QLocale AppLocalizations::locale() const
{
    return isChinese() ? QLocale(QLocale::Chinese, QLocale::China)
                       : QLocale(QLocale::English, QLocale::UnitedStates);
}

QString AppLocalizations::languageCodeOf(QStringView localeName)
{
    qsizetype end = 0;
    // Stops at either separator, since QLocale::name() writes "zh_CN" while BCP 47 names use a
    // hyphen.
    while (end < localeName.size() && localeName[end] != u'-' && localeName[end] != u'_')
        ++end;
    return localeName.left(end).toString().toLower();
}

bool AppLocalizations::isSupportedCode(QStringView languageCode)
{
    return languageCode == u"en" || languageCode == u"zh";
}

bool AppLocalizations::isSupported(const QLocale &locale)
{
    return isSupportedCode(languageCodeOf(locale.name()));
}

const AppLocalizations &lookupAppLocalizations(QStringView languageCode)
{
    // Built on first use and kept until the program ends, so callers may hold the returned
    // references.
    static const AppLocalizationsEn en;
    static const AppLocalizationsZh zh;
    if (languageCode == u"en")
        return en;
    if (languageCode == u"zh")
        return zh;
    throw std::invalid_argument("AppLocalizations has no bundle for the locale \""
                                + languageCode.toString().toStdString() + "\"");
}

const AppLocalizations &lookupAppLocalizations(const QLocale &locale)
{
    const QString code = AppLocalizations::languageCodeOf(locale.name());
    // Checked before delegating so that the exception names the full locale, not just its language
    // code.
    if (!AppLocalizations::isSupportedCode(code)) {
        throw std::invalid_argument("AppLocalizations has no bundle for the locale \""
                                    + locale.name().toStdString() + "\"");
    }
    return lookupAppLocalizations(code);
}

QString resolveInterfaceLanguage(const std::optional<QString> &chosen,
                                 const QStringList &systemLanguages)
{
    // A chosen value such as "zh-CN" is not an exact code, so it falls through to the system
    // languages.
    if (chosen && AppLocalizations::isSupportedCode(*chosen))
        return *chosen;
    for (const QString &name : systemLanguages) {
        const QString code = AppLocalizations::languageCodeOf(name);
        if (AppLocalizations::isSupportedCode(code))
            return code;
    }
    return QStringLiteral("zh");
}
