#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

// Page images with printed text for recognition tests: black text on white,
// one line per entry, in a CJK-capable sans font. Needs a QGuiApplication.
namespace TextImage {

QImage render(const QStringList &lines, const QSize &size = QSize(900, 400), int pixelSize = 40);
// Renders and writes the image (format from the suffix); false on failure.
bool save(const QString &path, const QStringList &lines, const QSize &size = QSize(900, 400),
          int pixelSize = 40);

} // namespace TextImage
