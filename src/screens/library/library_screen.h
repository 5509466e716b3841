#pragma once

#include "models/book.h"

#include <QPersistentModelIndex>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppContainer;
class BookCoverCache;
class BookGridDelegate;
class BookListDelegate;
class BookListModel;
class ImportProgressOverlay;
class LibraryShelfState;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class TabHeader;
class TagChipRow;

// What the shelf asks of other areas. Each member may be empty; the shelf
// then does the plain thing (see LibraryScreen::hooks).
struct LibraryHooks
{
    // Opens the book in its reader; completes when the reader has closed.
    std::function<QCoro::Task<void>(QWidget *screen, Book book)> openBook;
    // Whether a PDF book already has its EPUB conversion.
    std::function<QCoro::Task<bool>(Book book)> hasConvertedPdfEpub;
    // Converts a PDF book for EPUB reading; true on success.
    std::function<QCoro::Task<bool>(QWidget *screen, Book book)> convertPdfBookToEpub;
    // Opens the watched-folder settings page (not awaited).
    std::function<void(QWidget *screen)> openWatchedFolders;
    // Opens the remote EPUB catalog (not awaited).
    std::function<void(QWidget *screen)> openCatalog;
    // Picks images (one when `multiple` is false); empty when cancelled.
    // Unset: the source dialog (camera or files) and the container's
    // ImagePicker, or a file dialog when the container has none.
    std::function<QCoro::Task<QStringList>(QWidget *screen, bool multiple)> pickImages;
    // Picks files of any type, several allowed; empty when cancelled.
    std::function<QCoro::Task<QStringList>(QWidget *screen)> pickFiles;
    // Starts text recognition of an image book compiled to EPUB; not awaited.
    // Unset: the container's ImageOcrService.
    std::function<void(Book book, bool force)> startImageOcr;
};

// The Library tab: every stored book as a grid of covers or a list of cards,
// narrowed by the search text and the tag chips, ordered by the sort key. A
// click opens the book, a long press (or the context menu) its management
// sheet; the add button opens the import sheet.
class LibraryScreen : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryScreen(AppContainer &container, QWidget *parent = nullptr);
    ~LibraryScreen() override;

    LibraryShelfState &state() { return *m_state; }
    LibraryHooks &hooks() { return m_hooks; }
    BookListModel &model() { return *m_model; }
    QListView *gridView() const { return m_grid; }
    QListView *listView() const { return m_list; }
    QLineEdit *searchField() const { return m_search; }
    bool isLandscape() const { return m_landscape; }
    // Which body is shown: "empty", "noMatch", "grid" or "list".
    QString shownBody() const;

    QCoro::Task<void> loadBooks();

    // Book management (long press).
    QCoro::Task<void> showBookManageSheet(Book book);
    QCoro::Task<void> changeBookCover(Book book);
    QCoro::Task<void> showRenameDialog(Book book);
    QCoro::Task<void> editBookTags(Book book);
    QCoro::Task<void> showBookDetails(Book book);
    QCoro::Task<void> clearProgress(Book book);
    QCoro::Task<void> showDeleteConfirmation(Book book);
    // The entries the management sheet offers for a book, by object name.
    static QStringList manageEntries(const Book &book, bool hasConvertedPdfEpub);

    // Import (the add button).
    QCoro::Task<void> showImportBottomSheet();
    QCoro::Task<void> importFiles(QStringList files);
    QCoro::Task<void> importPhotos();
    // Images: "gallery", "epub" or none when the prompt was dismissed.
    QCoro::Task<std::optional<QString>> promptImageImportMode();
    QCoro::Task<void> appendImagesToGallery(Book book);
    QCoro::Task<void> convertGalleryToEpub(Book book);
    // Starts text recognition of an image EPUB; returns at once.
    void startImageOcrBestEffort(const Book &book, bool force = false);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildBar();
    QListView *makeView(bool grid);
    void retranslate();
    void refreshIcons();
    void refreshList();
    void refreshBody();
    void refreshChips();
    void updateOrientation();
    void updateGridCells();
    void openBookAt(const QModelIndex &index);
    void longPressAt(const QModelIndex &index);
    QCoro::Task<void> openBook(Book book);
    // Several images for the photo import and the append (source dialog
    // first), or one for a new cover.
    QCoro::Task<QStringList> pickPhotos();
    QCoro::Task<QStringList> pickOneImage();
    void showSnack(const QString &text);

    AppContainer &m_container;
    LibraryShelfState *m_state;
    LibraryHooks m_hooks;
    BookCoverCache *m_covers;
    BookListModel *m_model;
    BookGridDelegate *m_gridDelegate;
    BookListDelegate *m_listDelegate;

    TabHeader *m_bar = nullptr;
    QLabel *m_title = nullptr;
    QLineEdit *m_search = nullptr;
    QToolButton *m_add = nullptr;
    QToolButton *m_sort = nullptr;
    QToolButton *m_layoutToggle = nullptr;

    TagChipRow *m_chipRow = nullptr;

    QStackedWidget *m_body = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_emptyText = nullptr;
    QPushButton *m_emptyButton = nullptr;
    QLabel *m_noMatch = nullptr;
    QListView *m_grid = nullptr;
    QListView *m_list = nullptr;
    ImportProgressOverlay *m_overlay = nullptr;

    bool m_landscape = false;
    QTimer *m_longPress = nullptr;
    QPersistentModelIndex m_pressed;
    bool m_longPressFired = false;
};
