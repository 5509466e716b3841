/*
 * Keeps one shared bridge in a function-local static, null until install() stores one; a later
 * install() replaces it for current() callers.
 */
#include "screens/readers/v3/reader_assistant_bridge.h"

namespace {

std::shared_ptr<ReaderAssistantBridge> &installed()
{
    static std::shared_ptr<ReaderAssistantBridge> bridge;
    return bridge;
}

} // namespace

void ReaderAssistantBridge::install(std::shared_ptr<ReaderAssistantBridge> bridge)
{
    installed() = std::move(bridge);
}

std::shared_ptr<ReaderAssistantBridge> ReaderAssistantBridge::current()
{
    return installed();
}
