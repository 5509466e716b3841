#pragma once

#include <QColor>
#include <QRgb>
#include <QString>
#include <QStringView>

#include <array>

// What every drawn cover of a title shares: the generated typography covers,
// the shelf's placeholder covers and the catalog's letter covers. A title must
// get the same colour and glyph everywhere and on every run, which is why the
// hash is our own and never qHash (seeded per process).
namespace CoverPalette {

// Generated covers and shelf placeholders, in this order.
inline constexpr std::array<QRgb, 8> bookColors {
    0xFF8B9A94, 0xFFC4BBAF, 0xFF9E9296, 0xFF8E95A5, 0xFFB1A296, 0xFF858C96, 0xFFB2A4A4, 0xFF9EAC99,
};

// The remote catalog's letter covers, in this order.
inline constexpr std::array<QRgb, 5> catalogColors {
    0xFF5C7A72, 0xFF8A6F5A, 0xFF6D6F86, 0xFF7A5D6D, 0xFF55708D,
};

// The large glyph of a cover whose title is empty.
inline constexpr char16_t placeholderGlyph[] = u"书";

// 32-bit FNV-1a over the UTF-16 code units, read as a signed number. Depends
// on nothing but the characters, so it is the same on every run and machine.
qint32 textHash(QStringView text);

// |textHash(text)| mod paletteSize (computed in 64 bits, so INT_MIN is safe).
int colorIndex(QStringView text, int paletteSize);

// The palette colour of a display title (see titleWithoutExtension).
QColor bookColorFor(QStringView displayTitle);
QColor catalogColorFor(QStringView title);

// The title as covers and shelf cards show it: one trailing extension (a dot
// followed by ASCII letters or digits at the very end) removed.
QString titleWithoutExtension(const QString &title);

// The first user-perceived character (grapheme cluster); empty for "".
QString firstGrapheme(const QString &text);

// The cover's large glyph: the first grapheme, or placeholderGlyph for "".
QString glyphFor(const QString &displayTitle);

// The Material Icons ligature name for a book format (compared lower-cased):
// txt description, pdf picture_as_pdf, epub import_contacts, docx article,
// gallery/image collections, anything else book.
QString formatIconName(const QString &format);

} // namespace CoverPalette
