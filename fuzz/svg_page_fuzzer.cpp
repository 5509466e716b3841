// An SVG page made ready for drawing: entities of its document type expanded,
// what it asks of the renderer counted, default text size, characters placed
// one by one split apart, and the book's pictures its <image> elements name
// handed over beside it, with those it carries as data: addresses. The
// pictures here are fixed bytes for some paths
// (with a size for PNG, without one for JPEG) and none for the others, so
// every branch runs. The page is also sized to be drawn, as every drawing
// is, with the pictures it was handed.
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
    const auto bookPicture = [](const QString &path) -> std::optional<PicturePage::Picture> {
        if (path.endsWith(QLatin1String(".png")))
            return PicturePage::Picture {QByteArray("\x89PNG\r\n\x1a\n"), QSize(2, 3)};
        if (path.endsWith(QLatin1String(".jpg")))
            return PicturePage::Picture {QByteArray("\xff\xd8\xff"), QSize(), QStringLiteral("jpg")};
        return std::nullopt;
    };
    // The pictures it carries as data: addresses: a PNG read as one (with a
    // size), anything else not a picture.
    const auto carriedPicture = [](const QByteArray &bytes) -> std::optional<PicturePage::Picture> {
        if (bytes.startsWith("\x89PNG"))
            return PicturePage::Picture {bytes, QSize(4, 4)};
        return std::nullopt;
    };
    PicturePage::PageRefusal why = PicturePage::PageRefusal::None;
    const std::optional<PicturePage::PreparedSvg> prepared = PicturePage::preparedSvg(
        svg, QStringLiteral("OEBPS/images/page.svg"), bookPicture, nullptr, nullptr,
        carriedPicture, &why);
    // Refused for a reason, or made ready.
    FUZZ_CHECK(prepared.has_value() == (why == PicturePage::PageRefusal::None));
    if (prepared) {
        // What comes back is itself a well-formed SVG that can be prepared
        // again, and made ready to be drawn with the pictures handed over.
        QString refusal;
        const std::optional<PicturePage::PreparedSvg> again = PicturePage::preparedSvg(
            prepared->bytes, QStringLiteral("OEBPS/images/page.svg"), {}, &refusal);
        FUZZ_CHECK(again.has_value() || refusal.startsWith(QLatin1String("it draws more than")));
        FUZZ_CHECK(!again || again->blank == prepared->blank);
        const std::optional<PicturePage::PreparedSvg> drawn
            = PicturePage::preparedForDrawing(prepared->bytes, 300, nullptr, prepared->pictures);
        FUZZ_CHECK(!drawn || drawn->pictures.size() == prepared->pictures.size());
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
