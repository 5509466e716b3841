#pragma once

#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_package.h"
#include "epub_v3/progress/reading_progress.h"
#include "models/book.h"
#include "models/reading_annotation.h"
#include "screens/readers/v3/epub_page_window.h"
#include "screens/readers/v3/page_text_runs.h"
#include "screens/readers/v3/v3_page_view.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AppBar;
class AppContainer;
class QLabel;
class QStackedWidget;
class PageTurnOverlay;
class V3PagedViewport;

// The screen on which EPUB books are read. It parses the package, normalises
// every chapter into blocks and keeps a window of laid-out pages around the
// reading position (EpubPageWindow), drawn by V3PageView cards in a
// V3PagedViewport. Pushed by the reader router; pops itself on back.
class EpubV3ReaderScreen : public QWidget
{
    Q_OBJECT
public:
    struct Arguments
    {
        Book book;
        std::optional<double> jumpToProgress;
        // When set (even empty) it is used instead of book.epubCfi.
        std::optional<QString> jumpToCfi;
        // Stored path of the EPUB to open instead of book.filePath.
        std::optional<QString> bookFilePathOverride;
    };

    // What the reading body shows, tested in this order.
    enum class BodyState { loadingPrefs, parsing, error, pages, generating, empty };

    EpubV3ReaderScreen(AppContainer &container, Arguments arguments, QWidget *parent = nullptr);
    ~EpubV3ReaderScreen() override;

    BodyState bodyState() const;
    QString bodyText() const; // the message shown, or empty
    const Book &book() const { return m_args.book; }
    EpubPageWindow &pageWindow() { return *m_window; }
    V3PagedViewport *viewport() const { return m_viewport; }
    std::shared_ptr<const ParsedEpub> parsedEpub() const { return m_parsedEpub; }
    const QList<std::optional<NormalizedChapter>> &chapters() const { return m_chapters; }
    std::optional<QString> loadError() const { return m_loadError; }
    std::optional<QString> firstReadableCfi() const { return m_firstReadableCfi; }
    const QList<ReadingAnnotation> &annotations() const { return m_annotations; }
    double fontSize() const { return m_fontSize; }
    double lineHeight() const { return m_lineHeight; }
    const QString &readerMode() const { return m_readerMode; }
    bool debugLayout() const { return m_debugLayout; }
    bool isDevMode() const { return m_isDevMode; }
    QString resolvedFilePath() const { return m_resolvedFilePath; }

    // Seams for the features that paint over pages (highlights, search,
    // read-aloud): each returns the ranges of one page, by global index.
    using PageRangesProvider = std::function<QList<PageAnnotationRange>(int globalPageIndex)>;
    using ChapterRangeProvider = std::function<std::optional<ChapterRange>(int chapterIndex)>;
    void setAnnotationRangesProvider(PageRangesProvider provider);
    void setSearchHighlightProvider(ChapterRangeProvider provider);
    void setSpeechHighlightProvider(ChapterRangeProvider provider);

    // The inputs of the page view for a global page index.
    V3PageViewInputs pageInputs(int globalPageIndex, V3PageSide side) const;
    // The opening position: the jump location string, else the stored one,
    // else the jump or stored progress mapped over the chapters' text lengths.
    ChapterPosition resolveInitialReadingPosition() const;

    // Reading position and progress (epub_v3_reader_progress.cpp).
    double currentProgress() const;
    ProgressSaveScheduler &progressSaver() { return *m_progressSaver; }

signals:
    void bodyStateChanged();
    void linkTapped(const QString &href);
    void annotationTapped(const ReadingAnnotation &annotation);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QCoro::Task<void> loadPrefs();
    QCoro::Task<void> loadParsedEpub();
    QCoro::Task<void> loadAnnotations();
    void handleBodyResized(const QSizeF &size);
    void handleDisplayIndexChanged(int displayIndex);
    void syncViewport();
    void updateBody();
    void close();

    AppContainer &m_container;
    Arguments m_args;
    std::unique_ptr<EpubPageWindow> m_window;

    AppBar *m_appBar;
    QStackedWidget *m_body;
    QWidget *m_spinnerPage;
    QLabel *m_messageLabel;
    QWidget *m_errorPage;
    QLabel *m_errorLabel;
    V3PagedViewport *m_viewport;

    bool m_loadingPrefs = true;
    bool m_loading = true;
    bool m_debugLayout = false;
    bool m_debugSelection = false;
    bool m_isDevMode = false;
    QString m_readerMode = QStringLiteral("paginated");
    QString m_pageTurnAnimation = QStringLiteral("standard");
    double m_fontSize = 17;
    double m_lineHeight = 1.75;
    std::optional<QString> m_loadError;
    std::shared_ptr<const ParsedEpub> m_parsedEpub;
    QList<std::optional<NormalizedChapter>> m_chapters;
    QList<std::shared_ptr<const ChapterStyleMap>> m_styleMaps;
    QList<std::optional<ChapterTextIndex>> m_textIndexes;
    std::optional<QString> m_firstReadableCfi;
    QList<int> m_chapterTextLengths;
    int m_totalTextLength = 0;
    QList<ReadingAnnotation> m_annotations;
    QString m_resolvedFilePath;
    std::optional<QSizeF> m_bodySize;

    void storeProgress(const ProgressSaveScheduler::Request &request);
    ProgressSaveScheduler *m_progressSaver = nullptr;
    PageTurnOverlay *m_turnOverlay = nullptr; // the page-turn effect over the viewport

    PageRangesProvider m_annotationRanges;
    ChapterRangeProvider m_searchHighlight;
    ChapterRangeProvider m_speechHighlight;
};
