#pragma once

#include "models/book.h"
#include "screens/readers/reader_chrome.h"

#include <QPdfDocument>
#include <QWidget>

#include <memory>
#include <optional>

class AppContainer;
class QLabel;
class QPdfView;
class QTimer;
class ReaderKeyboard;
class ReaderPageDrawer;
class ReaderScreenshotController;

// A PDF book page by page in Qt PDF's multi-page view, with a page list in
// a drawer, previous/next zones in landscape and the reading position
// (page and progress) stored 2 s after the page stops changing and again
// when the screen closes.
class PdfReaderScreen : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kSaveDelayMs = 2000;

    PdfReaderScreen(AppContainer &container, Book book,
                    std::optional<double> jumpToProgress = std::nullopt,
                    QWidget *parent = nullptr);
    // Stores the position when the screen goes without passing leave().
    ~PdfReaderScreen() override;

    // The book as changed by this screen (page, progress, last-read time).
    const Book &book() const { return m_book; }
    int currentPage() const { return m_currentPage; }
    int totalPages() const { return m_totalPages; }
    bool isPendingJump() const { return m_pendingJump; }
    bool isLandscape() const { return m_isLandscape; }
    QString pageIndicatorText() const;
    ReaderPageDrawer *drawer() const { return m_drawer; }
    QPdfView *view() const { return m_view; }
    // What a screen crop captures.
    QWidget *captureTarget() const;
    ReaderScreenshotController *screenshotController() const { return m_screenshot; }

    void setBookSaver(ReaderChrome::BookSaver saver) { m_saveBook = std::move(saver); }

    // 1-based.
    void goToPage(int page);
    void previousPage();
    void nextPage();
    void openDrawer();
    // Stores the position, then pops the screen.
    QCoro::Task<void> leave();

signals:
    // The crop control; the screen crop connects here.
    void cropRequested();
    // The viewer has the document (page count known) or failed to load it.
    void documentReady(int pageCount);
    void documentFailed(const QString &error);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildUi();
    void load();
    void onViewerReady(int pageCount);
    void onPageChanged(int page);
    void showLoadError(QPdfDocument::Error error);
    void applyOrientation();
    void refreshChrome();
    QCoro::Task<void> saveProgress(bool isDebounce);

    AppContainer &m_container;
    Book m_book;
    std::optional<double> m_jumpToProgress;
    ReaderChrome::BookSaver m_saveBook;

    bool m_isLandscape = false;
    int m_currentPage = 1;
    int m_totalPages = 0;
    bool m_pendingJump = false;
    bool m_left = false;

    QTimer *m_saveTimer;
    QPdfDocument *m_document;
    std::unique_ptr<ReaderChrome::ReaderFrame> m_frame;
    QLabel *m_pageIndicator = nullptr;
    QLabel *m_error = nullptr;
    QPdfView *m_view = nullptr;
    ReaderPageDrawer *m_drawer = nullptr;
    ReaderScreenshotController *m_screenshot = nullptr;
    ReaderKeyboard *m_keyboard = nullptr;
};
