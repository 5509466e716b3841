#pragma once

#include "epub_v3/parser/chapter_block_model.h"
#include "services/tts_service.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

// One spoken unit of a chapter, roughly a sentence. startOffset counts UTF-16
// code units of the chapter's layout text, so the unit addresses the same
// characters as the laid-out pages.
struct TtsParagraph
{
    QString text; // as cut from the block text; never empty
    int startOffset = 0;

    bool operator==(const TtsParagraph &other) const
    {
        return text == other.text && startOffset == other.startOffset;
    }
};

// Cuts chapters into spoken units and speaks a list of units one at a time
// through the speech service. Every play, pause and stop starts a new run
// generation; a run whose generation is outdated ends at its next check
// without calling back, so only the newest run changes anything.
//
// Lives on the UI thread.
class EpubTtsController : public QObject
{
    Q_OBJECT
public:
    // A piece shorter than this is merged into the next piece of its block.
    static constexpr int kMinUnitLength = 8;

    explicit EpubTtsController(TtsService &tts, QObject *parent = nullptr);

    // The chapter's units in reading order; recomputed on every call.
    static QList<TtsParagraph> extractSentences(const NormalizedChapter &chapter);
    // The unit holding `offset`, else the first one after it, else the last
    // one; 0 for no units.
    static int findNearestParagraphIndex(const QList<TtsParagraph> &units, int offset);
    // What is spoken of one block, trimmed ("" for images and rules).
    static QString plainTextForBlock(const ContentBlock &block);
    // Cuts a block text into sentences, short ones merged forward.
    static QStringList splitSentences(const QString &text);

    QCoro::Task<TtsState> checkStatus();

    // Speaks units[startIndex..] in order; onProgress(i) before unit i,
    // onDone after the last one. A unit that the engine refused, failed on or
    // did not finish in time ends the run with onError and its reason. Not
    // awaited by its starter.
    QCoro::Task<void> play(QList<TtsParagraph> units, int startIndex,
                           std::function<void(int)> onProgress, std::function<void()> onDone,
                           std::function<void(const QString &)> onError);
    QCoro::Task<void> pause();
    QCoro::Task<void> stop();
    QCoro::Task<void> setSpeed(double speed);

    int runGeneration() const { return m_runGeneration; }
    double speed() const { return m_speed; }
    TtsService &service() const { return m_tts; }

private:
    TtsService &m_tts;
    int m_runGeneration = 0;
    double m_speed = 1.0;
};
