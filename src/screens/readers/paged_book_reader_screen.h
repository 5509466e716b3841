#pragma once

#include "models/book.h"
#include "screens/readers/reader_chrome.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppContainer;
class ReaderKeyboard;
class ReaderPageDrawer;
class ReaderScreenshotController;

// What the PDF and image readers share around their pages: the frame (bar,
// rail, tap zones, body), the page drawer, the screen crop of the body,
// leaving with the position stored, and the store itself. A subclass builds
// its body and drawer, keeps its own position and says how to save it.
class PagedBookReaderScreen : public QWidget
{
    Q_OBJECT
public:
    ~PagedBookReaderScreen() override;

    // The book as changed by this screen (position, progress, last-read time).
    const Book &book() const { return m_book; }
    bool isLandscape() const { return m_isLandscape; }
    ReaderPageDrawer *drawer() const { return m_drawer; }
    // What a screen crop captures.
    QWidget *captureTarget() const;
    ReaderScreenshotController *screenshotController() const { return m_screenshot; }

    void setBookSaver(ReaderChrome::BookSaver saver) { m_saveBook = std::move(saver); }

    virtual void openDrawer() = 0;
    // Stores the position, then pops the screen.
    QCoro::Task<void> leave();

signals:
    // The crop control; the screen crop connects here.
    void cropRequested();

protected:
    PagedBookReaderScreen(AppContainer &container, Book book, std::optional<double> jumpToProgress,
                          QWidget *parent);

    // Wires the frame's controls: back leaves, the page list opens the
    // drawer, crop goes to a screen crop of the body, and the tap zones
    // call `previous` and `next`.
    void wireFrame(const std::function<void()> &previous, const std::function<void()> &next);
    // The position store on leaving (and on closing without leaving).
    virtual QCoro::Task<void> saveOnLeave() = 0;
    // Whether the bar and rail show yet (not while loading).
    virtual bool showsChrome() const { return true; }
    void applyOrientation();
    // Escape closes the drawer, else leaves.
    void closeDrawerOrLeave();
    // Stamps the book as read now and stores it.
    QCoro::Task<void> storeProgress(bool raiseHome, const QString &failurePrefix,
                                    const QString &doneLine);

    void resizeEvent(QResizeEvent *event) override;

    AppContainer &m_container;
    Book m_book;
    std::optional<double> m_jumpToProgress;
    ReaderChrome::BookSaver m_saveBook;
    bool m_isLandscape = false;
    bool m_left = false;

    std::unique_ptr<ReaderChrome::ReaderFrame> m_frame;
    ReaderPageDrawer *m_drawer = nullptr;
    ReaderScreenshotController *m_screenshot = nullptr;
    ReaderKeyboard *m_keyboard = nullptr;
};
