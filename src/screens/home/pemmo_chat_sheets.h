#pragma once

#include "models/pemmo_user_memory.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class AppContainer;
class AppLocalizations;
class QLabel;
class QPushButton;
class SettingsTile;

// The sheets and dialogs the chat opens from its app bar. The chat screen
// opens them (PemmoChatScreen::showInfoSheet and friends); these are only
// their contents.

// About Pemmo: logo, name and persona, the memory's summary, and three
// entries. An entry closes the sheet with its name (kPersonaEntry, ...); the
// chat opens what it names.
class PemmoInfoSheet : public QWidget
{
    Q_OBJECT
public:
    static inline const QString kPersonaEntry = QStringLiteral("persona");
    static inline const QString kModelsEntry = QStringLiteral("models");
    static inline const QString kMemoryEntry = QStringLiteral("memory");

    PemmoInfoSheet(AppContainer &container, const PemmoUserMemory &memory,
                   QWidget *parent = nullptr);

    QString personaName() const;
    QString summaryText() const;
    QList<SettingsTile *> entries() const { return m_entries; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void showPersona();
    void restyle();

    AppContainer &m_container;
    QLabel *m_logo;
    QLabel *m_name;
    QLabel *m_persona;
    QLabel *m_summary;
    QList<SettingsTile *> m_entries;
};

// The learner memory in detail, with a button that clears it after a
// confirmation.
class MemoryDetailSheet : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMaxKeywords = 6;
    static constexpr int kMaxPatterns = 3;

    // `onClear` runs (awaited) only when the user confirms the dialog.
    MemoryDetailSheet(AppContainer &container, const PemmoUserMemory &memory,
                      std::function<QCoro::Task<void>()> onClear, QWidget *parent = nullptr);

    // "2024-03-05 09:07", in the time's own zone.
    static QString formatDate(const Timestamp &time);

    // The clear-memory dialog; clears only on "Confirm".
    QCoro::Task<void> confirmClear();

    QPushButton *clearButton() const { return m_clear; }
    bool showsEmptyText() const { return m_empty != nullptr; }
    QString emptyText() const;
    QStringList keywordChips() const;
    QStringList patternLines() const;
    QString updatedLine() const;

private:
    AppContainer &m_container;
    std::function<QCoro::Task<void>()> m_onClear;
    QPushButton *m_clear;
    QLabel *m_empty = nullptr;
    QList<QLabel *> m_keywords;
    QList<QLabel *> m_patterns;
    QLabel *m_updated = nullptr;
};

// The three built-in personas; tapping one closes the sheet with its id.
class PersonaSheet : public QWidget
{
    Q_OBJECT
public:
    PersonaSheet(AppContainer &container, const QString &currentId, QWidget *parent = nullptr);

    // Material icon name of a persona's entry.
    static QString personaIcon(const QString &personaId);

    QList<SettingsTile *> entries() const { return m_entries; }
    // Index of the entry with the check mark.
    int checkedIndex() const { return m_checked; }

private:
    QList<SettingsTile *> m_entries;
    int m_checked = -1;
};

namespace PemmoChatDialogs {
// Both answer true only on "Confirm"; Cancel, Escape or closing give false.
QCoro::Task<bool> confirmClearMemory(QWidget *context, const AppLocalizations &l10n);
QCoro::Task<bool> confirmClearConversation(QWidget *context, const AppLocalizations &l10n);
} // namespace PemmoChatDialogs
