/*
 * Runs the notes tab over a temporary session whose store is given a small fixed library, and
 * checks what the tab shows after loads, searches, tag choices, resizes, edits and sharing. Most
 * tests go the same way: fill the store, make the screen, wait until the notes with their bodies
 * are in, act through the screen or its widgets, then compare note ids, chip texts or card parts.
 * Loads end asynchronously, so a signal spy or dialog handler has to be in place before the action
 * it watches. The global thread pool and the active theme are shared by the whole process, so a
 * test that changes them puts them back.
 */
#include "notes/note_presentation.h"
#include "platform/share_service.h"
#include "screens/notes/note_card.h"
#include "screens/notes/note_detail_view.h"
#include "screens/notes/note_widgets.h"
#include "screens/notes/notes_list_view.h"
#include "screens/notes/notes_screen.h"
#include "screens/notes/share_card_preview_dialog.h"
#include "support/await_task.h"
#include "support/fake_share_service.h"
#include "support/qr_scan.h"
#include "support/reader_fixtures.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/poster_generator.h"
#include "widgets/snackbar.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QToolButton>
#include <QtTest/QtTest>

namespace {

// Copies of what fill() stored, with the ids and tags the tests compare against. The notes are 3,
// 2 and 1 minutes old in the order ocean, free, desert, so a newest-first list is desert, free,
// ocean, and row 2 of an ungrouped list is the ocean note. Changing the ages moves the rows many
// tests index.
struct Library
{
    Book dune;
    Tag red;
    Tag study;
    Note oceanNote; // Dune, red + study, a comment
    Note freeNote; // no book, untagged
    Note desertNote; // Dune, study
};

// Holds the global pool, where the tab filters a loaded list, until
// release(). On a busy machine the store can answer before the tab's
// constructor returns, and its first load would end before the test could
// watch it.
class FilterHold
{
public:
    // The pool is cut to one thread and that thread is parked on the semaphore, so work queued
    // afterwards waits its turn. The task takes its own copy of the shared pointer, which keeps
    // the semaphore alive even if the hold is destroyed before the task has woken.
    FilterHold()
        : m_pool(QThreadPool::globalInstance())
        , m_threads(m_pool->maxThreadCount())
    {
        m_pool->setMaxThreadCount(1);
        m_pool->start([gate = m_gate] { gate->acquire(); });
    }
    // A failed check returns from the test early; the destructor then still wakes the parked
    // thread and restores the thread count, so the next test does not start with a blocked pool.
    ~FilterHold() { release(); }
    FilterHold(const FilterHold &) = delete;
    FilterHold &operator=(const FilterHold &) = delete;

    void release()
    {
        // Makes a second call do nothing. Tests release by hand and the destructor calls again,
        // and by then another owner may have set a new thread count that must not be overwritten.
        if (std::exchange(m_released, true))
            return;
        m_gate->release();
        m_pool->setMaxThreadCount(m_threads);
    }

private:
    // Declared before m_threads because the constructor reads the old thread count through this
    // pointer, and members are initialised in order of declaration.
    QThreadPool *m_pool;
    int m_threads;
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    bool m_released = false;
};

// Stores one book, two tags and three notes, waiting for each step to end before the next begins.
// Call it before the screen is made, or call notifyNotesChanged() afterwards as the tests do for
// later edits. The built-in tags have to be set up first, since "red" is looked up among them
// rather than created here.
Library fill(AppContainer &container)
{
    DataRepository &repository = container.repository();
    awaitTask(repository.initBuiltInTags());
    Library lib;
    lib.dune.title = QStringLiteral("Dune");
    lib.dune.author = QStringLiteral("Herbert");
    lib.dune.format = QStringLiteral("epub");
    lib.dune.filePath = QStringLiteral("dune.epub");
    lib.dune.lastReadAt = Timestamp::now();
    awaitTask(repository.saveBook(lib.dune));
    const TagList all = awaitTask(repository.getAllTags());
    // The stored name is lower case "red", while cards and chips are expected to show the display
    // name "Red".
    lib.red = *std::find_if(all.cbegin(), all.cend(),
                            [](const Tag &t) { return t.name == QLatin1String("red"); });
    lib.study
        = awaitTask(repository.getOrCreateTag(QStringLiteral("study"), QStringLiteral("school")));

    // Saves one note and then its tags, and returns the copy with both. The age is turned into a
    // creation time, so minutesAgo 3 gives now minus 180 seconds. A note without tags skips the
    // tag update and stays untagged, which is what the "No Tag" chip counts.
    auto store = [&](Note note, int minutesAgo, TagList tags) {
        note.createdAt = Timestamp::now().addSecs(-60 * minutesAgo);
        awaitTask(repository.saveNote(note));
        if (!tags.isEmpty())
            awaitTask(repository.updateNoteTags(note, tags));
        note.tags = tags;
        return note;
    };
    Note ocean;
    ocean.bookId = lib.dune.id;
    ocean.bookTitle = lib.dune.title;
    ocean.sourceProgress = 0.3;
    ocean.sourceCfi = QString();
    // The text holds "Ocean" once and the comment holds it inside literal markup. Tests rely on
    // both: a search must mark one hit in the text, and the tags in the comment must come out
    // escaped instead of turning the word bold.
    ocean.setBlocks({NoteBlock::makeText(QStringLiteral("The spice must flow across the Ocean")),
                     NoteBlock::makeComment(QStringLiteral("Remember the <b>ocean</b> line"))});
    lib.oceanNote = store(ocean, 3, {lib.red, lib.study});
    Note free;
    // An id of -1 stands for no book. Such a note still gets a group header of its own in the
    // grouped list, but Back to Book has nothing to open for it.
    free.bookId = -1;
    free.bookTitle = QStringLiteral("Free Note");
    free.setBlocks({NoteBlock::makeText(QStringLiteral("A thought of my own"))});
    lib.freeNote = store(free, 2, {});
    Note desert;
    desert.bookId = lib.dune.id;
    desert.bookTitle = lib.dune.title;
    desert.setBlocks(
        {NoteBlock::makeOcrText(QStringLiteral("Sand everywhere"), QStringLiteral("tesseract"))});
    lib.desertNote = store(desert, 1, {lib.study});
    return lib;
}

QList<qint64> ids(const QList<Note> &notes)
{
    QList<qint64> out;
    for (const Note &n : notes)
        out << n.id;
    return out;
}

// Writes each chip as "id:count", in the screen's order. The chip for untagged notes has the id
// -1, so one untagged note gives "-1:1".
QStringList chipNames(const NotesScreen &screen)
{
    QStringList out;
    for (const auto &chip : screen.tagChips())
        out << QStringLiteral("%1:%2").arg(chip.id).arg(chip.count);
    return out;
}

// Waits for the notes with their bodies (the first list may show them
// without, as book groups).
void waitLoaded(NotesScreen &screen, int count)
{
    // The count alone would pass too soon, because the first list, without bodies, already has
    // every note in it. Where a reload leaves the count as it was, this passes at once, so such
    // tests wait on a chip count or a comment instead.
    QTRY_VERIFY_WITH_TIMEOUT(screen.notes().size() == count && screen.cardsReady(),
                             TestWait::kLimitMs);
}

// The notes tab over a filled store in a window of its own, its notes in.
struct OpenTab
{
    // Uses the initialiser list to fill the store before the body makes the screen, so the first
    // load finds all three notes. The default width of 600 gives one pane; tests that need two
    // widen the window.
    explicit OpenTab(QSize size = QSize(600, 900))
        : lib(fill(session.container()))
    {
        window.resize(size);
        screen = new NotesScreen(session.container(), &window);
        screen->resize(window.size());
        window.show();
        waitLoaded(*screen, 3);
    }

    // The order of these members matters. The session comes first because the library is filled
    // through it, and the window comes after it so that, on destruction, the window and the screen
    // it owns go while the container they use still exists.
    ReaderFixtures::Session session;
    Library lib;
    QWidget window;
    NotesScreen *screen = nullptr;
};

// The chip buttons in the row (not those on their way out), left to right.
QList<QToolButton *> chipButtons(NotesScreen &screen)
{
    // A search by name also finds chips that have been taken out of the row but not yet deleted,
    // so those the layout no longer knows are passed over. The layout is activated before sorting,
    // since a chip just moved would otherwise still report its old x position.
    QList<QToolButton *> buttons;
    for (QToolButton *button : screen.findChildren<QToolButton *>(QStringLiteral("notesTagChip"))) {
        QLayout *row = button->parentWidget()->layout();
        if (row->indexOf(button) < 0)
            continue;
        row->activate();
        buttons << button;
    }
    std::sort(buttons.begin(), buttons.end(),
              [](QToolButton *a, QToolButton *b) { return a->x() < b->x(); });
    return buttons;
}

// Each chip's name, then its count badge when it shows one.
QStringList texts(const QList<QToolButton *> &buttons)
{
    // Name and badge are joined by two spaces, as in "study  2". A chip whose badge is empty gives
    // its name alone, so a missing badge and a badge of 0 read differently.
    QStringList out;
    for (QToolButton *button : buttons) {
        auto *chip = qobject_cast<TagFilterChip *>(button);
        const QString badge = chip ? chip->badgeText() : QString();
        out << (badge.isEmpty() ? button->text() : button->text() + QStringLiteral("  ") + badge);
    }
    return out;
}

// How many note details `window` shows (in the pane and in sheets).
int visibleDetails(const QWidget &window)
{
    // Counts by isVisible(), so a detail view inside a hidden pane or sheet is left out. A result
    // of 1 shows that a note is not open in two places at once.
    const QList<NoteDetailView *> views = window.findChildren<NoteDetailView *>();
    return int(std::count_if(views.cbegin(), views.cend(),
                             [](const NoteDetailView *view) { return view->isVisible(); }));
}

// Reads the choice from the style sheet text, where a chosen chip has the weight 600. Restyling
// chosen chips in another way means changing this check too.
bool looksSelected(const QToolButton *button)
{
    return button->styleSheet().contains(QStringLiteral("font-weight: 600"));
}

// A card's parts top down as shown: gaps, and each shown part's name and
// text (tag pills by name and colour), so two cards can be compared whole.
QStringList shownParts(NoteCard &card)
{
    // Walks the layout's items instead of the card's children, so order and gaps count as well as
    // content. A card that was reused and one that was made new must give the same list; an extra
    // gap left behind by a removed part is enough to tell them apart.
    QStringList parts;
    QLayout *layout = card.layout();
    layout->activate();
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QSpacerItem *gap = item->spacerItem()) {
            parts << QStringLiteral("gap %1").arg(gap->sizeHint().height());
            continue;
        }
        QWidget *widget = item->widget();
        // An item that is neither a gap nor a widget is a nested layout, which is the card's
        // bottom line with source and date.
        if (!widget) {
            parts << QStringLiteral("bottom %1 %2").arg(card.sourceText(), card.dateText());
            continue;
        }
        // A hidden part still in the layout is recorded, not skipped. A new card has no such
        // entry, so a reused card has to take unused parts out of its layout and not merely hide
        // them.
        if (widget->isHidden()) {
            parts << QStringLiteral("hidden in layout: ") + widget->objectName();
            continue;
        }
        QString text;
        if (auto *label = qobject_cast<QLabel *>(widget))
            text = label->text();
        else if (auto *preview = qobject_cast<HighlightLabel *>(widget))
            text = QStringLiteral("%1 (%2 px) matches %3")
                       .arg(preview->text())
                       .arg(preview->font().pixelSize())
                       .arg(preview->highlightCount());
        else if (widget->objectName().isEmpty()) {
            // A widget without a name is taken to hold the tag pills. Hidden pills are left out,
            // because a reused card may keep spares, and the fill is written with its alpha so
            // that a pill of the wrong strength shows up too.
            for (TagPill *pill : widget->findChildren<TagPill *>()) {
                if (!pill->isHidden())
                    text += pill->text() + QLatin1Char(' ') + pill->fill().name(QColor::HexArgb)
                        + QLatin1Char(';');
            }
        }
        parts << widget->objectName() + QLatin1Char(':') + text;
    }
    return parts;
}

// Builds a note from words in a string: "text", "ocr", "more" and "comment" each add a block,
// "title" sets a title, and each "tag" adds a tag. The whole string is written into most texts, so
// a leftover from another note can be recognised by it. An empty string gives a note with a book
// title and nothing else to show.
Note cardNote(const QString &shape)
{
    Note note;
    // The same string gives the same id on each call, so tests can build the note again to compare
    // instead of keeping it.
    note.id = qHash(shape);
    note.bookId = 1;
    note.bookTitle = QStringLiteral("Book ") + shape;
    // The length of the string goes into the time, so notes of different shapes mostly show
    // different times: "text" gives 4 and "text comment tag" gives 16.
    note.createdAt = Timestamp::fromLocal(2025, 3, 4, 5, shape.size() % 60);
    QList<NoteBlock> blocks;
    if (shape.contains(QLatin1String("text")))
        blocks << NoteBlock::makeText(QStringLiteral("Spice and ") + shape);
    if (shape.contains(QLatin1String("ocr")))
        blocks << NoteBlock::makeOcrText(QStringLiteral("Recognised spice"), std::nullopt);
    if (shape.contains(QLatin1String("more")))
        blocks << NoteBlock::makeText(QStringLiteral("A second passage about spice"));
    if (shape.contains(QLatin1String("comment")))
        blocks << NoteBlock::makeComment(QStringLiteral("A <i>comment</i> on ") + shape);
    note.setBlocks(blocks);
    if (shape.contains(QLatin1String("title")))
        note.title = QStringLiteral("Title of ") + shape;
    // Counts every occurrence, so "ocr comment tag" gives one tag and "text more tag tag" gives
    // two. The colours alternate, so a pill kept for another tag has to change colour as well as
    // name.
    const int tags = shape.count(QLatin1String("tag"));
    for (int i = 0; i < tags; ++i) {
        Tag tag;
        tag.id = 100 + i;
        tag.name = QStringLiteral("%1 tag %2").arg(shape).arg(i);
        tag.colorCode = i % 2 ? 0xFF2196F3 : 0xFFE91E63;
        note.tags << tag;
    }
    return note;
}

} // namespace

// Each private slot is one test, and a slot ending in _data supplies the rows for the test of the
// same name. The tests set up their own session and store, so they can run alone or in any order.
class TestNotesScreen : public QObject
{
    Q_OBJECT

private slots:
    // Each row is a pair of shapes for cardNote(): the note a card shows first and the one it is
    // given next. Between them the rows make parts disappear, appear, change kind and vanish
    // altogether.
    void aCardGivenAnotherNoteShowsThatNoteAlone_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("same parts") << "text comment tag"
                                    << "text comment tag";
        QTest::newRow("parts go") << "title text more comment tag tag tag"
                                  << "text";
        QTest::newRow("parts come") << "ocr"
                                    << "title text more comment tag tag";
        QTest::newRow("recognised text in place of typed text") << "text more tag tag"
                                                                << "ocr comment tag";
        QTest::newRow("no text at all") << "title comment tag"
                                        << "";
    }

    // A card made new for the second note serves as the reference for a card that showed another
    // note before. Comparing the two whole catches parts that setNote() forgot to reset without
    // listing them one by one.
    void aCardGivenAnotherNoteShowsThatNoteAlone()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        ReaderFixtures::Session session;
        const AppLocalizations &l10n = session.container().l10n();
        const QString query = QStringLiteral("spice");
        NoteCard fresh(cardNote(after), query, l10n);
        // The reused card starts with another query too. "tag" is found in texts that quote the
        // shape, so marks from the old search would change the match counts compared below.
        NoteCard reused(cardNote(before), QStringLiteral("tag"), l10n);
        for (NoteCard *card : {&fresh, &reused}) {
            card->resize(420, 600);
            card->show();
        }
        QVERIFY(QTest::qWaitForWindowExposed(&reused));
        reused.setNote(cardNote(after), query, l10n);

        QCOMPARE(reused.noteId(), cardNote(after).id);
        QCOMPARE(reused.note().bookTitle, cardNote(after).bookTitle);
        QCOMPARE(shownParts(reused), shownParts(fresh));
        QCOMPARE(reused.tagTexts(), fresh.tagTexts());
        QCOMPARE(reused.previewTexts().size(), fresh.previewTexts().size());
        QCOMPARE(reused.dateText(), fresh.dateText());
        // A reused card may keep its comment label and hide it, where a new card without a comment
        // has none. Both count as no comment, so existence and visibility are folded into one
        // value.
        QCOMPARE(bool(reused.commentLabel() && !reused.commentLabel()->isHidden()),
                 bool(fresh.commentLabel()));
        QCOMPARE(reused.heightForWidth(420), fresh.heightForWidth(420));
        // Nothing of the old note is left on show.
        for (QLabel *label : reused.findChildren<QLabel *>()) {
            // isVisibleTo() asks whether the label would show within the card, whatever the state
            // of the window. The row where both shapes are equal is excused, since there the old
            // string is rightly on show.
            if (label->isVisibleTo(&reused))
                QVERIFY2(!label->text().contains(before) || before == after,
                         qPrintable(label->text()));
        }
    }

    // Checks that a search changes the note of the card already in row 0 instead of building
    // another card, and that the card then behaves as the new note in every respect, clicks
    // included.
    void aSearchGivesTheCardsInViewTheNewNotes()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        QWidget window;
        window.resize(1000, 700); // two panes
        auto *screen = new NotesScreen(container, &window);
        screen->resize(window.size());
        window.show();
        waitLoaded(*screen, 3);
        screen->setGroupByBook(false);
        QCOMPARE(qobject_cast<NoteCard *>(screen->listView()->rowWidget(0))->noteId(),
                 lib.desertNote.id);
        // Kept to compare by address after the search. Row 0 is the desert note now and the ocean
        // note later, but must be the same widget.
        QWidget *first = screen->listView()->rowWidget(0);

        // The spy is made before the text is set, so the signal cannot be missed. The wait also
        // covers the delay between typing and loading.
        QSignalSpy loaded(screen, &NotesScreen::notesLoaded);
        screen->searchField()->setText(QStringLiteral("ocean"));
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        QCOMPARE(ids(screen->notes()), QList<qint64> {lib.oceanNote.id});
        // The card in view now shows the found note, whole.
        auto *card = qobject_cast<NoteCard *>(screen->listView()->rowWidget(0));
        QVERIFY(card);
        QCOMPARE(card, first);
        QCOMPARE(card->noteId(), lib.oceanNote.id);
        // The preview texts leave the comment out, so the ocean note has one preview and a
        // separate comment label.
        QCOMPARE(card->previewTexts().size(), 1);
        QCOMPARE(card->previewTexts().first()->text(),
                 QStringLiteral("The spice must flow across the Ocean"));
        QCOMPARE(card->previewTexts().first()->highlightCount(), 1);
        QCOMPARE(card->tagTexts(), (QStringList {"Red", "study"}));
        QCOMPARE(card->sourceText(), QStringLiteral("《Dune》"));
        QCOMPARE(card->dateText(), NotePresentation::cardDateText(lib.oceanNote.createdAt));
        QVERIFY(card->commentLabel() && card->commentLabel()->isVisibleTo(card));
        QCOMPARE(screen->listView()->builtRowCount(), 1);
        // The cards no longer needed leave the list.
        QTRY_COMPARE(screen->listView()->findChildren<NoteCard *>().size(), 1);

        // A click opens the note the card shows now.
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(40, 20));
        QVERIFY(screen->selectedNote());
        QCOMPARE(screen->selectedNote()->id, lib.oceanNote.id);
    }

    void firstListIsTheBooksThenTheCardsFollow_data()
    {
        QTest::addColumn<bool>("oneList");
        QTest::addColumn<int>("rowsBeforeTheBodies");
        QTest::addColumn<int>("rowsAfter");
        // A group opened at once shows its cards once they can be made.
        QTest::newRow("a group opened") << false << 2 << 4;
        // Grouped, the two headers can be shown without bodies, and opening Dune early adds
        // nothing until the bodies come; then there are two headers and two cards, 4 rows. One
        // list consists of cards alone, so it has 0 rows at first and 3 afterwards.
        QTest::newRow("one list") << true << 0 << 3;
    }

    // The tab's first list is made from the notes without their bodies: book
    // groups, counts and chips. What needs the bodies follows with them.
    void firstListIsTheBooksThenTheCardsFollow()
    {
        QFETCH(bool, oneList);
        QFETCH(int, rowsBeforeTheBodies);
        QFETCH(int, rowsAfter);
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        // Made before the screen, whose constructor may start loading. While the pool is held the
        // load with the bodies cannot finish, which leaves time to connect to listShown.
        FilterHold hold;
        NotesScreen screen(container);
        screen.resize(600, 900);
        struct First
        {
            // The starting values are ones the checks below reject, so a field that was not filled
            // in cannot pass for a right answer.
            bool cardsReady = true;
            int rows = -1;
            QString header;
            QStringList chips;
            int visibleChips = 0;
            int rowsAfterTheChange = -1;
        };
        std::optional<First> first;
        const auto look = [&] {
            if (first)
                return;
            // The snapshot is stored before the grouping is changed. The change can make the list
            // show again and call this function anew, and the check at its top then ends that
            // inner call.
            first
                = First {screen.cardsReady(), screen.listView()->rowCount(), {}, chipNames(screen)};
            if (auto *header = qobject_cast<QToolButton *>(screen.listView()->rowWidget(0)))
                first->header = header->text();
            // Drawn in this frame: every chip is shown already.
            for (QToolButton *chip : chipButtons(screen))
                first->visibleChips += chip->isVisible() ? 1 : 0;
            // Acts while the bodies are still missing: the list is regrouped or a group opened at
            // a moment when no card can be made. The request has to be remembered, as the row
            // count after loading shows.
            if (oneList)
                screen.setGroupByBook(false);
            else
                screen.toggleGroup(lib.dune.id);
            first->rowsAfterTheChange = screen.listView()->rowCount();
        };
        connect(&screen, &NotesScreen::listShown, this, look);
        screen.show();
        // A store that answers at once may have given the first list while
        // the tab was being made.
        if (!screen.notes().isEmpty())
            look();
        // Let go once the signal is connected and a list that came early has been looked at. The
        // full load can now end while waitLoaded() runs the event loop.
        hold.release();
        waitLoaded(screen, 3);
        QVERIFY(first);
        QVERIFY(!first->cardsReady);
        QCOMPARE(first->rows, 2);
        QCOMPARE(first->header, QStringLiteral("Dune (2)"));
        QCOMPARE(first->chips,
                 (QStringList {"-1:1", QString::number(lib.study.id) + ":2",
                               QString::number(lib.red.id) + ":1"}));
        QCOMPARE(first->visibleChips, 3);
        QCOMPARE(first->rowsAfterTheChange, rowsBeforeTheBodies);
        QCOMPARE(screen.listView()->rowCount(), rowsAfter);
        // Row 1 is a card in both cases: the first one under the open Dune header, or the second
        // of the single list.
        auto *card = qobject_cast<NoteCard *>(screen.listView()->rowWidget(1));
        QVERIFY(card);
        QVERIFY(!card->previewTexts().isEmpty());
        QVERIFY(!card->previewTexts().first()->text().isEmpty());
    }

    // Takes one screen through grouping, tag choice and search in turn. Later steps depend on the
    // state left by earlier ones, such as the ungrouped list that the card checks index.
    void listsGroupsAndFilters()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        NotesScreen screen(container);
        screen.resize(600, 900);
        screen.show();
        waitLoaded(screen, 3);
        QVERIFY(!screen.isTwoPane());
        QCOMPARE(ids(screen.notes()),
                 (QList<qint64> {lib.desertNote.id, lib.freeNote.id, lib.oceanNote.id}));

        // Grouped by book, collapsed: one header per book, newest group first.
        QCOMPARE(screen.shownBody(), QStringLiteral("list"));
        QCOMPARE(screen.listView()->rowCount(), 2);
        auto *header = qobject_cast<QToolButton *>(screen.listView()->rowWidget(0));
        QVERIFY(header);
        QCOMPARE(header->text(), QStringLiteral("Dune (2)"));
        header->click();
        // Two headers plus the two Dune notes make 4 rows. The free note's group stays closed, and
        // toggleGroup() then closes Dune again, back to 2.
        QCOMPARE(screen.listView()->rowCount(), 4);
        QVERIFY(qobject_cast<NoteCard *>(screen.listView()->rowWidget(1)));
        screen.toggleGroup(lib.dune.id);
        QCOMPARE(screen.listView()->rowCount(), 2);
        screen.groupButton()->click();
        QCOMPARE(screen.listView()->rowCount(), 3);

        // Chips: "No Tag" first, then by count; counts over the search result.
        QCOMPARE(chipNames(screen),
                 (QStringList {"-1:1", QString::number(lib.study.id) + ":2",
                               QString::number(lib.red.id) + ":1"}));
        QVERIFY(!screen.expandButton()->isVisible()); // three chips
        // Chosen tags narrow the list together: study alone leaves the desert and ocean notes, and
        // adding red leaves the ocean note, which carries both.
        screen.toggleTag(lib.study.id);
        QCOMPARE(ids(screen.filteredNotes()),
                 (QList<qint64> {lib.desertNote.id, lib.oceanNote.id}));
        screen.toggleTag(lib.red.id);
        QCOMPARE(ids(screen.filteredNotes()), QList<qint64> {lib.oceanNote.id});
        // "No Tag" takes precedence over the named tags while it is chosen, but does not clear
        // them. Both are still on underneath.
        screen.toggleTag(-1);
        QCOMPARE(ids(screen.filteredNotes()), QList<qint64> {lib.freeNote.id});
        // Takes back all three choices. Red and study were still chosen, so these calls switch
        // them off, and the full list returns; without that the card looked up in row 2 below
        // would not be there.
        screen.toggleTag(-1);
        screen.toggleTag(lib.red.id);
        screen.toggleTag(lib.study.id);

        // The card shows the colour tag's display name, as the chips do.
        auto *card = qobject_cast<NoteCard *>(screen.listView()->rowWidget(2));
        QVERIFY(card);
        QCOMPARE(card->noteId(), lib.oceanNote.id);
        QCOMPARE(card->tagTexts(), (QStringList {"Red", "study"}));
        QCOMPARE(card->sourceText(), QStringLiteral("《Dune》"));
        // The comment's own markup stays text.
        QVERIFY(card->commentLabel()->text().contains(QStringLiteral("&lt;b&gt;ocean&lt;/b&gt;")));

        // Search: two quick keystrokes run one load, 300 ms after the last.
        QSignalSpy loaded(&screen, &NotesScreen::notesLoaded);
        QTest::keyClicks(screen.searchField(), QStringLiteral("oc"));
        // Right after typing the query is still the old one, because the delay has not run out.
        // This shows that the keystrokes themselves start no load.
        QCOMPARE(screen.searchQuery(), QString());
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        // Waits longer than the 300 ms delay, so a second load started by the other keystroke
        // would have been counted by now.
        QTest::qWait(400);
        QCOMPARE(loaded.count(), 1);
        QCOMPARE(screen.searchQuery(), QStringLiteral("oc"));
        QCOMPARE(ids(screen.notes()), QList<qint64> {lib.oceanNote.id});
        card = qobject_cast<NoteCard *>(screen.listView()->rowWidget(0));
        QVERIFY(card);
        QCOMPARE(card->previewTexts().first()->highlightCount(), 1);
        // The comment label holds rich text, so its search mark is found as a background colour in
        // the markup, while the preview label counts its own marks.
        QVERIFY(card->commentLabel()->text().contains(QStringLiteral("background-color:#FFEB3B")));

        // No match: the empty state, saying so.
        screen.searchField()->setText(QStringLiteral("nothing like this"));
        QTRY_COMPARE(screen.notes().size(), 0);
        QCOMPARE(screen.shownBody(), QStringLiteral("empty"));
        QCOMPARE(screen.emptyHeading(), QStringLiteral("No matching notes"));
        screen.searchField()->clear();
        waitLoaded(screen, 3);
    }

    // A chosen tag whose chip a search hides stays chosen: the list is empty
    // ("No matching notes", not "No notes yet") until the search is taken
    // back, and then the chip is back, still chosen.
    void chosenTagOutlivesItsHiddenChip()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        NotesScreen screen(container);
        screen.resize(600, 900);
        screen.show();
        waitLoaded(screen, 3);
        screen.toggleTag(lib.red.id);
        QCOMPARE(ids(screen.filteredNotes()), QList<qint64> {lib.oceanNote.id});

        // "sand" finds only the desert note, which is not red: no Red chip.
        screen.searchField()->setText(QStringLiteral("sand"));
        // Both conditions are needed: the query shows that the delayed search has been taken up,
        // and the size that its result has replaced the three notes. "sand" matches the recognised
        // text "Sand everywhere" whatever the case.
        QTRY_VERIFY_WITH_TIMEOUT(screen.searchQuery() == QStringLiteral("sand")
                                     && screen.notes().size() == 1,
                                 TestWait::kLimitMs);
        const QList<QToolButton *> narrowed = chipButtons(screen);
        QVERIFY(std::none_of(narrowed.cbegin(), narrowed.cend(), [&lib](QToolButton *chip) {
            return chip->property("tagId").toLongLong() == lib.red.id;
        }));
        // The choice is kept as tag ids, apart from the chips, so it can outlast a chip that is no
        // longer in the row.
        QCOMPARE(screen.selectedTagIds(), QSet<qint64> {lib.red.id});
        QCOMPARE(screen.shownBody(), QStringLiteral("empty"));
        QCOMPARE(screen.emptyHeading(), QStringLiteral("No matching notes"));

        screen.searchField()->clear();
        waitLoaded(screen, 3);
        QCOMPARE(screen.selectedTagIds(), QSet<qint64> {lib.red.id});
        QCOMPARE(ids(screen.filteredNotes()), QList<qint64> {lib.oceanNote.id});
        const QList<QToolButton *> chips = chipButtons(screen);
        QCOMPARE(texts(chips), (QStringList {"No Tag  1", "study  2", "Red  1"}));
        QVERIFY(looksSelected(chips.at(2)));
    }

    // The empty state tells an empty tab from a search or tag choice that
    // finds nothing, in both languages.
    void emptyStateSaysWhyItIsEmpty_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("none");
        QTest::addColumn<QString>("noMatch");
        QTest::newRow("en") << "en"
                            << "No notes yet"
                            << "No matching notes";
        QTest::newRow("zh") << "zh"
                            << "这里还没有笔记"
                            << "没有匹配的笔记";
    }

    void emptyStateSaysWhyItIsEmpty()
    {
        QFETCH(QString, language);
        QFETCH(QString, none);
        QFETCH(QString, noMatch);
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        // Set before the tab is made, so its texts are in this language from the start.
        container.locale().setLocale(language);
        {
            // Without the hold, the load of an empty store could end before the spy exists, and
            // the wait below would run out. The block also destroys this tab before the store is
            // filled.
            FilterHold hold;
            NotesScreen empty(container);
            empty.show();
            QSignalSpy loaded(&empty, &NotesScreen::notesLoaded);
            hold.release();
            QVERIFY(loaded.wait(TestWait::kLimitMs));
            QCOMPARE(empty.shownBody(), QStringLiteral("empty"));
            QCOMPARE(empty.emptyHeading(), none);
        }
        const Library lib = fill(container);
        NotesScreen screen(container);
        screen.resize(600, 900);
        screen.show();
        waitLoaded(screen, 3);
        // Two tags that no note carries together.
        const Tag later
            = awaitTask(container.repository().getOrCreateTag(QStringLiteral("later"), {}));
        awaitTask(container.repository().updateNoteTags(lib.freeNote, {later}));
        container.notifyNotesChanged();
        // Tagging the free note leaves three notes, so their number cannot tell that the reload is
        // done. The "No Tag" count falling from 1 to 0 can.
        QTRY_COMPARE_WITH_TIMEOUT(screen.tagChips().first().count, 0, TestWait::kLimitMs);
        // Red is on the ocean note and "later" on the free note, so asking for both leaves nothing
        // although notes exist. That must read as no match, not as an empty tab.
        screen.toggleTag(lib.red.id);
        screen.toggleTag(later.id);
        QCOMPARE(screen.shownBody(), QStringLiteral("empty"));
        QCOMPARE(screen.emptyHeading(), noMatch);
        screen.toggleTag(lib.red.id);
        screen.toggleTag(later.id);
        QCOMPARE(screen.shownBody(), QStringLiteral("list"));
        // A search without a hit.
        screen.searchField()->setText(QStringLiteral("nothing like this"));
        QTRY_COMPARE_WITH_TIMEOUT(screen.notes().size(), 0, TestWait::kLimitMs);
        QCOMPARE(screen.shownBody(), QStringLiteral("empty"));
        QCOMPARE(screen.emptyHeading(), noMatch);
        grabTo(screen, QStringLiteral("notes_no_matching_%1.png").arg(language));
    }

    // Counts are drawn as badges at the chips' ends, not written into their
    // names; a chip with nothing to count has none.
    void chipCountsAreBadges()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        NotesScreen screen(container);
        screen.resize(600, 900);
        screen.show();
        waitLoaded(screen, 3);
        const QList<QToolButton *> chips = chipButtons(screen);
        QCOMPARE(chips.size(), 3);
        QStringList names;
        for (QToolButton *button : chips) {
            names << button->text();
            auto *chip = qobject_cast<TagFilterChip *>(button);
            QVERIFY(chip);
            QVERIFY(!chip->badgeRect().isEmpty());
            // The badge lies inside the chip, right of its name.
            QVERIFY(button->rect().contains(chip->badgeRect()));
            const QImage shot = button->grab().toImage();
            // Two pixels in from the left end at half height, which lies in the badge's fill
            // beside the digits. The picture is in device pixels, so the point is multiplied by
            // the ratio: at a ratio of 2, (10, 8) reads pixel (20, 16).
            const QPoint inBadge(chip->badgeRect().left() + 2, chip->badgeRect().center().y());
            QCOMPARE(shot.pixelColor(inBadge * shot.devicePixelRatio()).rgb(),
                     ActiveTheme::scheme().error.rgb());
        }
        QCOMPARE(names, (QStringList {"No Tag", "study", "Red"}));
        QCOMPARE(qobject_cast<TagFilterChip *>(chips.at(1))->badgeText(), QStringLiteral("2"));

        // Every note tagged: "No Tag" stays, without a badge.
        awaitTask(container.repository().updateNoteTags(lib.freeNote, {lib.study}));
        container.notifyNotesChanged();
        // The number of notes stays 3 here, so the reload is recognised by the count of the "No
        // Tag" chip.
        QTRY_VERIFY_WITH_TIMEOUT(screen.tagChips().first().count == 0, TestWait::kLimitMs);
        auto *noTag = qobject_cast<TagFilterChip *>(chipButtons(screen).first());
        QVERIFY(noTag);
        QCOMPARE(noTag->text(), QStringLiteral("No Tag"));
        QVERIFY(noTag->badgeText().isEmpty());
        QVERIFY(noTag->badgeRect().isEmpty());
    }

    // Follows the same chip buttons through a choice, a reload that changes their order and one
    // that removes a tag. Buttons are compared by address, so a row rebuilt with equal texts would
    // fail.
    void chipsFollowReloadsAndSelection()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        NotesScreen screen(container);
        screen.resize(600, 900);
        screen.show();
        waitLoaded(screen, 3);
        const QList<QToolButton *> first = chipButtons(screen);
        QCOMPARE(texts(first), (QStringList {"No Tag  1", "study  2", "Red  1"}));
        QVERIFY(std::none_of(first.cbegin(), first.cend(), looksSelected));

        // Choosing a tag restyles its chip only.
        screen.toggleTag(lib.red.id);
        QCOMPARE(chipButtons(screen), first);
        QVERIFY(looksSelected(first.at(2)));
        QVERIFY(!looksSelected(first.at(1)));

        // Two more red notes: the same chips, now with Red ahead of study by
        // count, the new counts, and Red still chosen.
        for (int i = 0; i < 2; ++i) {
            // Red goes from one note to three and passes study with two, which forces the order by
            // count to change. "No Tag" stays in front whatever its count.
            Note note;
            note.bookId = lib.dune.id;
            note.bookTitle = lib.dune.title;
            note.setBlocks({NoteBlock::makeText(QStringLiteral("red %1").arg(i))});
            awaitTask(container.repository().saveNote(note));
            awaitTask(container.repository().updateNoteTags(note, {lib.red}));
        }
        container.notifyNotesChanged();
        waitLoaded(screen, 5);
        const QList<QToolButton *> reordered = chipButtons(screen);
        QCOMPARE(texts(reordered), (QStringList {"No Tag  1", "Red  3", "study  2"}));
        // The old buttons in a new order: Red, third before, is now second.
        QCOMPARE(reordered, (QList<QToolButton *> {first.at(0), first.at(2), first.at(1)}));
        QVERIFY(looksSelected(reordered.at(1)));
        QVERIFY(!looksSelected(reordered.at(2)));
        QCOMPARE(screen.filteredNotes().size(), 3);
        reordered.at(2)->click();
        QCOMPARE(screen.selectedTagIds(), (QSet<qint64> {lib.red.id, lib.study.id}));
        QVERIFY(looksSelected(reordered.at(2)));
        // Three notes are red and two have study, but the ocean note is the one with both.
        QCOMPARE(ids(screen.filteredNotes()), QList<qint64> {lib.oceanNote.id});

        // Study gone: the row shows the chips left, Red still chosen.
        awaitTask(container.repository().deleteNote(lib.oceanNote.id));
        // With the ocean and desert notes gone no note has study, and of the five notes the free
        // one and the two new red ones are left.
        awaitTask(container.repository().deleteNote(lib.desertNote.id));
        container.notifyNotesChanged();
        waitLoaded(screen, 3);
        const QList<QToolButton *> left = chipButtons(screen);
        QCOMPARE(texts(left), (QStringList {"No Tag  1", "Red  2"}));
        QVERIFY(looksSelected(left.at(1)));
        QVERIFY(!looksSelected(left.at(0)));
        // Study lost its chip but stays chosen, so nothing passes.
        QCOMPARE(screen.selectedTagIds(), (QSet<qint64> {lib.red.id, lib.study.id}));
        QVERIFY(screen.filteredNotes().isEmpty());
    }

    // Starts two loads that overlap and checks that the older one ends without replacing the list
    // or signalling. The result has to be one signal and the list of four notes that the newer
    // load read.
    void onlyTheLatestLoadReplacesTheList()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        fill(container);
        NotesScreen screen(container);
        waitLoaded(screen, 3);
        QSignalSpy loaded(&screen, &NotesScreen::notesLoaded);
        // The pool that filters stays busy until both loads have started: a
        // store that answers at once could otherwise let the first load end
        // before the second begins.
        QThreadPool *pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        pool->setMaxThreadCount(1);
        // Lives on the stack and is captured by reference, so the parked task has to be through
        // with it before the test returns. With one thread, a load's filtering runs after that
        // task, and the older load is awaited below.
        QSemaphore gate;
        pool->start([&gate] { gate.acquire(); });
        // The first load reads before the new note is stored, the second after.
        QCoro::Task<void> older = screen.loadNotes();
        Note late;
        late.setBlocks({NoteBlock::makeText(QStringLiteral("late arrival"))});
        QCoro::Task<void> storing = container.repository().saveNote(late);
        QCoro::Task<void> newer = screen.loadNotes();
        gate.release();
        awaitTask(std::move(older));
        // Restored after the older load has ended; until then the single thread keeps the
        // filtering of the two loads from running side by side.
        pool->setMaxThreadCount(threads);
        awaitTask(std::move(storing));
        awaitTask(std::move(newer));
        QCOMPARE(loaded.count(), 1);
        QCOMPARE(screen.notes().size(), 4);
    }

    void externalSearchIsAppliedEachTime()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        container.notesSearchCommand().issue(QStringLiteral("SAND")); // before the tab exists
        NotesScreen screen(container);
        screen.show();
        QTRY_COMPARE_WITH_TIMEOUT(ids(screen.notes()), QList<qint64> {lib.desertNote.id},
                                  TestWait::kLimitMs);
        QCOMPARE(screen.searchField()->text(), QStringLiteral("SAND"));
        QSignalSpy loaded(&screen, &NotesScreen::notesLoaded);
        // The same words again leave the search field's text unchanged, so a change of text cannot
        // be what starts the load. The command itself has to.
        container.notesSearchCommand().issue(QStringLiteral("SAND"));
        QVERIFY(loaded.wait(TestWait::kLimitMs));
        container.notesSearchCommand().issue(QString());
        waitLoaded(screen, 3);
        QCOMPARE(screen.searchField()->text(), QString());
    }

    // Selects a note in two panes, narrows the window to one pane and widens it again, then
    // deletes the note from the pane. The selection belongs to the screen and not to the pane,
    // which comes and goes with the width.
    void twoPanesKeepTheSelectionAndDelete()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        auto owned = std::make_unique<NotesScreen>(container);
        NotesScreen *screen = owned.get();
        screen->resize(1200, 760);
        screen->show();
        waitLoaded(*screen, 3);
        QVERIFY(screen->isTwoPane());
        // With nothing selected there is no pane object at all, so callers have to select a note
        // before using detailPane().
        QVERIFY(!screen->detailPane());
        screen->setGroupByBook(false);
        auto *card = qobject_cast<NoteCard *>(screen->listView()->rowWidget(2));
        QVERIFY(card);
        QTest::mouseClick(card, Qt::LeftButton);
        QCOMPARE(screen->selectedNote()->id, lib.oceanNote.id);
        QVERIFY(screen->detailPane());
        QCOMPARE(screen->detailPane()->tagTexts(), (QStringList {"Red", "study"}));
        QCOMPARE(screen->detailPane()->blockItems(), (QStringList {"detailText", "detailComment"}));

        screen->resize(700, 900);
        QVERIFY(!screen->isTwoPane());
        QCOMPARE(screen->selectedNote()->id, lib.oceanNote.id);
        screen->resize(1200, 760);
        QVERIFY(screen->detailPane());
        QCOMPARE(screen->detailPane()->note().id, lib.oceanNote.id);

        // Set up before the click, because the dialog comes up as a result of it and the handler
        // has to be waiting to confirm.
        whenShown<ConfirmDialog>([](ConfirmDialog *dialog) { dialog->confirmButton()->click(); });
        screen->detailPane()->deleteButton()->click();
        // The delete runs on after the click returns, so the selection is watched until it clears
        // before the pane, the message and the shorter list are checked.
        QTRY_VERIFY_WITH_TIMEOUT(!screen->selectedNote(), TestWait::kLimitMs);
        QVERIFY(!screen->detailPane());
        QCOMPARE(Snackbar::current(screen)->text(), QStringLiteral("Note deleted"));
        waitLoaded(*screen, 2);
    }

    // A note of a picture strip 4 pixels wide and 60,000 tall: the detail
    // fits it into a box no taller than the share card's, the strip drawn
    // down its middle, instead of a view millions of pixels tall.
    void aTallStripInTheDetailIsFitted()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        // Scaled to a pane's width this picture would be 15,000 times as tall as wide: at 300
        // pixels wide, 4.5 million pixels.
        QImage strip(4, 60000, QImage::Format_RGB32);
        strip.fill(QColor(200, 30, 40));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(strip.save(&buffer, "PNG"));
        Note note;
        note.bookId = lib.dune.id;
        note.bookTitle = lib.dune.title;
        note.setBlocks(
            {NoteBlock::makeImage(png), NoteBlock::makeText(QStringLiteral("A strip of the sky"))});
        awaitTask(container.repository().saveNote(note));

        auto owned = std::make_unique<NotesScreen>(container);
        NotesScreen *screen = owned.get();
        screen->resize(1200, 760);
        screen->show();
        waitLoaded(*screen, 4);
        screen->setGroupByBook(false);
        // A copy held in a variable, so the iterator found below stays valid whatever the screen
        // does with its own list.
        const QList<Note> notes = screen->notes();
        const auto found = std::find_if(notes.cbegin(), notes.cend(),
                                        [&](const Note &shown) { return shown.id == note.id; });
        QVERIFY(found != notes.cend());
        screen->selectNote(*found);
        QVERIFY(screen->detailPane());
        QCOMPARE(screen->detailPane()->blockItems(), (QStringList {"detailImage", "detailText"}));
        auto *picture = screen->detailPane()->findChild<QWidget *>(QStringLiteral("detailImage"));
        QVERIFY(picture);
        // Waits until the layout has given the picture a real width, since the height checks mean
        // little before that.
        QTRY_VERIFY_WITH_TIMEOUT(picture->isVisible() && picture->width() > 100,
                                 TestWait::kLimitMs);
        QVERIFY2(picture->height() <= NotePoster::kMaxPictureHeight,
                 qPrintable(QString::number(picture->height())));
        QCOMPARE(picture->heightForWidth(picture->width()), int(NotePoster::kMaxPictureHeight));
        QVERIFY(screen->detailPane()->height() < 5000);
        // The strip is drawn: its colour down the middle of the box.
        const QImage drawn = picture->grab().toImage();
        // -255 is the lowest that red minus green can be, so the first pixel read replaces it.
        int reddest = -255;
        for (int x = 0; x < drawn.width(); ++x) {
            const QColor at = drawn.pixelColor(x, drawn.height() / 2);
            reddest = std::max(reddest, at.red() - at.green());
        }
        // The strip's own colour gives 200 - 30 = 170. Scaled down it is a 15,000th as wide as
        // tall, so it may blend with the background; 50 allows for that while a neutral grey gives
        // 0.
        QVERIFY2(reddest > 50, qPrintable(QString::number(reddest)));
        grabTo(*screen, QStringLiteral("notes_detail_tall_strip.png"));
    }

    // A note opened as a sheet in one pane, then the window widened: the note
    // moves into the detail pane beside the list, and is shown once.
    void aSheetOpenWhenWideningMovesIntoThePane()
    {
        OpenTab tab;
        NotesScreen *screen = tab.screen;
        QWidget &window = tab.window;
        const Library &lib = tab.lib;
        screen->setGroupByBook(false);
        auto *card = qobject_cast<NoteCard *>(screen->listView()->rowWidget(2));
        QVERIFY(card);
        QTest::mouseClick(card, Qt::LeftButton);
        // A guarded pointer turns null when the sheet is deleted, which is how the test sees that
        // it has really gone and is not just hidden.
        QPointer<BottomSheet> sheet = BottomSheet::topmost(&window);
        QVERIFY(sheet);
        QCOMPARE(sheet->findChild<NoteDetailView *>()->note().id, lib.oceanNote.id);

        window.resize(1200, 760);
        // No layout ties the screen to the window, so it has to be resized by hand, and it is the
        // screen's width that decides between one pane and two.
        screen->resize(window.size());
        QVERIFY(screen->isTwoPane());
        QTRY_VERIFY(sheet.isNull());
        QVERIFY(!BottomSheet::topmost(&window));
        QVERIFY(screen->detailPane());
        QCOMPARE(screen->detailPane()->note().id, lib.oceanNote.id);
        QCOMPARE(screen->selectedNote()->id, lib.oceanNote.id);
        QTRY_COMPARE(visibleDetails(window), 1);
        grabTo(window, QStringLiteral("notes_widened_with_sheet.png"));
    }

    // Edits and removes a comment through the real dialog, then checks what Back to Book passes
    // on. The free note is used for the comment because it starts with none.
    void commentTagsAndBackToBookFromTheSheet()
    {
        OpenTab tab;
        NotesScreen *screen = tab.screen;
        const Library &lib = tab.lib;

        // Saving a comment closes the sheet and says so.
        BottomSheet *sheet = screen->showNoteDetails(lib.freeNote);
        QPointer<BottomSheet> guard(sheet);
        auto *detail = sheet->findChild<NoteDetailView *>();
        QVERIFY(detail);
        QCOMPARE(detail->editCommentButton()->text(), QStringLiteral("Add Note"));
        whenShown<QDialog>(
            [](QDialog *dialog) {
                // The spaces around the word are there to be trimmed: the stored comment is
                // expected to be "later".
                dialog->findChild<QPlainTextEdit *>()->setPlainText(QStringLiteral("  later  "));
                dialog->findChild<QPushButton *>(QStringLiteral("noteCommentSave"))->click();
            },
            QStringLiteral("noteCommentDialog"));
        detail->editCommentButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), TestWait::kLimitMs);
        QCOMPARE(Snackbar::current(screen)->text(), QStringLiteral("Note saved"));
        // The free note is the middle one by age, hence index 1. Three notes are there before and
        // after, so the comment is what tells that the reload has happened.
        QTRY_VERIFY_WITH_TIMEOUT(screen->notes().size() == 3
                                     && screen->notes().at(1).comment()
                                         == std::optional<QString>(QStringLiteral("later")),
                                 TestWait::kLimitMs);

        // An empty comment removes it again.
        Note withComment = screen->notes().at(1);
        whenShown<QDialog>(
            [](QDialog *dialog) {
                // Blank input counts as no comment. The block itself has to go, which leaves the
                // note with its one text block.
                dialog->findChild<QPlainTextEdit *>()->setPlainText(QStringLiteral("   "));
                dialog->findChild<QPushButton *>(QStringLiteral("noteCommentSave"))->click();
            },
            QStringLiteral("noteCommentDialog"));
        awaitTask(screen->showEditCommentDialog(withComment, nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(!screen->notes().at(1).comment(), TestWait::kLimitMs);
        QCOMPARE(screen->notes().at(1).blocks().size(), 1);

        // Back to Book: the note's place, an empty location string as none.
        QList<std::tuple<qint64, std::optional<QString>, std::optional<double>>> opened;
        // Replaces the opening of the reader by a function that writes down its arguments and
        // finishes at once, so the test can see which book and place were asked for without a
        // reader.
        screen->hooks().openBook = [&opened](QWidget *, Book book, std::optional<QString> cfi,
                                             std::optional<double> progress) -> QCoro::Task<void> {
            opened.append({book.id, cfi, progress});
            co_return;
        };
        awaitTask(screen->backToBook(lib.oceanNote, nullptr));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(std::get<0>(opened.first()), lib.dune.id);
        QVERIFY(!std::get<1>(opened.first()));
        QCOMPARE(std::get<2>(opened.first()), std::optional<double>(0.3));
        awaitTask(screen->backToBook(lib.freeNote, nullptr));
        // Still one call: the free note's book id of -1 stops the request before the hook, and a
        // message is shown instead.
        QCOMPARE(opened.size(), 1);
        QCOMPARE(Snackbar::current(screen)->text(),
                 QStringLiteral("This note was not taken from a book"));
    }

    // Goes through the share flow four times: cancelled, dismissed by a click outside, shared, and
    // failing. The number of poster files is followed along the way, so the order of the parts
    // matters: 0, 0, 1 and then 2.
    void shareWritesACardAndHandsItOver()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        auto share = std::make_unique<FakeShareService>();
        // Ownership passes to the container on the next line, so this plain pointer is kept to
        // read the recorded calls and to switch on the failure later.
        FakeShareService *fake = share.get();
        container.setShareService(std::move(share));
        container.locale().setLocale(QStringLiteral("zh"));
        QWidget window;
        window.resize(600, 900);
        auto *screen = new NotesScreen(container, &window);
        window.show();
        waitLoaded(*screen, 3);
        const QDir docs(container.documentsDir());
        // Reads the folder on each call, so one function serves before and after a file is
        // written.
        auto posters = [&docs] {
            return docs.entryList({QStringLiteral("poster_*.png")});
        };

        // Cancelled: nothing written, nothing shared.
        whenShown<ShareCardPreviewDialog>([](ShareCardPreviewDialog *dialog) {
            dialog->styleChip(ShareCardStyle::focus)->click();
            dialog->cancelButton()->click();
        });
        awaitTask(screen->shareNotePoster(lib.oceanNote));
        QVERIFY(posters().isEmpty());
        QVERIFY(fake->calls.isEmpty());

        // A click outside the preview, on the window below, closes it as
        // Cancel does.
        QPointer<ShareCardPreviewDialog> outside;
        whenShown<ShareCardPreviewDialog>([&outside, &window](ShareCardPreviewDialog *dialog) {
            outside = dialog;
            QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
        });
        awaitTask(screen->shareNotePoster(lib.oceanNote));
        QVERIFY(posters().isEmpty());
        QVERIFY(fake->calls.isEmpty());
        QTRY_VERIFY(outside.isNull());
        // The window takes clicks again.
        QVERIFY(!window.findChild<QWidget *>(QStringLiteral("dialogBarrier")));

        // English card from a Chinese interface.
        whenShown<ShareCardPreviewDialog>([](ShareCardPreviewDialog *dialog) {
            // The cancelled preview had chosen the focus style; this one opens with the defaults
            // again, so a choice that was not shared is not kept.
            QCOMPARE(dialog->options(), ShareCardOptions());
            dialog->styleChip(ShareCardStyle::magazine)->click();
            dialog->languageChip(ShareCardLanguage::en)->click();
            QCOMPARE(dialog->posterView()->poster()->texts().sourceLine,
                     QStringLiteral("From \"Dune\""));
            grabTo(*dialog, QStringLiteral("share_preview_dialog.png"));
            dialog->shareButton()->click();
        });
        awaitTask(screen->shareNotePoster(lib.oceanNote));
        QCOMPARE(fake->calls.size(), 1);
        QCOMPARE(fake->calls.first().text, QStringLiteral("Shared from Brindova"));
        QCOMPARE(posters().size(), 1);
        QCOMPARE(fake->calls.first().files, QStringList {docs.filePath(posters().first())});
        // The picture: the window's size at its pixel ratio, the card
        // centred on transparency.
        const QImage picture(fake->calls.first().files.first());
        const qreal ratio = window.devicePixelRatioF();
        QCOMPARE(picture.size(), (QSizeF(window.size()) * ratio).toSize());
        // Built from the same note, style, language and address as the shared picture, so that its
        // measurements say where the card must lie.
        const NotePoster poster(lib.oceanNote,
                                ShareCardOptions {ShareCardStyle::magazine, ShareCardLanguage::en},
                                container.l10n(), ShareCard::webAddress(container.preferences()));
        const QSizeF capture = poster.captureSize();
        QVERIFY(capture.height() < window.height());
        // The capture is the card with a margin on every side and sits in the middle of the
        // window. Half the space left over gives the capture's corner, and adding the margin gives
        // the card's own.
        const QPointF card((window.width() - capture.width()) / 2 + NotePoster::kCaptureMargin,
                           (window.height() - capture.height()) / 2 + NotePoster::kCaptureMargin);
        // Takes a point in window coordinates and reads the pixel for it, since the picture is
        // larger by the pixel ratio.
        const auto alphaAt = [&](QPointF at) {
            return picture.pixelColor((at * ratio).toPoint()).alpha();
        };
        // Opaque along the card's edges, inside its rounded corners...
        QCOMPARE(alphaAt(card + QPointF(NotePoster::kCardWidth / 2, 3)), 255);
        QCOMPARE(alphaAt(card + QPointF(3, poster.cardSize().height() / 2)), 255);
        QCOMPARE(
            alphaAt(card + QPointF(NotePoster::kCardWidth - 3, poster.cardSize().height() / 2)),
            255);
        QCOMPARE(
            alphaAt(card + QPointF(NotePoster::kCardWidth / 2, poster.cardSize().height() - 3)),
            255);
        // ...and clear all around, beyond its shadow.
        for (const QPointF &clear :
             {QPointF(2, 2), QPointF(window.width() - 3, 2), QPointF(2, window.height() - 3),
              QPointF(window.width() - 3, window.height() - 3),
              QPointF(card.x() - NotePoster::kCaptureMargin - 4, window.height() / 2.0),
              QPointF(window.width() / 2.0, card.y() - NotePoster::kCaptureMargin - 4)})
            QCOMPARE(alphaAt(clear), 0);
        if (const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR"); !dir.isEmpty())
            QFile::copy(fake->calls.first().files.first(),
                        dir + QStringLiteral("/share_card_picture.png"));

        // A failing share sheet: the snackbar in the interface language.
        fake->fail = true;
        QTest::qWait(5); // a new millisecond, a new file name
        whenShown<ShareCardPreviewDialog>(
            [](ShareCardPreviewDialog *dialog) { dialog->shareButton()->click(); });
        awaitTask(screen->shareNotePoster(lib.oceanNote));
        QCOMPARE(Snackbar::current(screen)->text(),
                 QStringLiteral("分享失败: share sheet unavailable"));
        // The file is written before it is handed over, so a failed share adds one all the same.
        QCOMPARE(posters().size(), 2); // the written file stays
    }

    // The picture the share flow saves, read as it is by a QR reader: every
    // style, both languages, the window's own pixel ratio.
    void savedCardScansAsItIs_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("address"); // empty: the default
        // Three styles in two languages give six rows with the default address; a seventh uses a
        // longer address, whose code has more to hold and so finer squares to read.
        for (const ShareCardStyle style :
             {ShareCardStyle::classic, ShareCardStyle::focus, ShareCardStyle::magazine}) {
            for (const char *language : {"en", "zh"}) {
                const QString name
                    = ShareCard::styleName(style) + QLatin1Char(' ') + QLatin1String(language);
                QTest::newRow(qPrintable(name))
                    << int(style) << QString::fromLatin1(language) << QString();
            }
        }
        QTest::newRow("classic zh, a longer address")
            << int(ShareCardStyle::classic) << QStringLiteral("zh")
            << QStringLiteral("https://example.org/brindova/app?from=card");
    }

    void savedCardScansAsItIs()
    {
        QFETCH(int, style);
        QFETCH(QString, language);
        QFETCH(QString, address);
        // Checked before anything is set up, so a machine without the reader skips the test
        // quickly.
        if (!canScanQr())
            QSKIP("zbarimg (zbar-tools) is not installed");
        OpenTab tab;
        AppContainer &container = tab.session.container();
        auto share = std::make_unique<FakeShareService>();
        FakeShareService *fake = share.get();
        container.setShareService(std::move(share));
        container.locale().setLocale(language);
        // Left unset for an empty address, so that the card has to fall back on the default, which
        // the scan then expects.
        if (!address.isEmpty())
            container.preferences().setString(ShareCard::kWebAddressKey, address);
        whenShown<ShareCardPreviewDialog>([style](ShareCardPreviewDialog *dialog) {
            dialog->styleChip(ShareCardStyle(style))->click();
            dialog->shareButton()->click();
        });
        awaitTask(tab.screen->shareNotePoster(tab.lib.oceanNote));
        QCOMPARE(fake->calls.size(), 1);
        const QString saved = fake->calls.first().files.first();
        QCOMPARE(scanQr(saved), address.isEmpty() ? ShareCard::kDefaultWebAddress : address);
        if (const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR"); !dir.isEmpty()) {
            const QString copy = dir
                + QStringLiteral("/share_card_%1_%2%3.png")
                      .arg(ShareCard::styleName(ShareCardStyle(style)), language,
                           address.isEmpty() ? QString() : QStringLiteral("_long"));
            // QFile::copy() does not replace an existing file, so the picture of an earlier run
            // has to go first.
            QFile::remove(copy);
            QFile::copy(saved, copy);
        }
    }

    // Writes pictures to look at and compares nothing. Two themes, two languages and three views
    // give twelve files, with theme and language in the names so that none overwrites another.
    void screenshots()
    {
        if (qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR").isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR is not set");
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        const Library lib = fill(container);
        for (const AppThemeStyle style :
             {AppThemeStyle::warmScholarly, AppThemeStyle::darkElegant}) {
            // The theme is set for the whole process, so it is applied before the windows of this
            // round are made and set back at the end for whatever runs next.
            ActiveTheme::apply(AppTheme::lightThemeFor(style));
            for (const QString language : {QStringLiteral("en"), QStringLiteral("zh")}) {
                container.locale().setLocale(language);
                const QString suffix = AppThemeStyles::name(style) + QLatin1Char('_') + language;
                {
                    // Each window lives in a block of its own, so it and its screen are gone
                    // before the next one is made.
                    QWidget window;
                    window.resize(1200, 760);
                    auto *screen = new NotesScreen(container, &window);
                    screen->resize(window.size());
                    window.show();
                    waitLoaded(*screen, 3);
                    screen->setGroupByBook(false);
                    // Index 2 is the ocean note, the one with a text, a comment and two tags, so
                    // the detail has the most to show.
                    screen->selectNote(screen->notes().at(2));
                    grabTo(window,
                           QStringLiteral("notes_two_panes_") + suffix + QStringLiteral(".png"));
                }
                {
                    QWidget window;
                    window.resize(480, 860);
                    auto *screen = new NotesScreen(container, &window);
                    screen->resize(window.size());
                    window.show();
                    waitLoaded(*screen, 3);
                    // Groups start closed, so Dune is opened to get cards and not just headers
                    // into the picture.
                    screen->toggleGroup(lib.dune.id);
                    grabTo(window,
                           QStringLiteral("notes_one_pane_") + suffix + QStringLiteral(".png"));
                    screen->showNoteDetails(screen->notes().at(2));
                    grabTo(window,
                           QStringLiteral("notes_detail_sheet_") + suffix + QStringLiteral(".png"));
                }
            }
        }
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }
};

// Supplies main() with an application object and runs the slots. The test class is declared in
// this source file and not in a header, so its generated meta-object code has to be included after
// it.
QTEST_MAIN(TestNotesScreen)
#include "tst_notes_screen.moc"
