/*
 * Builds EPUB 3 packages either in memory or through a work folder on disk, from the same text
 * helpers and document builders. Text is first stripped of characters XML cannot hold, then
 * escaped, and goes into chapter pages and into single lines for the manifest, spine and
 * navigation list. Both writers gather those lines while chapters are added and join them into
 * nav.xhtml and content.opf at the end, so these two documents must come after the last chapter.
 * The folder writer keeps its lines as members between calls: construct it, add chapters in
 * reading order, finish, and remove the folder once the output is no longer needed.
 */
#include "utils/epub_package.h"

#include "utils/text_utils.h"
#include "utils/timestamp.h"
#include "utils/zip_package.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

namespace EpubText {

// One UTF-16 unit is enough to decide, because no white-space character lies outside the basic
// plane.
bool isTrimSpace(QChar c)
{
    return TextUtils::isWhiteSpace(c.unicode());
}

// Narrows the range from both ends without copying. The result points into the caller's
// characters, so it must not outlive them. When the text is all white space the first loop brings
// begin up to end, the second does not run, and an empty view comes back.
QStringView trimmedView(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimSpace(text[begin]))
        ++begin;
    while (end > begin && isTrimSpace(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

QString trimmed(QStringView text)
{
    return trimmedView(text).toString();
}

// Walks the UTF-16 units once and copies only what may stay. Surrogates are judged in pairs, so a
// character such as an emoji passes through as two units while a lone half is dropped.
QString sanitizeForXml(QStringView text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x20) {
            // Tab, line feed and carriage return are the only control characters below U+0020 that
            // XML 1.0 allows.
            if (c == 0x09 || c == 0x0A || c == 0x0D)
                out.append(QChar(c));
            continue;
        }
        if (c == 0x7F || c == 0xFFFE || c == 0xFFFF)
            continue;
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
                out.append(QChar(c));
                out.append(text[i + 1]);
                // Steps over the low half just copied; otherwise the next round would take it for
                // an unpaired one and drop it. When the high half has no partner, i stays put and
                // the following unit is judged on its own.
                ++i;
            }
            continue;
        }
        if (QChar::isLowSurrogate(c))
            continue;
        out.append(QChar(c));
    }
    return out;
}

namespace {

// A single pass over the input, so the ampersand of an entity just written is not escaped again:
// "a<b" becomes "a&lt;b". Text that already holds "&lt;" comes out as "&amp;lt;", so callers must
// pass plain text and escape it once. Apostrophes stay as they are, which is why attribute values
// here are put in double quotes.
QString escape(QStringView text, bool quotes)
{
    QString out;
    // Leaves about six percent of room for entities; text that needs more still works, at the cost
    // of a reallocation.
    out.reserve(text.size() + text.size() / 16);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out.append(u"&amp;");
            break;
        case u'<':
            out.append(u"&lt;");
            break;
        case u'>':
            out.append(u"&gt;");
            break;
        case u'"':
            if (quotes)
                out.append(u"&quot;");
            else
                out.append(c);
            break;
        default:
            out.append(c);
        }
    }
    return out;
}

} // namespace

QString escapeHtml(QStringView text)
{
    return escape(text, false);
}

QString escapeAttribute(QStringView text)
{
    return escape(text, true);
}

// Cleaning and escaping are separate needs: escaping alone would let a control character through,
// and one of those makes the whole document unparsable.
QString xmlText(QStringView text)
{
    return escapeHtml(sanitizeForXml(text));
}

QString xmlAttribute(QStringView text)
{
    return escapeAttribute(sanitizeForXml(text));
}

// The width is a minimum, not a limit: with width 4, 7 gives "0007" and 12345 gives "12345".
QString padded(qint64 number, int width)
{
    return QStringLiteral("%1").arg(number, width, 10, QLatin1Char('0'));
}

} // namespace EpubText

namespace EpubPackage {

using EpubText::xmlAttribute;
using EpubText::xmlText;

qint64 currentMicrosSinceEpoch()
{
    return Timestamp::now().microsSinceEpoch();
}

QString publicationIdentifier(qint64 micros)
{
    return QStringLiteral("urn:brindova:") + QString::number(micros);
}

// Date and time are both read from the converted value, since the conversion can change the day:
// 01:30 on 5 March at UTC+8 is written as 17:30 on 4 March.
QString formatEpubModified(const QDateTime &time)
{
    const QDateTime utc = time.toTimeZone(QTimeZone::utc());
    const QDate d = utc.date();
    const QTime t = utc.time();
    using EpubText::padded;
    return padded(d.year(), 4) + u'-' + padded(d.month(), 2) + u'-' + padded(d.day(), 2) + u'T'
        + padded(t.hour(), 2) + u':' + padded(t.minute(), 2) + u':' + padded(t.second(), 2) + u'Z';
}

// The comparison is exact, so ".PNG" would get the generic type; assetManifestLine passes its path
// through lowerExtension first. Extensions not listed, and an empty one, also get the generic
// type.
QString mimeTypeForExtension(const QString &extension)
{
    if (extension == u".jpg" || extension == u".jpeg")
        return QStringLiteral("image/jpeg");
    if (extension == u".png")
        return QStringLiteral("image/png");
    if (extension == u".gif")
        return QStringLiteral("image/gif");
    if (extension == u".svg")
        return QStringLiteral("image/svg+xml");
    return QStringLiteral("application/octet-stream");
}

QString lowerExtension(const QString &path)
{
    // Cutting at the last slash first keeps a dot in a folder name from counting: "a.b/page" has
    // no extension. Without a slash lastIndexOf gives -1, so the segment starts at 0 and is the
    // whole path.
    const QString segment = path.mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = segment.lastIndexOf(u'.');
    // Covers both no dot (-1) and a leading dot (0), so ".cover" has no extension while "Page.PNG"
    // gives ".png".
    if (dot <= 0)
        return {};
    return segment.mid(dot).toLower();
}

// Only the last extension goes, and case is kept: "books/a.tar.gz" gives "a.tar". A name that
// starts with its only dot is returned whole, so the result is not emptied by it.
QString titleBaseName(const QString &title)
{
    const QString segment = title.mid(title.lastIndexOf(u'/') + 1);
    const qsizetype dot = segment.lastIndexOf(u'.');
    if (dot <= 0)
        return segment;
    return segment.left(dot);
}

QString chapterFileName(int number)
{
    return QStringLiteral("chapter_") + EpubText::padded(number) + QStringLiteral(".xhtml");
}

// The full-path here must match the entry name under which both writers store the package
// document, as a reader finds the book through it.
QString containerXml()
{
    return QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
        "  <rootfiles>\n"
        "    <rootfile full-path=\"OEBPS/content.opf\" "
        "media-type=\"application/oebps-package+xml\"/>\n"
        "  </rootfiles>\n"
        "</container>");
}

// Adds the semicolon and indentation itself, so declarations are passed bare: "margin: 0" becomes
// "  margin: 0;" on its own line.
QString cssRule(const QString &selector, const QStringList &declarations)
{
    QString rule = selector + QStringLiteral(" {\n");
    for (const QString &declaration : declarations)
        rule += QStringLiteral("  ") + declaration + QStringLiteral(";\n");
    rule += QStringLiteral("}\n");
    return rule;
}

QString styleSheet(const QString &extraCss)
{
    // Built on the first call and shared afterwards; the language makes this initialisation safe
    // when several threads arrive together.
    static const QString kTemplate
        = cssRule(
              QStringLiteral("body"),
              {QStringLiteral("margin: 0"), QStringLiteral("padding: 1.25rem 1rem 4rem"),
               QStringLiteral("font-family: -apple-system, BlinkMacSystemFont, \"PingFang SC\", "
                              "\"Hiragino Sans GB\", sans-serif"),
               QStringLiteral("line-height: 1.8"), QStringLiteral("color: #222"),
               QStringLiteral("background: #fff")})
        + cssRule(QStringLiteral("h1"),
                  {QStringLiteral("font-size: 1.35rem"), QStringLiteral("margin: 0 0 1rem")})
        + cssRule(QStringLiteral("p"),
                  {QStringLiteral("margin: 0 0 1rem"), QStringLiteral("text-indent: 2em"),
                   QStringLiteral("word-break: break-word")})
        + cssRule(QStringLiteral("figure"),
                  {QStringLiteral("margin: 1rem 0"), QStringLiteral("text-align: center")})
        + cssRule(QStringLiteral("img"),
                  {QStringLiteral("max-width: 100%"), QStringLiteral("height: auto")});
    // The extra rules come last so that, at equal specificity, they override the template.
    return kTemplate + extraCss + u'\n';
}

// The title is escaped here but the body is inserted as it stands, so it must already be
// well-formed XHTML. The style sheet link is relative, which means the chapter has to lie directly
// in "OEBPS/".
QString chapterDocument(const EpubChapter &chapter, const QString &bodyClass)
{
    const QString title = xmlText(chapter.title);
    // Only the visible heading is dropped for picture books; the title element in the head keeps
    // its text.
    const QString heading = bodyClass == u"image-book"
        ? QString()
        : QStringLiteral("<h1>") + title + QStringLiteral("</h1>");
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE html>\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
                          "  <head>\n"
                          "    <title>")
        + title
        + QStringLiteral("</title>\n"
                         "    <link rel=\"stylesheet\" type=\"text/css\" href=\"styles.css\"/>\n"
                         "  </head>\n"
                         "  <body class=\"")
        + xmlAttribute(bodyClass) + QStringLiteral("\">\n    ") + heading + QStringLiteral("\n    ")
        + chapter.body + QStringLiteral("\n  </body>\n</html>");
}

// The manifest and the spine both take their ids from here, because an itemref works only if its
// idref equals the id of a manifest item.
QString chapterItemId(int position)
{
    return QStringLiteral("item_") + EpubText::padded(position);
}

// The "nav" property is what marks this item as the navigation document in EPUB 3; the file name
// alone would not.
QString navManifestLine()
{
    return QStringLiteral("<item id=\"nav\" href=\"nav.xhtml\" "
                          "media-type=\"application/xhtml+xml\" properties=\"nav\"/>");
}

QString cssManifestLine()
{
    return QStringLiteral("<item id=\"css\" href=\"styles.css\" media-type=\"text/css\"/>");
}

QString chapterManifestLine(int position, const QString &fileName)
{
    return QStringLiteral("<item id=\"") + chapterItemId(position) + QStringLiteral("\" href=\"")
        + xmlAttribute(fileName) + QStringLiteral("\" media-type=\"application/xhtml+xml\"/>");
}

QString assetManifestLine(int index, const QString &path)
{
    return QStringLiteral("<item id=\"asset_") + QString::number(index)
        + QStringLiteral("\" href=\"") + xmlAttribute(path) + QStringLiteral("\" media-type=\"")
        + mimeTypeForExtension(lowerExtension(path)) + QStringLiteral("\"/>");
}

QString spineLine(int position)
{
    return QStringLiteral("<itemref idref=\"") + chapterItemId(position) + QStringLiteral("\"/>");
}

QString navLine(const QString &fileName, const QString &title)
{
    return QStringLiteral("<li><a href=\"") + xmlAttribute(fileName) + QStringLiteral("\">")
        + xmlText(title) + QStringLiteral("</a></li>");
}

// The manifest lines, spine lines and modification time go in unescaped and must be ready-made
// markup. The package's unique-identifier attribute has to name the id of the dc:identifier
// element, here "pub-id".
QString buildContentOpf(const QString &author, const QStringList &manifestLines,
                        const QString &modified, const QString &identifier,
                        const QStringList &spineLines, const QString &title)
{
    // Cleaned before the emptiness test, so a title made only of control characters also becomes
    // "Untitled". One made of spaces is not empty and stays.
    const QString cleanTitle = xmlText(title);
    const QString cleanAuthor = xmlText(author);
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<package xmlns=\"http://www.idpf.org/2007/opf\" "
                          "unique-identifier=\"pub-id\" version=\"3.0\">\n"
                          "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
                          "    <dc:identifier id=\"pub-id\">")
        + xmlText(identifier) + QStringLiteral("</dc:identifier>\n    <dc:title>")
        + (cleanTitle.isEmpty() ? QStringLiteral("Untitled") : cleanTitle)
        + QStringLiteral("</dc:title>\n    <dc:creator>")
        + (cleanAuthor.isEmpty() ? QStringLiteral("未知") : cleanAuthor)
        + QStringLiteral("</dc:creator>\n"
                         "    <dc:language>zh-CN</dc:language>\n"
                         "    <meta property=\"dcterms:modified\">")
        + modified
        + QStringLiteral("</meta>\n"
                         "  </metadata>\n"
                         "  <manifest>\n    ")
        + manifestLines.join(QStringLiteral("\n    "))
        + QStringLiteral("\n  </manifest>\n"
                         "  <spine>\n    ")
        + spineLines.join(QStringLiteral("\n    ")) + QStringLiteral("\n  </spine>\n</package>");
}

QString buildNavXhtml(const QStringList &navLines)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE html>\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                          "xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
                          "  <head>\n"
                          "    <title>目录</title>\n"
                          "  </head>\n"
                          "  <body>\n"
                          "    <nav epub:type=\"toc\" id=\"toc\">\n"
                          "      <h1>目录</h1>\n"
                          "      <ol>\n        ")
        + navLines.join(QStringLiteral("\n        "))
        + QStringLiteral("\n      </ol>\n"
                         "    </nav>\n"
                         "  </body>\n"
                         "</html>");
}

// File names and asset paths serve both as archive entry names and as manifest references, so they
// should be unique across the book.
QByteArray buildReflowableEpub(const QString &title, const QString &author,
                               const QList<EpubChapter> &chapters, const QString &bodyClass,
                               const EpubAssets &extraAssets, const QString &extraCss)
{
    const QString identifier = publicationIdentifier(currentMicrosSinceEpoch());
    const QString modified = formatEpubModified(QDateTime::currentDateTimeUtc());
    using Compression = ZipPackageWriter::Compression;
    QByteArray bytes;
    try {
        ZipPackageWriter zip;
        // The EPUB container format requires this entry to be first and uncompressed, so that the
        // file type can be recognised from the leading bytes.
        zip.addBytes(QStringLiteral("mimetype"), QByteArray(kMimetype), Compression::Stored);
        zip.addBytes(QStringLiteral("META-INF/container.xml"), containerXml().toUtf8(),
                     Compression::Deflated);
        zip.addBytes(QStringLiteral("OEBPS/styles.css"), styleSheet(extraCss).toUtf8(),
                     Compression::Deflated);

        // Starts with the two fixed items; chapters follow, then assets, so the manifest keeps
        // that order.
        QStringList manifest {navManifestLine(), cssManifestLine()};
        QStringList spine;
        QStringList nav;
        for (qsizetype i = 0; i < chapters.size(); ++i) {
            const EpubChapter &chapter = chapters[i];
            // Positions count from 1, so the first chapter is "item_0001" in both manifest and
            // spine.
            const int position = static_cast<int>(i + 1);
            manifest.append(chapterManifestLine(position, chapter.fileName));
            spine.append(spineLine(position));
            nav.append(navLine(chapter.fileName, chapter.title));
            zip.addBytes(QStringLiteral("OEBPS/") + chapter.fileName,
                         chapterDocument(chapter, bodyClass).toUtf8(), Compression::Deflated);
        }
        for (qsizetype j = 0; j < extraAssets.size(); ++j) {
            manifest.append(assetManifestLine(static_cast<int>(j), extraAssets[j].path));
            zip.addBytes(QStringLiteral("OEBPS/") + extraAssets[j].path, extraAssets[j].bytes,
                         Compression::Deflated);
        }
        // Navigation and package documents are written after the loops because their lines are
        // complete only then.
        zip.addBytes(QStringLiteral("OEBPS/nav.xhtml"), buildNavXhtml(nav).toUtf8(),
                     Compression::Deflated);
        zip.addBytes(QStringLiteral("OEBPS/content.opf"),
                     buildContentOpf(author, manifest, modified, identifier, spine, title).toUtf8(),
                     Compression::Deflated);
        bytes = zip.close();
    } catch (const ZipPackageError &) {
        // Leaves the array empty so that an archive error and an empty result end in the same
        // exception below.
        bytes.clear();
    }
    if (bytes.isEmpty())
        throw EpubCompileError(QStringLiteral("生成 EPUB 失败"));
    return bytes;
}

} // namespace EpubPackage

EpubDirectoryWriter::EpubDirectoryWriter(const QString &parentDir, const QString &title,
                                         const QString &author)
    : m_title(title)
    , m_author(author)
{
    const qint64 micros = EpubPackage::currentMicrosSinceEpoch();
    m_identifier = EpubPackage::publicationIdentifier(micros);
    m_modified = EpubPackage::formatEpubModified(QDateTime::currentDateTimeUtc());

    // Two compiles in one microsecond would share a folder; step past taken names.
    QDir parent(parentDir);
    qint64 stamp = micros;
    QString name = QStringLiteral("epub_compile_") + QString::number(stamp);
    while (parent.exists(name))
        name = QStringLiteral("epub_compile_") + QString::number(++stamp);
    m_workDir = parent.absoluteFilePath(name);
    // mkpath creates missing parents too, so the first call also makes the work folder itself.
    if (!QDir().mkpath(m_workDir + QStringLiteral("/META-INF"))
        || !QDir().mkpath(m_workDir + QStringLiteral("/OEBPS")))
        throw EpubCompileError(QStringLiteral("无法创建临时目录: ") + m_workDir);

    writeFile(QStringLiteral("mimetype"), QByteArray(EpubPackage::kMimetype));
    writeFile(QStringLiteral("META-INF/container.xml"), EpubPackage::containerXml().toUtf8());
    writeFile(QStringLiteral("OEBPS/styles.css"), EpubPackage::styleSheet(QString()).toUtf8());
    // Set before any chapter is added, giving the same manifest order as the in-memory builder.
    m_manifest = {EpubPackage::navManifestLine(), EpubPackage::cssManifestLine()};
}

// Replaces an existing file of the same name. Folders are not created, so the path must lie in one
// the constructor made.
void EpubDirectoryWriter::writeFile(const QString &relativePath, const QByteArray &bytes)
{
    QFile file(m_workDir + u'/' + relativePath);
    // The order matters: each step runs only if the one before succeeded. QFile buffers its
    // writes, so a full disk may show up only at the flush, which is why that is checked too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
        || !file.flush())
        throw EpubCompileError(QStringLiteral("写入文件失败: ") + file.fileName()
                               + QStringLiteral(" (") + file.errorString() + u')');
}

void EpubDirectoryWriter::addChapter(const EpubChapter &chapter)
{
    // Read before the name is appended, since chapterCount() is the length of m_fileNames: the
    // first chapter gets 1.
    const int position = chapterCount() + 1;
    m_manifest.append(EpubPackage::chapterManifestLine(position, chapter.fileName));
    m_spine.append(EpubPackage::spineLine(position));
    m_nav.append(EpubPackage::navLine(chapter.fileName, chapter.title));
    m_fileNames.append(chapter.fileName);
    // The empty body class means that each chapter here shows its heading.
    writeFile(QStringLiteral("OEBPS/") + chapter.fileName,
              EpubPackage::chapterDocument(chapter, QString()).toUtf8());
}

// Call it after the last addChapter. The returned file lies inside the work folder, so it must be
// copied or moved out before removeWorkDir.
QString EpubDirectoryWriter::finish()
{
    // These two have to be on disk before zipping starts, as they are read back from there like
    // the chapters.
    writeFile(QStringLiteral("OEBPS/nav.xhtml"), EpubPackage::buildNavXhtml(m_nav).toUtf8());
    writeFile(QStringLiteral("OEBPS/content.opf"),
              EpubPackage::buildContentOpf(m_author, m_manifest, m_modified, m_identifier, m_spine,
                                           m_title)
                  .toUtf8());

    const QString output = m_workDir + QStringLiteral("/output.epub");
    using Compression = ZipPackageWriter::Compression;
    try {
        ZipPackageWriter zip(output);
        // Taken from the text rather than the file so the entry is exact.
        zip.addBytes(QStringLiteral("mimetype"), QByteArray(EpubPackage::kMimetype),
                     Compression::Stored);
        // The same relative name serves as archive entry and as disk path, so the folder layout
        // mirrors the package.
        const auto addFromDisk = [&](const QString &name) {
            zip.addFile(name, m_workDir + u'/' + name, Compression::Deflated);
        };
        addFromDisk(QStringLiteral("META-INF/container.xml"));
        addFromDisk(QStringLiteral("OEBPS/styles.css"));
        // as_const keeps the loop from detaching, and so copying, the shared list.
        for (const QString &fileName : std::as_const(m_fileNames))
            addFromDisk(QStringLiteral("OEBPS/") + fileName);
        addFromDisk(QStringLiteral("OEBPS/nav.xhtml"));
        addFromDisk(QStringLiteral("OEBPS/content.opf"));
        zip.close();
    } catch (const ZipPackageError &error) {
        // Callers of the writer need to catch only EpubCompileError; the archive's own reason is
        // kept in the message.
        throw EpubCompileError(QStringLiteral("生成 EPUB 失败: ") + error.message());
    }
    return output;
}

void EpubDirectoryWriter::removeWorkDir()
{
    // An empty path would make QDir mean the current directory, so it is ruled out before the
    // recursive removal. On a second call the folder is gone and nothing happens.
    if (!m_workDir.isEmpty() && QFileInfo::exists(m_workDir))
        QDir(m_workDir).removeRecursively();
}
