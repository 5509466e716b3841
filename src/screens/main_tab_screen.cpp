/*
 * Keeps four tab screens in one stack and holds the stack, the navigation and the container's tab
 * index in step. A click in the navigation goes through chooseTab to the shared index; the
 * notifier's change signal then calls showTab, which moves both the stack and the selection, so a
 * change made elsewhere takes the same path. A resize that crosses the square swaps the navigation
 * through build, while the stack and its screens stay. The container is held by reference and must
 * outlive the screens, whose hooks capture it too.
 */
#include "screens/main_tab_screen.h"

#include "app/app_container.h"
#include "screens/home/pemmo_chat_screen.h"
#include "screens/library/library_screen.h"
#include "screens/library/remote_epub/remote_epub_catalog_screen.h"
#include "screens/notes/notes_screen.h"
#include "screens/readers/reader_router_host.h"
#include "screens/settings/auto_scan_settings_screen.h"
#include "screens/settings/pemmo_model_settings_screen.h"
#include "screens/settings/settings_screen.h"
#include "widgets/navigation_bar.h"
#include "widgets/navigator.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

MainTabScreen::MainTabScreen(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
{
    setObjectName(QStringLiteral("MainTabScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The screen has no final size yet, so this is a first choice that resizeEvent corrects. The
    // layout must already be set, as build adds m_body to it.
    build(usesBottomBar(size()));

    // Connected after build, because showTab and retranslate use m_stack and m_navigation without
    // a null check.
    connect(&m_container.appTabIndex(), &AppTabIndexNotifier::changed, this,
            &MainTabScreen::showTab);
    connect(&m_container.locale(), &LocaleNotifier::changed, this, &MainTabScreen::retranslate);
}

// The screen comes back without a parent, so the caller must take it over, as build does by adding
// it to the stack. An index other than the three named ones gives the settings screen.
QWidget *MainTabScreen::createTabScreen(int index, AppContainer &container)
{
    switch (index) {
    case AppTabIndexNotifier::kHome:
        return new PemmoChatScreen(container);
    case AppTabIndexNotifier::kLibrary: {
        auto *library = new LibraryScreen(container);
        LibraryHooks &hooks = library->hooks();
        hooks.openBook = [&container](QWidget *screen, Book book) {
            return openBookFrom(screen, container, std::move(book));
        };
        hooks.hasConvertedPdfEpub = [&container](Book book) {
            return hasConvertedPdfEpubFor(container, std::move(book));
        };
        hooks.convertPdfBookToEpub = [&container](QWidget *screen, Book book) {
            return convertPdfBookFrom(screen, container, std::move(book));
        };
        // Pictures come from the container's ImagePicker and text
        // recognition from its ImageOcrService: the shelf's own defaults.
        hooks.openCatalog = [&container](QWidget *screen) {
            // When no navigator is found for the screen, nothing is opened.
            if (Navigator *navigator = Navigator::of(screen))
                navigator->push(new RemoteEpubCatalogScreen(container));
        };
        hooks.openWatchedFolders = [&container](QWidget *screen) {
            if (Navigator *navigator = Navigator::of(screen))
                navigator->push(new AutoScanSettingsScreen(container));
        };
        return library;
    }
    case AppTabIndexNotifier::kNotes: {
        auto *notes = new NotesScreen(container);
        // Unlike the library's hook, this one also hands on cfi and progress, each of which may be
        // empty.
        notes->hooks().openBook = [&container](QWidget *screen, Book book,
                                               std::optional<QString> cfi,
                                               std::optional<double> progress) {
            return openBookFrom(screen, container, std::move(book), std::move(cfi), progress);
        };
        return notes;
    }
    default: {
        auto *settings = new SettingsScreen(container);
        settings->hooks().openModelSettings = [&container](QWidget *screen) {
            PemmoModelSettingsScreen::push(container, screen);
        };
        return settings;
    }
    }
}

QWidget *MainTabScreen::tabScreen(int index) const
{
    return m_stack ? m_stack->widget(index) : nullptr;
}

int MainTabScreen::currentTab() const
{
    return m_stack ? m_stack->currentIndex() : -1;
}

void MainTabScreen::build(bool bottomBar)
{
    m_bottomBar = bottomBar;
    if (!m_body) {
        // The tab screens are made once and live as long as this screen: a
        // tab keeps what the user did in it (a selected note, a search, text
        // typed to Pemmo) whatever the window's proportions.
        m_body = new QWidget(this);
        m_stack = new QStackedWidget(m_body);
        // The loop index becomes the stack position, so showTab can use a tab index directly.
        for (int i = 0; i < 4; ++i)
            m_stack->addWidget(createTabScreen(i, m_container));
        static_cast<QVBoxLayout *>(layout())->addWidget(m_body);
    }
    // Only the navigation moves between the bottom bar and the side rail.
    delete m_body->layout();
    // The old layout had to go before a new one can be set on m_body; deleting it leaves the stack
    // alive. On the first build both pointers are null and the deletes do nothing.
    delete m_navigation;
    QBoxLayout *row = nullptr;
    if (bottomBar) {
        m_navigation = new NavigationBar(m_body);
        row = new QVBoxLayout(m_body);
        row->addWidget(m_stack, 1);
        row->addWidget(m_navigation);
    } else {
        m_navigation = new NavigationRail(m_body);
        row = new QHBoxLayout(m_body);
        row->addWidget(m_navigation);
        row->addWidget(m_stack, 1);
    }
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_navigation->show();
    connect(m_navigation, &NavigationView::destinationSelected, this, &MainTabScreen::chooseTab);
    // A new navigation has no labels or selection yet, so both are filled in from the container
    // here.
    retranslate();
    showTab(m_container.appTabIndex().value());
}

void MainTabScreen::chooseTab(int index)
{
    m_container.appTabIndex().setIndex(index);
    // Home reloads the assistant's home state, also when it was already shown.
    if (index == AppTabIndexNotifier::kHome)
        m_container.notifyAssistantHomeRefresh();
}

void MainTabScreen::showTab(int index)
{
    m_stack->setCurrentIndex(index);
    m_navigation->setSelectedIndex(index);
}

void MainTabScreen::retranslate()
{
    const AppLocalizations &l10n = m_container.l10n();
    // A position in this list is the index that chooseTab receives, so the order must match
    // createTabScreen.
    m_navigation->setDestinations({
        {l10n.pick(u"Home", u"主页"), QStringLiteral("chat_bubble_outline"),
         QStringLiteral("chat_bubble")},
        {l10n.pick(u"Library", u"书架"), QStringLiteral("import_contacts"),
         QStringLiteral("menu_book")},
        {l10n.pick(u"Notes", u"笔记"), QStringLiteral("sticky_note_2"), QStringLiteral("note")},
        {l10n.pick(u"Settings", u"设置"), QStringLiteral("settings"), QStringLiteral("settings")},
    });
}

void MainTabScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only a change of orientation rebuilds: 800x600 to 700x600 keeps the rail, and 600x600 brings
    // the bar, as equal sides count as portrait.
    if (usesBottomBar(event->size()) != m_bottomBar)
        build(!m_bottomBar);
}
