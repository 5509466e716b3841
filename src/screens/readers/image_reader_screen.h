#pragma once

#include "models/book.h"
#include "screens/readers/reader_chrome.h"

#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class AppContainer;
class ImagePageView;
class ImagePicker;
class ReaderKeyboard;
class ReaderPageDrawer;
class ReaderScreenshotController;

// An image book (a gallery or a single picture) one picture at a time on
// black, with zoom, a picture list in a drawer, previous/next zones in
// landscape and appending pictures from files or a camera. The position is
// stored as the book's progress when the screen closes, unless it was
// opened at a given progress (from a note).
class ImageReaderScreen : public QWidget
{
    Q_OBJECT
public:
    // `picker` null: a DesktopImagePicker owned by the screen.
    ImageReaderScreen(AppContainer &container, Book book,
                      std::optional<double> jumpToProgress = std::nullopt,
                      ImagePicker *picker = nullptr, QWidget *parent = nullptr);
    ~ImageReaderScreen() override;

    const Book &book() const { return m_book; }
    const QStringList &pages() const { return m_pages; }
    int currentIndex() const { return m_currentIndex; }
    bool isLandscape() const { return m_isLandscape; }
    QString titleText() const;
    ReaderPageDrawer *drawer() const { return m_drawer; }
    ImagePageView *pageView() const { return m_pageView; }
    QWidget *captureTarget() const;
    ReaderScreenshotController *screenshotController() const { return m_screenshot; }

    void setBookSaver(ReaderChrome::BookSaver saver) { m_saveBook = std::move(saver); }

    void setCurrentIndex(int index);
    void previousImage();
    void nextImage();
    void openDrawer();
    // Asks for the source, picks, copies into the library and stores the list.
    QCoro::Task<void> appendImages();
    QCoro::Task<void> leave();

signals:
    void cropRequested();
    void pagesLoaded(int count);
    // An append run ended (appended, cancelled or failed).
    void appendFinished();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void buildUi();
    void load();
    void applyOrientation();
    void refreshChrome();
    void rebuildDrawer();
    QCoro::Task<void> saveOnLeave();
    void showNotice(const QString &text);

    AppContainer &m_container;
    Book m_book;
    std::optional<double> m_jumpToProgress;
    std::unique_ptr<ImagePicker> m_ownPicker;
    ImagePicker *m_picker;
    ReaderChrome::BookSaver m_saveBook;

    QStringList m_pages;
    int m_currentIndex = 0;
    bool m_isLandscape = false;
    bool m_left = false;
    int m_sidewaysWheel = 0;

    std::unique_ptr<ReaderChrome::ReaderFrame> m_frame;
    ImagePageView *m_pageView = nullptr;
    ReaderPageDrawer *m_drawer = nullptr;
    ReaderScreenshotController *m_screenshot = nullptr;
    ReaderKeyboard *m_keyboard = nullptr;
};
