/*
 * Keeps the table of action types the assistant may propose, each with its risk level,
 * confirmation flag and question text. Lookups, the list of types and the filling of proposed
 * operations all read this one table, so a new entry shows up in each of them.
 */
#include "services/assistant_action_catalog.h"

#include <QStringList>

namespace {

const QString kSafe = QStringLiteral("safe");
const QString kCautious = QStringLiteral("cautious");
const QString kDangerous = QStringLiteral("dangerous");

// The table is built on the first call and copies the string constants. That call must therefore
// come after global construction, or it could store strings that are still empty.
const QList<AssistantActionSpec> &specs()
{
    using C = AssistantActionCatalog;
    // The tag-setting types arrive only as action tools the user has already
    // approved on the tool-call sheet; asking again in the executor would be
    // a second dialog for the same decision.
    static const QList<AssistantActionSpec> list {
        {C::kOpenBook, kSafe, false, {}},
        {C::kOpenTab, kSafe, false, {}},
        {C::kCreateTag, kCautious, true, QStringLiteral("将创建一个新的标签。")},
        {C::kSetBookTags, kCautious, false, {}},
        {C::kSetNoteTags, kCautious, false, {}},
        {C::kDraftNote, kCautious, false, {}},
        {C::kOpenFeedback, kSafe, false, {}},
        {C::kDraftFeedback, kCautious, false, {}},
        {C::kSwitchReaderMode, kCautious, false, {}},
        {C::kOpenAutoScanSettings, kSafe, false, {}},
        {C::kSearchBooks, kSafe, false, {}},
        {C::kSearchNotes, kSafe, false, {}},
        {C::kSwitchAppTheme, kCautious, false, {}},
        {C::kDeleteBook, kDangerous, true,
         QStringLiteral("这是删除操作，需要你再次确认具体要删除的书籍。")},
        {C::kDeleteNote, kDangerous, true,
         QStringLiteral("这是删除操作，需要你再次确认具体要删除的笔记。")},
    };
    return list;
}

} // namespace

// Matches the exact, case-sensitive type and returns a copy of the entry, so callers cannot alter
// the table.
std::optional<AssistantActionSpec> AssistantActionCatalog::specFor(const QString &type)
{
    for (const AssistantActionSpec &spec : specs()) {
        if (spec.type == type)
            return spec;
    }
    return std::nullopt;
}

QStringList AssistantActionCatalog::types()
{
    QStringList list;
    for (const AssistantActionSpec &spec : specs())
        list.append(spec.type);
    return list;
}

// Risk, flag and message come from the table and not from the caller: "delete_book" is marked
// dangerous with confirmation whatever the label says. The payload is passed on unchecked.
AssistantProposedOperation AssistantActionCatalog::buildOperation(const QString &label,
                                                                  const QString &previewText,
                                                                  const QString &type,
                                                                  const JsonObject &payload)
{
    AssistantProposedOperation operation;
    operation.type = type;
    operation.label = label;
    operation.previewText = previewText;
    if (const std::optional<AssistantActionSpec> spec = specFor(type)) {
        operation.riskLevel = spec->riskLevel;
        operation.requiresConfirmation = spec->requiresConfirmation;
        operation.confirmationMessage = spec->confirmationMessage;
    } else {
        // The confirmation flag and message keep their defaults here.
        operation.riskLevel = kCautious;
    }
    operation.payload = payload;
    return operation;
}
