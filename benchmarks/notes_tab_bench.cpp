// The notes tab over 20,000 notes: time to the first frame, the in-memory
// filters, and the longest stall of the UI thread while a search is typed.
// Prints the figures; the stored notes are kept in a temporary folder. The
// notes are stored by a child process first, so the measured process opens an
// existing, settled store fresh, as the program does when a reader starts it.
#include "app/app_container.h"
#include "notes/notes_filter.h"
#include "screens/notes/notes_list_view.h"
#include "screens/notes/notes_screen.h"
#include "theme/ui/material_icons.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <sys/resource.h>
#include <unistd.h>

// Under valgrind --tool=callgrind --instr-atstart=no only the typing is
// counted: instruction counts compare runs on a busy machine.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TYPING_COUNT_START CALLGRIND_START_INSTRUMENTATION
#define TYPING_COUNT_STOP CALLGRIND_STOP_INSTRUMENTATION
#else
#define TYPING_COUNT_START
#define TYPING_COUNT_STOP
#endif

namespace {

constexpr int kNotes = 20000;
constexpr int kBooks = 200;

QCoro::Task<void> fill(DataRepository &repo, QTextStream &out)
{
    co_await repo.init();
    co_await repo.initBuiltInTags();
    const TagList tags = co_await repo.getAllTags();
    QElapsedTimer timer;
    timer.start();
    const Timestamp base = Timestamp::fromLocal(2024, 1, 1);
    const QString paragraph = QStringLiteral(
        "这是一段摘录的文字，用来模拟真实笔记的长度。 Some quoted passage of moderate length. ");
    for (int i = 0; i < kNotes; ++i) {
        Note note;
        note.bookId = 1 + i % kBooks;
        note.bookTitle = QStringLiteral("Book %1 书名").arg(i % kBooks);
        note.createdAt = base.addSecs(i);
        note.sourceType = QStringLiteral("reader_selection");
        note.setBlocks({NoteBlock::makeText(paragraph.repeated(1 + i % 4)
                                            + QStringLiteral(" marker%1").arg(i % 1000)),
                        NoteBlock::makeComment(QStringLiteral("comment %1").arg(i))});
        co_await repo.saveNote(note);
        if (i % 3 == 0) {
            TagList links;
            links << tags[i % tags.size()];
            co_await repo.updateNoteTags(note, links);
        }
    }
    out << "stored " << kNotes << " notes: " << timer.elapsed() << " ms\n";
    out.flush();
}

template<typename Fn> qint64 timeMs(Fn fn)
{
    QElapsedTimer timer;
    timer.start();
    fn();
    return timer.elapsed();
}

// Fresh memory is what the first large read in a process mostly pays for:
// each page taken for the first time costs a fault.
long minorFaults()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

AppContainer::Options optionsIn(const QString &folder)
{
    AppContainer::Options options;
    options.documentsDir = folder + QStringLiteral("/docs");
    options.preferencesFile = folder + QStringLiteral("/prefs.ini");
    return options;
}

void runUntilDone(QCoro::Task<void> task)
{
    QEventLoop loop;
    auto driver = [](QCoro::Task<void> t, QEventLoop &l) -> QCoro::Task<void> {
        co_await std::move(t);
        l.quit();
    }(std::move(task), loop);
    loop.exec();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTextStream out(stdout);
    // The child that stores the notes: notes_tab_bench --fill <folder>.
    if (argc == 3 && QByteArray(argv[1]) == "--fill") {
        AppContainer container(optionsIn(QString::fromLocal8Bit(argv[2])));
        runUntilDone(fill(container.repository(), out));
        return 0;
    }
    AppFonts::install();
    QTemporaryDir dir;
    {
        QProcess filler;
        filler.setProcessChannelMode(QProcess::ForwardedChannels);
        filler.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--fill"), dir.path()});
        if (!filler.waitForFinished(-1) || filler.exitCode() != 0) {
            out << "storing the notes failed\n";
            return 1;
        }
    }
    // What the child wrote is on disk before the clock runs: a reader's
    // store is not being written back while the tab opens.
    ::sync();
    AppContainer container(optionsIn(dir.path()));
    container.locale().setLocale(QStringLiteral("en"));
    runUntilDone(container.repository().init());

    // The first screen of the process also pays for fonts, styles and icons
    // coming up; the second grouped run shows the tab's own cost.
    const QList<std::pair<bool, const char *>> runs {
        {true, "grouped, first in the process"}, {true, "grouped"}, {false, "ungrouped"}};
    for (const auto &[grouped, label] : runs) {
        const long faultsBefore = minorFaults();
        QElapsedTimer clock;
        clock.start();
        NotesScreen screen(container);
        screen.resize(1280, 800);
        if (!grouped)
            screen.setGroupByBook(false);
        screen.show();
        // The first frame: the list as the first load shows it (book groups
        // come from the notes without their bodies), painted.
        QEventLoop loop;
        QObject::connect(&screen, &NotesScreen::listShown, &loop, &QEventLoop::quit);
        loop.exec();
        screen.repaint();
        out << label << ": " << screen.notes().size() << " notes to the first full frame in "
            << clock.elapsed() << " ms (" << screen.listView()->builtRowCount() << " of "
            << screen.listView()->rowCount() << " rows made; " << minorFaults() - faultsBefore
            << " page faults)";
        if (!screen.cardsReady()) {
            QEventLoop full;
            QObject::connect(&screen, &NotesScreen::notesLoaded, &full, &QEventLoop::quit);
            full.exec();
            out << "; the notes' bodies in at " << clock.elapsed() << " ms";
        }
        out << "\n";
        out.flush();

        if (grouped)
            continue;
        // Typing a search: the longest the UI thread stays busy in one go.
        qint64 longest = 0;
        QElapsedTimer tick;
        tick.start();
        QTimer probe;
        probe.setInterval(2);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            longest = qMax(longest, tick.elapsed());
            tick.restart();
        });
        probe.start();
        TYPING_COUNT_START;
        const QString typed = QStringLiteral("marker42");
        for (const QChar c : typed) {
            screen.searchField()->insert(QString(c));
            QEventLoop pause;
            QTimer::singleShot(120, &pause, &QEventLoop::quit);
            pause.exec();
        }
        QEventLoop settle;
        QObject::connect(&screen, &NotesScreen::notesLoaded, &settle, &QEventLoop::quit);
        settle.exec();
        TYPING_COUNT_STOP;
        probe.stop();
        out << "typing \"" << typed << "\": " << screen.notes().size()
            << " matches; longest UI-thread stall " << longest << " ms\n";
    }

    const QList<Note> notes = [&] {
        QList<Note> result;
        QEventLoop loop;
        auto task = [](DataRepository &repo, QList<Note> &r, QEventLoop &l) -> QCoro::Task<void> {
            r = co_await repo.getAllNotes();
            l.quit();
        }(container.repository(), result, loop);
        loop.exec();
        return result;
    }();
    QList<Note> found;
    out << "search \"marker7\" over " << notes.size() << " notes: "
        << timeMs([&] { found = NotesFilter::applySearch(notes, QStringLiteral("marker7")); })
        << " ms (" << found.size() << " found)\n";
    const TagList used = NotesFilter::usedTags(notes);
    out << "chip row (" << used.size()
        << " tags): " << timeMs([&] { NotesFilter::tagChips(notes, {}); }) << " ms\n";
    const QSet<qint64> chosen {used.value(0).id};
    out << "tag filter: " << timeMs([&] { found = NotesFilter::filterByTags(notes, chosen); })
        << " ms (" << found.size() << " kept)\n";
    out << "grouping: " << timeMs([&] { NotesFilter::groupByBook(notes); }) << " ms\n";
    out << "grouping by positions (the list's rows): "
        << timeMs([&] { NotesFilter::groupPositionsByBook(notes); }) << " ms\n";
    out.flush();
    return 0;
}
