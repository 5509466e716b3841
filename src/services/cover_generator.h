#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

// Typography covers for books that bring no cover image of their own: the
// palette colour of the title, its first character large and faint, the title
// near the bottom and the format's icon (Material Icons, by ligature name).
//
// Drawing needs a QGuiApplication (fonts); it runs on the calling thread, the
// file is written on the thread pool.
class CoverGenerator
{
public:
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 600;
    static constexpr qreal kTitleMaxWidth = 340;
    static constexpr int kTitleMaxLines = 2;

    // Draws the cover, encodes it as PNG and stores it as "cover_" + stamp +
    // ".png" in the covers folder (never over an existing file); returns the
    // stored path "covers/...". Throws AppError when drawing, encoding or
    // writing fails.
    static QCoro::Task<QString> generateTypographyCover(QString title, QString format);

    // The 400x600 picture generateTypographyCover stores.
    static QImage renderTypographyCover(const QString &title, const QString &format);

    // The Material Icons ligature of a format (see CoverPalette::formatIconName).
    static QString getFormatIcon(const QString &format);

    // The title lines as drawn: at most two, each at most kTitleMaxWidth wide,
    // the last ending in "..." when the title does not fit.
    static QStringList titleLines(const QString &displayTitle);

    // Whether the icon font is available; without it the icon is left out
    // rather than drawn as its ligature name in letters.
    static bool iconFontAvailable();
};
