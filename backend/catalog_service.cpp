/*
 * Turns a folder of EPUB files into an in-memory catalog and answers its HTTP GET requests in JSON
 * or with a book's file. Loading reads the books in parallel, then the constructor settles unique
 * titles, sort orders, cards and facet counts, in that order, as the later ones are built from the
 * final titles. A request goes through the route table of handle() with its parsed query; listing
 * and suggestions walk the prepared index lists, while requests about one book first look it up by
 * its listed title. All lists share the index into m_books as the book's number, so its order must
 * not change after construction. The book files are opened again just for chapter previews.
 */
#include "catalog_service.h"

#include "catalog_preview.h"
#include "epub_v3/parser/epub_archive.h"
#include "service_log.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <functional>

namespace {

QByteArray jsonBytes(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray jsonBytes(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

CatalogReply errorReply(int status, const QString &detail)
{
    CatalogReply reply;
    reply.status = status;
    reply.body = jsonBytes(QJsonObject {{QStringLiteral("detail"), detail}});
    return reply;
}

// The first parameter of that name wins: "q=a&q=b" gives "a". A missing name and one without a
// value both come back empty, so callers treat them alike.
QString valueOf(const QList<std::pair<QString, QString>> &query, const QString &key)
{
    for (const auto &[name, value] : query) {
        if (name == key)
            return value;
    }
    return {};
}

// The fallback covers a missing value, text that is no number and a number beyond the range of
// int. Limits on the value are left to the caller.
int intValue(const QList<std::pair<QString, QString>> &query, const QString &key, int fallback)
{
    bool ok = false;
    const int value = valueOf(query, key).trimmed().toInt(&ok);
    return ok ? value : fallback;
}

QJsonArray facetList(const QMap<QString, int> &counts)
{
    // QMap hands the names over in key order and the sort is stable, which is what puts equal
    // counts in order of name. A plain sort or a QHash would lose that.
    std::vector<std::pair<QString, int>> sorted;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        sorted.emplace_back(it.key(), it.value());
    // The largest first; equal counts by name.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    QJsonArray list;
    for (const auto &[name, count] : sorted)
        list.append(QJsonObject {{QStringLiteral("name"), name}, {QStringLiteral("count"), count}});
    return list;
}

// The chapter reply: the chapter at `index` of the spine, its preview
// `html`, and its neighbours. A picture page has no text: it says it is a
// picture and how many the book holds ("picture_count"), for the client to
// say in its language.
QJsonObject chapterJson(const CatalogBook &book, int index, const QString &html)
{
    // The index must lie within the chapters; chapter() checks it before calling. At either end of
    // the spine the missing neighbour is sent as JSON null, not left out.
    const CatalogChapter &shown = book.chapters.at(index);
    QJsonObject json {
        {QStringLiteral("id"), QString::number(index)},
        {QStringLiteral("title"), shown.title},
        {QStringLiteral("html"), html},
        {QStringLiteral("prev_id"),
         index > 0 ? QJsonValue(QString::number(index - 1)) : QJsonValue()},
        {QStringLiteral("next_id"),
         index + 1 < book.chapters.size() ? QJsonValue(QString::number(index + 1)) : QJsonValue()},
    };
    if (shown.picture) {
        json.insert(QStringLiteral("picture"), true);
        json.insert(QStringLiteral("picture_count"), book.pictureCount);
    }
    return json;
}

// Ids are made from places counted from 1, not from the book: the third child of the second entry
// gets "2.3". Each level passes its own id and a dot down as the prefix. A leaf still carries an
// empty "children" array, while "href" is left out when there is none.
QJsonArray tocJson(const QList<CatalogTocNode> &nodes, const QString &prefix)
{
    QJsonArray list;
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const CatalogTocNode &node = nodes.at(i);
        const QString id = prefix + QString::number(i + 1);
        QJsonObject entry {{QStringLiteral("id"), id}, {QStringLiteral("title"), node.title}};
        if (!node.href.isEmpty())
            entry.insert(QStringLiteral("href"), node.href);
        entry.insert(QStringLiteral("children"), tocJson(node.children, id + QLatin1Char('.')));
        list.append(entry);
    }
    return list;
}

// The words of a search as readers type it: any order, case and
// punctuation folded.
QStringList queryWords(const QString &query)
{
    return CatalogBookReader::searchWords(query).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Words match as parts of the text, so "art" also finds "party". With no words the answer is true,
// which lets a listing without a search show all books; suggest() has to guard against that
// itself.
bool holdsEveryWord(const QString &text, const QStringList &words)
{
    return std::all_of(words.cbegin(), words.cend(),
                       [&text](const QString &word) { return text.contains(word); });
}

// An empty filter lets everything through. A set one needs the exact value, case included, so a
// book without a value drops out.
bool matchesFilter(const QString &wanted, const QString &value)
{
    return wanted.isEmpty() || value == wanted;
}

bool matchesFilter(const QString &wanted, const QStringList &values)
{
    return wanted.isEmpty() || values.contains(wanted);
}

} // namespace

// A missing folder throws, but a file that can't be read costs just its own entry in the catalog.
std::unique_ptr<CatalogService> CatalogService::load(const QString &folder, int threads,
                                                     QStringList *skipped)
{
    const QDir root(folder);
    if (!root.exists())
        throw std::runtime_error("catalog folder not found: " + folder.toStdString());
    QStringList files;
    QDirIterator it(root.absolutePath(), {QStringLiteral("*.epub"), QStringLiteral("*.EPUB")},
                    QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    // Directory order is up to the file system. Sorting by path gives the same default order on
    // each start, and so decides which of several books with one title keeps it.
    files.sort();

    // Holds either the book or the reason it was left out.
    struct Outcome
    {
        std::optional<CatalogBook> book;
        QString error;
    };
    // Caps every entry read from a book, here and for later previews: a
    // small file whose chapter inflates to hundreds of megabytes costs no
    // more than this.
    EpubArchive::setMaxEntryBytes(kMaxChapterBytes);
    // A pool of its own leaves the application's global pool alone. A thread count of zero or less
    // becomes one.
    QThreadPool pool;
    pool.setMaxThreadCount(qMax(1, threads));
    const QList<Outcome> outcomes
        = QtConcurrent::blockingMapped<QList<Outcome>>(&pool, files, [&root](const QString &path) {
              // Exceptions are turned into results here, inside the worker: one that escaped would
              // end the whole load instead of skipping a single file.
              try {
                  return Outcome {CatalogBookReader::read(path, root.relativeFilePath(path)), {}};
              } catch (const EpubError &error) {
                  return Outcome {std::nullopt, error.message()};
              } catch (const std::exception &error) {
                  return Outcome {std::nullopt, QString::fromUtf8(error.what())};
              }
          });
    std::vector<CatalogBook> books;
    books.reserve(size_t(outcomes.size()));
    // The mapped results come in the order of their input, so outcome i belongs to file i. Both
    // the name given in `skipped` and the default order of the books rest on this.
    for (qsizetype i = 0; i < outcomes.size(); ++i) {
        if (outcomes.at(i).book)
            books.push_back(*outcomes.at(i).book);
        else if (skipped)
            skipped->append(root.relativeFilePath(files.at(i)) + QStringLiteral(": ")
                            + outcomes.at(i).error);
    }
    return std::make_unique<CatalogService>(std::move(books));
}

namespace {

// Books that share a title are told apart in the listing, where the program
// takes the key of the other requests from: the first (in the default order)
// keeps its title, each other one gets its author added, or a number where
// that is not enough.
void makeTitlesUnique(std::vector<CatalogBook> &books)
{
    QHash<QString, int> count;
    for (const CatalogBook &book : books)
        ++count[book.title];
    // Starts with the titles of all books, not just those already visited, so that a made-up title
    // can't clash with a later book that has that very title from the start.
    QSet<QString> taken;
    for (const CatalogBook &book : books)
        taken.insert(book.title);
    QSet<QString> seen;
    for (CatalogBook &book : books) {
        if (count.value(book.title) < 2)
            continue;
        if (!seen.contains(book.title)) {
            seen.insert(book.title);
            continue;
        }
        // The two-argument form of arg() fills both places in one pass, so a title that itself
        // contains "%2" is left as it is.
        QString title;
        if (!book.author.isEmpty())
            title = QStringLiteral("%1 (%2)").arg(book.title, book.author);
        // Runs when there is no author or the title with the author is taken. With three books "A"
        // by X, the first stays "A", the second becomes "A (X)", and the third finds that taken
        // and becomes "A (2)".
        for (int n = 2; title.isEmpty() || taken.contains(title); ++n)
            title = QStringLiteral("%1 (%2)").arg(book.title, QString::number(n));
        taken.insert(title);
        book.title = title;
        // The new title is what the listing shows and suggests: a search
        // for it must find the book.
        CatalogBookReader::foldSearchTexts(book);
    }
}

} // namespace

CatalogService::CatalogService(std::vector<CatalogBook> books)
    : m_books(std::move(books))
{
    // Must come first: the title order, the keys and the cards below all use the final titles.
    makeTitlesUnique(m_books);
    const int count = int(m_books.size());
    m_byTitle.resize(size_t(count));
    for (int i = 0; i < count; ++i)
        m_byTitle[size_t(i)] = i;
    std::stable_sort(m_byTitle.begin(), m_byTitle.end(), [this](int a, int b) {
        return m_books[size_t(a)].foldedTitle < m_books[size_t(b)].foldedTitle;
    });
    // Starting from the title order and sorting stably leaves books of equal audience rank in
    // order of title.
    m_byAudience = m_byTitle;
    std::stable_sort(m_byAudience.begin(), m_byAudience.end(), [this](int a, int b) {
        return m_books[size_t(a)].audienceRank < m_books[size_t(b)].audienceRank;
    });

    // Counts by name for the facets; QMap because facetList() needs the names in order. A book
    // counts once under each entry of its categories and tags, and a book without a reading level
    // is missing from the stages, levels and bands.
    QMap<QString, int> categories, languages, stages, levels, bands, tags;
    m_cards.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const CatalogBook &book = m_books[size_t(i)];
        // Keys and cards are filled in the order of m_books, so m_cards[i] is the card of
        // m_books[i], as listBooks() expects.
        m_byKey.insert(book.title, i);
        m_cards.push_back(cardJson(book));
        for (const QString &category : book.categories)
            ++categories[category];
        for (const QString &tag : book.tags)
            ++tags[tag];
        if (!book.language.isEmpty())
            ++languages[book.language];
        if (book.readingLevel) {
            ++stages[book.readingLevel->audienceStage];
            ++levels[book.readingLevel->level];
            ++bands[book.readingLevel->gradeBand];
        }
    }
    // Counted over the whole catalog and kept, so a listing sends the same facets whatever its
    // search or filters are.
    m_facets = QJsonObject {
        {QStringLiteral("categories"), facetList(categories)},
        {QStringLiteral("languages"), facetList(languages)},
        {QStringLiteral("audience_stages"), facetList(stages)},
        {QStringLiteral("reading_levels"), facetList(levels)},
        {QStringLiteral("grade_bands"), facetList(bands)},
        {QStringLiteral("tags"), facetList(tags)},
    };
}

// Fields without a value are left out of the card rather than sent empty, so a client has to test
// for them.
QJsonObject CatalogService::cardJson(const CatalogBook &book) const
{
    QJsonObject card {
        {QStringLiteral("id"), book.id},
        {QStringLiteral("title"), book.title},
        {QStringLiteral("categories"), QJsonArray::fromStringList(book.categories)},
        {QStringLiteral("tags"), QJsonArray::fromStringList(book.tags)},
        {QStringLiteral("filename"), book.filename},
        {QStringLiteral("chapter_count"), book.chapterCount},
        {QStringLiteral("word_count"), book.wordCount},
    };
    if (book.pictureCount > 0)
        card.insert(QStringLiteral("picture_count"), book.pictureCount);
    if (!book.subtitle.isEmpty())
        card.insert(QStringLiteral("subtitle"), book.subtitle);
    if (!book.author.isEmpty())
        card.insert(QStringLiteral("author"), book.author);
    if (!book.language.isEmpty())
        card.insert(QStringLiteral("language"), book.language);
    if (const auto &level = book.readingLevel) {
        // The grade band goes out twice under different names, "grade_range" on the card and
        // "grade_band" in "reading_level", and the age likewise as "age_range" and
        // "recommended_age". A change to one needs the other.
        card.insert(QStringLiteral("audience_stage"), level->audienceStage);
        card.insert(QStringLiteral("grade_range"), level->gradeBand);
        card.insert(QStringLiteral("age_range"), level->ageRange);
        // Scores and sentence lengths are rounded to one decimal: 7.26 becomes 72.6, then 73, then
        // 7.3.
        QJsonObject reading {
            {QStringLiteral("level"), level->level},
            {QStringLiteral("grade_band"), level->gradeBand},
            {QStringLiteral("recommended_age"), level->ageRange},
            {QStringLiteral("difficulty_score"), qRound(level->difficultyScore * 10) / 10.0},
            {QStringLiteral("word_count"), book.wordCount},
            {QStringLiteral("chapter_count"), book.chapterCount},
            {QStringLiteral("avg_chapter_words"), qRound(level->avgChapterWords)},
            {QStringLiteral("avg_sentence_length"), qRound(level->avgSentenceLength * 10) / 10.0},
            {QStringLiteral("source"), QStringLiteral("text")},
        };
        if (!book.language.isEmpty())
            reading.insert(QStringLiteral("language"), book.language);
        card.insert(QStringLiteral("reading_level"), reading);
    }
    return card;
}

// Tests prefixes, so "/api/book" covers "/api/books" and all below it as well. A target that
// passes here but matches no route gets its 404 from handle().
bool CatalogService::serves(const QByteArray &target)
{
    return target.startsWith("/api/book") || target.startsWith("/ebook/");
}

QList<std::pair<QString, QString>> CatalogService::parseQuery(const QByteArray &target)
{
    QList<std::pair<QString, QString>> query;
    const qsizetype mark = target.indexOf('?');
    if (mark < 0)
        return query;
    for (QByteArray part : target.mid(mark + 1).split('&')) {
        if (part.isEmpty())
            continue;
        // The order matters: plus signs become spaces before the percent codes are decoded, so
        // that "C%2B%2B+basics" yields "C++ basics". Decoding comes after both splits for the same
        // reason: an encoded "&" or "=" stays part of its value.
        part.replace('+', ' ');
        // Splits at the first "=" only, so "q=a=b" has the value "a=b". A part without one is a
        // name with an empty value.
        const qsizetype equals = part.indexOf('=');
        const QByteArray key = equals < 0 ? part : part.left(equals);
        const QByteArray value = equals < 0 ? QByteArray() : part.mid(equals + 1);
        query.append({QString::fromUtf8(QByteArray::fromPercentEncoding(key)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return query;
}

QByteArray CatalogService::contentDispositionFor(const QString &name)
{
    // Printable ASCII without quotes, backslashes, semicolons or percent signs can stand in a
    // quoted string. Any other name, control characters included, is percent-encoded as UTF-8:
    // "Über.epub" becomes "%C3%9Cber.epub". That keeps line breaks and quotes in a file name from
    // ending the header or its value early.
    bool plain = true;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E || c == QLatin1Char('"')
            || c == QLatin1Char('\\') || c == QLatin1Char(';') || c == QLatin1Char('%'))
            plain = false;
    }
    if (plain)
        return "attachment; filename=\"" + name.toLatin1() + '"';
    return "attachment; filename*=UTF-8''" + name.toUtf8().toPercentEncoding();
}

CatalogReply CatalogService::handle(const QByteArray &method, const QByteArray &target) const
{
    // Checked before the path, so another method gets 405 even where no route exists.
    if (method != "GET")
        return errorReply(405, QStringLiteral("Method Not Allowed"));
    // Routes are compared with the raw path, without percent decoding and in full: "/api/books/"
    // with its final slash is a 404.
    QByteArray path = target;
    if (path.indexOf('?') >= 0)
        path.truncate(path.indexOf('?'));
    const Query query = parseQuery(target);
    if (path == "/api/books")
        return listBooks(query);
    if (path == "/api/books/suggest")
        return suggest(query);
    if (path == "/api/books/facets") {
        CatalogReply reply;
        reply.body = jsonBytes(m_facets);
        return reply;
    }
    if (path == "/api/book/toc")
        return toc(query);
    if (path == "/api/book/chapter")
        return chapter(query);
    if (path == "/ebook/download/epub")
        return download(query);
    return errorReply(404, QStringLiteral("Not Found"));
}

CatalogReply CatalogService::listBooks(const Query &query) const
{
    const QString q = valueOf(query, QStringLiteral("q")).trimmed();
    const QStringList words = queryWords(q);
    const QString category = valueOf(query, QStringLiteral("category")).trimmed();
    const QString language = valueOf(query, QStringLiteral("language")).trimmed();
    const QString stage = valueOf(query, QStringLiteral("audience_stage")).trimmed();
    const QString level = valueOf(query, QStringLiteral("reading_level")).trimmed();
    const QString band = valueOf(query, QStringLiteral("grade_band")).trimmed();
    const QString tag = valueOf(query, QStringLiteral("tag")).trimmed();
    // An unknown order falls back to the default instead of failing; the reply names the order
    // really used.
    QString sort = valueOf(query, QStringLiteral("sort")).trimmed();
    if (sort != QLatin1String("title") && sort != QLatin1String("audience"))
        sort = QStringLiteral("default");
    // A missing or unreadable size gives 24, 0 gives 1 and 500 gives 100.
    const int pageSize
        = std::clamp(intValue(query, QStringLiteral("page_size"), 24), 1, kMaxPageSize);
    const int page = qMax(1, intValue(query, QStringLiteral("page"), 1));

    auto matches = [&](const CatalogBook &book) {
        if (!holdsEveryWord(book.foldedSearch, words))
            return false;
        // A book without a reading level is given empty values, which pass while these filters are
        // unset and fail any that is set.
        const QString bookStage = book.readingLevel ? book.readingLevel->audienceStage : QString();
        const QString bookLevel = book.readingLevel ? book.readingLevel->level : QString();
        const QString bookBand = book.readingLevel ? book.readingLevel->gradeBand : QString();
        return matchesFilter(category, book.categories) && matchesFilter(language, book.language)
            && matchesFilter(stage, bookStage) && matchesFilter(level, bookLevel)
            && matchesFilter(band, bookBand) && matchesFilter(tag, book.tags);
    };

    // Computed in 64 bits, as a huge page number times the page size would overflow an int. Page 3
    // at 24 per page starts at 48 and takes matches 48 to 71.
    const qint64 first = qint64(page - 1) * pageSize;
    qint64 total = 0;
    QJsonArray items;
    // Goes on counting past the requested page because the reply needs the full total. A page
    // beyond the end has no items but still the right total.
    auto visit = [&](int index) {
        if (!matches(m_books[size_t(index)]))
            return;
        if (total >= first && total < first + pageSize)
            items.append(m_cards[size_t(index)]);
        ++total;
    };
    if (sort == QLatin1String("title")) {
        for (int index : m_byTitle)
            visit(index);
    } else if (sort == QLatin1String("audience")) {
        for (int index : m_byAudience)
            visit(index);
    } else {
        for (int index = 0; index < size(); ++index)
            visit(index);
    }

    // Repeats to the client the filters that were applied, after trimming; empty ones are left
    // out.
    QJsonObject filters;
    const std::pair<const char *, const QString *> active[] = {
        {"q", &q},
        {"category", &category},
        {"language", &language},
        {"audience_stage", &stage},
        {"reading_level", &level},
        {"grade_band", &band},
        {"tag", &tag},
    };
    for (const auto &[key, value] : active) {
        if (!value->isEmpty())
            filters.insert(QLatin1String(key), *value);
    }
    CatalogReply reply;
    // The page count is rounded up in whole numbers: 49 matches at 24 per page give 72 / 24 = 3,
    // and no matches give 23 / 24 = 0.
    reply.body = jsonBytes(QJsonObject {
        {QStringLiteral("items"), items},
        {QStringLiteral("page"), page},
        {QStringLiteral("page_size"), pageSize},
        {QStringLiteral("total"), total},
        {QStringLiteral("total_pages"), (total + pageSize - 1) / pageSize},
        {QStringLiteral("filters"), filters},
        {QStringLiteral("sort"), sort},
        {QStringLiteral("facets"), m_facets},
    });
    return reply;
}

CatalogReply CatalogService::suggest(const Query &query) const
{
    const QString q = valueOf(query, QStringLiteral("q")).trimmed().toCaseFolded();
    const QStringList words = queryWords(q);
    QJsonArray list;
    if (!q.isEmpty()) {
        // Titles that start with the text, then titles that hold it (or
        // every word of it), then authors that do.
        std::vector<int> picked;
        // The order of the passes is the ranking. The first, second and fourth compare the text as
        // one piece; the third and fifth compare its words in any order.
        const std::function<bool(const CatalogBook &)> passes[] = {
            [&q](const CatalogBook &book) { return book.foldedTitle.startsWith(q); },
            [&q](const CatalogBook &book) { return book.foldedTitle.contains(q); },
            [&words](const CatalogBook &book) {
                // Text of nothing but punctuation may leave no words, and holdsEveryWord() would
                // then accept all books.
                return !words.isEmpty()
                    && holdsEveryWord(CatalogBookReader::searchWords(book.title), words);
            },
            [&q](const CatalogBook &book) { return book.foldedAuthor.contains(q); },
            [&words](const CatalogBook &book) {
                return !words.isEmpty()
                    && holdsEveryWord(CatalogBookReader::searchWords(book.author), words);
            },
        };
        // Within a pass, books come in title order. One found by an earlier pass keeps its better
        // place and isn't added again. Once the list is full, the remaining passes stop at their
        // first book.
        for (const auto &pass : passes) {
            for (int index : m_byTitle) {
                if (int(picked.size()) >= kMaxSuggestions)
                    break;
                if (pass(m_books[size_t(index)])
                    && std::find(picked.begin(), picked.end(), index) == picked.end())
                    picked.push_back(index);
            }
        }
        for (int index : picked) {
            const CatalogBook &book = m_books[size_t(index)];
            // Here "subtitle" carries the author, unlike on a card, where it is the book's own
            // subtitle.
            list.append(QJsonObject {{QStringLiteral("id"), book.id},
                                     {QStringLiteral("title"), book.title},
                                     {QStringLiteral("subtitle"), book.author}});
        }
    }
    CatalogReply reply;
    reply.body = jsonBytes(list);
    return reply;
}

// Returns null and fills `error` when no book is found; the caller then sends that reply.
// Otherwise the pointer leads into m_books and holds as long as the service does.
const CatalogBook *CatalogService::bookFor(const Query &query, CatalogReply &error) const
{
    // Trimmed just to test for emptiness. The lookup takes the key as sent, so it must equal the
    // listed title exactly, including case, spaces and any added author or number.
    const QString key = valueOf(query, QStringLiteral("b"));
    if (key.trimmed().isEmpty()) {
        error = errorReply(400, QStringLiteral("Missing book"));
        return nullptr;
    }
    const auto it = m_byKey.constFind(key);
    if (it == m_byKey.constEnd()) {
        error = errorReply(404, QStringLiteral("Book not found"));
        return nullptr;
    }
    return &m_books[size_t(*it)];
}

CatalogReply CatalogService::toc(const Query &query) const
{
    CatalogReply reply;
    const CatalogBook *book = bookFor(query, reply);
    if (!book)
        return reply;
    reply.body = jsonBytes(tocJson(book->toc, QString()));
    return reply;
}

CatalogReply CatalogService::chapter(const Query &query) const
{
    CatalogReply reply;
    const CatalogBook *book = bookFor(query, reply);
    if (!book)
        return reply;
    // The book's preview chapter, or the one "id" names by its place in the
    // spine (as "prev_id" and "next_id" do).
    int index = book->previewChapter;
    const QString named = valueOf(query, QStringLiteral("id"));
    if (!named.isEmpty()) {
        bool ok = false;
        index = named.toInt(&ok);
        // toInt() also accepts forms such as "+3", "03" or " 3". Comparing with the number written
        // back leaves one valid id per chapter, the one that chapterJson() hands out.
        if (!ok || QString::number(index) != named || index < 0
            || index >= book->chapters.size())
            return errorReply(404, QStringLiteral("No such chapter"));
    }
    // Catches a book whose own preview chapter is not a valid place in the spine; an index named
    // by the request has passed this test already.
    if (index < 0 || index >= book->chapters.size())
        return errorReply(404, QStringLiteral("No chapter to preview"));
    const CatalogChapter &shown = book->chapters.at(index);
    if (shown.picture) {
        // A picture has no text to show: the reply says it is a picture, and
        // how many the book holds, for the client to word.
        reply.body = jsonBytes(chapterJson(*book, index, QString()));
        return reply;
    }
    // The file is opened anew for this request and may have changed or vanished since the catalog
    // was loaded. A chapter that is no longer inside gives a 404, an archive that can't be read a
    // 500.
    try {
        const auto archive = EpubArchive::fromFile(book->filePath);
        const std::optional<int> entry = archive->findFile(shown.path);
        if (!entry)
            return errorReply(404, QStringLiteral("No chapter to preview"));
        // Only the start of the chapter: a preview of a long one costs what
        // it shows.
        const QByteArray start = archive->readEntryStart(*entry, CatalogPreview::kReadBytes);
        reply.body = jsonBytes(chapterJson(*book, index, CatalogPreview::excerpt(start)));
    } catch (const EpubError &error) {
        // The reason goes to the log with the book's name; the client gets a general message.
        ServiceLog::write(QStringLiteral("catalog: preview of %1 failed: %2")
                              .arg(book->filename, error.message()));
        return errorReply(500, QStringLiteral("The book could not be read"));
    }
    return reply;
}

CatalogReply CatalogService::download(const Query &query) const
{
    CatalogReply reply;
    const CatalogBook *book = bookFor(query, reply);
    if (!book)
        return reply;
    // The body stays empty: `filePath` tells the server to send the file itself, so a large book
    // isn't held in memory here.
    reply.contentType = "application/epub+zip";
    reply.filePath = book->filePath;
    // Just the last part of the name is offered, without folders: "a/b.epub" is saved as "b.epub".
    reply.contentDisposition = contentDispositionFor(QFileInfo(book->filename).fileName());
    return reply;
}
