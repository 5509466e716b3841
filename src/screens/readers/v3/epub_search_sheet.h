#pragma once

#include "providers/epub_search_provider.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>

class AppLocalizations;
class QLabel;
class QLineEdit;
class QListView;
class QToolButton;

// The hits of a search as list rows (chapter title, snippet, match).
class EpubSearchResultsModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setResults(const QList<EpubSearchResult> &results);
    const QList<EpubSearchResult> &results() const { return m_results; }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    QList<EpubSearchResult> m_results;
};

// Draws one hit: the chapter title in one line, the snippet in at most two
// with the match in bold on a light yellow, a thin rule below.
class EpubSearchResultDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// The content of the search sheet: the field, a status line and the hits.
// Every edit starts a (debounced) search through `runSearch`; choosing a hit
// reports its index in the results shown. Only the hits of the text in the
// field are shown: those of an earlier search (a sheet opened again, or
// typing on while the new search waits) are not.
class EpubSearchSheet : public QWidget
{
    Q_OBJECT
public:
    EpubSearchSheet(EpubSearchNotifier &notifier, const AppLocalizations &l10n,
                    std::function<void(const QString &)> runSearch, QWidget *parent = nullptr);

    // "Search…", "No results found", "N result(s) found" or nothing.
    static QString statusText(const EpubSearchState &state, const AppLocalizations &l10n);

    QLineEdit *field() const { return m_field; }
    QLabel *status() const { return m_status; }
    QListView *list() const { return m_list; }
    QToolButton *clearButton() const { return m_clear; }
    EpubSearchResultsModel *model() const { return m_model; }

signals:
    void resultChosen(int index);
    // Enter (forward) or Shift+Enter in the field.
    void stepRequested(bool forward);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void render();
    void chooseRow(int row);
    // The notifier's query and results are those of the text in the field.
    bool showsCurrentSearch() const;
    void stepOnceSearched(bool forward);

    EpubSearchNotifier &m_notifier;
    const AppLocalizations &m_l10n;
    std::function<void(const QString &)> m_runSearch;
    QLineEdit *m_field;
    QToolButton *m_clear;
    QLabel *m_status;
    QListView *m_list;
    EpubSearchResultsModel *m_model;
    // Enter came before the hits of the field's text: the step (forward or
    // back) to take once they are in.
    std::optional<bool> m_stepWhenSearched;
};
