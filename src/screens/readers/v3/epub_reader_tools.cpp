/*
 * Creates the reader's tool units and connects them to the screen's signals and to keyboard
 * shortcuts. A button signal or a triggered action ends in a call on one of the units, or opens
 * one of the two sheets kept here. Which actions are enabled is worked out afresh from the screen,
 * the search state and the selection whenever one of them reports a change. The actions are found
 * by object name, so they must all be created before the first such update at the end of the
 * constructor.
 */
#include "screens/readers/v3/epub_reader_tools.h"

#include "app/app_container.h"
#include "epub_v3/selection/selection_host.h"
#include "screens/readers/v3/epub_annotation_controller.h"
#include "screens/readers/v3/epub_debug_sheet.h"
#include "screens/readers/v3/epub_read_aloud.h"
#include "screens/readers/v3/epub_reader_questions.h"
#include "screens/readers/v3/epub_reading_settings.h"
#include "screens/readers/v3/epub_reading_settings_sheet.h"
#include "screens/readers/v3/epub_search_controller.h"
#include "screens/readers/v3/epub_selection_controller.h"
#include "screens/readers/v3/epub_toc_controller.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "widgets/bottom_sheet.h"

#include <QAction>

// Members are initialised in the order the header declares them, not in the order of this list.
// The selection controller must stay declared before the annotations and questions units, because
// both are built with a reference to it.
EpubReaderTools::EpubReaderTools(EpubV3ReaderScreen &screen, AppContainer &container)
    : QObject(&screen)
    , m_screen(screen)
    , m_container(container)
    , m_toc(new EpubTocController(screen, container.l10n()))
    , m_settings(new EpubReadingSettings(screen, container.preferences()))
    , m_search(new EpubSearchController(screen, container))
    , m_selection(new EpubSelectionController(screen, container))
    , m_annotations(new EpubAnnotationController(screen, container, *m_selection))
    , m_questions(new EpubReaderQuestions(screen, container, *m_selection))
    , m_readAloud(new EpubReadAloud(screen, container))
{
    setObjectName(QStringLiteral("epubReaderTools"));
    // The coroutine takes its own copy of the annotation, so the signal's reference may end while
    // the note sheet is still open. The returned task is not awaited.
    connect(m_annotations, &EpubAnnotationController::appendNoteRequested, m_questions,
            [this](const ReadingAnnotation &annotation) {
                m_questions->appendNoteFromAnnotation(annotation);
            });
    // The ranges are looked up at each call and not stored here.
    screen.setChapterAnnotationRangesProvider(
        [this](int chapter) { return m_annotations->annotationRangesForChapter(chapter); });
    connect(&screen, &EpubV3ReaderScreen::searchRequested, this,
            [this] { m_search->openSearchSheet(); });
    connect(&screen, &EpubV3ReaderScreen::tocRequested, this, [this] { m_toc->showTocSheet(); });
    connect(&screen, &EpubV3ReaderScreen::settingsRequested, this,
            [this] { showReaderSettingsSheet(); });
    connect(&screen, &EpubV3ReaderScreen::debugRequested, this, [this] { showDebugSheet(); });

    QAction *find = addAction("readerFindAction",
                              QKeySequence::keyBindings(QKeySequence::Find)
                                  << QKeySequence(Qt::CTRL | Qt::Key_F));
    connect(find, &QAction::triggered, this, [this] { m_search->openSearchSheet(); });
    QAction *next = addAction("readerFindNextAction", {QKeySequence(Qt::Key_F3)});
    connect(next, &QAction::triggered, this, [this] { m_search->step(true); });
    QAction *previous
        = addAction("readerFindPreviousAction", {QKeySequence(Qt::SHIFT | Qt::Key_F3)});
    connect(previous, &QAction::triggered, this, [this] { m_search->step(false); });
    QAction *closeHits = addAction("readerCloseSearchBarAction", {QKeySequence(Qt::Key_Escape)});
    connect(closeHits, &QAction::triggered, this, [this] { m_search->closeNavigation(); });
    QAction *contents = addAction("readerContentsAction", {QKeySequence(Qt::CTRL | Qt::Key_T)});
    connect(contents, &QAction::triggered, this, [this] { m_toc->showTocSheet(); });
    // Where plus shares a key with equals, the extra Ctrl+= makes the shortcut work without Shift.
    QList<QKeySequence> largerKeys = QKeySequence::keyBindings(QKeySequence::ZoomIn);
    largerKeys.append(QKeySequence(Qt::CTRL | Qt::Key_Equal));
    QAction *larger = addAction("readerFontLargerAction", largerKeys);
    connect(larger, &QAction::triggered, this, [this] { m_settings->stepFontSize(1); });
    QAction *smaller = addAction("readerFontSmallerAction",
                                 QKeySequence::keyBindings(QKeySequence::ZoomOut)
                                     << QKeySequence(Qt::CTRL | Qt::Key_Minus));
    connect(smaller, &QAction::triggered, this, [this] { m_settings->stepFontSize(-1); });
    QAction *listen = addAction("readerReadAloudAction", {QKeySequence(Qt::CTRL | Qt::Key_L)});
    connect(listen, &QAction::triggered, this, [this] { m_readAloud->toggle(); });

    connect(&m_search->notifier(), &EpubSearchNotifier::stateChanged, this,
            &EpubReaderTools::updateActions);
    connect(&screen, &EpubV3ReaderScreen::bodyStateChanged, this, &EpubReaderTools::updateActions);
    connect(&screen.selectionHost(), &SelectionHostController::changed, this,
            &EpubReaderTools::updateActions);
    updateActions();
}

// Creates a named action owned by the screen and records it for action(). The object name is the
// lookup key, so it has to be unique among these actions.
QAction *EpubReaderTools::addAction(const char *objectName, const QList<QKeySequence> &keys)
{
    auto *action = new QAction(&m_screen);
    action->setObjectName(QString::fromLatin1(objectName));
    // Standard bindings may already hold one of the extra keys; a key bound
    // twice would count as ambiguous and trigger nothing.
    QList<QKeySequence> unique;
    // Keeps the first of equal keys and drops empty ones: where the platform's find key is Ctrl+F,
    // the list {Ctrl+F, Ctrl+F} becomes one entry.
    for (const QKeySequence &key : keys) {
        if (!key.isEmpty() && !unique.contains(key))
            unique.append(key);
    }
    action->setShortcuts(unique);
    // Only while the reader (not a sheet over it) has the keys.
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // A shortcut works only once its action is added to a widget; being the screen's child is not
    // enough.
    m_screen.addAction(action);
    m_actions.append(action);
    return action;
}

// Matches the exact object name and returns null for an unknown one. updateActions uses the result
// without a test, so a renamed action must be renamed there as well.
QAction *EpubReaderTools::action(const QString &objectName) const
{
    for (QAction *action : m_actions) {
        if (action->objectName() == objectName)
            return action;
    }
    return nullptr;
}

// Sets every action's state from current values and keeps none of its own, so it can be called at
// any time after the constructor has created the actions.
void EpubReaderTools::updateActions()
{
    const bool hasPages = m_screen.bodyState() == EpubV3ReaderScreen::BodyState::pages;
    const EpubSearchState &state = m_search->notifier().state();
    action(QStringLiteral("readerFindAction"))->setEnabled(hasPages);
    action(QStringLiteral("readerFindNextAction"))
        ->setEnabled(hasPages && !state.results.isEmpty());
    action(QStringLiteral("readerFindPreviousAction"))
        ->setEnabled(hasPages && !state.results.isEmpty());
    // Escape leaves the reader unless a hit bar is there to close first.
    // A shown selection takes Escape first.
    action(QStringLiteral("readerCloseSearchBarAction"))
        ->setEnabled(state.activeIndex.has_value() && !m_screen.selectionHost().hasSelection());
    // Depends on the parsed book and not on laid-out pages; the null test must come before the
    // table of contents is read.
    action(QStringLiteral("readerContentsAction"))
        ->setEnabled(m_screen.parsedEpub() && !m_screen.parsedEpub()->toc.isEmpty());
    action(QStringLiteral("readerFontLargerAction"))->setEnabled(hasPages);
    action(QStringLiteral("readerFontSmallerAction"))->setEnabled(hasPages);
    action(QStringLiteral("readerReadAloudAction"))->setEnabled(hasPages);
}

// The guarded pointer turns null when the sheet is destroyed. Until then a second request returns
// the open sheet and creates no new content.
BottomSheet *EpubReaderTools::showReaderSettingsSheet()
{
    if (m_settingsSheet)
        return m_settingsSheet;
    auto *content = new EpubReadingSettingsSheet(*m_settings, m_container.l10n());
    BottomSheetOptions options;
    options.scrollControlled = true;
    m_settingsSheet = BottomSheet::open(&m_screen, content, options);
    return m_settingsSheet;
}

BottomSheet *EpubReaderTools::showDebugSheet()
{
    if (m_debugSheet)
        return m_debugSheet;
    auto *content = new EpubDebugSheet(m_screen, m_container.preferences());
    m_debugSheet = BottomSheet::open(&m_screen, content);
    return m_debugSheet;
}
