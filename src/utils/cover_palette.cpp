/*
 * Derives a drawn cover's colour, letter and icon from text alone. Both colour functions go
 * through colorIndex, which reduces textHash to a palette slot, while glyphFor builds on
 * firstGrapheme. No state is kept, so equal text gives equal results, but a title hashed with its
 * extension can land on another colour than the stripped one.
 */
#include "utils/cover_palette.h"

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
    // A hash of -13 with 8 colours gives 13 % 8 = 5.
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
    // A dot followed by one or more ASCII letters or digits at the very end;
    // a plain scan, as the shelf calls this for every card it paints.
    qsizetype start = title.size();
    while (start > 0) {
        const char16_t c = title.at(start - 1).unicode();
        const bool asciiAlnum
            = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        if (!asciiAlnum)
            break;
        --start;
    }
    // For "notes.txt" the scan stops at 6, just after the dot, and left(5) gives "notes". "notes."
    // has nothing after its dot and "notes" has no dot, so both stay whole. ".txt" becomes empty,
    // for which glyphFor has the placeholder.
    if (start == title.size() || start == 0 || title.at(start - 1) != QLatin1Char('.'))
        return title;
    return title.left(start - 1);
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
