#pragma once

#include "screens/readers/paged_book_reader_screen.h"

#include <QPdfDocument>

#include <optional>

class QLabel;
class QPdfView;
class QTimer;

// A PDF book page by page in Qt PDF's multi-page view, with a page list in
// a drawer, previous/next zones in landscape and the reading position
// (page and progress) stored 2 s after the page stops changing and again
// when the screen closes.
class PdfReaderScreen : public PagedBookReaderScreen
{
    Q_OBJECT
public:
    static constexpr int kSaveDelayMs = 2000;

    PdfReaderScreen(AppContainer &container, Book book,
                    std::optional<double> jumpToProgress = std::nullopt,
                    QWidget *parent = nullptr);
    // Stores the position when the screen goes without passing leave().
    ~PdfReaderScreen() override;

    int currentPage() const { return m_currentPage; }
    int totalPages() const { return m_totalPages; }
    bool isPendingJump() const { return m_pendingJump; }
    QString pageIndicatorText() const;
    QPdfView *view() const { return m_view; }

    // 1-based.
    void goToPage(int page);
    void previousPage();
    void nextPage();
    void openDrawer() override;

signals:
    // The viewer has the document (page count known) or failed to load it.
    void documentReady(int pageCount);
    void documentFailed(const QString &error);

protected:
    QCoro::Task<void> saveOnLeave() override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildUi();
    void load();
    void onViewerReady(int pageCount);
    void onPageChanged(int page);
    void showLoadError(QPdfDocument::Error error);
    void refreshChrome();
    QCoro::Task<void> saveProgress(bool isDebounce);

    int m_currentPage = 1;
    int m_totalPages = 0;
    bool m_pendingJump = false;

    QTimer *m_saveTimer;
    QPdfDocument *m_document;
    QLabel *m_pageIndicator = nullptr;
    QLabel *m_error = nullptr;
    QPdfView *m_view = nullptr;
};
