#pragma once

#include "services/assistant_action_executor.h"

#include <QPointer>
#include <QWidget>

// Stand-in: the executor's host over a screen widget.
class ScreenActionHost : public AssistantActionHost
{
public:
    ScreenActionHost(QWidget *screen, AppContainer &container);

    bool isAlive() const override { return !m_screen.isNull(); }
    QCoro::Task<bool> confirm(QString title, QString text) override;
    QCoro::Task<void> openBook(Book book) override;
    QCoro::Task<void> openNoteDraft(std::optional<Book> book, QString comment) override;
    QCoro::Task<void> openAutoScanSettings() override;

private:
    QPointer<QWidget> m_screen;
    AppContainer &m_container;
};
