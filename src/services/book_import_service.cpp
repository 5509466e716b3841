#include "services/book_import_service.h"

#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "l10n/app_localizations.h"
#include "services/cover_generator.h"
#include "utils/app_error.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "utils/special_file.h"
#include "utils/storage_helper.h"
#include "utils/unified_epub_compiler.h"

#include <QFileInfo>
#include <QPdfDocument>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

namespace {

// Refuses the import: logs the English, which carries any detail the
// reader's parser gave, and throws the refusal in both languages.
[[noreturn]] void refuse(const QString &english, const QString &chinese)
{
    Logger::log(QStringLiteral("[Import][Refused] ") + english);
    throw UnreadableBookError(english, chinese);
}

// copyToSandbox hands back the path itself when nothing is there; for an
// import that would make a book whose file does not exist.
void requireSourceFile(const QString &path)
{
    if (QFileInfo(path).isDir())
        refuse(QStringLiteral("Cannot read %1: it is a folder, not a file").arg(path),
               QStringLiteral("无法读取 %1：这是文件夹，不是文件").arg(path));
    if (const std::optional<SpecialFile::Refusal> refusal = SpecialFile::refusalFor(path))
        refuse(refusal->english, refusal->chinese);
    if (!QFileInfo(path).isFile())
        refuse(QStringLiteral("Cannot read %1: the file does not exist").arg(path),
               QStringLiteral("无法读取 %1：文件不存在").arg(path));
}

// What the archive holds of the reading order, found the way the reader
// finds it. A chapter that is not there reads as a page saying so, so the
// book opens as long as one chapter is; one larger than the reader reads
// would fail the whole book when opened. Reads the archive's directory
// only, no chapter.
struct ChapterCheck
{
    int present = 0;
    QStringList missing; // archive paths
    QString problem; // English; empty when the chapters there can be read
};

ChapterCheck checkChapters(const ParsedEpub &book)
{
    ChapterCheck check;
    try {
        const std::shared_ptr<EpubArchive> archive = EpubArchive::fromFile(book.filePath);
        for (const SpineChapter &chapter : book.chapters) {
            const EpubAssetRef *record = EpubAssetResolver::findRecord(book, chapter.href);
            const std::optional<int> index
                = record ? archive->findFile(record->fullPath) : std::nullopt;
            if (!index) {
                check.missing.append(chapter.fullPath);
                continue;
            }
            archive->checkDeclaredSize(*index);
            ++check.present;
        }
    } catch (const EpubError &error) {
        check.problem = error.message();
    } catch (const std::exception &error) {
        check.problem = QString::fromLocal8Bit(error.what());
    }
    return check;
}

// The reader's own package parser must open the file and find a chapter to
// show in it; otherwise the import stops before anything is copied, so a
// file that could never be read leaves no copy, cover or record behind.
// The refusal names the book as the import does (`name`): a download's
// temporary file name would mean nothing to the user.
QCoro::Task<void> requireReadableEpub(QString path, QString name)
{
    const QFileInfo info(path);
    if (info.isDir())
        refuse(QStringLiteral("Not a readable EPUB book: %1 (it is a folder, not a file)").arg(name),
               QStringLiteral("无法阅读的 EPUB 图书：%1（这是文件夹，不是文件）").arg(name));
    requireSourceFile(path);
    QCoro::Task<EpubResult<ParsedEpub>> parsing
        = EpubParser::tryParse(QStringLiteral("import"), path, name);
    const EpubResult<ParsedEpub> parsed = co_await parsing;
    // The parser's reason (an archive or XML reader's text) exists in
    // English only: in Chinese the refusal says what it means for the user.
    if (!parsed.ok())
        refuse(QStringLiteral("Not a readable EPUB book: %1 (%2)").arg(name, parsed.error),
               QStringLiteral("无法阅读的 EPUB 图书：%1（文件已损坏或不是 EPUB 图书）").arg(name));
    const ParsedEpub book = *parsed.value;
    // A spine of items that are neither chapter documents nor pictures (each
    // a page of its own), with none of those to fall back on, would open on
    // an empty reader.
    if (book.chapters.isEmpty())
        refuse(QStringLiteral("Not a readable EPUB book: %1 (it has no chapter the reader can show)")
                   .arg(name),
               QStringLiteral("无法阅读的 EPUB 图书：%1（书中没有阅读器能显示的章节）").arg(name));
    QFuture<ChapterCheck> checking = QtConcurrent::run([book] { return checkChapters(book); });
    const ChapterCheck check = co_await checking;
    if (!check.problem.isEmpty())
        refuse(QStringLiteral("Not a readable EPUB book: %1 (%2)").arg(name, check.problem),
               QStringLiteral("无法阅读的 EPUB 图书：%1（有章节文件损坏或过大，无法读取）").arg(name));
    if (check.present == 0)
        refuse(QStringLiteral("Not a readable EPUB book: %1 (none of its chapters is in the file)")
                   .arg(name),
               QStringLiteral("无法阅读的 EPUB 图书：%1（文件里一个章节也没有）").arg(name));
    if (!check.missing.isEmpty())
        Logger::log(QStringLiteral("[Import] %1: %2 of %3 chapters are missing from the file (%4); "
                                   "each reads as a page saying so")
                        .arg(name, QString::number(check.missing.size()),
                             QString::number(book.chapters.size()),
                             check.missing.join(QStringLiteral(", "))));
}

// Whether the PDF engine opens the file as a PDF with pages. One locked by
// a password is a PDF all the same: the reader says so when it is opened.
bool opensAsPdf(const QString &path)
{
    QPdfDocument document;
    const QPdfDocument::Error error = document.load(path);
    const bool opens = error == QPdfDocument::Error::IncorrectPassword
        || error == QPdfDocument::Error::UnsupportedSecurityScheme
        || (error == QPdfDocument::Error::None && document.pageCount() > 0);
    document.close();
    return opens;
}

// A file named like a PDF must be one: otherwise it would only fail once
// opened from the shelf.
QCoro::Task<void> requireReadablePdf(QString path, QString name)
{
    requireSourceFile(path);
    QFuture<bool> opening = QtConcurrent::run([path] { return opensAsPdf(path); });
    const bool opens = co_await opening;
    if (opens)
        co_return;
    refuse(QStringLiteral("Not a readable PDF file: %1 (the file is damaged or not a PDF)").arg(name),
           QStringLiteral("无法阅读的 PDF 文件：%1（文件已损坏或不是 PDF）").arg(name));
}

void report(const BookImportOptions &options, QStringView english, QStringView chinese)
{
    if (!options.onProgress)
        return;
    options.onProgress(options.l10n ? options.l10n->pick(english, chinese) : chinese.toString());
}

// A failure worded in both languages, in the interface's; any other in its
// one language.
QString appErrorIn(const AppError &error, const AppLocalizations &l10n)
{
    return l10n.isChinese() && !error.chinese().isEmpty() ? error.chinese() : error.message();
}

} // namespace

QString UnreadableBookError::messageIn(const AppLocalizations &l10n) const
{
    return appErrorIn(*this, l10n);
}

QString importFailureText(const std::exception &error, const AppLocalizations &l10n)
{
    if (const auto *failure = dynamic_cast<const AppError *>(&error))
        return appErrorIn(*failure, l10n);
    return errorText(error);
}

QCoro::Task<Book> BookImportService::buildImportedBook(QString extension, QString path,
                                                       QString title, BookImportOptions options)
{
    const QString ext = extension.toLower();
    // Taken before any work, so a long compile still records when it began.
    const Timestamp importedAt = Timestamp::now();
    // No format has a book in nothing; said plainly rather than as whatever
    // the format's reader makes of it.
    if (const QFileInfo info(path); info.isFile() && info.size() == 0)
        refuse(QStringLiteral("Cannot import %1: the file is empty").arg(info.fileName()),
               QStringLiteral("无法导入 %1：文件是空的").arg(info.fileName()));

    QString format;
    QString filePath;
    QString coverPath;
    if (ext == QLatin1String("txt")) {
        report(options, u"Compiling the text…", u"正在编译文本内容…");
        requireSourceFile(path);
        CompileProgress compiling;
        if (options.onProgress)
            compiling = [options](const QString &english, const QString &chinese) {
                report(options, english, chinese);
            };
        const CompiledPublication compiled
            = co_await UnifiedEpubCompiler::compileTxt(path, title, options.author, compiling);
        if (compiled.damagedBytes > 0 && options.onNote) {
            const QString count = QString::number(compiled.damagedBytes);
            const QString english = compiled.damagedBytes == 1
                ? QStringLiteral("Imported %1: 1 damaged byte could not be read and shows as "
                                 "“\uFFFD”")
                      .arg(title)
                : QStringLiteral("Imported %1: %2 damaged bytes could not be read and show as "
                                 "“\uFFFD”")
                      .arg(title, count);
            const QString chinese
                = QStringLiteral("已导入 %1：%2 个损坏的字节无法识别，显示为“\uFFFD”")
                      .arg(title, count);
            options.onNote(options.l10n ? options.l10n->pick(english, chinese) : chinese);
        }
        report(options, u"Making the cover…", u"正在生成封面…");
        coverPath = co_await CoverGenerator::generateTypographyCover(title, QStringLiteral("txt"));
        format = QStringLiteral("epub");
        filePath = compiled.epubPath;
    } else if (ext == QLatin1String("docx")) {
        report(options, u"Converting the DOCX…", u"正在转换 DOCX…");
        requireSourceFile(path);
        const CompiledPublication compiled
            = co_await UnifiedEpubCompiler::compileDocx(path, title, options.author);
        report(options, u"Making the cover…", u"正在生成封面…");
        coverPath = co_await CoverGenerator::generateTypographyCover(title, QStringLiteral("docx"));
        format = QStringLiteral("epub");
        filePath = compiled.epubPath;
    } else if (ext == QLatin1String("epub")) {
        report(options, u"Copying to the library…", u"正在复制到书库…");
        QCoro::Task<void> checking = requireReadableEpub(path, title);
        co_await checking;
        filePath = co_await StorageHelper::copyToSandbox(path);
        report(options, u"Extracting the cover…", u"正在提取封面…");
        const std::optional<QString> extracted
            = co_await tryExtractEpubCover(StorageHelper::getAbsolutePath(filePath));
        if (extracted)
            coverPath = *extracted;
        else
            coverPath
                = co_await CoverGenerator::generateTypographyCover(title, QStringLiteral("epub"));
        format = QStringLiteral("epub");
    } else {
        report(options, u"Copying to the library…", u"正在复制到书库…");
        if (ext == QLatin1String("pdf")) {
            QCoro::Task<void> checking = requireReadablePdf(path, title);
            co_await checking;
        }
        requireSourceFile(path);
        filePath = co_await StorageHelper::copyToSandbox(path);
        report(options, u"Making the cover…", u"正在生成封面…");
        coverPath = co_await CoverGenerator::generateTypographyCover(title, ext);
        format = ext;
    }

    Book book;
    book.title = title;
    book.author = options.author;
    book.format = format;
    book.filePath = filePath;
    book.coverPath = coverPath;
    book.lastReadAt = importedAt;
    book.createdAt = importedAt;
    book.importSourceType = options.importSourceType;
    book.sourceFingerprint = options.sourceFingerprint;
    book.sourceOriginalPath = options.sourceOriginalPath;
    if (options.importSourceType == QLatin1String("auto_scan"))
        book.importedAt = importedAt;
    co_return book;
}
