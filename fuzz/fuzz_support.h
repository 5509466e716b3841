#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// An invariant of the code under test; a broken one is a finding.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #condition, __FILE__,          \
                         __LINE__);                                                                \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// Shared by the fuzz targets: a quiet Qt environment and a scratch folder.
namespace FuzzSupport {

// Creates the application object once (a QGuiApplication on the offscreen
// platform when `gui` is set, else a QCoreApplication) and silences Qt's
// message output, so a run prints only the fuzzer's own lines.
void init(bool gui = false);

// The fuzzer's input as bytes (no copy of the data is kept past the call).
inline QByteArray bytes(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

// Writes `content` to a file named `name` in this process's scratch folder
// and returns its path; the same name is overwritten by the next call.
QString writeScratchFile(const QString &name, const QByteArray &content);

// The scratch folder (removed when the process exits normally).
QString scratchDir();

} // namespace FuzzSupport

namespace FuzzSupport {

// The bytes of a ZIP archive made from `input`: a ZIP archive itself (it
// starts with "PK") is returned as it is; anything else is read as a set of
// files, each introduced by a line "@@ <entry name>" and running to the next
// such line, and packed into a fresh archive in that order. The fuzzer then
// spends its time on the documents inside rather than on checksums.
QByteArray zipFromFileSet(const QByteArray &input);

} // namespace FuzzSupport
