#pragma once

#include "models/assistant_models.h"

#include <QString>

#include <optional>

// One whitelist entry: how risky an operation is and whether the user must
// confirm it first.
struct AssistantActionSpec
{
    QString type;
    QString riskLevel; // "safe", "cautious" or "dangerous"
    bool requiresConfirmation = false;
    QString confirmationMessage; // may be empty

    bool operator==(const AssistantActionSpec &) const = default;
};

// The operations the assistant may ever run in the app, and the factory that
// fills a proposed operation with its whitelist values. Nothing outside this
// list runs, whoever proposes it.
class AssistantActionCatalog
{
public:
    static inline const QString kOpenBook = QStringLiteral("open_book");
    static inline const QString kOpenTab = QStringLiteral("open_tab");
    static inline const QString kCreateTag = QStringLiteral("create_tag");
    static inline const QString kSetBookTags = QStringLiteral("set_book_tags");
    static inline const QString kSetNoteTags = QStringLiteral("set_note_tags");
    static inline const QString kDraftNote = QStringLiteral("draft_note");
    static inline const QString kOpenFeedback = QStringLiteral("open_feedback");
    static inline const QString kDraftFeedback = QStringLiteral("draft_feedback");
    static inline const QString kSwitchReaderMode = QStringLiteral("switch_reader_mode");
    static inline const QString kOpenAutoScanSettings = QStringLiteral("open_auto_scan_settings");
    static inline const QString kSearchBooks = QStringLiteral("search_books");
    static inline const QString kSearchNotes = QStringLiteral("search_notes");
    static inline const QString kSwitchAppTheme = QStringLiteral("switch_app_theme");
    static inline const QString kDeleteBook = QStringLiteral("delete_book");
    static inline const QString kDeleteNote = QStringLiteral("delete_note");

    // None for a type that is not on the whitelist.
    static std::optional<AssistantActionSpec> specFor(const QString &type);
    // Every whitelisted type.
    static QStringList types();

    // A type off the whitelist gets "cautious", no confirmation and no
    // message; the executor still refuses to run it.
    static AssistantProposedOperation buildOperation(const QString &label,
                                                     const QString &previewText,
                                                     const QString &type,
                                                     const JsonObject &payload = {});
};
