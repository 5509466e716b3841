// The image-set compiler's look at each picture: decoding it in full with
// its orientation applied, whatever format the bytes claim to be.
#include "fuzz_support.h"

#include "utils/app_error.h"
#include "utils/image_page_probe.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        ImagePageProbe::isPortrait(FuzzSupport::bytes(data, size), QStringLiteral("page.png"));
    } catch (const AppError &) {
    }
    return 0;
}
