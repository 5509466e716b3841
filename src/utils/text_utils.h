#pragma once

#include <QString>
#include <QStringView>

// Trimming and white-space runs as the stored texts need them: white space is
// every character with the Unicode White_Space property plus U+FEFF (a stray
// byte-order mark). Offsets and lengths are UTF-16 code units.
namespace TextUtils {

bool isWhiteSpace(char16_t c);

// Leading and trailing white space removed.
QString trimmed(QStringView text);
bool isBlank(QStringView text);

// Every run of white space becomes one blank, and the result is trimmed.
QString collapseWhiteSpace(QStringView text);

} // namespace TextUtils
