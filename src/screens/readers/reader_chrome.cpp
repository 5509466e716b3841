#include "screens/readers/reader_chrome.h"

#include "models/book.h"
#include "providers/app_container.h"
#include "theme/ui/material_icons.h"

namespace ReaderChrome {

QToolButton *iconButton(const QString &iconName, const QColor &color, const QString &toolTip,
                        QWidget *parent, int iconSize)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(MaterialIcons::icon(iconName, color, iconSize));
    button->setIconSize(QSize(iconSize, iconSize));
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QToolButton *tapZone(const QString &iconName, const QColor &color, QWidget *parent)
{
    auto *zone = iconButton(iconName, color, QString(), parent, 40);
    zone->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    zone->setFocusPolicy(Qt::NoFocus);
    zone->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    return zone;
}

BookSaver repositorySaver(AppContainer &container)
{
    DataRepository *repository = &container.repository();
    return [repository](Book &book) { return repository->saveBook(book); };
}

QCoro::Task<void> nothing()
{
    co_return;
}

} // namespace ReaderChrome
