#pragma once

#include <QByteArray>
#include <QString>

// How the image imports look at a picture before it becomes a page.
namespace ImagePageProbe {

// Reads only the header of the picture at `path`. Throws EpubCompileError
// naming the file, worded in English and in Chinese, when it is no file
// (a named pipe, a device: SpecialFile), when it is no picture
// the decoder knows, or when showing it would take more memory than the
// decoder may use (QImageReader::allocationLimit(), at four bytes a pixel).
void checkFile(const QString &path);

// Decodes `bytes` in full, with the photo's orientation applied, as a reader
// shows it, and tells whether the picture is taller than wide. A picture that
// does not decode, or is too large as above, throws EpubCompileError naming
// `fileName` and the reason.
bool isPortrait(const QByteArray &bytes, const QString &fileName);

} // namespace ImagePageProbe
