// Export and restore of a large library through the settings' flows: 1,000
// books (each with a book file and a cover) with 20,000 and with 100,000
// notes, and a shelf holding one book file past 4 GiB. Times each flow from
// the button to its end, records the peak memory of the process during each
// flow and how long the window's event loop was ever kept from running (a
// 10 ms timer ticks throughout; its longest gap is the longest freeze). Each
// case runs in a process of its own, so that one case's heap does not show
// in the next one's peak.
//
//     scripts/run-benchmarks.sh backup_settings [book KB] [books] [notes,notes,...]
#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/main_tab_screen.h"
#include "screens/settings/backup_dialogs.h"
#include "screens/settings/settings_screen.h"
#include "storage/sqlite_store.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <qcoro/qcorotask.h>


namespace {

// Resident memory in MB from /proc/self/status: "VmRSS" now, "VmHWM" the
// peak since the last resetPeak().
long statusMb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLong() / 1024;
    }
    return -1;
}

void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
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

// Books, covers and notes written straight into the store before the
// program opens it: seeding through the repository one record at a time
// would take longer than what is measured.
void fillShelf(const QString &documentsDir, int books, int notes, int bookKb, QTextStream &out)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray bookBytes(bookKb * 1024, '\0');
    for (char &c : bookBytes)
        c = char(QRandomGenerator::global()->bounded(256)); // incompressible, like a real EPUB
    const QByteArray cover(16 * 1024, 'c');
    QDir().mkpath(documentsDir + QStringLiteral("/covers"));
    QList<Book> bookRecords;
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
        book.createdAt = Timestamp::now();
        book.lastReadAt = book.createdAt;
        bookRecords.append(book);
    }
    const QString text
        = QStringLiteral("这是一段摘录的文字，用来模拟真实笔记的长度。 A quoted passage. ");
    SqliteStore store;
    store.open(documentsDir);
    SqliteStore::WriteTransaction transaction(store);
    const QList<qint64> bookIds = store.insertBooks(bookRecords, QList<TagList>(books));
    QList<Note> batch;
    for (int i = 0; i < notes; ++i) {
        Note note;
        note.bookId = bookIds.value(i % books, -1);
        note.bookTitle = QStringLiteral("Book %1 书名").arg(i % books);
        note.sourceType = QStringLiteral("reader_selection");
        note.setBlocks({NoteBlock::makeText(text.repeated(1 + i % 4)),
                        NoteBlock::makeComment(QStringLiteral("comment %1").arg(i))});
        note.upsertTextSummary();
        batch.append(note);
        if (batch.size() == 1000 || i + 1 == notes) {
            store.insertNotes(batch, QList<TagList>(batch.size()));
            batch.clear();
        }
    }
    transaction.commit();
    out << "seeded " << books << " books (" << bookKb << " KB file + 16 KB cover each) and "
        << notes << " notes in " << timer.elapsed() << " ms\n";
    out.flush();
}

// One book whose file is a sparse file just past 4 GiB, with marks at its
// start, across the 4 GiB line and at its end.
constexpr qint64 kBigSize = (4LL << 30) + (1 << 20) + 7;
const QList<QPair<qint64, QByteArray>> kBigMarks {
    {0, "START"}, {(4LL << 30) - 3, "ACROSS 4 GIB"}, {kBigSize - 3, "END"}};

void seedBig(const QString &documentsDir, QTextStream &out)
{
    Book book;
    book.title = QStringLiteral("Big");
    book.author = QStringLiteral("Author");
    book.format = QStringLiteral("epub");
    book.filePath = QStringLiteral("big_book.epub");
    book.createdAt = Timestamp::now();
    book.lastReadAt = book.createdAt;
    QFile file(StorageHelper::getAbsolutePath(book.filePath));
    file.open(QIODevice::WriteOnly);
    file.resize(kBigSize);
    for (const auto &[at, bytes] : kBigMarks) {
        file.seek(at);
        file.write(bytes);
    }
    file.close();
    SqliteStore store;
    store.open(documentsDir);
    SqliteStore::WriteTransaction transaction(store);
    store.insertBooks({book}, {TagList()});
    transaction.commit();
    out << "seeded one book of " << kBigSize << " bytes (sparse)\n";
    out.flush();
}

// Whether the restored file holds exactly the bytes of the sparse original.
bool sameAsBig(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != kBigSize)
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    qint64 at = 0;
    while (at < kBigSize) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        if (got <= 0)
            return false;
        QByteArray expected(got, '\0');
        for (const auto &[markAt, bytes] : kBigMarks) {
            for (qsizetype i = 0; i < bytes.size(); ++i) {
                if (markAt + i >= at && markAt + i < at + got)
                    expected[markAt + i - at] = bytes[i];
            }
        }
        if (QByteArrayView(chunk.constData(), got) != expected)
            return false;
        at += got;
    }
    return true;
}

QCoro::Task<void> run(AppContainer &container, SettingsScreen *screen, bool big,
                      QTextStream &out)
{
    co_await container.repository().init();
    FreezeMeter meter;
    // The big file goes without a password: its zeros then pack into a few
    // megabytes instead of 4 GiB of ciphertext on disk.
    const QString password = big ? QString() : QStringLiteral("bench-password");

    // Export as a user does it: the dialog, the progress, the closing sheet.
    QString file;
    answer<BackupEncryptionDialog>([password](BackupEncryptionDialog *dialog) {
        if (password.isEmpty()) {
            dialog->noEncryptionButton()->click();
            return;
        }
        dialog->passwordField()->setText(password);
        dialog->repeatField()->setText(password);
        dialog->confirmButton()->click();
    });
    answer<ExportSuccessSheet>([&file](ExportSuccessSheet *sheet) {
        file = sheet->fileLabel()->text().section(QStringLiteral("："), 1);
        if (file.isEmpty())
            file = sheet->fileLabel()->text().section(QStringLiteral(": "), 1);
        sheet->stayButton()->click();
    });
    long before = statusMb("VmRSS:");
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    meter.start();
    co_await screen->handleExport();
    const qint64 exportMs = timer.elapsed();
    const qint64 exportFreeze = meter.stop();
    const QString path = QDir::temp().filePath(file);
    out << "export: " << exportMs << " ms, archive " << QFileInfo(path).size() / (1024 * 1024)
        << " MB, longest UI freeze " << exportFreeze << " ms, RSS " << before << " MB before, peak "
        << statusMb("VmHWM:") << " MB\n";
    out.flush();

    // Restore it over an emptied shelf (through the password prompt).
    const QList<Book> exported = co_await container.repository().getAllBooks();
    co_await container.repository().clearAllBooks();
    co_await container.repository().clearAllNotes();
    for (const Book &book : exported)
        QFile::remove(StorageHelper::getAbsolutePath(book.filePath));
    screen->hooks().pickBackupFile = [path](QWidget *) -> QCoro::Task<std::optional<QString>> {
        co_return path;
    };
    answer<BackupPasswordDialog>([password](BackupPasswordDialog *dialog) {
        dialog->passwordField()->setText(password);
        dialog->confirmButton()->click();
    });
    before = statusMb("VmRSS:");
    resetPeak();
    timer.restart();
    meter.start();
    co_await screen->handleImport();
    const qint64 restoreMs = timer.elapsed();
    const qint64 restoreFreeze = meter.stop();
    const long restorePeak = statusMb("VmHWM:");
    const QList<Book> restoredBooks = co_await container.repository().getAllBooks();
    const int restoredNotes = (co_await container.repository().getAllNotes()).size();
    out << "restore: " << restoreMs << " ms (" << restoredBooks.size() << " books, "
        << restoredNotes << " notes), longest UI freeze " << restoreFreeze << " ms, RSS "
        << before << " MB before, peak " << restorePeak << " MB\n";
    if (big) {
        const bool same = restoredBooks.size() == 1
            && sameAsBig(StorageHelper::getAbsolutePath(restoredBooks.first().filePath));
        out << "file past 4 GiB restored byte for byte: " << (same ? "yes" : "NO") << "\n";
    }
    out.flush();
    QFile::remove(path);
    QFile::remove(QDir(qEnvironmentVariable("HOME"))
                      .filePath(QStringLiteral("Brindova Sync/brindova/backups/") + file));
}

// One case in this process: "<book KB> <books> <notes>" or "big".
int runCase(const QStringList &args)
{
    const bool big = args.value(0) == QLatin1String("big");
    const int bookKb = big ? 0 : args.value(0).toInt();
    const int books = big ? 1 : args.value(1).toInt();
    const int notes = big ? 0 : args.value(2).toInt();
    QTemporaryDir root;
    const QString documents = root.filePath(QStringLiteral("data"));
    qputenv("BRINDOVA_DATA_DIR", documents.toUtf8());
    qputenv("HOME", root.filePath(QStringLiteral("home")).toUtf8());
    QDir().mkpath(documents);
    QTextStream out(stdout);
    if (big)
        seedBig(documents, out);
    else
        fillShelf(documents, books, notes, bookKb, out);
    AppContainer container(
        AppContainer::Options {documents, root.filePath(QStringLiteral("prefs.ini"))});
    container.locale().setLocale(QStringLiteral("en"));
    container.appTabIndex().setIndex(AppTabIndexNotifier::kSettings);
    BrindovaApp window(container, false);
    window.resize(1200, 800);
    window.show();
    auto *tabs = window.findChild<MainTabScreen *>();
    auto *screen = qobject_cast<SettingsScreen *>(tabs->tabScreen(AppTabIndexNotifier::kSettings));
    bool done = false;
    auto task = [&]() -> QCoro::Task<void> {
        co_await run(container, screen, big, out);
        done = true;
        QApplication::quit();
    };
    QCoro::Task<void> running = task();
    if (!done)
        QApplication::exec();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    BrindovaApp::prepareApplication();
    QStringList args = QApplication::arguments().mid(1);
    if (args.value(0) == QLatin1String("--case"))
        return runCase(args.mid(1));

    const QString bookKb = args.value(0, QStringLiteral("100"));
    const QString books = args.value(1, QStringLiteral("1000"));
    const QStringList noteCounts = args.value(2, QStringLiteral("20000,100000")).split(u',');
    QList<QStringList> cases;
    for (const QString &notes : noteCounts)
        cases.append({bookKb, books, notes});
    cases.append({QStringLiteral("big")});
    QTextStream out(stdout);
    for (const QStringList &c : std::as_const(cases)) {
        out << "== " << (c.size() == 1 ? QStringLiteral("one book file past 4 GiB")
                                       : QStringLiteral("%1 books, %2 notes").arg(c[1], c[2]))
            << "\n";
        out.flush();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QApplication::applicationFilePath(), QStringList {QStringLiteral("--case")} + c);
        child.waitForFinished(-1);
    }
    out << "targets: export and restore under 10000 ms each for 20,000 notes; restore's peak "
           "not growing with the notes\n";
    return 0;
}
