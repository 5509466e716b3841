// Export and restore of a large library through the settings' flows: 1,000
// books (each with a book file and a cover) and 20,000 notes. Times each
// flow from the button to its end, records the peak memory of the process
// and how long the window's event loop was ever kept from running (a 10 ms
// timer ticks throughout; its longest gap is the longest freeze).
//
//     scripts/run-benchmarks.sh backup_settings [book KB] [books] [notes]
#include "providers/app_container.h"
#include "screens/brindova_app.h"
#include "screens/main_tab_screen.h"
#include "screens/settings/backup_dialogs.h"
#include "screens/settings/settings_screen.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <sys/resource.h>

namespace {

long peakRssMb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// The longest time the event loop did not get to a 10 ms timer.
class FreezeMeter : public QObject
{
public:
    FreezeMeter()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, this,
                         [this] { m_longest = qMax(m_longest, m_clock.restart()); });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        return m_longest;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

// Answers the first visible top-level T as soon as it shows.
template<typename T> void answer(std::function<void(T *)> fn)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, fn] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            T *match = qobject_cast<T *>(top);
            if (!match)
                match = top->findChild<T *>();
            if (match && match->isVisible()) {
                poll->stop();
                poll->deleteLater();
                fn(match);
                return;
            }
        }
    });
    poll->start(5);
}

QCoro::Task<void> seed(AppContainer &container, int books, int notes, int bookKb, QTextStream &out)
{
    DataRepository &repo = container.repository();
    QElapsedTimer timer;
    timer.start();
    QByteArray bookBytes(bookKb * 1024, '\0');
    for (char &c : bookBytes)
        c = char(QRandomGenerator::global()->bounded(256)); // incompressible, like a real EPUB
    const QByteArray cover(16 * 1024, 'c');
    QDir().mkpath(container.documentsDir() + QStringLiteral("/covers"));
    for (int i = 0; i < books; ++i) {
        Book book;
        book.title = QStringLiteral("Book %1 书名").arg(i);
        book.author = QStringLiteral("Author %1").arg(i % 97);
        book.format = QStringLiteral("epub");
        book.filePath = QStringLiteral("%1_book.epub").arg(1700000000000LL + i);
        book.coverPath = QStringLiteral("covers/%1.png").arg(i);
        QFile file(StorageHelper::getAbsolutePath(book.filePath));
        file.open(QIODevice::WriteOnly);
        file.write(bookBytes);
        file.close();
        QFile image(StorageHelper::getAbsolutePath(*book.coverPath));
        image.open(QIODevice::WriteOnly);
        image.write(cover);
        image.close();
        co_await repo.saveBook(book);
    }
    const QString text
        = QStringLiteral("这是一段摘录的文字，用来模拟真实笔记的长度。 A quoted passage. ");
    for (int i = 0; i < notes; ++i) {
        Note note;
        note.bookId = 1 + i % books;
        note.bookTitle = QStringLiteral("Book %1 书名").arg(i % books);
        note.sourceType = QStringLiteral("reader_selection");
        note.setBlocks({NoteBlock::makeText(text.repeated(1 + i % 4)),
                        NoteBlock::makeComment(QStringLiteral("comment %1").arg(i))});
        co_await repo.saveNote(note);
    }
    out << "seeded " << books << " books (" << bookKb << " KB file + 16 KB cover each) and "
        << notes << " notes in " << timer.elapsed() << " ms\n";
    out.flush();
}

QCoro::Task<void> run(AppContainer &container, SettingsScreen *screen, int books, int notes,
                      int bookKb, QTextStream &out)
{
    co_await container.repository().init();
    co_await seed(container, books, notes, bookKb, out);
    FreezeMeter meter;

    // Export with a password, as a user does it: the dialog, the progress,
    // the closing sheet.
    QString file;
    answer<BackupEncryptionDialog>([](BackupEncryptionDialog *dialog) {
        dialog->passwordField()->setText(QStringLiteral("bench-password"));
        dialog->repeatField()->setText(QStringLiteral("bench-password"));
        dialog->confirmButton()->click();
    });
    answer<ExportSuccessSheet>([&file](ExportSuccessSheet *sheet) {
        file = sheet->fileLabel()->text().section(QStringLiteral("："), 1);
        if (file.isEmpty())
            file = sheet->fileLabel()->text().section(QStringLiteral(": "), 1);
        sheet->stayButton()->click();
    });
    QElapsedTimer timer;
    timer.start();
    meter.start();
    co_await screen->handleExport();
    const qint64 exportMs = timer.elapsed();
    const qint64 exportFreeze = meter.stop();
    const QString path = QDir::temp().filePath(file);
    out << "export: " << exportMs << " ms, archive " << QFileInfo(path).size() / (1024 * 1024)
        << " MB, longest UI freeze " << exportFreeze << " ms, peak RSS so far " << peakRssMb()
        << " MB\n";
    out.flush();

    // Restore it over an emptied shelf, through the password prompt.
    co_await container.repository().clearAllBooks();
    co_await container.repository().clearAllNotes();
    screen->hooks().pickBackupFile = [path](QWidget *) -> QCoro::Task<std::optional<QString>> {
        co_return path;
    };
    answer<BackupPasswordDialog>([](BackupPasswordDialog *dialog) {
        dialog->passwordField()->setText(QStringLiteral("bench-password"));
        dialog->confirmButton()->click();
    });
    timer.restart();
    meter.start();
    co_await screen->handleImport();
    const qint64 restoreMs = timer.elapsed();
    const qint64 restoreFreeze = meter.stop();
    const int restoredBooks = (co_await container.repository().getAllBooks()).size();
    const int restoredNotes = (co_await container.repository().getAllNotes()).size();
    out << "restore: " << restoreMs << " ms (" << restoredBooks << " books, " << restoredNotes
        << " notes), longest UI freeze " << restoreFreeze << " ms\n";
    out << "peak RSS of the whole run: " << peakRssMb() << " MB\n";
    out << "targets: export and restore under 10000 ms each, memory under 300 MB\n";
    out.flush();
    QFile::remove(path);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    BrindovaApp::prepareApplication();
    const int bookKb = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100;
    const int books = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 1000;
    const int notes = argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 20000;
    QTemporaryDir root;
    qputenv("BRINDOVA_DATA_DIR", root.filePath(QStringLiteral("data")).toUtf8());
    qputenv("HOME", root.filePath(QStringLiteral("home")).toUtf8());
    AppContainer container(AppContainer::Options {root.filePath(QStringLiteral("data")),
                                                  root.filePath(QStringLiteral("prefs.ini"))});
    container.locale().setLocale(QStringLiteral("en"));
    container.appTabIndex().setIndex(AppTabIndexNotifier::kSettings);
    BrindovaApp window(container, false);
    window.resize(1200, 800);
    window.show();
    auto *tabs = window.findChild<MainTabScreen *>();
    auto *screen = qobject_cast<SettingsScreen *>(tabs->tabScreen(AppTabIndexNotifier::kSettings));
    QTextStream out(stdout);
    bool done = false;
    auto task = [&]() -> QCoro::Task<void> {
        co_await run(container, screen, books, notes, bookKb, out);
        done = true;
        QApplication::quit();
    };
    QCoro::Task<void> running = task();
    if (!done)
        QApplication::exec();
    return 0;
}
