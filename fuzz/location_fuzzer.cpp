// Location strings: parsing any text against a parsed chapter, and every
// generated location parsing back to the place it was made from.
#include "fuzz_support.h"

#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/epub_archive.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

const QStringList kSpine {QStringLiteral("cover"), QStringLiteral("c1"), QStringLiteral("c2")};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const QString location = QString::fromStdString(provider.ConsumeRandomLengthString(256));
    // The upper bound is inclusive, hence the - 1: with three spine entries the index is 0, 1 or
    // 2.
    const int chapterIndex = provider.ConsumeIntegralInRange<int>(0, int(kSpine.size()) - 1);
    const std::vector<int> offsets {provider.ConsumeIntegral<int>(),
                                    provider.ConsumeIntegral<int>()};
    // Drawn last because it takes everything left in the input.
    const std::string chapterText = provider.ConsumeRemainingBytesAsString();
    // The explicit length keeps zero bytes inside the chapter from cutting it short.
    const QByteArray chapter(chapterText.data(), qsizetype(chapterText.size()));

    // Stays empty when building throws. The location text is still parsed against it, and the
    // round trip further down is skipped.
    ChapterTextIndex index;
    try {
        index = ChapterTextIndexer::build(chapter);
    } catch (const EpubError &) {
    }
    // As the reader does: chapters it has no index for give an empty one.
    const EpubCfiCodec::IndexForChapter indexFor = [&](int i) {
        return i == chapterIndex ? index : ChapterTextIndex();
    };
    try {
        EpubCfiCodec::parse(location, int(kSpine.size()), indexFor);
    } catch (const EpubCfiError &) {
    }

    if (index.isEmpty())
        return 0;
    const int total = index.totalLength();
    for (int raw : offsets) {
        // Taking the remainder unsigned keeps a negative raw value in range: with a total of 10,
        // -1 becomes 4294967295 % 11 = 3. The + 1 lets the offset reach the very end of the text.
        const int offset = total > 0 ? int((unsigned(raw) % unsigned(total + 1))) : 0;
        const QString generated = EpubCfiCodec::generate(kSpine, index, {chapterIndex, offset});
        // Not in a try: a generated location that the parser refuses throws out of the target and
        // ends the run.
        const ReadingPosition back = EpubCfiCodec::parse(generated, int(kSpine.size()), indexFor);
        // The inner parentheses keep the macro from splitting its argument at the comma.
        FUZZ_CHECK(back == (ReadingPosition {chapterIndex, offset}));
    }
    const int a = int(unsigned(offsets[0]) % unsigned(total + 1));
    const int b = int(unsigned(offsets[1]) % unsigned(total + 1));
    // Ordered so that the start does not come after the end; equal offsets give an empty
    // selection.
    const ReadingSelectionCfiRange range = EpubCfiCodec::generateRange(
        kSpine, index, {chapterIndex, std::min(a, b), std::max(a, b)});
    // Both ends only have to parse; the positions they give are not compared.
    EpubCfiCodec::parse(range.startCfi, int(kSpine.size()), indexFor);
    EpubCfiCodec::parse(range.endCfi, int(kSpine.size()), indexFor);
    return 0;
}
