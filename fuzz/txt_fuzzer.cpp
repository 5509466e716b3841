// The plain-text compiler: decoding (UTF-8, GBK, GB2312, Latin-1), line
// ends, chapter headings, the chapter plan of large books and the split of
// small ones into chapter documents.
#include "fuzz_support.h"

#include "utils/txt_compile.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = TxtCompile::decodeText(FuzzSupport::bytes(data, size));
    const QList<EpubChapter> chapters = TxtCompile::splitTxtIntoChapters(text);
    FUZZ_CHECK(!chapters.isEmpty());
    const TxtCompile::TxtChapterPlan plan(text);
    for (int i = 0; i < plan.count() && i < 64; ++i)
        plan.chapter(i);
    return 0;
}
