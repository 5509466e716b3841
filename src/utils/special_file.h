#pragma once

#include "utils/app_error.h"

#include <QFileInfo>
#include <QString>

#include <optional>

// Files the program is given (picked, handed over by a second launch, found
// in a watched folder, a backup to restore) are read as files. An entry that
// is neither a file nor a folder (a named pipe, a device, a socket) is no
// such file: opening a named pipe to read waits until something writes to
// it, which may be never, and a device reads without end. Each such entry is
// refused, by its kind alone, before anything opens it.
namespace SpecialFile {

struct Refusal
{
    QString english;
    QString chinese;
};

// The refusal, in English and in Chinese naming the file, when `path`
// names something other than a file or a folder. Looks only at the entry
// (stat, symbolic links followed); never opens it. A file, a folder or
// nothing at all gives none: those are said as they are where they are read.
inline std::optional<Refusal> refusalFor(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isFile() || info.isDir())
        return std::nullopt;
    const QString name = info.fileName();
    return Refusal {QStringLiteral("Cannot read %1: it is not a regular file (a named pipe, a "
                                   "device or a socket)")
                        .arg(name),
                    QStringLiteral("无法读取 %1：这不是普通文件（而是命名管道、设备或套接字）")
                        .arg(name)};
}

// Throws AppError with the refusal when there is one.
inline void refuse(const QString &path)
{
    if (const std::optional<Refusal> refusal = refusalFor(path))
        throw AppError(refusal->english, refusal->chinese);
}

} // namespace SpecialFile
