// The image-set compiler's look at each picture: decoding it in full with
// its orientation applied, whatever format the bytes claim to be; and the
// reader's look at a book picture's own size, from its header or its SVG
// root.
#include "fuzz_support.h"

#include "epub_v3/parser/picture_natural_size.h"
#include "utils/app_error.h"
#include "utils/image_page_probe.h"

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes = FuzzSupport::bytes(data, size);
    if (const std::optional<QSizeF> own = PictureNaturalSize::fromBytes(bytes))
        FUZZ_CHECK(own->width() > 0 && own->height() > 0 && std::isfinite(own->width())
                   && std::isfinite(own->height()));
    try {
        ImagePageProbe::isPortrait(bytes, QStringLiteral("page.png"));
    } catch (const AppError &) {
    }
    return 0;
}
