// The chapter parser (blocks, inline runs, styles, links) and the chapter
// text index the location strings are built on, over one chapter document.
#include "fuzz_support.h"

#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes = FuzzSupport::bytes(data, size);
    try {
        const NormalizedChapter chapter
            = ChapterXhtmlParser::parse(QStringLiteral("Text/chapter.xhtml"), bytes);
        const QString layout = chapterLayoutText(chapter.blocks);
        for (const LinkRange &link : chapter.linkRanges) {
            // Every link range lies within the layout text it indexes.
            FUZZ_CHECK(link.start >= 0 && link.start <= link.end && link.end <= layout.size());
        }
        for (const ContentBlockPtr &block : chapter.blocks) {
            blockPlainText(*block);
            blockAnchorId(*block);
        }
    } catch (const EpubError &) {
    }
    try {
        ChapterTextIndexer::build(bytes);
    } catch (const EpubError &) {
    }
    return 0;
}
