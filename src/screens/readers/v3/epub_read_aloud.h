#pragma once

#include "providers/epub_tts_provider.h"
#include "screens/readers/v3/page_text_runs.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

class AppContainer;
class EpubTtsControlBar;
class EpubV3ReaderScreen;

// Read-aloud on the EPUB reading screen: starts the shared player at the
// reading position, shows its control bar and speed dialog, highlights the
// unit being spoken on the pages (both modes), turns the reader to follow the
// voice and, when a chapter has been read to its end, goes on with the next
// chapter that has something to read. Closing the screen stops the voice.
class EpubReadAloud : public QObject
{
    Q_OBJECT
public:
    EpubReadAloud(EpubV3ReaderScreen &screen, AppContainer &container);
    ~EpubReadAloud() override;

    EpubTtsNotifier &notifier() const { return m_notifier; }
    EpubTtsControlBar *controlBar() const { return m_bar; }

    // The spoken units of a chapter of the open book (none for a chapter
    // that is missing or out of range).
    QList<TtsParagraph> paragraphsForChapter(int chapterIndex) const;
    // The unit being spoken, for the pages of its chapter; none while not
    // playing and for other chapters.
    std::optional<ChapterRange> highlightRangeForChapter(int chapterIndex) const;

    // Idle: starts at the reading position; otherwise stops. Nothing while
    // the book is loading.
    QCoro::Task<void> toggle();
    QCoro::Task<void> startForChapter(int chapterIndex, int charOffset);
    QCoro::Task<void> showSpeedDialog();

    // The texts of the screen's messages.
    QString unavailableMessage() const;
    QString noContentMessage() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class Command { next, previous, pauseOrResume, stop };

    void handleStateChanged(const EpubTtsPlaybackState &previous);
    QCoro::Task<void> runCommand(Command command);
    QCoro::Task<void> syncReaderToParagraph(int chapterIndex, int paragraphIndex);
    QCoro::Task<void> handleCompletedChapter(int chapterIndex);
    void showMessage(const QString &text);
    void updateBar();
    void placeBar();
    void repaintHighlight();

    EpubV3ReaderScreen &m_screen;
    AppContainer &m_container;
    EpubTtsNotifier &m_notifier;
    EpubTtsControlBar *m_bar;
    QPointer<QWidget> m_body;
    QRect m_barGeometry;
    // By chapter, with the chapter's version they were cut from.
    mutable QHash<int, std::pair<int, QList<TtsParagraph>>> m_units;
    mutable const void *m_unitsFor = nullptr; // the parsed book the units were cut from
};
