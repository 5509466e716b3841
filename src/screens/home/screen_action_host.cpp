#include "screens/home/screen_action_host.h"

ScreenActionHost::ScreenActionHost(QWidget *screen, AppContainer &container)
    : m_screen(screen)
    , m_container(container)
{
}

QCoro::Task<bool> ScreenActionHost::confirm(QString, QString)
{
    co_return false;
}

QCoro::Task<void> ScreenActionHost::openBook(Book)
{
    co_return;
}

QCoro::Task<void> ScreenActionHost::openNoteDraft(std::optional<Book>, QString)
{
    co_return;
}

QCoro::Task<void> ScreenActionHost::openAutoScanSettings()
{
    co_return;
}
