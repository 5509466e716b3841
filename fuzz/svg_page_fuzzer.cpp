// An SVG page made ready for drawing: entities of its document type expanded,
// what it asks of the renderer counted, default text size, characters placed
// one by one split apart, and the book's pictures its <image> elements name
// written in. The pictures here are a fixed data: URI for some paths (with a
// size for PNG, so a picture named twice goes into the definitions, without
// one for JPEG) and none for the others, so every branch runs. The page is
// also sized to be drawn, as every drawing is.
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
    const auto dataUri = [](const QString &path) -> std::optional<PicturePage::Picture> {
        if (path.endsWith(QLatin1String(".png")))
            return PicturePage::Picture(QStringLiteral("data:image/png;base64,iVBORw0KGgo="),
                                        QSize(2, 3));
        if (path.endsWith(QLatin1String(".jpg")))
            return PicturePage::Picture(QStringLiteral("data:image/jpeg;base64,/9j/"));
        return std::nullopt;
    };
    const std::optional<PicturePage::PreparedSvg> prepared
        = PicturePage::preparedSvg(svg, QStringLiteral("OEBPS/images/page.svg"), dataUri);
    if (prepared) {
        // What comes back is itself a well-formed SVG that can be prepared
        // again (drawing a picture from the definitions counts a little
        // more, so a page just within the bounds may no longer be).
        QString refusal;
        const std::optional<PicturePage::PreparedSvg> again = PicturePage::preparedSvg(
            prepared->bytes, QStringLiteral("OEBPS/images/page.svg"), {}, &refusal);
        FUZZ_CHECK(again.has_value() || refusal.startsWith(QLatin1String("it draws more than")));
        FUZZ_CHECK(!again || again->blank == prepared->blank);
    }
    // Sized to be drawn: within the largest side, on both sides.
    for (const int width : {0, 300}) {
        const std::optional<PicturePage::PreparedSvg> sized
            = PicturePage::preparedForDrawing(svg, width);
        FUZZ_CHECK(!sized
                   || (sized->pixels.width() >= 1 && sized->pixels.height() >= 1
                       && sized->pixels.width() <= PicturePage::kMaxDrawnSide
                       && sized->pixels.height() <= PicturePage::kMaxDrawnSide));
    }
    return 0;
}
