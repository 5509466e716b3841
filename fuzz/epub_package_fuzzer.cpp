// The EPUB package: container, package document, navigation document and
// NCX, the cover search, the resource resolver and every spine chapter
// through the chapter parser, as opening a book does.
#include "fuzz_support.h"

#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "services/book_import_service.h"

namespace {

// A book with 40 spine chapters has its first 16 parsed and the rest left out, so one input can't
// take up the run with chapters alone.
constexpr int kMaxChapters = 16;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    EpubArchive::setMaxEntryBytes(8 * 1024 * 1024);
    return 0;
}

// EpubError is the one accepted refusal. Any other exception type leaves this function and ends
// the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray zip = FuzzSupport::zipFromFileSet(FuzzSupport::bytes(data, size));
    if (zip.isEmpty())
        return 0;
    // The name is the same for every input, so successive books share one path.
    const QString path = FuzzSupport::writeScratchFile(QStringLiteral("book.epub"), zip);
    try {
        const std::shared_ptr<EpubArchive> archive = EpubArchive::fromBytes(zip);
        // The cover search has its own try, so its failure still lets the package be parsed.
        try {
            BookImportService::resolveEpubCoverRef(*archive);
        } catch (const EpubError &) {
        }
        const ParsedEpub book = EpubParser::parseArchive(*archive, path, QStringLiteral("Book"));
        for (const TocEntry &entry : book.toc)
            EpubAssetResolver::findRecord(book, entry.href);
        for (int i = 0; i < book.chapters.size() && i < kMaxChapters; ++i) {
            const SpineChapter &chapter = book.chapters.at(i);
            // Caught per chapter: a malformed one is dropped and the loop goes on to the next.
            try {
                const std::optional<QByteArray> bytes
                    = EpubAssetResolver::loadBytesSync(book, chapter.href);
                if (!bytes)
                    continue;
                const NormalizedChapter parsed = ChapterXhtmlParser::parse(chapter.href, *bytes);
                // Pictures and links of the chapter resolve against the book.
                for (const ContentBlockPtr &block : parsed.blocks) {
                    if (const ImageBlock *image = blockAs<ImageBlock>(block))
                        EpubAssetResolver::findRecord(book, image->src);
                }
                for (const LinkRange &link : parsed.linkRanges)
                    EpubAssetResolver::findRecord(book, link.href);
            } catch (const EpubError &) {
            }
        }
    } catch (const EpubError &) {
    }
    // Placed after the try so that it also runs when parsing failed. Whatever is still held under
    // this path would otherwise meet the next input's book, which has the same path.
    EpubAssetResolver::clearBook(path);
    return 0;
}
