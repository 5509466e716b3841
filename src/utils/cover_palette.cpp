#include "utils/cover_palette.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <cstdlib>

namespace CoverPalette {

qint32 textHash(QStringView text)
{
    quint32 hash = 2166136261u;
    for (const QChar c : text) {
        hash ^= c.unicode();
        hash *= 16777619u;
    }
    return static_cast<qint32>(hash);
}

int colorIndex(QStringView text, int paletteSize)
{
    if (paletteSize <= 0)
        return 0;
    return static_cast<int>(std::llabs(static_cast<long long>(textHash(text))) % paletteSize);
}

QColor bookColorFor(QStringView displayTitle)
{
    return QColor::fromRgba(bookColors[size_t(colorIndex(displayTitle, int(bookColors.size())))]);
}

QColor catalogColorFor(QStringView title)
{
    return QColor::fromRgba(catalogColors[size_t(colorIndex(title, int(catalogColors.size())))]);
}

QString titleWithoutExtension(const QString &title)
{
    // \z, not $: a title ending in a line feed keeps its "extension".
    static const QRegularExpression extension(QStringLiteral("\\.[a-zA-Z0-9]+\\z"));
    QString result = title;
    const QRegularExpressionMatch match = extension.match(result);
    if (match.hasMatch())
        result.truncate(match.capturedStart());
    return result;
}

QString firstGrapheme(const QString &text)
{
    if (text.isEmpty())
        return QString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    return end <= 0 ? text : text.left(end);
}

QString glyphFor(const QString &displayTitle)
{
    const QString glyph = firstGrapheme(displayTitle);
    return glyph.isEmpty() ? QString::fromUtf16(placeholderGlyph) : glyph;
}

QString formatIconName(const QString &format)
{
    const QString key = format.toLower();
    if (key == QLatin1String("txt"))
        return QStringLiteral("description");
    if (key == QLatin1String("pdf"))
        return QStringLiteral("picture_as_pdf");
    if (key == QLatin1String("epub"))
        return QStringLiteral("import_contacts");
    if (key == QLatin1String("docx"))
        return QStringLiteral("article");
    if (key == QLatin1String("gallery") || key == QLatin1String("image"))
        return QStringLiteral("collections");
    return QStringLiteral("book");
}

} // namespace CoverPalette
