#include "screens/settings/pemmo_model_settings_screen.h"

#include "providers/app_container.h"
#include "widgets/app_bar.h"
#include "widgets/navigator.h"

#include <QPointer>
#include <QVBoxLayout>

PemmoModelSettingsScreen::PemmoModelSettingsScreen(AppContainer &container, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("PemmoModelSettingsScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new AppBar(container.l10n().pick(u"Model settings", u"使用的模型"), this);
    bar->setBackButtonVisible(true);
    layout->addWidget(bar);
    layout->addStretch(1);
    connect(bar, &AppBar::backRequested, this, [this] {
        if (Navigator *navigator = Navigator::of(this))
            navigator->popScreen(this);
    });
}

QCoro::Task<void> PemmoModelSettingsScreen::push(AppContainer &container, QWidget *context)
{
    Navigator *navigator = Navigator::of(context);
    if (!navigator)
        co_return;
    co_await navigator->push(new PemmoModelSettingsScreen(container));
}
