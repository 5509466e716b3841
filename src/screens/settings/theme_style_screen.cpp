/*
 * Places the theme picker in a scroll area on a pushed page and keeps the app bar title in the
 * current language.
 */
#include "screens/settings/theme_style_screen.h"

#include "app/app_container.h"
#include "theme/ui/theme_picker_list.h"
#include "widgets/app_bar.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

ThemeStyleScreen::ThemeStyleScreen(AppContainer &container, QWidget *parent)
    : PushedPage(QString(), parent)
    , m_container(container)
    , m_picker(new ThemePickerList(container))
{
    setObjectName(QStringLiteral("ThemeStyleScreen"));
    QVBoxLayout *layout = pageLayout();
    const auto retranslate = [this] {
        appBar()->setTitle(m_container.l10n().pick(u"Theme", u"主题风格"));
    };
    // The base class was given an empty title, so the first one is set here and later ones follow
    // the locale's signal.
    retranslate();
    connect(&m_container.locale(), &LocaleNotifier::changed, this, retranslate);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // A readable column on wide windows.
    auto *column = new QWidget;
    auto *columnLayout = new QHBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    // Caps the picker at 640 px, while narrower windows still shrink it.
    m_picker->setMaximumWidth(640);
    columnLayout->addWidget(m_picker);
    auto *page = new QWidget;
    auto *pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(column);
    // The stretch takes up spare height, which keeps a short picker at the top.
    pageLayout->addStretch(1);
    scroll->setWidget(page);
    layout->addWidget(scroll, 1);
}
