// Opens an EPUB in the real reading screen (offscreen, 1400 × 900, standard
// settings) and times how long the reader waits for the first page to be
// drawn, then how long until every chapter is ready in the background, and
// the peak memory with the book open. Each open runs in a fresh child process
// (this program started again with "--open"), so one open's heap gives the
// next no head start and the peak is the open's own.
//
// Two opens per run: a new book (first page) and a book reopened at a place
// in its middle (a stored location string, as the screen stores it).
//
// Usage: epub_open_bench [book.epub] [runs]   (default moby-dick.epub, 3 runs)
//        epub_open_bench --make-book cjk|devanagari out.epub [megabytes] [chapters] [lengths]
//        makes a big book of generated text through the TXT compiler
//        (default 20 MB in 2000 chapters); `lengths` (e.g. 30-150) bounds its
//        paragraphs, in characters of CJK or words of Devanagari (default
//        60-400 and 20-110; a web novel's short paragraphs make many more
//        blocks of the same text).
//        epub_open_bench --make-book real-latin|real-cjk|real-devanagari out.epub [megabytes]
//        [chapters] makes a big book from the shared corpus books' own chapters and style sheets,
//        in their own text or with CJK or Devanagari text in every text node (default 30 MB of
//        XHTML in 2000 chapters).
//        epub_open_bench --make-book hostile-sheets|hostile-classes|hostile-chains|
//        hostile-compounds|hostile-rotation|hostile-inline-pictures|hostile-unlisted
//        out.epub [chapters]
//        makes a small book as an attacker would, to open as any other (see
//        epub_open_hostile_books.h).

#include "epub_open_hostile_books.h"

#include "app/app_container.h"
#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "storage/data_repository.h"
#include "utils/epub_package.h"
#include "utils/storage_helper.h"
#include "utils/unified_epub_compiler.h"
#include "utils/zip_package.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPixmap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <utility>

namespace {

// Reads one figure from Linux's own process table. For a line such as "VmRSS:   51200 kB" with
// field "VmRSS:", the label is cut off, the rest trimmed and its first word, 51200, returned. The
// caller must pass the colon too, or the cut leaves it in front of the number and the conversion
// gives 0. The answer is -1 when the file cannot be opened or has no such line.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Read in one go rather than by size, since files under /proc report a length of zero.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Runs a coroutine to its end from plain code by spinning a local event loop, so the timers and
// signals the task waits for are still delivered. A task that throws gives an empty optional; the
// exception itself goes no further, so callers can only tell that it failed.
template<typename T> std::optional<T> runTask(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr error;
    QEventLoop loop;
    // The coroutine reaches its locals through this lambda's captures, so the lambda must be a
    // named object that outlives it. Writing it as a temporary called on the spot would leave the
    // captures dangling after the first suspension.
    auto runner = [&]() -> QCoro::Task<> {
        try {
            result.emplace(co_await task);
        } catch (...) {
            error = std::current_exception();
        }
        loop.quit();
    };
    QCoro::Task<> running = runner();
    // A task that never suspends has finished by now, and its quit() came before the loop was
    // running, where it has no effect. Entering the loop then would wait for ever, so it is
    // entered only while neither a value nor an error is there.
    if (!result && !error)
        loop.exec();
    return result;
}

// Waits while keeping the event loop turning, so the screen can lay out, paint and take in results
// during the wait. The condition is asked up to twice per round and should be cheap and free of
// side effects. One long event handler can carry the wait past timeoutMs, as the clock is read
// only between rounds.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        // The short sleep keeps the loop from burning a whole core that background threads could
        // use, and it adds at most a fraction of a millisecond to a measured time.
        if (!done())
            QThread::usleep(200);
    }
    return true;
}

// --- the child: one open ---------------------------------------------------

int openChild(const QString &path, const QString &location)
{
    BrindovaApp::prepareApplication();
    // Declared before the container, so it is destroyed after it: the directory is removed only
    // once the container that was given paths inside it is gone.
    QTemporaryDir work;
    // Both variables must be set before the container is built. They point at the fresh directory,
    // as do the container's own paths, so an open neither meets nor leaves data in the user's
    // library.
    qputenv("BRINDOVA_DATA_DIR", work.filePath(QStringLiteral("documents")).toLocal8Bit());
    qputenv("BRINDOVA_CONFIG_DIR", work.filePath(QStringLiteral("config")).toLocal8Bit());
    AppContainer container({work.filePath(QStringLiteral("documents")),
                            work.filePath(QStringLiteral("config/preferences.json"))});
    // The lambda here is a temporary, but it lives until the end of the full expression, which
    // includes the whole of runTask and thus every suspension of the coroutine.
    runTask([&]() -> QCoro::Task<bool> {
        co_await container.repository().init();
        co_return true;
    }());
    Book book;
    book.title = QFileInfo(path).completeBaseName();
    book.format = QStringLiteral("epub");
    book.filePath = path;
    // An empty location leaves the field as it was, which is the case of a new book; otherwise the
    // book starts out with a stored place, as on reopening.
    if (!location.isEmpty())
        book.epubCfi = location;
    // The book is saved before the clock starts, so storing it is not part of the measured wait.
    // Exit code 2 tells a failure here from a page that never came, which gives 1.
    const std::optional<bool> saved = runTask([&]() -> QCoro::Task<bool> {
        co_await container.repository().saveBook(book);
        co_return true;
    }());
    if (!saved)
        return 2;
    // Resident memory with the services up but no book open, the baseline for the figures read at
    // the end.
    const qint64 baseKiB = statusKiB("VmRSS:");

    // Started before the constructor, so building the screen, laying it out and showing it all
    // count towards the first page.
    QElapsedTimer clock;
    clock.start();
    auto *screen = new EpubV3ReaderScreen(container, {book, std::nullopt, std::nullopt, {}});
    screen->resize(1400, 900);
    screen->show();
    // Both conditions are needed: the body may already be in its pages state while the window of
    // pages is still being rebuilt, and a grab then would not show the settled page.
    const bool shown = waitUntil(
        [&] {
            return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                && !screen->pageWindow().isRebuilding();
        },
        120000);
    if (!shown) {
        std::printf("FAILED: no page (%s)\n", qPrintable(screen->bodyText()));
        return 1;
    }
    // Drawn: the body paints its page now.
    const QPixmap firstPage = screen->grab();
    // Read after the grab, so the cost of painting is included, and before the optional screenshot
    // is written, so saving the picture is not. The clock runs on, however, and with a screenshot
    // directory set the saving does count towards allMs.
    const double firstPageMs = double(clock.nsecsElapsed()) / 1e6;
    // BRINDOVA_SCREENSHOT_DIR keeps the first page as drawn.
    if (qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR"))
        firstPage.save(
            QDir(qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR"))
                .filePath(QFileInfo(path).completeBaseName() + QStringLiteral("-first-page.png")));
    // Noted before the background work starts to be waited for, so the report names the chapter
    // the book opened at. For the middle open it shows that the stored location was followed.
    const int chapter = screen->pageWindow().currentChapterIndex();

    // Everything that needs the whole book: every chapter's text length.
    const int chapterCount = int(screen->parsedEpub() ? screen->parsedEpub()->chapters.size() : 0);
    // Running out of time here does not fail the open: the figures are still printed, and allMs
    // then shows the first page's time plus about two minutes.
    waitUntil(
        [&] {
            return screen->chapterTextLengths().size() == chapterCount
                && screen->allChaptersReady();
        },
        120000);
    // Counted from the same start as firstPageMs, so it contains the first page's time and is not
    // the background work alone.
    const double allMs = double(clock.nsecsElapsed()) / 1e6;
    // Preloads of the neighbours settle.
    waitUntil([] { return false; }, 1500);
    // This line is the interface to the parent process, which splits the last line of the output
    // at spaces and insists on six fields. In order: first page ms, all chapters ms, peak KiB,
    // baseline KiB, KiB now, chapter index. A field added or moved here must be changed in main
    // too.
    std::printf("%.1f %.1f %lld %lld %lld %d\n", firstPageMs, allMs, statusKiB("VmHWM:"), baseKiB,
                statusKiB("VmRSS:"), chapter);
    // Deleted by hand because it holds on to the container, which is destroyed when the function
    // returns.
    delete screen;
    return 0;
}

// --- making big books ---------------------------------------------------------

QString pool(bool cjk)
{
    // Every character here takes a single UTF-16 unit, so callers may pick one with at() and never
    // get half of a pair. Callers need a string that is not empty, as they draw an index below its
    // size.
    if (cjk)
        return QStringLiteral(
            "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主"
            "发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电"
            "力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因"
            "由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又"
            "么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提");
    return {};
}

// Devanagari words of two to five syllables from common consonants and signs.
QString devanagariWord(QRandomGenerator &random)
{
    static const QString consonants = QStringLiteral("कखगघचछजझटठडढतथदधनपफबभमयरलवशसह");
    static const QString signs = QStringLiteral("ािीुूेैोौं");
    QString word;
    // bounded(4) gives 0 to 3, hence two to five syllables.
    const int syllables = 2 + int(random.bounded(4));
    for (int i = 0; i < syllables; ++i) {
        word += consonants.at(random.bounded(consonants.size()));
        // Two syllables in three get a vowel sign. The sign is a combining mark and has to come
        // straight after its consonant to be shaped with it.
        if (random.bounded(3) != 0)
            word += signs.at(random.bounded(signs.size()));
    }
    return word;
}

// Paragraph lengths drawn from [shortest, longest]: characters of CJK text,
// words of Devanagari.
struct ParagraphLengths
{
    // Both ends are included: bigText draws shortest + bounded(longest - shortest + 1), so longest
    // must not be below shortest. With 30 and 150 the draw is from 121 values, 30 to 150.
    int shortest = 0;
    int longest = 0;
};

// Writes the plain text of a whole book, chapter after chapter. Each chapter takes whole
// paragraphs until it reaches its share, so it ends up to one paragraph over: 20 MB in 2000
// chapters gives a share of 10000 bytes. Headings are not counted. The number of chapters must be
// at least 1, as it is a divisor.
QByteArray bigText(bool cjk, qint64 bytes, int chapters, ParagraphLengths lengths)
{
    // A fixed seed makes the same arguments give the same text every time, so timings of books
    // made on different days can be compared.
    QRandomGenerator random(20261214);
    const QString chars = pool(true);
    const qint64 perChapter = bytes / chapters;
    QByteArray out;
    out.reserve(bytes + 65536);
    for (int chapter = 1; chapter <= chapters; ++chapter) {
        QString text = cjk ? QStringLiteral("第%1章 风雨夜归人\n\n").arg(chapter)
                           : QStringLiteral("Chapter %1\n\n").arg(chapter);
        qint64 chapterBytes = 0;
        while (chapterBytes < perChapter) {
            QString paragraph;
            if (cjk) {
                // Two ideographic spaces, the usual indent of a Chinese paragraph.
                paragraph = QStringLiteral("\u3000\u3000");
                const int length = lengths.shortest
                    + int(random.bounded(lengths.longest - lengths.shortest + 1));
                for (int i = 0; i < length; ++i) {
                    paragraph += chars.at(random.bounded(chars.size()));
                    // A mark follows one character in 18 on average, and one mark in three is a
                    // full stop, so a sentence runs to about 54 characters. That gives the line
                    // breaker marks to deal with at a natural rate.
                    if (random.bounded(18) == 0)
                        paragraph
                            += random.bounded(3) == 0 ? QStringLiteral("。") : QStringLiteral("，");
                }
                paragraph += QStringLiteral("。");
            } else {
                const int words = lengths.shortest
                    + int(random.bounded(lengths.longest - lengths.shortest + 1));
                for (int i = 0; i < words; ++i) {
                    if (i > 0)
                        paragraph += u' ';
                    paragraph += devanagariWord(random);
                    if (random.bounded(12) == 0)
                        paragraph += QStringLiteral(",");
                }
                paragraph += QStringLiteral("।");
            }
            paragraph += QStringLiteral("\n\n");
            const QByteArray utf8 = paragraph.toUtf8();
            // Counted in UTF-8, since the requested size is in bytes: a Chinese character or a
            // Devanagari sign takes three of them but only one unit of the QString.
            chapterBytes += utf8.size();
            text += paragraph;
        }
        out += text.toUtf8();
    }
    return out;
}

// Generates the text, compiles it through the same TXT path as an imported text file and copies
// the result to `out`. Any kind other than "cjk" gives Devanagari. It returns 1 for bad lengths or
// a failed compile and 2 when a file cannot be written or copied.
int makeBook(const QString &kind, const QString &out, qint64 megabytes, int chapters,
             const QString &paragraphs)
{
    QTemporaryDir work;
    qputenv("BRINDOVA_DATA_DIR", work.filePath(QStringLiteral("documents")).toLocal8Bit());
    const bool cjk = kind == u"cjk";
    ParagraphLengths lengths = cjk ? ParagraphLengths {60, 400} : ParagraphLengths {20, 110};
    if (!paragraphs.isEmpty()) {
        // "30-150" gives the pair 30 and 150. A single number such as "80" is both first and last
        // in the list and so means paragraphs of exactly 80. A third part, a missing number, a
        // zero or a falling range is refused, which keeps the draw in bigText valid.
        const QStringList range = paragraphs.split(u'-');
        bool shortestRead = false, longestRead = false;
        lengths = {range.value(0).toInt(&shortestRead),
                   range.value(range.size() - 1).toInt(&longestRead)};
        if (!shortestRead || !longestRead || range.size() > 2 || lengths.shortest < 1
            || lengths.longest < lengths.shortest) {
            std::fprintf(stderr, "Paragraph lengths are SHORTEST-LONGEST, e.g. 30-150\n");
            return 1;
        }
    }
    const QString source = work.filePath(QStringLiteral("book.txt"));
    QFile file(source);
    // Megabytes are decimal, 1000 × 1000 bytes. A chapter count that could not be read arrives as
    // 0 and is raised to 1, because bigText divides by it.
    const QByteArray bytes = bigText(cjk, megabytes * 1000 * 1000, std::max(1, chapters), lengths);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return 2;
    // Closed before compiling, so that buffered text is on the disk when the compiler opens the
    // file.
    file.close();
    const std::optional<CompiledPublication> result = runTask(UnifiedEpubCompiler::compileTxt(
        source, cjk ? QStringLiteral("大书") : QStringLiteral("विशाल पुस्तक"),
        QStringLiteral("bench")));
    if (!result) {
        std::fprintf(stderr, "compile failed\n");
        return 1;
    }
    // QFile::copy refuses to overwrite, so an earlier book of that name has to go first.
    QFile::remove(out);
    if (!QFile::copy(StorageHelper::getAbsolutePath(result->epubPath), out))
        return 2;
    std::printf("%s: %lld bytes of text, %lld bytes of EPUB\n", qPrintable(out),
                qlonglong(bytes.size()), qlonglong(QFileInfo(out).size()));
    return 0;
}

// --- big books from real markup ---------------------------------------------
//
// The shared corpus books' chapters, with their own markup and style sheets,
// cut at element boundaries and dealt out over the requested number of
// chapters until the requested size of XHTML is reached. Latin keeps the
// books' own text; CJK and Devanagari put generated text of that script into
// every text node. Pictures and other media are left out (their files are
// not copied), so nothing in a chapter points at a missing file.

struct RealSourceChapter
{
    // Owns the tree that every unit's node points into; a node is only a handle and dies with its
    // document. The shared pointer lets this struct be copied in and out of lists, which a pugixml
    // document itself cannot be.
    std::shared_ptr<pugi::xml_document> document;
    QString rootOpenTag; // the source's <html ...>, with its namespace declarations
    QStringList styleSheets; // output paths of its linked style sheets
    QString inlineStyles; // its <style> elements, as written
    // Cut points: elements (or text) small enough to be moved as a whole,
    // each with the open and close tags of the wrappers around it.
    struct Unit
    {
        pugi::xml_node node;
        QString openTags;
        QString closeTags;
    };
    QList<Unit> units;
};

// Rebuilds an element's opening tag as text. The parser has already decoded the attribute values,
// so they are escaped again; a raw ampersand or quote in one would break the written chapter. The
// closing tag is left to the caller.
QString openTag(const pugi::xml_node &element)
{
    QString tag = u'<' + QString::fromUtf8(element.name());
    for (const pugi::xml_attribute &attribute : element.attributes())
        tag += u' ' + QString::fromUtf8(attribute.name()) + QStringLiteral("=\"")
            + EpubText::xmlAttribute(QString::fromUtf8(attribute.value())) + u'"';
    return tag + u'>';
}

// Raw format adds no indentation or line breaks, which would otherwise become extra white space in
// the text of the made book.
QString printed(const pugi::xml_node &node)
{
    std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return QString::fromStdString(out.str());
}

// True for the empty string as well. The cast matters: bytes of UTF-8 text can be negative as
// plain char, and passing such a value to isspace is undefined.
bool isWhiteSpace(const char *text)
{
    for (; *text; ++text) {
        if (!std::isspace(static_cast<unsigned char>(*text)))
            return false;
    }
    return true;
}

// Lists the pieces below `parent` in document order. A section of 20000 bytes with a heading and
// forty paragraphs gives 41 units, each carrying the section's tags; one of 5000 bytes stays a
// single unit. A big table or list also stays whole, since only the named wrappers are opened. The
// tags of the outermost parent are not recorded, so writeRealBook supplies its own body element.
void collectUnits(const pugi::xml_node &parent, const QString &openTags, const QString &closeTags,
                  QList<RealSourceChapter::Unit> &units)
{
    static const QSet<QByteArray> wrappers {"body", "div", "section", "article", "main"};
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            if (!isWhiteSpace(child.value()))
                units.append({child, openTags, closeTags});
            continue;
        }
        if (child.type() != pugi::node_element)
            continue;
        // A big wrapper is opened so that a chapter can end inside it.
        if (wrappers.contains(QByteArray(child.name())) && child.first_child()
            && printed(child).size() > 6000) {
            // Opening tags are added at the end and closing tags at the front, so the two strings
            // mirror each other: a section inside a div opens as div, section and closes as
            // section, div.
            collectUnits(child, openTags + openTag(child),
                         QStringLiteral("</") + QString::fromUtf8(child.name()) + u'>' + closeTags,
                         units);
            continue;
        }
        units.append({child, openTags, closeTags});
    }
}

// Removes media elements at any depth, together with whatever is inside them, such as fallback
// text.
void dropMedia(pugi::xml_node node)
{
    static const QSet<QByteArray> media {"img",    "svg",   "image",  "video",  "audio",
                                         "object", "embed", "iframe", "picture"};
    for (pugi::xml_node child = node.first_child(); child;) {
        // Taken before the removal, because a removed node can no longer be asked for its sibling.
        const pugi::xml_node next = child.next_sibling();
        QByteArray name(child.name());
        // The prefix is cut off so that an element written as svg:image is recognised like a plain
        // image.
        if (const int colon = name.indexOf(':'); colon >= 0)
            name = name.mid(colon + 1);
        if (child.type() == pugi::node_element && media.contains(name))
            node.remove_child(child);
        else
            dropMedia(child);
        child = next;
    }
}

// Text of the chosen script in place of each word of `text`; the white space
// around and between the words stays.
QString scriptText(const QString &text, bool cjk, QRandomGenerator &random)
{
    static const QString chars = pool(true);
    QString out;
    out.reserve(text.size() * 2);
    qsizetype i = 0;
    while (i < text.size()) {
        // White space is copied as it is, so line breaks and runs of spaces in the source stay.
        // Everything up to the next white space counts as one word, marks included.
        if (text.at(i).isSpace()) {
            out += text.at(i++);
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && !text.at(end).isSpace())
            ++end;
        const qsizetype length = end - i;
        const QChar last = text.at(end - 1);
        // About one character for every three letters, rounded up: "The whale, sir." has words of
        // 3, 6 and 4 characters and becomes 1, 2 and 2 characters, with a Chinese comma after the
        // second and a full stop after the third. Only the last character of a word is looked at,
        // so a full stop inside closing quotes gives no mark.
        if (cjk) {
            // Chinese runs without spaces: a word becomes one or two
            // characters joined to the next.
            for (qsizetype c = 0; c < std::max<qsizetype>(1, (length + 2) / 3); ++c)
                out += chars.at(random.bounded(chars.size()));
            if (last == u'.' || last == u'!' || last == u'?')
                out += QStringLiteral("。");
            else if (last == u',' || last == u';')
                out += QStringLiteral("，");
            // Skips one space between two words. A space at the end of the text node is kept, and
            // so are two or more in a row, because the character after the space has to be there
            // and must not be white space.
            while (end < text.size() && text.at(end) == u' ' && end + 1 < text.size()
                   && !text.at(end + 1).isSpace())
                ++end; // no space between Chinese words
        } else {
            // One word for one word, whatever its length, so the word count and the places where a
            // line may break stay those of the source.
            out += devanagariWord(random);
            if (last == u'.' || last == u'!' || last == u'?')
                out += QStringLiteral("।");
            else if (last == u',' || last == u';')
                out += u',';
        }
        i = end;
    }
    return out;
}

// Changes the text in the source tree itself, so a print of the node afterwards shows the new
// script while elements and attributes stay as they were.
void replaceText(pugi::xml_node node, bool cjk, QRandomGenerator &random)
{
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
        if (!isWhiteSpace(node.value()))
            node.set_value(
                scriptText(QString::fromUtf8(node.value()), cjk, random).toUtf8().constData());
        return;
    }
    const QByteArray name(node.name());
    // Their text is code, and replacing its words would destroy the rules the chapter is drawn
    // with.
    if (name == "style" || name == "script")
        return;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        replaceText(child, cjk, random);
}

// Reads every corpus book's XHTML chapters; their style sheets go into
// `styleSheets` (output path -> bytes).
QList<RealSourceChapter> readCorpusChapters(QMap<QString, QByteArray> &styleSheets)
{
    QList<RealSourceChapter> chapters;
    const QDir corpus(QStringLiteral(BRINDOVA_CORPUS_DIR));
    const QStringList books = corpus.entryList({QStringLiteral("*.epub")}, QDir::Files, QDir::Name);
    for (int b = 0; b < books.size(); ++b) {
        ParsedEpub book;
        // A book that cannot be parsed is reported and passed over, so one bad file does not stop
        // the making of the big book.
        try {
            book = EpubParser::parseSync(QStringLiteral("bench"), corpus.filePath(books.at(b)),
                                         QString());
        } catch (const EpubError &error) {
            std::fprintf(stderr, "skipping %s: %s\n", qPrintable(books.at(b)),
                         qPrintable(error.message()));
            continue;
        }
        // Fixed-layout pages are set for one page size and do not make flowing chapters.
        if (book.isFixedLayout)
            continue;
        for (const SpineChapter &spine : std::as_const(book.chapters)) {
            if (spine.mediaType != u"application/xhtml+xml")
                continue;
            const std::optional<QByteArray> bytes
                = EpubAssetResolver::loadBytesSync(book, spine.href);
            auto document = std::make_shared<pugi::xml_document>();
            // The added flag keeps white space that is an element's only content, such as a span
            // holding one space; by default the parser drops it. The buffer is copied while
            // loading, so `bytes` need not outlive this pass.
            if (!bytes
                || !document->load_buffer(bytes->constData(), size_t(bytes->size()),
                                          pugi::parse_default | pugi::parse_ws_pcdata_single))
                continue;
            const pugi::xml_node html = document->document_element();
            const pugi::xml_node body = html.child("body");
            if (!body)
                continue;
            RealSourceChapter chapter;
            chapter.document = document;
            chapter.rootOpenTag = openTag(html);
            // A written chapter has the root tag of its first source only, yet may go on with
            // pieces of another source that use the epub prefix. Without the declaration such a
            // piece would make the chapter ill-formed for a parser that knows namespaces. It goes
            // in before the last character, the closing bracket.
            if (!chapter.rootOpenTag.contains(QStringLiteral("xmlns:epub=")))
                chapter.rootOpenTag.insert(
                    chapter.rootOpenTag.size() - 1,
                    QStringLiteral(" xmlns:epub=\"http://www.idpf.org/2007/ops\""));
            for (const pugi::xml_node &node : html.child("head").children()) {
                const QByteArray name(node.name());
                if (name == "style") {
                    chapter.inlineStyles += printed(node);
                } else if (name == "link"
                           && QByteArray(node.attribute("rel").value()).contains("stylesheet")) {
                    const QString href = QString::fromUtf8(node.attribute("href").value());
                    // The link is relative to the chapter's own place in the archive, so it is
                    // resolved from the chapter's directory, without any fragment.
                    const QString from = ArchivePath::join(ArchivePath::dirname(spine.fullPath),
                                                           href.section(u'#', 0, 0));
                    // The book's number keeps sheets of the same name in different books apart. In
                    // the third book, a sheet at styles/main.css below the package document's
                    // directory goes to css/3/styles/main.css.
                    const QString outPath = QStringLiteral("css/%1/").arg(b + 1)
                        + ArchivePath::relative(from, ArchivePath::dirname(book.opfPath));
                    // Chapters of a book usually share their sheets, so each is loaded and stored
                    // only once, while every chapter still records the path.
                    if (!styleSheets.contains(outPath)) {
                        const QString relative
                            = ArchivePath::relative(from, ArchivePath::dirname(book.opfPath));
                        const std::optional<QByteArray> css
                            = EpubAssetResolver::loadBytesSync(book, relative);
                        // A sheet that cannot be loaded is left out of the chapter's list as well,
                        // so no written chapter links to a file that is not in the book.
                        if (!css)
                            continue;
                        styleSheets.insert(outPath, *css);
                    }
                    chapter.styleSheets << outPath;
                }
            }
            // Media must go before the units are listed: a unit pointing at a removed node would
            // be dangling, and the size test would count markup that is no longer there.
            dropMedia(body);
            collectUnits(body, {}, {}, chapter.units);
            // Chapters without units are dropped here because writeRealBook takes a unit from
            // every source without looking whether there is one.
            if (!chapter.units.isEmpty())
                chapters.append(chapter);
        }
    }
    return chapters;
}

int writeRealBook(const QString &kind, const QString &out, qint64 megabytes, int chapterCount);

// Checks the kind before any work and turns a failed write into exit code 2. A chapter count below
// 1 is raised to 1.
int makeRealBook(const QString &kind, const QString &out, qint64 megabytes, int chapterCount)
{
    if (kind != u"real-latin" && kind != u"real-cjk" && kind != u"real-devanagari") {
        std::fprintf(stderr, "Unknown kind %s: real-latin, real-cjk or real-devanagari\n",
                     qPrintable(kind));
        return 1;
    }
    try {
        return writeRealBook(kind, out, megabytes, std::max(1, chapterCount));
    } catch (const ZipPackageError &error) {
        std::fprintf(stderr, "Cannot write %s: %s\n", qPrintable(out), qPrintable(error.message()));
        return 2;
    }
}

int writeRealBook(const QString &kind, const QString &out, qint64 megabytes, int chapterCount)
{
    const bool cjk = kind == u"real-cjk";
    const bool latin = kind == u"real-latin";
    if (!QDir(QStringLiteral(BRINDOVA_CORPUS_DIR)).exists()) {
        std::fprintf(stderr,
                     "The shared corpus is not here: %s (it sits beside the project as "
                     "../shared/corpus/epub)\n",
                     BRINDOVA_CORPUS_DIR);
        return 1;
    }
    QMap<QString, QByteArray> styleSheets;
    const QList<RealSourceChapter> sources = readCorpusChapters(styleSheets);
    if (sources.isEmpty()) {
        std::fprintf(stderr, "No readable XHTML chapters in %s\n", BRINDOVA_CORPUS_DIR);
        return 1;
    }
    QRandomGenerator random(20261215);
    ZipPackageWriter zip(out);
    using Compression = ZipPackageWriter::Compression;
    // The EPUB container format wants this entry first in the archive and stored without
    // compression, so that the file type can be told from its leading bytes. Nothing may be added
    // before it.
    zip.addBytes(QStringLiteral("mimetype"), QByteArray(EpubPackage::kMimetype),
                 Compression::Stored);
    zip.addBytes(QStringLiteral("META-INF/container.xml"), EpubPackage::containerXml().toUtf8(),
                 Compression::Deflated);
    QStringList manifest {EpubPackage::navManifestLine()};
    int cssId = 0;
    // The map is sorted by path, so the same corpus always gives the same order and ids.
    for (auto it = styleSheets.cbegin(); it != styleSheets.cend(); ++it) {
        manifest << QStringLiteral("<item id=\"css_%1\" href=\"%2\" media-type=\"text/css\"/>")
                        .arg(++cssId)
                        .arg(EpubText::xmlAttribute(it.key()));
        zip.addBytes(QStringLiteral("OEBPS/") + it.key(), it.value(), Compression::Deflated);
    }
    QStringList spine, nav;
    const qint64 totalBytes = megabytes * 1000 * 1000;
    qint64 written = 0;
    // These two mark the next piece to take and live across chapters: a new chapter goes on
    // exactly where the last one stopped.
    int source = 0, unit = 0;
    for (int number = 1; number <= chapterCount; ++number) {
        // What is left is shared anew among the chapters left, so an overshoot is made up by all
        // later ones. For 30 MB in 2000 chapters the first target is 15000 bytes; if that chapter
        // comes to 21000, the next target is 14996. Once the total is passed the target is
        // negative, and each chapter still gets its one unit.
        const qint64 target = (totalBytes - written) / (chapterCount - number + 1);
        const RealSourceChapter &first = sources.at(source);
        const QString title = cjk ? QStringLiteral("第%1章").arg(number)
            : latin               ? QStringLiteral("Chapter %1").arg(number)
                                  : QStringLiteral("अध्याय %1").arg(number);
        QString head = QStringLiteral("<head><meta charset=\"utf-8\"/><title>") + title
            + QStringLiteral("</title>");
        // The head comes from the source of the chapter's first piece, also when later pieces are
        // from the next source. Chapters are written to text/ and sheets to css/, hence the step
        // up.
        for (const QString &sheet : first.styleSheets)
            head += QStringLiteral("<link rel=\"stylesheet\" type=\"text/css\" href=\"../")
                + EpubText::xmlAttribute(sheet) + QStringLiteral("\"/>");
        head += first.inlineStyles + QStringLiteral("</head>");
        QString body;
        QString openWrappers; // the wrappers of the last unit, still open
        QString closeWrappers;
        qint64 bytes = 0;
        // At least one unit; then whole units until the chapter's share.
        do {
            const RealSourceChapter &from = sources.at(source);
            const RealSourceChapter::Unit &piece = from.units.at(unit);
            // Units with the same chain of wrappers share one open copy of it. When the chain
            // changes, the old one is closed before the new one is opened, so the tags stay
            // balanced.
            if (piece.openTags != openWrappers) {
                body += closeWrappers + piece.openTags;
                openWrappers = piece.openTags;
                closeWrappers = piece.closeTags;
            }
            if (!latin)
                replaceText(piece.node, cjk, random);
            const QString text = printed(piece.node);
            body += text;
            // Only a running estimate for the loop: it counts the wrappers for every unit and
            // leaves the head out. The exact size goes into `written` below, and the next target
            // makes up for the difference.
            bytes += text.toUtf8().size() + piece.openTags.size();
            if (++unit == from.units.size()) {
                unit = 0;
                // After the last corpus chapter it starts again with the first, so a small corpus
                // can still fill a book of any size.
                source = (source + 1) % int(sources.size());
                // A new source document: its wrappers start afresh.
                body += closeWrappers;
                openWrappers.clear();
                closeWrappers.clear();
            }
        } while (bytes < target);
        // A chapter may end in the middle of a big wrapper; closing it here keeps the document
        // well formed, and the next chapter opens the wrapper again with its first unit.
        body += closeWrappers;
        const QByteArray document
            = (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n")
               + first.rootOpenTag + head + QStringLiteral("<body>") + body
               + QStringLiteral("</body></html>\n"))
                  .toUtf8();
        written += document.size();
        const QString fileName = QStringLiteral("text/") + EpubPackage::chapterFileName(number);
        manifest << EpubPackage::chapterManifestLine(number, fileName);
        spine << EpubPackage::spineLine(number);
        nav << EpubPackage::navLine(fileName, title);
        zip.addBytes(QStringLiteral("OEBPS/") + fileName, document, Compression::Deflated);
    }
    // The navigation and the package document come last because their lists are filled while the
    // chapters are written.
    zip.addBytes(QStringLiteral("OEBPS/nav.xhtml"), EpubPackage::buildNavXhtml(nav).toUtf8(),
                 Compression::Deflated);
    const QString bookTitle = cjk ? QStringLiteral("大书（真实排版）")
        : latin                   ? QStringLiteral("Big book (real markup)")
                : QStringLiteral("विशाल पुस्तक (वास्तविक)");
    zip.addBytes(QStringLiteral("OEBPS/content.opf"),
                 EpubPackage::buildContentOpf(
                     QStringLiteral("bench"), manifest,
                     EpubPackage::formatEpubModified(QDateTime::currentDateTimeUtc()),
                     EpubPackage::publicationIdentifier(EpubPackage::currentMicrosSinceEpoch()),
                     spine, bookTitle)
                     .toUtf8(),
                 Compression::Deflated);
    // Closed before the size is read below, as a ZIP archive gets its directory of entries at its
    // end.
    zip.close();
    std::printf("%s: %d chapters from %lld corpus chapters, %lld bytes of XHTML, %lld bytes of "
                "EPUB\n",
                qPrintable(out), chapterCount, qlonglong(sources.size()), qlonglong(written),
                qlonglong(QFileInfo(out).size()));
    return 0;
}

// A location string in the middle of the book, as the screen stores one.
QString middleLocation(const QString &path)
{
    try {
        const ParsedEpub book = EpubParser::parseSync(QStringLiteral("bench"), path, QString());
        // Starts at the middle and moves on past chapters that cannot be loaded or have no text,
        // such as a picture page: with 10 chapters it tries index 5, then 6 and so on. If none
        // will do, or the book cannot be parsed, the result is empty and main leaves out the
        // middle row.
        for (int i = int(book.chapters.size()) / 2; i < book.chapters.size(); ++i) {
            const std::optional<QByteArray> bytes
                = EpubAssetResolver::loadBytesSync(book, book.chapters.at(i).href);
            if (!bytes)
                continue;
            const ChapterTextIndex index = ChapterTextIndexer::build(*bytes);
            if (index.isEmpty())
                continue;
            return EpubCfiCodec::generate(book, index, ReadingPosition {i, 0});
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "no middle place: %s\n", error.what());
    }
    return {};
}

// Takes its list by value because it sorts it, leaving the caller's runs in order. For an even
// count it gives the upper of the two middle values, the third of four; for none it gives 0.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The child's entry point, with an empty location when none was given. It comes before the
    // other forms, so this word can never be taken for a book's path.
    if (args.size() >= 3 && args.at(1) == u"--open")
        return openChild(args.at(2), args.value(3));
    // The real- and hostile- kinds have to be tested before the general form below, which would
    // take either of them for Devanagari.
    if (args.size() >= 4 && args.at(1) == u"--make-book" && args.at(2).startsWith(u"real-"))
        return makeRealBook(args.at(2), QFileInfo(args.at(3)).absoluteFilePath(),
                            args.size() > 4 ? args.at(4).toLongLong() : 30,
                            args.size() > 5 ? args.at(5).toInt() : 2000);
    if (args.size() >= 4 && args.at(1) == u"--make-book" && args.at(2).startsWith(u"hostile-"))
        return makeHostileBook(args.at(2), QFileInfo(args.at(3)).absoluteFilePath(),
                               args.size() > 4 ? args.at(4).toInt() : 0);
    if (args.size() >= 4 && args.at(1) == u"--make-book")
        return makeBook(args.at(2), QFileInfo(args.at(3)).absoluteFilePath(),
                        args.size() > 4 ? args.at(4).toLongLong() : 20,
                        args.size() > 5 ? args.at(5).toInt() : 2000, args.value(6));

    // An empty first argument also means the default book, so the number of runs can be given
    // without naming one.
    const QString path = QFileInfo(args.size() > 1 && !args.at(1).isEmpty()
                                       ? args.at(1)
                                       : QStringLiteral(BRINDOVA_CORPUS_DIR "/moby-dick.epub"))
                             .absoluteFilePath();
    // Zero, a negative number or something that is not a number gives one run.
    const int runs = args.size() > 2 ? std::max(1, args.at(2).toInt()) : 3;
    if (!QFileInfo::exists(path)) {
        std::fprintf(stderr, "No such book: %s\n", qPrintable(path));
        return 1;
    }
    // Worked out once, here in the parent, so parsing the book for it neither warms up a child nor
    // counts in its time.
    const QString middle = middleLocation(path);
    std::printf("book: %s, reading screen 1400x900 offscreen, %d runs each, one process per open\n",
                qPrintable(QFileInfo(path).fileName()), runs);
    std::printf("%-8s %14s %14s %12s %12s %8s\n", "open at", "first page ms", "all chapters",
                "peak MiB", "open MiB", "chapter");
    int failures = 0;
    for (const bool atMiddle : {false, true}) {
        if (atMiddle && middle.isEmpty())
            continue;
        QList<double> first, all, peak, rss;
        QString chapter;
        for (int run = 0; run < runs; ++run) {
            QProcess child;
            child.setProcessChannelMode(QProcess::SeparateChannels);
            // Only the error stream is thrown away. The child reports a missing page on its
            // standard output, so that message still reaches the table.
            child.setStandardErrorFile(QProcess::nullDevice());
            QStringList childArgs {QStringLiteral("--open"), path};
            if (atMiddle)
                childArgs << middle;
            child.start(app.applicationFilePath(), childArgs);
            // No limit here: the child's own waits for its pages are bounded at two minutes each.
            child.waitForFinished(-1);
            // Only the last line is read, so anything printed before the figures does no harm.
            // With no output at all this is a list of one empty field, which the check below
            // refuses.
            const QList<QByteArray> figures
                = child.readAllStandardOutput().trimmed().split('\n').last().split(' ');
            // One failure ends the runs for this place, but runs that succeeded before it still
            // make a row.
            if (child.exitCode() != 0 || figures.size() != 6) {
                std::printf("open failed: %s\n", figures.join(' ').constData());
                ++failures;
                break;
            }
            // The times are in milliseconds and the memory is turned from KiB to MiB. Field 3, the
            // baseline, is not part of the table, which is why the last memory figure is field 4.
            first << figures[0].toDouble();
            all << figures[1].toDouble();
            peak << figures[2].toDouble() / 1024.0;
            rss << figures[4].toDouble() / 1024.0;
            chapter = QString::fromLatin1(figures[5]);
        }
        if (first.isEmpty())
            continue;
        std::printf("%-8s %8.1f (best %6.1f) %8.1f %9.1f %12.1f %8s   (medians)\n",
                    atMiddle ? "middle" : "start", median(first),
                    *std::min_element(first.cbegin(), first.cend()), median(all), median(peak),
                    median(rss), qPrintable(chapter));
    }
    // The exit code is the number of places that failed, 0 to 2, so a script can tell a full run
    // from a broken one.
    return failures;
}
