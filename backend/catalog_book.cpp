/*
 * Builds the catalog's description of one book from its EPUB file, together with the text folding,
 * word counting and grade bands that description rests on. read() drives it all: it opens the
 * archive, has the engine parse it, goes back to the package document for metadata, then walks the
 * spine once, gathering every text figure in the same pass. One byte budget runs through that
 * walk, so the chapters are limited together and not only singly. The grade estimate and the
 * preview choice wait until the walk is done, and the search texts are folded last, from the
 * finished fields.
 */
#include "catalog_book.h"

#include "catalog_preview.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/picture_page.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <pugixml.hpp>

namespace {

constexpr const char *kDcNamespace = "http://purl.org/dc/elements/1.1/";
// A chapter with this much text makes a preview worth reading.
constexpr int kPreviewMinChars = 300;

// Kana, Han ideographs and Hangul syllables. Three figures lean on this one definition: countWords
// takes each such character as a word, countForLevel leaves them out, and read() withholds the
// grade when their share is too high.
bool isCjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) // kana
        || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
        || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xAC00 && c <= 0xD7AF)
        || (c >= 0x20000 && c <= 0x2FFFF);
}

// Appends text in document order, depth first. The space after each child element keeps
// neighbouring blocks apart: "<p>One</p><p>Two</p>" gives "One Two " and not "OneTwo". Surplus
// spaces do no harm, as chapterText collapses them.
void appendRunningText(const pugi::xml_node &node, QString &out)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            out += EpubXml::str(child.value());
        } else if (child.type() == pugi::node_element) {
            const QString name = EpubXml::localName(child).toLower();
            if (name == QLatin1String("script") || name == QLatin1String("style"))
                continue;
            appendRunningText(child, out);
            out += QLatin1Char(' ');
        }
    }
}

// A chapter's running text. `budget` is what the book may still inflate:
// a book that needs more is refused as a whole (EpubError), as is a chapter
// larger than the archive's entry cap.
QString chapterText(const EpubArchive &archive, const QString &path, qint64 &budget)
{
    // A spine item that the archive does not hold gives empty text and costs no budget.
    const std::optional<int> index = archive.findFile(path);
    if (!index)
        return {};
    // The size check, the read and the budget test stand outside the try block below, so an
    // EpubError from them reaches the caller of read(). Moving them inside would turn a refused
    // book into one with empty chapters.
    archive.checkDeclaredSize(*index);
    const QByteArray bytes = archive.readEntry(*index);
    // The budget is the caller's own variable, lowered by the bytes really read and not by the
    // length of the extracted text. Using it up exactly is still allowed.
    budget -= bytes.size();
    if (budget < 0)
        throw EpubError(QStringLiteral("EPUB text too large: the chapters expand beyond %1 MiB")
                            .arg(CatalogBookReader::kMaxBookTextBytes / (1024 * 1024)));
    try {
        pugi::xml_document doc;
        EpubXml::load(doc, bytes, path);
        pugi::xml_node root = doc.document_element();
        // Without a body element the whole root is read. Names are compared without prefix or
        // case.
        pugi::xml_node body = root;
        for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
            if (EpubXml::localName(child).toLower() == QLatin1String("body"))
                body = child;
        }
        QString text;
        appendRunningText(body, text);
        return EpubXml::collapseWhitespace(text);
    } catch (const EpubError &) {
        return {}; // a broken chapter adds nothing to the figures
    }
}

// Recurses with the nesting of the entries and gives one node for each, so the shape and order of
// the contents stay as parsed.
QList<CatalogTocNode> tocNodes(const QList<TocEntry> &entries)
{
    QList<CatalogTocNode> nodes;
    // A target that the preview would not keep as a link (a script, a
    // server the client would be made to ask) is left out; its title stays.
    for (const TocEntry &entry : entries)
        nodes.append({entry.title,
                      CatalogPreview::isSafeLink(entry.href) ? entry.href : QString(),
                      tocNodes(entry.children)});
    return nodes;
}

struct PackageMetadata
{
    QString subtitle;
    QString language;
    QStringList subjects;
};

// Collects what read() takes from the package document itself. A missing document leaves all
// fields empty, but a parse error is not caught here, unlike in chapterText, and so ends the
// reading of the book.
PackageMetadata readMetadata(const EpubArchive &archive, const QString &opfPath)
{
    PackageMetadata out;
    const std::optional<QByteArray> bytes = archive.readFile(opfPath);
    if (!bytes)
        return out;
    pugi::xml_document doc;
    EpubXml::load(doc, *bytes, opfPath);
    pugi::xml_node metadata;
    for (pugi::xml_node child = doc.document_element().first_child(); child;
         child = child.next_sibling()) {
        if (EpubXml::localName(child) == QLatin1String("metadata"))
            metadata = child;
    }
    // Parallel lists: the id at a position belongs to the title at the same position, so both must
    // grow together, even when a title has no id.
    QStringList titles;
    QStringList titleIds;
    QString subtitleId;
    bool hasTitleTypes = false;
    for (pugi::xml_node node = metadata.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element)
            continue;
        const QString text = EpubXml::collapseWhitespace(EpubXml::allText(node));
        if (EpubXml::isElement(node, kDcNamespace, "title")) {
            titles.append(text);
            titleIds.append(EpubXml::attribute(node, "id"));
        } else if (EpubXml::isElement(node, kDcNamespace, "language")) {
            // The first language that is not empty wins, cut to its primary subtag: "en-US"
            // becomes "en".
            if (out.language.isEmpty())
                out.language = text.section(QLatin1Char('-'), 0, 0).toLower();
        } else if (EpubXml::isElement(node, kDcNamespace, "subject")) {
            if (!text.isEmpty() && !out.subjects.contains(text))
                out.subjects.append(text);
        } else if (EpubXml::localName(node) == QLatin1String("meta")
                   && EpubXml::attribute(node, "property") == QLatin1String("title-type")) {
            // The refines value is a fragment such as "#t2", and mid(1) leaves "t2". It is only
            // noted here and looked up after the loop, since the title it names may come later.
            hasTitleTypes = true;
            if (text == QLatin1String("subtitle"))
                subtitleId = EpubXml::attribute(node, "refines").mid(1);
        }
    }
    // A title marked as subtitle wins. The second title is taken only when no title carries a type
    // and it differs from the first; once types are used without naming a subtitle, the field
    // stays empty.
    if (!subtitleId.isEmpty()) {
        const qsizetype at = titleIds.indexOf(subtitleId);
        if (at >= 0)
            out.subtitle = titles.at(at);
    } else if (!hasTitleTypes && titles.size() > 1 && titles.at(1) != titles.at(0)) {
        out.subtitle = titles.at(1);
    }
    return out;
}

// The rank is the position in the list, from 0 for "Children" to 3 for "Adult". The names must
// match those levelForGrade sets, or the book falls to 99, the same rank as a book without a
// reading level.
int audienceRankOf(const QString &stage)
{
    static const QStringList stages = {QStringLiteral("Children"), QStringLiteral("Middle grade"),
                                       QStringLiteral("Teen"), QStringLiteral("Adult")};
    const qsizetype at = stages.indexOf(stage);
    return at < 0 ? 99 : int(at);
}

// Letters and words of alphabetic running text for the grade estimate. Lone
// letters other than "a" and "I" are left out: in technical books they are
// mostly symbols, and counting them as words makes the text look easy.
void countForLevel(const QString &text, qint64 &letters, qint64 &words)
{
    qint64 run = 0;
    char32_t only = 0;
    // Closes the current run of letters and counts it if it passes as a word. Calling it with no
    // run open changes nothing, so several separators in a row are harmless.
    auto endRun = [&] {
        if (run > 1 || (run == 1 && (only == U'a' || only == U'A' || only == U'I'))) {
            letters += run;
            ++words;
        }
        run = 0;
    };
    for (const char32_t c : text.toUcs4()) {
        if (QChar::isLetter(c) && !isCjk(c)) {
            if (run == 0)
                only = c;
            // Apostrophes neither count nor end the run, so "don't" is one word of four letters.
            // Digits, hyphens and CJK characters do end it.
            ++run;
        } else if (c != U'\'' && c != U'\u2019') {
            endRun();
        }
    }
    // Text that ends on a letter still has a run open here.
    endRun();
}

} // namespace

QString CatalogBookReader::searchWords(const QString &text)
{
    const QString folded = text.toCaseFolded();
    QString out;
    out.reserve(folded.size());
    // Starting as if after a space keeps leading punctuation from producing one. As two spaces
    // never follow each other, a single chop at the end is enough.
    bool space = true;
    for (const QChar c : folded) {
        // Surrogate halves pass: letters outside the first plane stay whole.
        if (c.isLetterOrNumber() || c.isMark() || c.isSurrogate()) {
            out += c;
            space = false;
        } else if (!space) {
            out += QLatin1Char(' ');
            space = true;
        }
    }
    if (out.endsWith(QLatin1Char(' ')))
        out.chop(1);
    return out;
}

qint64 CatalogBookReader::countWords(const QString &text)
{
    qint64 words = 0;
    bool inWord = false;
    for (const char32_t c : text.toUcs4()) {
        if (isCjk(c)) {
            ++words;
            // Ends the word, so that letters right after a CJK character start a new one: three
            // ideographs followed by "abc" make four words.
            inWord = false;
        } else if (QChar::isLetterOrNumber(c)) {
            if (!inWord)
                ++words;
            // Apostrophes and hyphens leave this flag as it is: "well-known" is one word, and a
            // dash standing between spaces adds none.
            inWord = true;
        } else if (c != U'\'' && c != U'\u2019' && c != U'-') {
            inWord = false;
        }
    }
    return words;
}

// Each band includes its lower bound and excludes its upper one, so exactly 3 is "3-5". Sentence
// and chapter averages are left at 0 for the caller to fill in.
CatalogReadingLevel CatalogBookReader::levelForGrade(double grade)
{
    CatalogReadingLevel level;
    level.difficultyScore = grade;
    if (grade < 3) {
        level.gradeBand = QStringLiteral("K-2");
        level.audienceStage = QStringLiteral("Children");
        level.ageRange = QStringLiteral("5-8");
    } else if (grade < 6) {
        level.gradeBand = QStringLiteral("3-5");
        level.audienceStage = QStringLiteral("Children");
        level.ageRange = QStringLiteral("8-11");
    } else if (grade < 9) {
        level.gradeBand = QStringLiteral("6-8");
        level.audienceStage = QStringLiteral("Middle grade");
        level.ageRange = QStringLiteral("11-14");
    } else if (grade < 13) {
        level.gradeBand = QStringLiteral("9-12");
        level.audienceStage = QStringLiteral("Teen");
        level.ageRange = QStringLiteral("14-18");
    } else {
        level.gradeBand = QStringLiteral("College");
        level.audienceStage = QStringLiteral("Adult");
        level.ageRange = QStringLiteral("18+");
    }
    // Cut at 6 and 12, not along the bands above: grade 12.5 is band "9-12" but "Advanced".
    level.level = grade < 6 ? QStringLiteral("Beginner")
        : grade < 12        ? QStringLiteral("Intermediate")
                            : QStringLiteral("Advanced");
    return level;
}

CatalogBook CatalogBookReader::read(const QString &filePath, const QString &relativeName)
{
    const std::shared_ptr<EpubArchive> archive = EpubArchive::fromFile(filePath);
    // Drops the folder and only the last suffix: "a/Vol.1.epub" gives "Vol.1". It stands in when
    // the book has no title.
    const QString baseName = QFileInfo(relativeName).completeBaseName();
    const ParsedEpub parsed = EpubParser::parseArchive(*archive, filePath, baseName);
    const PackageMetadata metadata = readMetadata(*archive, parsed.opfPath);

    CatalogBook book;
    // Hashes the name and not the content, so an edited file keeps its id while a renamed or moved
    // one gets a new one.
    book.id = QString::fromLatin1(
        QCryptographicHash::hash(relativeName.toUtf8(), QCryptographicHash::Sha1).toHex().left(12));
    book.title = parsed.title.trimmed().isEmpty() ? baseName : parsed.title.trimmed();
    book.subtitle = metadata.subtitle;
    book.author = parsed.author.value_or(QString()).trimmed();
    book.language = metadata.language;
    book.filename = relativeName;
    book.filePath = filePath;
    book.categories = metadata.subjects;
    for (const EpubAssetRef &item : parsed.manifest) {
        if (item.mediaType.startsWith(QLatin1String("image/"))) {
            book.tags.append(QStringLiteral("Illustrated"));
            break;
        }
    }
    if (parsed.isFixedLayout)
        book.tags.append(QStringLiteral("Fixed layout"));
    book.chapterCount = int(parsed.chapters.size());
    book.toc = tocNodes(parsed.toc);

    qint64 letters = 0;
    qint64 levelWords = 0;
    qint64 sentences = 0;
    qint64 cjk = 0;
    // Candidates for the preview when no chapter reaches kPreviewMinChars. Sizes start at -1 so
    // that even an empty text chapter sets longest. The first picture is taken only if no chapter
    // has text; a book without chapters ends with -1.
    int longest = -1;
    qsizetype longestSize = -1;
    int firstPicture = -1;
    qint64 budget = kMaxBookTextBytes;
    for (const SpineChapter &chapter : parsed.chapters) {
        QString title = chapter.title.value_or(QString()).trimmed();
        if (title.isEmpty())
            title = QStringLiteral("Chapter %1").arg(chapter.index + 1);
        // A picture page holds no text: its bytes are a picture, not read
        // as a document (nor counted against the text the book may hold).
        const bool picture = PicturePage::isPictureType(chapter.mediaType);
        // Added before pictures are skipped, so they keep their place in the spine order.
        book.chapters.append({chapter.fullPath, title, picture});
        if (picture) {
            ++book.pictureCount;
            if (firstPicture < 0)
                firstPicture = chapter.index;
            continue;
        }
        const QString text = chapterText(*archive, chapter.fullPath, budget);
        book.wordCount += countWords(text);
        // Kept apart from wordCount, which also takes in numbers, CJK characters and lone letters.
        countForLevel(text, letters, levelWords);
        for (const char32_t c : text.toUcs4()) {
            if (isCjk(c))
                ++cjk;
            if (c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01'
                || c == U'\uFF1F')
                ++sentences;
        }
        if (book.previewChapter < 0 && text.size() >= kPreviewMinChars)
            book.previewChapter = chapter.index;
        // Strictly greater, so the earliest of equally long chapters stays.
        if (text.size() > longestSize) {
            longestSize = text.size();
            longest = chapter.index;
        }
    }
    // A book of pictures with little or no text shows that it is pictures.
    if (book.previewChapter < 0)
        book.previewChapter = firstPicture >= 0 && longestSize <= 0 ? firstPicture : longest;

    // Grade estimate from letters per word and sentences per word (the
    // Coleman-Liau index); only for alphabetic text with real sentences.
    const qint64 words = levelWords;
    // The minimums keep tiny samples out and the divisors below above zero. CJK characters must
    // stay under a fifth of all words: of 1000, 199 pass and 200 do not. Otherwise the reading
    // level stays unset.
    if (words >= 50 && sentences >= 3 && cjk * 5 < book.wordCount) {
        const double perHundred = 100.0 / double(words);
        // With 200 words, 900 letters and 10 sentences, perHundred is 0.5 and the grade is 26.46 -
        // 1.48 - 15.8 = 9.18, which means "9-12" and "Teen". Very simple text comes out negative,
        // hence the floor of 0 below.
        const double grade
            = 0.0588 * double(letters) * perHundred - 0.296 * double(sentences) * perHundred - 15.8;
        CatalogReadingLevel level = levelForGrade(qMax(0.0, grade));
        level.avgSentenceLength = double(words) / double(sentences);
        // Picture pages are part of chapterCount and so lower this average.
        level.avgChapterWords
            = book.chapterCount > 0 ? double(book.wordCount) / book.chapterCount : 0;
        book.audienceRank = audienceRankOf(level.audienceStage);
        book.readingLevel = level;
    }

    // Must follow the last change to the title, author, categories and tags, since it copies them
    // in folded form.
    foldSearchTexts(book);
    return book;
}

void CatalogBookReader::foldSearchTexts(CatalogBook &book)
{
    book.foldedTitle = book.title.toCaseFolded();
    book.foldedAuthor = book.author.toCaseFolded();
    // searchWords turns the line breaks into spaces, so the last word of one field never fuses
    // with the first of the next, and an empty field leaves no gap: "Emma", no subtitle and "Jane
    // Austen" begin "emma jane austen".
    book.foldedSearch = searchWords(QStringList {book.title, book.subtitle, book.author,
                                                 book.categories.join(QLatin1Char('\n')),
                                                 book.tags.join(QLatin1Char('\n'))}
                                        .join(QLatin1Char('\n')));
}
