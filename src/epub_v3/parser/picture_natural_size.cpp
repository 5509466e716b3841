/*
 * Works out the size in pixels at which a picture is naturally drawn, from its leading bytes. A
 * book's picture is looked up by its reference, the start of its archive entry is read, and the
 * bytes go either to the SVG path, which reads the root element's attributes, or to Qt's image
 * reader. Whatever can't be found, read or measured ends as an empty optional, so callers need
 * handle only that one outcome.
 */
#include "epub_v3/parser/picture_natural_size.h"

#include "epub_v3/parser/epub_asset_resolver.h"

#include <QBuffer>
#include <QImageIOHandler>
#include <QImageReader>
#include <QRegularExpression>
#include <QStringView>
#include <QXmlStreamReader>

#include <cmath>

namespace PictureNaturalSize {

namespace {

// An SVG length in pixels: a bare number or px, pt, pc, in, cm, mm, em or
// ex (a 16 px font); none for a percentage, a keyword or nothing positive.
std::optional<double> svgLength(QStringView text)
{
    text = text.trimmed();
    struct Unit
    {
        const char *name;
        double pixels;
    };
    // Absolute units follow from 96 pixels to the inch, so "12pt" gives 12 * 4 / 3 = 16. Each name
    // must stay two letters long, as chop(2) below relies on it.
    static constexpr Unit units[]
        = {{"px", 1.0},         {"pt", 4.0 / 3.0},  {"pc", 16.0}, {"in", 96.0},
           {"cm", 96.0 / 2.54}, {"mm", 9.6 / 2.54}, {"em", 16.0}, {"ex", 8.0}};
    double scale = 1.0;
    for (const Unit &unit : units) {
        if (text.endsWith(QLatin1String(unit.name), Qt::CaseInsensitive)) {
            text.chop(2);
            scale = unit.pixels;
            break;
        }
    }
    bool ok = false;
    // Trimmed again for a space before the unit. A "%" is not cut off above, so "50%" fails to
    // convert and gives none.
    const double number = text.trimmed().toDouble(&ok) * scale;
    if (!ok || !std::isfinite(number) || number <= 0)
        return std::nullopt;
    return number;
}

// Takes exactly four numbers, split by spaces or commas, and keeps the last two: "0 0 300,150"
// gives 300 x 150.
std::optional<QSizeF> viewBoxSize(QStringView text)
{
    QList<double> numbers;
    for (const QStringView part :
         text.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const double number = part.toDouble(&ok);
        if (!ok || !std::isfinite(number))
            return std::nullopt;
        numbers.append(number);
    }
    if (numbers.size() != 4 || numbers.at(2) <= 0 || numbers.at(3) <= 0)
        return std::nullopt;
    return QSizeF(numbers.at(2), numbers.at(3));
}

bool looksLikeXml(const QByteArray &bytes)
{
    const QByteArray head = bytes.left(512).toLower();
    return head.contains("<svg") || head.contains("<?xml") || head.contains("<!doctype svg");
}

// A quarter turn swaps the sides. The Rotate90 bit is also set in the 270 degree and the mirrored
// quarter turns, so the one test covers them.
std::optional<QSizeF> rasterSize(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return std::nullopt;
    // Drawn turned as its camera data says (the reading views turn it).
    if (reader.transformation() & QImageIOHandler::TransformationRotate90)
        size.transpose();
    return QSizeF(size);
}

} // namespace

namespace {

// Returns at the first start element, so bytes cut off after the root tag still give a size. With
// width "200" and viewBox "0 0 400 100" the height is 200 * 100 / 400 = 50.
std::optional<QSizeF> rootSize(const QByteArray &bytes)
{
    QXmlStreamReader xml(bytes);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() != QLatin1String("svg"))
            return std::nullopt;
        const QXmlStreamAttributes attributes = xml.attributes();
        const std::optional<double> width = svgLength(attributes.value(QLatin1String("width")));
        const std::optional<double> height = svgLength(attributes.value(QLatin1String("height")));
        const std::optional<QSizeF> box = viewBoxSize(attributes.value(QLatin1String("viewBox")));
        if (width && height)
            return QSizeF(*width, *height);
        // One absolute side keeps the viewBox's proportions.
        if (box && width)
            return QSizeF(*width, *width * box->height() / box->width());
        if (box && height)
            return QSizeF(*height * box->width() / box->height(), *height);
        // Without a usable width or height, the viewBox alone decides, and may itself be none.
        return box;
    }
    return std::nullopt;
}

} // namespace

std::optional<QSizeF> svgSize(const QByteArray &bytes)
{
    const std::optional<QSizeF> size = rootSize(bytes);
    // Checked again because a side derived from the proportions can overflow to infinity or shrink
    // to zero.
    if (!size || !std::isfinite(size->width()) || !std::isfinite(size->height())
        || size->width() <= 0 || size->height() <= 0)
        return std::nullopt;
    return size;
}

std::optional<QSizeF> fromBytes(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    if (looksLikeXml(bytes))
        return svgSize(bytes);
    return rasterSize(bytes);
}

std::optional<QSizeF> ofBookPicture(const ParsedEpub &book, const QString &src)
{
    const EpubAssetRef *record = EpubAssetResolver::findRecord(book, src);
    if (!record)
        return std::nullopt;
    try {
        const std::shared_ptr<EpubArchive> archive = EpubAssetResolver::archiveFor(book.filePath);
        const std::optional<int> index = archive->findFile(record->fullPath);
        if (!index)
            return std::nullopt;
        QByteArray start = archive->readEntryStart(*index, kHeaderBytes);
        std::optional<QSizeF> size = fromBytes(start);
        // A longer start is worth reading only when the first one came back full; a shorter one is
        // taken to be the whole entry.
        if (!size && start.size() == kHeaderBytes) {
            start = archive->readEntryStart(*index, kMaxHeaderBytes);
            size = fromBytes(start);
        }
        return size;
    } catch (const EpubError &) {
        return std::nullopt;
    }
}

} // namespace PictureNaturalSize
