/*
 * Holds the loaded books and the choices that narrow them, and works out the visible list and the
 * tag chips anew on each call instead of caching them. Books arrive through loadBooks and
 * setBooks, searches through setSearchQuery or the command notifier, and signals tell the view to
 * read the state again. Outside commands and refresh signals are told apart by their last seen
 * number and handled in a later event loop pass.
 */
#include "library/library_shelf_state.h"

#include "l10n/app_localizations.h"
#include "providers/app_state.h"
#include "storage/data_repository.h"
#include "utils/logger.h"

#include <QHash>
#include <QTimer>

#include <algorithm>

LibraryShelfState::LibraryShelfState(DataRepository &repository,
                                     SearchCommandNotifier *searchCommand,
                                     RefreshSignal *booksSignal, QObject *parent)
    : QObject(parent)
    , m_repository(repository)
{
    if (searchCommand) {
        connect(searchCommand, &SearchCommandNotifier::changed, this,
                &LibraryShelfState::onSearchCommand);
        // A command issued before the shelf existed still counts.
        onSearchCommand(searchCommand->value());
    }
    if (booksSignal) {
        // The signal's current value is not read here, so construction loads no books; a later
        // value other than 0 does.
        m_lastBooksSignal = 0;
        connect(booksSignal, &RefreshSignal::changed, this, &LibraryShelfState::onBooksSignal);
    }
}

void LibraryShelfState::onSearchCommand(const SearchCommand &command)
{
    // Compares the serial, not the text, so the same query sent again under a new serial is
    // applied again. Serial 0 matches the initial value and is ignored.
    if (command.serial == m_lastSearchSerial)
        return;
    m_lastSearchSerial = command.serial;
    // Applied after the current event, like a reaction to a finished frame.
    const QString query = command.query;
    // The query is copied because the command is only a reference, and with this as context the
    // timer does nothing once the shelf is destroyed.
    QTimer::singleShot(0, this, [this, query] { applyExternalSearch(query); });
}

void LibraryShelfState::onBooksSignal(int value)
{
    if (value == m_lastBooksSignal)
        return;
    m_lastBooksSignal = value;
    // The returned task may be dropped: a QCoro task starts at once and runs on without its
    // handle.
    QTimer::singleShot(0, this, [this] { loadBooks(); });
}

void LibraryShelfState::setBooks(QList<Book> books)
{
    m_books = std::move(books);
    QSet<qint64> known;
    for (const Book &book : std::as_const(m_books)) {
        for (const Tag &tag : book.tags)
            known.insert(tag.id);
    }
    bool pruned = false;
    for (auto it = m_selectedTagIds.begin(); it != m_selectedTagIds.end();) {
        // noTagId is exempt because it stands for the absence of tags and so is not expected among
        // the books' tag ids.
        if (*it != noTagId && !known.contains(*it)) {
            it = m_selectedTagIds.erase(it);
            pruned = true;
        } else {
            ++it;
        }
    }
    // Both signals wait until books and selection are final, so a listener that reads either one
    // back sees a matching pair.
    emit booksChanged();
    if (pruned)
        emit filterChanged();
}

QCoro::Task<void> LibraryShelfState::loadBooks()
{
    // The shelf may be destroyed while the read is suspended. This guard lives in the coroutine's
    // own frame and turns null then, so it must be tested before any member is touched after the
    // wait.
    QPointer<LibraryShelfState> self(this);
    // Only the newest load may set the list: an older one finishing late
    // would put back a list from before the latest change.
    const quint64 generation = ++m_loadGeneration;
    QList<Book> books;
    try {
        books = co_await m_repository.getAllBooks();
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Library] Loading books failed: ")
                    + QString::fromUtf8(error.what()));
        co_return;
    }
    // If load 1 finishes after load 2 has started, its generation 1 no longer equals 2 and its
    // list is dropped.
    if (self && generation == self->m_loadGeneration)
        self->setBooks(std::move(books));
}

QList<Book> LibraryShelfState::filteredBooks() const
{
    return filterBooks(m_books, m_searchQuery, m_selectedTagIds, m_sortBy);
}

QList<Book> LibraryShelfState::filterBooks(const QList<Book> &books, const QString &query,
                                           const QSet<qint64> &selectedTagIds,
                                           const QString &sortBy)
{
    const QString needle = query.toLower();
    // "No Tag" overrides other selected tags: with -1 and 5 selected, only books without tags pass
    // and 5 has no effect.
    const bool untaggedOnly = selectedTagIds.contains(noTagId);
    QList<Book> kept;
    kept.reserve(books.size());
    for (const Book &book : books) {
        if (!needle.isEmpty() && !book.title.toLower().contains(needle)
            && !book.author.toLower().contains(needle))
            continue;
        if (!selectedTagIds.isEmpty()) {
            if (untaggedOnly) {
                if (!book.tags.isEmpty())
                    continue;
            } else {
                // Selected tags are combined with "and": for 3 and 7, a book tagged 3, 7 and 9
                // stays, while one tagged only 3 is dropped.
                const bool hasAll = std::all_of(
                    selectedTagIds.cbegin(), selectedTagIds.cend(), [&book](qint64 id) {
                        return std::any_of(book.tags.cbegin(), book.tags.cend(),
                                           [id](const Tag &tag) { return tag.id == id; });
                    });
                if (!hasAll)
                    continue;
            }
        }
        kept.append(book);
    }
    // Dates sort newest first. An unknown key leaves the books in their loaded order, and books
    // with equal sort values have no promised order among themselves.
    if (sortBy == sortLastRead) {
        std::sort(kept.begin(), kept.end(),
                  [](const Book &a, const Book &b) { return a.lastReadAt > b.lastReadAt; });
    } else if (sortBy == sortDateAdded) {
        std::sort(kept.begin(), kept.end(),
                  [](const Book &a, const Book &b) { return a.createdAt > b.createdAt; });
    } else if (sortBy == sortTitle) {
        // Code-unit order, case-sensitive: QString::compare without a locale.
        std::sort(kept.begin(), kept.end(), [](const Book &a, const Book &b) {
            return QString::compare(a.title, b.title, Qt::CaseSensitive) < 0;
        });
    }
    return kept;
}

void LibraryShelfState::setSearchQuery(const QString &query)
{
    if (query == m_searchQuery)
        return;
    m_searchQuery = query;
    emit filterChanged();
}

void LibraryShelfState::applyExternalSearch(const QString &query)
{
    // Sent even when the query equals the current one, because the field may show something else;
    // setSearchQuery then emits filterChanged() only on a real change.
    emit searchTextApplied(query);
    setSearchQuery(query);
}

void LibraryShelfState::setSortBy(const QString &key)
{
    if (key == m_sortBy)
        return;
    m_sortBy = key;
    emit filterChanged();
}

QString LibraryShelfState::sortLabelFor(const QString &key, const AppLocalizations &l10n)
{
    if (key == sortLastRead)
        return l10n.pick(u"Last Read", u"最后阅读时间");
    if (key == sortDateAdded)
        return l10n.pick(u"Date Added", u"添加时间");
    if (key == sortTitle)
        return l10n.pick(u"By Title (A\u2013Z)", u"按书名 (A-Z)");
    // An unknown key is shown as it is.
    return key;
}

void LibraryShelfState::toggleGridView()
{
    m_gridView = !m_gridView;
    emit presentationChanged();
}

void LibraryShelfState::toggleTagRowExpanded()
{
    m_tagRowExpanded = !m_tagRowExpanded;
    emit presentationChanged();
}

void LibraryShelfState::toggleTag(qint64 id)
{
    // remove() returns false when the id was not selected, which is the case for adding it.
    if (!m_selectedTagIds.remove(id))
        m_selectedTagIds.insert(id);
    emit filterChanged();
}

TagList LibraryShelfState::usedTags() const
{
    TagList tags;
    QSet<qint64> seen;
    for (const Book &book : m_books) {
        for (const Tag &tag : book.tags) {
            // The first copy met of each id is the one kept, and its position decides ties in
            // tagChips.
            if (!seen.contains(tag.id)) {
                seen.insert(tag.id);
                tags.append(tag);
            }
        }
    }
    return tags;
}

int LibraryShelfState::untaggedBookCount() const
{
    return int(std::count_if(m_books.cbegin(), m_books.cend(),
                             [](const Book &book) { return book.tags.isEmpty(); }));
}

int LibraryShelfState::bookCountForTag(qint64 tagId) const
{
    return int(std::count_if(m_books.cbegin(), m_books.cend(), [tagId](const Book &book) {
        return std::any_of(book.tags.cbegin(), book.tags.cend(),
                           [tagId](const Tag &tag) { return tag.id == tagId; });
    }));
}

QList<LibraryShelfState::TagChip> LibraryShelfState::tagChips() const
{
    // One pass for the counts: a shelf of thousands of books with many tags
    // must not walk the books once per tag on every keystroke.
    QHash<qint64, int> counts;
    for (const Book &book : m_books) {
        // A set per book makes a tag listed twice on one book count once, which agrees with
        // bookCountForTag.
        QSet<qint64> onBook;
        for (const Tag &tag : book.tags)
            onBook.insert(tag.id);
        for (qint64 id : std::as_const(onBook))
            ++counts[id];
    }
    QList<TagChip> chips;
    // The "No Tag" chip is added even at count 0 and stays out of the sort, so it keeps first
    // place.
    chips.append({noTagId, std::nullopt, untaggedBookCount(), m_selectedTagIds.contains(noTagId)});
    QList<TagChip> tagChipsOnly;
    for (const Tag &tag : usedTags())
        tagChipsOnly.append({tag.id, tag, counts.value(tag.id), m_selectedTagIds.contains(tag.id)});
    // Must be stable so that equal counts keep the order of usedTags: A 2, B 5, C 2 becomes B, A,
    // C.
    std::stable_sort(tagChipsOnly.begin(), tagChipsOnly.end(),
                     [](const TagChip &a, const TagChip &b) { return a.count > b.count; });
    chips.append(tagChipsOnly);
    return chips;
}

void LibraryShelfState::beginImportProgress(int total, const AppLocalizations &l10n)
{
    // The values follow the field order of ImportProgress, so reordering that struct would break
    // this line.
    m_import = {true, l10n.pick(u"Preparing import\u2026", u"正在准备导入\u2026"), QString(), 0,
                total};
    emit importProgressChanged();
}

void LibraryShelfState::updateImportProgress(const QString &status,
                                             std::optional<QString> currentFile,
                                             std::optional<int> completedCount)
{
    m_import.status = status;
    // An omitted value keeps the earlier one, while an empty string given for the file clears the
    // name.
    if (currentFile)
        m_import.currentFile = *currentFile;
    if (completedCount)
        m_import.completed = *completedCount;
    emit importProgressChanged();
}

void LibraryShelfState::endImportProgress()
{
    // Returns every field to its default, which also sets importing back to false.
    m_import = {};
    emit importProgressChanged();
}

void LibraryShelfState::replaceBookInPlace(const Book &book)
{
    // Replaces the first book with the same id. If there is none the list stays as it was, yet
    // booksChanged() is still emitted. The tag selection is not pruned here, unlike in setBooks.
    for (Book &shown : m_books) {
        if (shown.id == book.id) {
            shown = book;
            break;
        }
    }
    emit booksChanged();
}
