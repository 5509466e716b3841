// Stores 5,000 books (a tenth with cover images, a third tagged), then times
// what opening the Library tab costs: reading them, filtering and sorting,
// and the first painted frame of the grid and the list. Prints the figures.
#include "app/app_container.h"
#include "library/library_shelf_state.h"
#include "screens/library/book_list_model.h"
#include "screens/library/library_screen.h"
#include "theme/ui/material_icons.h"
#include "utils/storage_helper.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <qcoro/qcorotask.h>

namespace {

constexpr int kBooks = 5000;

// Fills the store once, then times three rounds, each with a newly built screen over the same
// stored books. Both arguments are references, so they must outlive every suspension of the
// coroutine.
QCoro::Task<void> run(AppContainer &container, QTextStream &out)
{
    DataRepository &repo = container.repository();
    co_await repo.init();
    co_await repo.initBuiltInTags();
    const TagList tags = co_await repo.getAllTags();
    // Ten images serve all the covers; their hues step by 36 degrees, from 0 to 324.
    QImage cover(600, 900, QImage::Format_RGB32);
    for (int i = 0; i < 10; ++i) {
        cover.fill(QColor::fromHsv(i * 36, 120, 160));
        cover.save(StorageHelper::getLibraryPath() + QStringLiteral("/cover%1.jpg").arg(i));
    }
    QElapsedTimer timer;
    timer.start();
    const Timestamp base = Timestamp::fromLocal(2024, 1, 1);
    for (int i = 0; i < kBooks; ++i) {
        Book book;
        // The title carries 书名 in every book, so the search below has a match in each title and
        // the re-sort works on the full shelf.
        book.title = QStringLiteral("Book %1 书名.epub").arg(i);
        book.author = QStringLiteral("Author %1").arg(i % 300);
        book.format = QStringLiteral("epub");
        book.filePath = QStringLiteral("b%1.epub").arg(i);
        book.progress = (i % 7) / 7.0;
        book.lastReadAt = base.addSecs(i * 97LL);
        // Every tenth book gets a cover, and the ten files are used in turn: book 120 gives 120 /
        // 10 = 12, then 12 % 10 = 2, so cover2.jpg.
        if (i % 10 == 0)
            book.coverPath = QStringLiteral("cover%1.jpg").arg(i % 10 == 0 ? (i / 10) % 10 : 0);
        co_await repo.saveBook(book);
        if (i % 3 == 0) {
            TagList bookTags;
            // The tag list must not be empty here, or the remainder would divide by zero.
            bookTags.append(tags[i % tags.size()]);
            co_await repo.updateBookTags(book, bookTags);
        }
    }
    out << "stored " << kBooks << " books in " << timer.elapsed() << " ms\n";

    for (int round = 1; round <= 3; ++round) {
        LibraryScreen screen(container);
        screen.resize(1200, 800);
        screen.show();
        // Restarted after show(), so building and showing the screen are left out of the load
        // time.
        timer.restart();
        co_await screen.loadBooks();
        const qint64 loadMs = timer.elapsed();
        timer.restart();
        QApplication::processEvents();
        screen.grab();
        const qint64 gridMs = timer.elapsed();
        timer.restart();
        screen.state().setSearchQuery(QStringLiteral("书名"));
        screen.state().setSortBy(LibraryShelfState::sortTitle);
        const qint64 filterMs = timer.elapsed();
        timer.restart();
        screen.state().toggleGridView();
        QApplication::processEvents();
        screen.grab();
        const qint64 listMs = timer.elapsed();
        timer.restart();
        screen.listView()->scrollToBottom();
        QApplication::processEvents();
        screen.grab();
        const qint64 scrollMs = timer.elapsed();
        out << "round " << round << ": load+filter " << screen.model().rowCount() << " books "
            << loadMs << " ms, first grid frame " << gridMs << " ms, re-sort by title + search "
            << filterMs << " ms, first list frame " << listMs << " ms, list jump to end "
            << scrollMs << " ms\n";
        out.flush();
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppFonts::install();
    // Declared before the container, so it is destroyed after it and the directory outlasts its
    // user.
    QTemporaryDir dir;
    qputenv("BRINDOVA_DATA_DIR", dir.path().toUtf8());
    QTextStream out(stdout);
    AppContainer container({dir.path(), dir.filePath(QStringLiteral("prefs.ini"))});
    bool done = false;
    // The lambda takes references as parameters instead of capturing them: the closure is a
    // temporary that is gone after this statement, while parameters live on in the coroutine
    // frame.
    [](AppContainer &c, QTextStream &o, bool &d) -> QCoro::Task<void> {
        co_await run(c, o);
        d = true;
        QCoreApplication::quit();
    }(container, out, done);
    // The task starts running at once. If it finished without suspending, quit() came before the
    // event loop existed, and exec() would then never return.
    if (!done)
        app.exec();
    return 0;
}
