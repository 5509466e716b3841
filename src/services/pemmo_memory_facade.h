#pragma once

#include "models/assistant_event.h"
#include "models/assistant_models.h"
#include "models/book.h"
#include "models/note.h"
#include "models/pemmo_user_memory.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class DataRepository;
class TextGenerator;
class PreferenceStore;

// The facts the learner memory is built from, collected for one build.
struct PemmoRawFactsSnapshot
{
    std::optional<Book> currentBook; // the most recently read book
    QList<Book> recentBooks; // the first 6 in reading order
    QList<Note> recentNotes; // the 8 newest
    QList<AssistantEvent> recentEvents; // at most 30, oldest first
    QStringList recentQuestions; // the user's prompts among them, oldest first
    qint64 annotationCount = 0; // highlights and underlines of the current book
    QList<Timestamp> annotationTimes; // when each of them was made
    Timestamp collectedAt = Timestamp::now();

    // Whether it holds anything to remember (a book, a note, a question or
    // a mark).
    bool isEmpty() const;
};

// Builds the learner memory by fixed rules from what is stored (books, notes,
// the current book's annotations, the latest behaviour events), saves it over
// the previous one and hands out the request context of each question or
// home refresh. Keeps nothing itself: the memory file is the only copy.
class PemmoMemoryFacade
{
public:
    static constexpr int kRecentBookLimit = 6;
    static constexpr int kRecentNoteLimit = 8;
    static constexpr int kEventLimit = 30;
    static constexpr int kContextNoteLimit = 6;
    static constexpr int kContextEventLimit = 12;
    static constexpr qint64 kRecentWindowSeconds = 14 * 24 * 3600;
    static constexpr int kSummaryLimit = 150;
    static inline const QString kSubjectCategory = QStringLiteral("学科/领域");
    // When the user last cleared the memory (UTC ISO-8601 text).
    static inline const QString kClearedAtKey = QStringLiteral("pemmo_memory_cleared_at_v1");

    PemmoMemoryFacade(DataRepository &repository, PreferenceStore &preferences);
    ~PemmoMemoryFacade();

    // Collects the facts, rebuilds and saves the memory, and returns the
    // context with the persona left empty. Storage failures reach the caller.
    QCoro::Task<AssistantClientContext> buildAssistantContext();
    QCoro::Task<PemmoRawFactsSnapshot> collectRawFactsSnapshot();
    // Builds the memory from the snapshot and saves it.
    QCoro::Task<PemmoUserMemory> refreshUserMemory(PemmoRawFactsSnapshot snapshot);
    // The rules alone; `now` decides which books count as recently read.
    static PemmoUserMemory buildMemoryFromFacts(const PemmoRawFactsSnapshot &snapshot,
                                                const Timestamp &now = Timestamp::now());
    // Has the user's model rewrite the stored summary. Never fails: errors
    // are logged and leave the stored memory as it was.
    QCoro::Task<void> refreshSummaryWithLlm(TextGenerator &model);
    QCoro::Task<std::optional<PemmoUserMemory>> getCurrentUserMemory();
    // Deletes the memory and remembers when: from then on it is built only
    // from what happens after (see factsSince).
    QCoro::Task<void> clearUserMemory();
    std::optional<Timestamp> clearedAt() const;
    // The facts that came after `since`: books read or added since, notes
    // made since, questions asked since, and the current book's marks made
    // since (which bring the current book in too).
    static PemmoRawFactsSnapshot factsSince(const PemmoRawFactsSnapshot &snapshot,
                                            const Timestamp &since);

    // The rules' steps, open for tests.
    static QString buildLearningSummary(const PemmoRawFactsSnapshot &snapshot,
                                        const QList<Book> &activeBooks,
                                        const QStringList &difficultyPatterns);
    static QStringList extractSubjectPreferences(const QList<Note> &notes);
    static QStringList extractDifficultyPatterns(const QStringList &questions);
    static QStringList extractExplanationPreferences(const QStringList &questions);
    static QStringList extractTopicKeywords(const PemmoRawFactsSnapshot &snapshot);
    static std::optional<QString> extractSnippetKeyword(const std::optional<QString> &text);
    static QString truncateEvidence(const QString &text);
    static bool isRecent(const Timestamp &time, const Timestamp &now);
    static double estimateConfidence(const PemmoRawFactsSnapshot &snapshot);
    static QString buildMemoryRefreshPrompt(const PemmoRawFactsSnapshot &snapshot);

private:
    // The facts the memory is built from: all of them, or after a clear
    // only those that came since; none when nothing came since.
    std::optional<PemmoRawFactsSnapshot> memoryFacts(const PemmoRawFactsSnapshot &snapshot) const;

    DataRepository &m_repository;
    PreferenceStore &m_preferences;
    // Cleared when the facade goes: a context still being built then stops
    // with an error instead of reading through a repository that is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
