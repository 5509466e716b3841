// An SVG page made ready for drawing: default text size, characters placed
// one by one split apart, and the book's pictures its <image> elements name
// written in. The pictures here are a fixed data: URI for some paths and none
// for the others, so both the carried and the left-out branches run.
#include "fuzz_support.h"

#include "epub_v3/parser/picture_page.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray svg = FuzzSupport::bytes(data, size);
    const auto dataUri = [](const QString &path) -> std::optional<QString> {
        if (path.endsWith(QLatin1String(".png")))
            return QStringLiteral("data:image/png;base64,iVBORw0KGgo=");
        return std::nullopt;
    };
    const std::optional<PicturePage::PreparedSvg> prepared
        = PicturePage::preparedSvg(svg, QStringLiteral("OEBPS/images/page.svg"), dataUri);
    if (prepared) {
        // What comes back is itself an SVG that can be prepared again.
        const std::optional<PicturePage::PreparedSvg> again
            = PicturePage::preparedSvg(prepared->bytes, QStringLiteral("OEBPS/images/page.svg"));
        FUZZ_CHECK(again.has_value());
    }
    return 0;
}
