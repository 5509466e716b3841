#pragma once

#include "models/remote_epub_catalog_models.h"

#include "widgets/pushed_page.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AppLocalizations;
class QLabel;
class QPushButton;
class QVBoxLayout;
class RemoteEpubCatalogClient;

// One catalog book before it is downloaded: cover, title, author, meta
// labels, subtitle and counts, its table of contents and the plain text of a
// preview chapter (loaded once when the page opens), and a button that runs
// the browser's download-to-shelf action.
class RemoteEpubBookDetailScreen : public PushedPage
{
    Q_OBJECT
public:
    static constexpr int kMaxTocRoots = 24;
    static constexpr int kDetailLabels = 10;
    static constexpr int kPreviewLines = 18;

    struct PreviewData
    {
        QList<RemoteEpubTocNode> toc;
        std::optional<RemoteEpubChapter> chapter; // none when it failed to load
    };

    RemoteEpubBookDetailScreen(RemoteEpubBookCard card,
                               std::shared_ptr<RemoteEpubCatalogClient> client,
                               std::function<void()> onDownload, bool downloading,
                               const AppLocalizations &l10n, QWidget *parent = nullptr);

    const RemoteEpubBookCard &card() const { return m_card; }
    QPushButton *downloadButton() const { return m_download; }
    QWidget *previewArea() const { return m_preview; }
    bool isPreviewLoaded() const { return m_previewDone; }

signals:
    void previewFinished();

private:
    QCoro::Task<void> loadPreview();
    void showPreview(const std::optional<PreviewData> &data);
    QLabel *sectionTitle(const QString &text, QWidget *parent);

    RemoteEpubBookCard m_card;
    std::shared_ptr<RemoteEpubCatalogClient> m_client;
    std::function<void()> m_onDownload;
    const AppLocalizations &m_l10n;
    QPushButton *m_download;
    QWidget *m_preview;
    QVBoxLayout *m_previewLayout;
    bool m_previewDone = false;
};
