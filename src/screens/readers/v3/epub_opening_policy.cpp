/*
 * Keeps two process-wide settings in atomics, so they can be read and set from different threads
 * without a data race; they start as zero bytes and not held.
 */
#include "screens/readers/v3/epub_opening_policy.h"

#include <atomic>

namespace {

std::atomic<qint64> g_chapterFirstMinBytes {0};
std::atomic_bool g_backgroundLoadingHeld {false};

} // namespace

namespace EpubOpeningPolicy {

qint64 chapterFirstMinBytes()
{
    return g_chapterFirstMinBytes.load();
}

void setChapterFirstMinBytes(qint64 bytes)
{
    g_chapterFirstMinBytes.store(bytes);
}

bool backgroundLoadingHeld()
{
    return g_backgroundLoadingHeld.load();
}

void setBackgroundLoadingHeld(bool held)
{
    g_backgroundLoadingHeld.store(held);
}

} // namespace EpubOpeningPolicy
