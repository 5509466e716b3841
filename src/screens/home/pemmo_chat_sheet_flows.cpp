// The sheets the chat's app bar opens: about Pemmo, the memory, the persona,
// and clearing the conversation.
#include "screens/home/pemmo_chat_screen.h"

#include "app/app_container.h"
#include "models/pemmo_persona.h"
#include "providers/assistant_provider.h"
#include "providers/pemmo_persona_notifier.h"
#include "screens/home/pemmo_chat_sheets.h"
#include "screens/settings/pemmo_model_settings_screen.h"
#include "widgets/bottom_sheet.h"

#include <QPointer>

#include <memory>

namespace {

// A free coroutine that takes its pointers by value. The callback that starts it belongs to the
// sheet, and closing the sheet may destroy that callback, so nothing here may depend on its
// captures.
QCoro::Task<void> clearMemoryFrom(QPointer<PemmoChatScreen> screen, AssistantNotifier &notifier,
                                  QPointer<QWidget> sheetContent)
{
    if (!screen)
        co_return;
    // The sheet is closed before the memory is cleared, so it does not stay open during the wait.
    // If it has already gone, the clearing still goes ahead.
    if (sheetContent) {
        if (BottomSheet *sheet = BottomSheet::of(sheetContent))
            sheet->pop();
    }
    co_await notifier.clearUserMemory();
}

} // namespace

QCoro::Task<void> PemmoChatScreen::showInfoSheet()
{
    // The sheet shows the memory from the loaded state, so without data there is nothing to open.
    if (!m_notifier.hasData())
        co_return;
    QPointer<PemmoChatScreen> self(this);
    auto *content = new PemmoInfoSheet(m_container, m_notifier.state().context.userMemory);
    const QVariant entry = co_await BottomSheet::show(this, content);
    // An invalid result means that the sheet was closed without choosing an entry.
    if (!self || !entry.isValid())
        co_return;
    const QString chosen = entry.toString();
    if (chosen == PemmoInfoSheet::kPersonaEntry)
        co_await showPersonaSheet();
    else if (chosen == PemmoInfoSheet::kModelsEntry)
        co_await PemmoModelSettingsScreen::push(m_container, this);
    else if (chosen == PemmoInfoSheet::kMemoryEntry)
        co_await showMemoryDetailSheet();
}

QCoro::Task<void> PemmoChatScreen::showMemoryDetailSheet()
{
    if (!m_notifier.hasData())
        co_return;
    QPointer<PemmoChatScreen> self(this);
    AssistantNotifier &notifier = m_notifier;
    // The sheet's own clear button closes the sheet it sits in.
    auto holder = std::make_shared<QPointer<QWidget>>();
    // The callback is needed before the content it refers to exists. It therefore captures the
    // shared holder, which is filled on the next line and read only when the button is tapped.
    auto *content = new MemoryDetailSheet(
        m_container, notifier.state().context.userMemory,
        [self, &notifier, holder] { return clearMemoryFrom(self, notifier, *holder); });
    *holder = content;
    BottomSheetOptions options;
    // The opening height of 0.6 lies inside the drag range, leaving room to pull the sheet down to
    // 0.4 or up to 0.9.
    options.heightFraction = 0.6;
    options.dragRange = BottomSheetOptions::DragRange {0.4, 0.9};
    options.scrollControlled = true;
    co_await BottomSheet::show(this, content, options);
}

QCoro::Task<void> PemmoChatScreen::showPersonaSheet()
{
    QPointer<PemmoChatScreen> self(this);
    PemmoPersonaNotifier &persona = m_container.pemmoPersona();
    AssistantNotifier &notifier = m_notifier;
    const QString current
        = persona.value() ? persona.value()->id : PemmoPersonaCatalog::defaultPersona().id;
    const QVariant chosen
        = co_await BottomSheet::show(this, new PersonaSheet(m_container, current));
    if (!self || !chosen.isValid())
        co_return;
    // The choice is awaited before the refresh, so the home state is loaded after the persona was
    // selected. Both calls use local references, as the screen may go between them.
    co_await persona.selectPersona(chosen.toString());
    co_await notifier.refreshHome();
}

QCoro::Task<void> PemmoChatScreen::confirmClearConversation()
{
    QPointer<PemmoChatScreen> self(this);
    const bool confirmed
        = co_await PemmoChatDialogs::confirmClearConversation(this, m_container.l10n());
    if (confirmed && self)
        m_notifier.clearConversation();
}
