#include "utils/image_page_probe.h"

#include "utils/epub_package.h"
#include "utils/special_file.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

namespace ImagePageProbe {

namespace {

// The decoder's reason exists in English only: the Chinese says what it
// means for the reader.
EpubCompileError notDecodable(const QString &fileName, const QString &reason)
{
    return EpubCompileError(
        QStringLiteral("Cannot decode the picture %1 (%2)").arg(fileName, reason),
        QStringLiteral("图片无法解码：%1（文件已损坏或不是图片）").arg(fileName));
}

// The header's verdict, before any pixel is decoded.
void checkHeader(QImageReader &reader, const QString &fileName)
{
    const QSize size = reader.size();
    if (!size.isValid()) {
        if (!reader.canRead())
            throw notDecodable(fileName, reader.errorString());
        return; // a format that tells its size only when decoded
    }
    const qint64 limitMiB = QImageReader::allocationLimit();
    const qint64 bytes = qint64(size.width()) * size.height() * 4;
    if (limitMiB > 0 && bytes > limitMiB * 1024 * 1024) {
        const QString width = QString::number(size.width());
        const QString height = QString::number(size.height());
        throw EpubCompileError(
            QStringLiteral("The picture %1 is too large to decode (%2 × %3 pixels)")
                .arg(fileName, width, height),
            QStringLiteral("图片太大，无法解码：%1（%2 × %3 像素）").arg(fileName, width, height));
    }
}

} // namespace

void checkFile(const QString &path)
{
    // Looked at before the decoder opens it: a named pipe would hold the
    // window until something writes to it.
    if (const std::optional<SpecialFile::Refusal> refusal = SpecialFile::refusalFor(path))
        throw EpubCompileError(refusal->english, refusal->chinese);
    QImageReader reader(path);
    checkHeader(reader, QFileInfo(path).fileName());
}

bool isPortrait(const QByteArray &bytes, const QString &fileName)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    checkHeader(reader, fileName);
    const QImage image = reader.read();
    if (image.isNull())
        throw notDecodable(fileName, reader.errorString());
    return image.width() < image.height();
}

} // namespace ImagePageProbe
