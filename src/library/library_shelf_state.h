#pragma once

#include "models/book.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class AppLocalizations;
class DataRepository;
class RefreshSignal;
class SearchCommandNotifier;
struct SearchCommand;

// What the shelf shows: the loaded books and the search text, tag selection,
// sort key and presentation that narrow and order them, plus the import
// progress overlay's fields. Lives on the UI thread; the Library tab owns one.
class LibraryShelfState : public QObject
{
    Q_OBJECT
public:
    // Sort keys are stored as these texts in both languages; only the labels
    // are translated.
    static inline const QString sortLastRead = QStringLiteral("最后阅读时间");
    static inline const QString sortDateAdded = QStringLiteral("添加时间");
    static inline const QString sortTitle = QStringLiteral("按书名 (A-Z)");
    // The selected id of the "No Tag" chip.
    static constexpr qint64 noTagId = -1;

    struct TagChip
    {
        qint64 id; // noTagId for "No Tag"
        std::optional<Tag> tag; // none for "No Tag"
        int count;
        bool selected;
    };

    struct ImportProgress
    {
        bool importing = false;
        QString status;
        QString currentFile; // empty: not shown
        int completed = 0;
        int total = 0; // below 1: no count shown
    };

    // Watches the command and the signal; both may be null (tests of the
    // pure parts).
    LibraryShelfState(DataRepository &repository, SearchCommandNotifier *searchCommand,
                      RefreshSignal *booksSignal, QObject *parent = nullptr);

    const QList<Book> &books() const { return m_books; }
    // Replaces the loaded books and drops selected tag ids that no loaded
    // book carries any more (they would hide books with no chip to undo it).
    void setBooks(QList<Book> books);
    // Reads every book again; a failed read keeps the shown list.
    QCoro::Task<void> loadBooks();

    // Filtered by the search text and the selected tags, sorted by the key.
    QList<Book> filteredBooks() const;
    static QList<Book> filterBooks(const QList<Book> &books, const QString &query,
                                   const QSet<qint64> &selectedTagIds, const QString &sortBy);

    const QString &searchQuery() const { return m_searchQuery; }
    void setSearchQuery(const QString &query);
    // A search handed over from elsewhere: the field shows it too.
    void applyExternalSearch(const QString &query);

    const QString &sortBy() const { return m_sortBy; }
    void setSortBy(const QString &key);
    QString sortLabel(const AppLocalizations &l10n) const { return sortLabelFor(m_sortBy, l10n); }
    static QString sortLabelFor(const QString &key, const AppLocalizations &l10n);
    static QStringList sortKeys() { return {sortLastRead, sortDateAdded, sortTitle}; }

    bool isGridView() const { return m_gridView; }
    void toggleGridView();
    bool tagRowExpanded() const { return m_tagRowExpanded; }
    void toggleTagRowExpanded();

    const QSet<qint64> &selectedTagIds() const { return m_selectedTagIds; }
    void toggleTag(qint64 id);

    // Distinct tags of the loaded books in the order first met.
    TagList usedTags() const;
    int untaggedBookCount() const;
    int bookCountForTag(qint64 tagId) const;
    // "No Tag" first, then the used tags by book count, largest first.
    QList<TagChip> tagChips() const;
    // More than 3 chips (the "No Tag" chip included) bring the expand button.
    bool showsExpandButton() const { return usedTags().size() + 1 > 3; }

    const ImportProgress &importProgress() const { return m_import; }
    void beginImportProgress(int total, const AppLocalizations &l10n);
    void updateImportProgress(const QString &status, std::optional<QString> currentFile = {},
                              std::optional<int> completedCount = {});
    void endImportProgress();

    // A renamed book shown at once, without reading the list again.
    void replaceBookInPlace(const Book &book);

signals:
    void booksChanged();
    // The filter, the sort key or the tag selection changed.
    void filterChanged();
    void presentationChanged();
    // An external search reached the field: the view shows `query` in it.
    void searchTextApplied(const QString &query);
    void importProgressChanged();

private:
    void onSearchCommand(const SearchCommand &command);
    void onBooksSignal(int value);

    DataRepository &m_repository;
    quint64 m_loadGeneration = 0;
    QList<Book> m_books;
    QSet<qint64> m_selectedTagIds;
    QString m_sortBy = sortLastRead;
    bool m_gridView = true;
    QString m_searchQuery;
    bool m_tagRowExpanded = false;
    qint64 m_lastBooksSignal = 0;
    qint64 m_lastSearchSerial = 0;
    ImportProgress m_import;
};
