/*
 * Builds the controls around a reader's pages and holds the coroutines that save a book and close
 * its screen. ReaderFrame creates a top bar for portrait and a rail with tap zones for landscape,
 * all at once, and applyOrientation() only shows or hides them. Buttons are filed by action, so
 * on() can wire an action's copies in the bar and the rail in one call. For closing, a reader
 * passes its running save to saveThenPop(), which waits for it and then removes the screen.
 */
#include "screens/readers/reader_chrome.h"

#include "app/app_container.h"
#include "l10n/app_localizations.h"
#include "models/book.h"
#include "theme/ui/material_icons.h"
#include "utils/logger.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <exception>

namespace ReaderChrome {

QToolButton *iconButton(const QString &iconName, const QColor &color, const QString &toolTip,
                        QWidget *parent, int iconSize)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(MaterialIcons::icon(iconName, color, iconSize));
    button->setIconSize(QSize(iconSize, iconSize));
    button->setToolTip(toolTip);
    // The button shows only an icon, so the tip is also the text a screen reader gets.
    button->setAccessibleName(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QToolButton *tapZone(const QString &iconName, const QColor &color, QWidget *parent)
{
    auto *zone = iconButton(iconName, color, QString(), parent, 40);
    // A tool button keeps to its size hint by default; a zone has to fill the whole strip beside
    // the pages.
    zone->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A click must not take the keyboard focus away from the pages.
    zone->setFocusPolicy(Qt::NoFocus);
    zone->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    return zone;
}

BookSaver repositorySaver(AppContainer &container)
{
    // Only the address is captured, so the repository must outlive the saver and its copies. The
    // saver passes its book on by reference, so the caller has to keep that book alive until the
    // task is done.
    DataRepository *repository = &container.repository();
    return [repository](Book &book) { return repository->saveBook(book); };
}

// All parameters are taken by value because they then live in the coroutine: the destructors of
// the readers start this save and drop the task.
QCoro::Task<void> storeBook(BookSaver saver, QPointer<AppContainer> container, Book book,
                            bool raiseHome, QString failurePrefix, QString doneLine)
{
    try {
        co_await saver(book);
    } catch (const std::exception &error) {
        // The failure ends here in the log, so saveThenPop() still closes the screen after a
        // failed save.
        Logger::log(failurePrefix + QString::fromUtf8(error.what()));
        co_return;
    }
    // The container may have gone during the wait; the QPointer is null then.
    if (raiseHome && container)
        container->notifyAssistantHomeRefresh();
    if (!doneLine.isEmpty())
        Logger::log(doneLine);
}

QCoro::Task<void> saveThenPop(QWidget *screen, QCoro::Task<void> save)
{
    // The screen can be deleted while the save runs, and then there is nothing left to pop.
    QPointer<QWidget> self(screen);
    co_await std::move(save);
    if (!self)
        co_return;
    if (Navigator *navigator = Navigator::of(self))
        navigator->popScreen(self);
}

QCoro::Task<void> nothing()
{
    // A task that is already done, for functions that return a task without being coroutines and
    // have nothing to save.
    co_return;
}

ReaderFrame::ReaderFrame(QWidget *screen, const AppLocalizations &l10n,
                         const FrameOptions &options)
    : m_screen(screen)
{
    const QString &prefix = options.namePrefix;
    const QColor &color = options.iconColor;
    const QString backTip = l10n.pick(u"Back", u"返回");
    const QString cropTip = l10n.pick(u"Select / Crop", u"框选 / 截取");
    const QString appendTip = l10n.pick(u"Append Images", u"追加图片");
    // Names the control (for tests) and files it under its action.
    const auto add = [this, &prefix](Action which, QToolButton *button, const char *name) {
        // With the prefix "pdf" the two back buttons become "pdfBack" and "pdfRailBack".
        button->setObjectName(prefix + QLatin1String(name));
        controls(which).append(button);
        return button;
    };

    // Portrait bar. Its leading control opens the drawer, as a bar does for
    // a screen with a drawer; the back arrow stays beside it on the desktop.
    topBar = new QWidget(screen);
    topBar->setObjectName(prefix + QStringLiteral("ReaderTopBar"));
    topBar->setFixedHeight(56);
    auto *barLayout = new QHBoxLayout(topBar);
    barLayout->setContentsMargins(4, 0, 4, 0);
    barLayout->setSpacing(4);
    auto *back = add(Action::back, iconButton(QStringLiteral("arrow_back"), color, backTip, topBar),
                     "Back");
    auto *menu = add(Action::pageList,
                     iconButton(QStringLiteral("menu"), color, options.pageListToolTip, topBar),
                     "PageListMenu");
    title = new QLabel(topBar);
    title->setObjectName(prefix + QStringLiteral("Title"));
    // A book title containing tags is shown as written and not as rich text.
    title->setTextFormat(Qt::PlainText);
    title->setStyleSheet(options.titleStyleSheet);
    title->setTextInteractionFlags(Qt::NoTextInteraction);
    // An explicit minimum replaces the label's own, which is as wide as its text; without it a
    // long title would keep the window from getting narrower.
    title->setMinimumWidth(40);
    barLayout->addWidget(back);
    barLayout->addWidget(menu);
    barLayout->addWidget(title, 1);
    if (options.afterTitle) {
        barLayout->addWidget(options.afterTitle);
        barLayout->addSpacing(16);
    }
    barLayout->addWidget(
        add(Action::crop, iconButton(QStringLiteral("crop"), color, cropTip, topBar), "Crop"));
    if (options.withAppend) {
        barLayout->addWidget(add(Action::append,
                                 iconButton(QStringLiteral("add_a_photo"), color, appendTip, topBar),
                                 "Append"));
    }

    // Landscape rail: back at the top, the other actions at the bottom.
    rail = new QWidget(screen);
    rail->setObjectName(prefix + QStringLiteral("ReaderRail"));
    rail->setFixedWidth(kRailWidth);
    auto *railLayout = new QVBoxLayout(rail);
    railLayout->setContentsMargins(0, 8, 0, 0);
    railLayout->setSpacing(4);
    railLayout->addWidget(
        add(Action::back, iconButton(QStringLiteral("arrow_back"), color, backTip, rail), "RailBack"),
        0, Qt::AlignHCenter);
    // Takes up the free height and so pushes the actions after it to the bottom.
    railLayout->addStretch(1);
    railLayout->addWidget(add(Action::pageList,
                              iconButton(QStringLiteral("format_list_bulleted"), color,
                                         options.pageListToolTip, rail),
                              "RailPageList"),
                          0, Qt::AlignHCenter);
    railLayout->addWidget(
        add(Action::crop, iconButton(QStringLiteral("crop"), color, cropTip, rail), "RailCrop"), 0,
        Qt::AlignHCenter);
    if (options.withAppend) {
        railLayout->addWidget(add(Action::append,
                                  iconButton(QStringLiteral("add_a_photo"), color, appendTip, rail),
                                  "RailAppend"),
                              0, Qt::AlignHCenter);
    }
    railLayout->addSpacing(24);

    previousZone = add(Action::previous,
                       tapZone(QStringLiteral("chevron_left"), options.chevronColor, screen),
                       "PreviousZone");
    nextZone = add(Action::next, tapZone(QStringLiteral("chevron_right"), options.chevronColor, screen),
                   "NextZone");

    body = new QStackedWidget(screen);
    body->setObjectName(prefix + QStringLiteral("ReaderBody"));
    // The first widget added to a stack becomes the current one, so the spinner shows until the
    // reader switches to its pages.
    spinnerPage = new QWidget(body);
    auto *spinnerLayout = new QVBoxLayout(spinnerPage);
    spinner = new BusyIndicator(spinnerPage);
    spinnerLayout->addWidget(spinner, 0, Qt::AlignCenter);
    body->addWidget(spinnerPage);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(rail);
    // The width beside the rail is shared 1 : 4 : 1, so 900 px give 150, 600 and 150 while the
    // body is below its maximum. Hidden widgets take no space, which leaves the whole row to the
    // body in portrait.
    row->addWidget(previousZone, 1);
    row->addWidget(body, 4);
    row->addWidget(nextZone, 1);

    // Installs itself as the layout of the screen, which must not have one yet.
    auto *root = new QVBoxLayout(screen);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(topBar);
    root->addLayout(row, 1);
}

bool ReaderFrame::applyOrientation(bool showChrome)
{
    // A square window counts as portrait.
    const bool landscape = m_screen->width() > m_screen->height();
    topBar->setVisible(showChrome && !landscape);
    rail->setVisible(showChrome && landscape);
    previousZone->setVisible(showChrome && landscape);
    nextZone->setVisible(showChrome && landscape);
    // The limit has to be lifted again in portrait, or the body would stay narrow after a turn
    // from landscape.
    body->setMaximumWidth(landscape ? kMaxLandscapeBodyWidth : QWIDGETSIZE_MAX);
    return landscape;
}

void ReaderFrame::on(Action which, QObject *context, const std::function<void()> &action)
{
    // Reaches the buttons that exist now; an action without any, such as append when it was not
    // asked for, connects nothing. The connections end with `context`.
    for (QToolButton *button : controls(which))
        QObject::connect(button, &QToolButton::clicked, context, [action] { action(); });
}

} // namespace ReaderChrome
