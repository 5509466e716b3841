#pragma once

#include "models/remote_epub_catalog_models.h"

#include <QDialog>
#include <QList>

#include <qcoro/qcorotask.h>

#include <optional>

class AppLocalizations;
class QToolButton;

// The catalog's filter sheet, as a resizable dialog: six facet sections of
// chips (the first 32 values each), one value per field; "Clear filters"
// empties the six fields of the draft, "Confirm" returns it. Closing any
// other way returns nothing.
class RemoteEpubFilterSheet : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kMaxChips = 32;

    RemoteEpubFilterSheet(const RemoteEpubCatalogQuery &query,
                          const std::optional<RemoteEpubCatalogFacets> &facets,
                          const AppLocalizations &l10n, QWidget *parent = nullptr);

    // Opens the sheet over `parent` and waits for it.
    static QCoro::Task<std::optional<RemoteEpubCatalogQuery>>
    ask(QWidget *parent, RemoteEpubCatalogQuery query,
        std::optional<RemoteEpubCatalogFacets> facets, const AppLocalizations &l10n);

    const RemoteEpubCatalogQuery &draft() const { return m_draft; }
    // The chips of every section (object name "facetChip", properties
    // "field" and "facetName").
    QList<QToolButton *> chips() const { return m_chips; }
    void clearDraftFilters();

private:
    void toggle(const QString &field, const QString &name);
    void restyleChips();
    std::optional<QString> fieldValue(const QString &field) const;

    RemoteEpubCatalogQuery m_draft;
    QList<QToolButton *> m_chips;
};
