#pragma once

#include <QString>

// The service's log: one line per call on standard error, with a UTC time.
// Callers never pass tokens, passwords or request bodies.
namespace ServiceLog {
void write(const QString &line);
}
