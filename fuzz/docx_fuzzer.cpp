// The word-processor compiler: the archive, the relationships, the main
// document's paragraphs, tables and pictures, and the chapter it becomes.
#include "fuzz_support.h"

#include "utils/docx_compile.h"
#include "utils/zip_package.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    ZipPackageReader::setMaxEntryBytes(8 * 1024 * 1024);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray zip = FuzzSupport::zipFromFileSet(FuzzSupport::bytes(data, size));
    if (zip.isEmpty())
        return 0;
    try {
        const DocxCompile::DocxContent content = DocxCompile::readDocx(zip);
        DocxCompile::renderDocBlocks(content.blocks);
    } catch (const AppError &) {
    }
    return 0;
}
