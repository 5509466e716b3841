/*
 * Carries out the assistant's requests against one screen that may be destroyed at any time. The
 * dialog, book and note requests check the guarded pointer first and end early when it is null.
 * The feedback and auto-scan requests build their page straight away and leave that check to
 * pushPage(). Each request is a coroutine, so its caller resumes when the awaited step has
 * finished.
 */
#include "screens/home/screen_action_host.h"

#include "app/app_container.h"
#include "screens/readers/reader_router_host.h"
#include "screens/settings/auto_scan_settings_screen.h"
#include "screens/settings/feedback_screen.h"
#include "utils/logger.h"
#include "widgets/confirm_dialog.h"
#include "widgets/navigator.h"
#include "widgets/note_capture_sheet.h"

ScreenActionHost::ScreenActionHost(QWidget *screen, AppContainer &container)
    : m_screen(screen)
    , m_container(container)
{
}

bool ScreenActionHost::isAlive() const
{
    return !m_screen.isNull();
}

QCoro::Task<bool> ScreenActionHost::confirm(QString title, QString text)
{
    // A screen that is gone counts as a refusal: the caller gets false and no dialog is shown.
    if (!m_screen)
        co_return false;
    // The assistant's dialogs are Chinese whatever the interface language.
    ConfirmDialogOptions options;
    options.title = title;
    options.message = text.isEmpty() ? QStringLiteral("确认执行这个操作吗？") : text;
    options.confirmLabel = QStringLiteral("确认");
    options.cancelLabel = QStringLiteral("取消");
    co_return co_await confirmDialog(m_screen, options);
}

QCoro::Task<void> ScreenActionHost::openBook(Book book)
{
    if (!m_screen)
        co_return;
    co_await openBookFrom(m_screen, m_container, std::move(book));
}

QCoro::Task<void> ScreenActionHost::openNoteDraft(std::optional<Book> book, QString comment)
{
    if (!m_screen)
        co_return;
    NoteCaptureSheetArgs args;
    args.book = std::move(book);
    args.initialComment = comment;
    co_await NoteCaptureSheet::show(m_screen, m_container, std::move(args));
}

QCoro::Task<void> ScreenActionHost::openFeedback(AssistantFeedbackRequest request)
{
    // Built without looking at the screen, because pushPage() does that and disposes of the page
    // if it cannot be shown.
    FeedbackScreen::Options options;
    options.sourcePage = request.sourcePage;
    options.category = request.category;
    options.description = request.description;
    options.contact = request.contact;
    options.readerContext = request.readerContext;
    options.bookId = request.bookId;
    options.bookTitle = request.bookTitle;
    options.bookFormat = request.bookFormat;
    co_await pushPage(new FeedbackScreen(m_container, std::move(options)));
}

QCoro::Task<void> ScreenActionHost::openAutoScanSettings()
{
    co_await pushPage(new AutoScanSettingsScreen(m_container));
}

QCoro::Task<void> ScreenActionHost::pushPage(QWidget *page)
{
    // A null screen and a screen without a Navigator both end in the same branch below.
    Navigator *navigator = m_screen ? Navigator::of(m_screen) : nullptr;
    if (!navigator) {
        Logger::log(QStringLiteral("[Pemmo][Action][Warning] No navigator to open a page on"));
        // The page was created without a parent and has not been handed to a navigator, so nothing
        // else would free it.
        delete page;
        co_return;
    }
    co_await navigator->push(page);
}
