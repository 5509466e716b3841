#pragma once

#include "screens/readers/paged_book_reader_screen.h"

#include <QStringList>

#include <memory>
#include <optional>

class ImagePageView;
class ImagePicker;

// An image book (a gallery or a single picture) one picture at a time on
// black, with zoom, a picture list in a drawer, previous/next zones in
// landscape and appending pictures from files or a camera. The position is
// stored as the book's progress when the screen closes, unless it was
// opened at a given progress (from a note).
class ImageReaderScreen : public PagedBookReaderScreen
{
    Q_OBJECT
public:
    // `picker` null: a DesktopImagePicker owned by the screen.
    ImageReaderScreen(AppContainer &container, Book book,
                      std::optional<double> jumpToProgress = std::nullopt,
                      ImagePicker *picker = nullptr, QWidget *parent = nullptr);
    ~ImageReaderScreen() override;

    const QStringList &pages() const { return m_pages; }
    int currentIndex() const { return m_currentIndex; }
    QString titleText() const;
    ImagePageView *pageView() const { return m_pageView; }

    void setCurrentIndex(int index);
    void previousImage();
    void nextImage();
    void openDrawer() override;
    // Asks for the source, picks, copies into the library and stores the list.
    QCoro::Task<void> appendImages();

signals:
    void pagesLoaded(int count);
    // An append run ended (appended, cancelled or failed).
    void appendFinished();

protected:
    QCoro::Task<void> saveOnLeave() override;
    // While loading only the spinner shows.
    bool showsChrome() const override { return !m_pages.isEmpty(); }
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void buildUi();
    void load();
    void refreshChrome();
    void rebuildDrawer();
    void showNotice(const QString &text);

    std::unique_ptr<ImagePicker> m_ownPicker;
    ImagePicker *m_picker;

    QStringList m_pages;
    int m_currentIndex = 0;
    int m_sidewaysWheel = 0;

    ImagePageView *m_pageView = nullptr;
};
