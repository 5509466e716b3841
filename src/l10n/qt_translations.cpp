/*
 * Switches the default locale and Qt's own texts together, keeping at most one translator
 * installed through g_installed, which is emptied before a new load.
 */
#include "l10n/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

namespace QtTranslations {

namespace {
// Owns the installed translator, because installTranslator() does not take ownership.
std::unique_ptr<QTranslator> g_installed;
} // namespace

bool apply(const QString &languageCode)
{
    const bool chinese = languageCode == QLatin1String("zh");
    // Done before loading, so the default locale changes even when the catalogue fails to load.
    QLocale::setDefault(chinese ? QLocale(QLocale::Chinese, QLocale::China)
                                : QLocale(QLocale::English, QLocale::UnitedStates));
    if (g_installed) {
        QCoreApplication::removeTranslator(g_installed.get());
        g_installed.reset();
    }
    if (!chinese)
        return true;
    auto translator = std::make_unique<QTranslator>();
    // "qt_zh_CN" pulls in qtbase and the other module catalogues.
    if (!translator->load(QStringLiteral("qt_zh_CN"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    QCoreApplication::installTranslator(translator.get());
    g_installed = std::move(translator);
    return true;
}

} // namespace QtTranslations
