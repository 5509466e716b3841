#pragma once

#include "services/assistant_action_executor.h"

#include <QPointer>
#include <QWidget>

class AppContainer;

// The assistant's operations as the user sees them from a screen: the
// confirmation dialog over it, and the reader, the note capture sheet, the
// feedback form and the watched-folder page opened from it (pages on its
// Navigator). Keeps only a guarded pointer, so a screen that went away is
// seen as gone instead of being touched.
class ScreenActionHost : public AssistantActionHost
{
public:
    ScreenActionHost(QWidget *screen, AppContainer &container);

    bool isAlive() const override;
    QCoro::Task<bool> confirm(QString title, QString text) override;
    QCoro::Task<void> openBook(Book book) override;
    QCoro::Task<void> openNoteDraft(std::optional<Book> book, QString comment) override;
    QCoro::Task<void> openFeedback(AssistantFeedbackRequest request) override;
    QCoro::Task<void> openAutoScanSettings() override;

private:
    // Pushes the page and waits until it is popped; deletes it when there is
    // nowhere to show it.
    QCoro::Task<void> pushPage(QWidget *page);

    QPointer<QWidget> m_screen;
    AppContainer &m_container;
};
