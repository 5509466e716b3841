#pragma once

#include "models/book.h"
#include "models/remote_epub_catalog_models.h"

#include "widgets/pushed_page.h"
#include <QFrame>
#include <QHash>
#include <QSet>

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AppContainer;
class FlowLayout;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;
class RemoteEpubBookTile;
class RemoteEpubCatalogClient;

// The remote EPUB catalog browser: search with suggestions, three orders,
// six filters in a sheet, an endless list fetched page by page, a detail
// page per book, and a download that puts the book on the shelf and opens
// it. A query changed while a page loads wins: the list reloads for it.
class RemoteEpubCatalogScreen : public PushedPage
{
    Q_OBJECT
public:
    static constexpr int kLoadMoreDistance = 480;
    static constexpr int kSuggestDelayMs = 280;

    explicit RemoteEpubCatalogScreen(AppContainer &container, QWidget *parent = nullptr);
    ~RemoteEpubCatalogScreen() override;

    // Opens a downloaded book; completes when its reader has closed. Unset:
    // the reader router over this screen.
    std::function<QCoro::Task<void>(QWidget *screen, Book book)> openBook;
    // Asks for filters; unset: the filter sheet.
    std::function<QCoro::Task<std::optional<RemoteEpubCatalogQuery>>(
        QWidget *screen, RemoteEpubCatalogQuery query,
        std::optional<RemoteEpubCatalogFacets> facets)>
        askFilters;

    // State, for tests.
    const RemoteEpubCatalogQuery &query() const { return m_query; }
    const std::optional<RemoteEpubCatalogPage> &page() const { return m_page; }
    const std::optional<RemoteEpubCatalogFacets> &facets() const { return m_facets; }
    const QList<RemoteEpubSuggestion> &suggestions() const { return m_suggestions; }
    bool isLoading() const { return m_loading || m_loadingMore; }
    const std::optional<QString> &error() const { return m_error; }
    bool isDownloading(const QString &id) const { return m_downloadingIds.contains(id); }
    // "loading", "error", "empty" or "list".
    QString shownContent() const;

    QLineEdit *searchField() const { return m_search; }
    QScrollArea *scrollArea() const { return m_scroll; }
    QList<RemoteEpubBookTile *> tiles() const;
    QWidget *suggestionBox() const { return m_suggestBox; }
    QWidget *activeFilters() const { return m_activeFilters; }
    QLabel *footer() const { return m_footer; }

    QCoro::Task<void> loadBooks(bool refresh = false);
    QCoro::Task<void> loadFacets();
    void handleScroll();
    void onSearchChanged(const QString &text);
    void submitSearch(std::optional<QString> text = std::nullopt);
    void changeSort(const QString &sort);
    void clearFilters();
    QCoro::Task<void> openFilterSheet();
    void openDetail(const RemoteEpubBookCard &card);
    QCoro::Task<void> downloadBook(RemoteEpubBookCard card);

signals:
    // A page load has ended (applied, dropped or failed).
    void pageLoadEnded();
    void suggestionsChanged();
    void downloadEnded(const QString &id);

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> fetchSuggestions(QString text);
    void setQuery(const RemoteEpubCatalogQuery &query);
    void retranslate();
    void rebuildSuggestions();
    void rebuildActiveFilters();
    void rebuildContent();
    void showContent(QWidget *view);
    void appendTiles(qsizetype from);
    void refreshFooter();
    void updateTileStates();
    QString pick(QStringView english, QStringView chinese) const;
    QString loadFailedText() const;

    AppContainer &m_container;
    std::shared_ptr<RemoteEpubCatalogClient> m_client;
    RemoteEpubCatalogQuery m_query;
    // Raised by every search, sort and filter change: a load whose
    // generation is old is dropped and the list reloads for the new query.
    quint64 m_queryGeneration = 0;
    std::optional<RemoteEpubCatalogPage> m_page;
    std::optional<RemoteEpubCatalogFacets> m_facets;
    QList<RemoteEpubSuggestion> m_suggestions;
    bool m_loading = false;
    bool m_loadingMore = false;
    std::optional<QString> m_error;
    QTimer *m_debounce;
    QSet<QString> m_downloadingIds;
    bool m_retranslating = false;

    QToolButton *m_filterAction;
    QToolButton *m_refreshAction;
    QScrollArea *m_scroll;
    QLineEdit *m_search;
    QFrame *m_suggestBox;
    QVBoxLayout *m_suggestLayout;
    QButtonGroup *m_sortGroup;
    QList<QPushButton *> m_sortButtons;
    QWidget *m_activeFilters;
    FlowLayout *m_activeFlow;
    QWidget *m_content;
    QWidget *m_shownContent = nullptr;
    QWidget *m_loadingView;
    QWidget *m_errorView;
    QLabel *m_errorText;
    QPushButton *m_retry;
    QWidget *m_emptyView;
    QLabel *m_emptyText;
    QWidget *m_listView;
    QLabel *m_totalLabel;
    QVBoxLayout *m_tileLayout;
    QWidget *m_footerRing;
    QLabel *m_footer;
};
