#pragma once

#include "services/reader_router.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class AppContainer;
class BlockingProgressDialog;
class Navigator;

// The widget side of the reader router: dialogs over the calling screen,
// notices as snackbars, readers pushed onto the caller's Navigator.
class WidgetReaderRouterHost final : public ReaderRouterHost
{
public:
    // Make the PDF and image reader screens (PdfReaderScreen and
    // ImageReaderScreen unless replaced); with none, opening such a book
    // shows a notice.
    using ReaderFactory = std::function<QWidget *(AppContainer &, Book, std::optional<double>)>;
    static void setPdfReaderFactory(ReaderFactory factory);
    static void setImageReaderFactory(ReaderFactory factory);

    WidgetReaderRouterHost(QWidget *context, AppContainer &container);
    ~WidgetReaderRouterHost() override;

    bool isMounted() const override;
    const AppLocalizations &localizations() const override;
    QCoro::Task<std::optional<PdfOpenChoice>> showPdfOpenChoiceDialog() override;
    QCoro::Task<std::optional<PdfToEpubMode>> showPdfEpubModeDialog() override;
    void showBlockingLoadingDialog(const QString &message) override;
    void closeBlockingLoadingDialog() override;
    void showNotice(const QString &text) override;
    QCoro::Task<void> pushEpubReader(EpubOpenRequest request) override;
    QCoro::Task<void> pushPdfReader(Book book, std::optional<double> jumpToProgress) override;
    QCoro::Task<void> pushImageReader(Book book, std::optional<double> jumpToProgress) override;

private:
    QCoro::Task<void> pushScreen(QWidget *screen, qint64 bookId);

    QPointer<QWidget> m_context;
    AppContainer &m_container;
    QPointer<BlockingProgressDialog> m_progress;
};

// The reading screen of the book with `bookId` in the navigator's stack, or
// null. Every reader the router pushes carries its book's id.
QWidget *openReaderOf(const Navigator &navigator, qint64 bookId);

// Opens a book from a widget: the router with a host over that widget.
// Completes when the opened reader has been closed.
QCoro::Task<void> openBookFrom(QWidget *context, AppContainer &container, Book book,
                               std::optional<QString> jumpToCfi = std::nullopt,
                               std::optional<double> jumpToProgress = std::nullopt);

// The shelf's PDF conversion, through the router like opening: whether a
// converted EPUB exists, and converting with the router's dialogs over
// `context` (true when a converted EPUB exists afterwards).
QCoro::Task<bool> hasConvertedPdfEpubFor(AppContainer &container, Book book);
QCoro::Task<bool> convertPdfBookFrom(QWidget *context, AppContainer &container, Book book);
