#include "library/library_shelf_state.h"
#include "providers/app_container.h"
#include "screens/library/book_list_model.h"
#include "screens/library/library_screen.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "theme/app_theme.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/storage_helper.h"

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QtTest/QtTest>

namespace {

AppContainer::Options options(const TestEnvironment &env)
{
    return {env.documentsDir(), env.preferencesFile()};
}

Book newBook(const QString &title, const QString &format = QStringLiteral("epub"))
{
    Book book;
    book.title = title;
    book.author = QStringLiteral("Author");
    book.format = format;
    book.filePath = title + QStringLiteral(".") + format;
    book.lastReadAt = Timestamp::now();
    return book;
}

} // namespace

class TestLibraryScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { AppFonts::install(); }

    void bodyFollowsBooksAndFilter()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        container.locale().setLocale(QStringLiteral("en"));
        LibraryScreen screen(container);
        screen.resize(400, 700);
        screen.show();
        QTRY_COMPARE(screen.shownBody(), QStringLiteral("empty"));

        screen.searchField()->setText(QStringLiteral("x"));
        QCOMPARE(screen.shownBody(), QStringLiteral("noMatch"));
        screen.searchField()->clear();

        Book book = newBook(QStringLiteral("Dune"));
        awaitTask(container.repository().saveBook(book));
        awaitTask(screen.loadBooks());
        QCOMPARE(screen.shownBody(), QStringLiteral("grid"));
        QCOMPARE(screen.model().rowCount(), 1);
        screen.state().toggleTag(LibraryShelfState::noTagId);
        QCOMPARE(screen.model().rowCount(), 1);
        screen.searchField()->setText(QStringLiteral("zzz"));
        QCOMPARE(screen.shownBody(), QStringLiteral("noMatch"));
        screen.searchField()->clear();
        screen.state().toggleGridView();
        QCOMPARE(screen.shownBody(), QStringLiteral("list"));

        // An external search fills the field too.
        container.librarySearchCommand().issue(QStringLiteral("du"));
        QTRY_COMPARE(screen.searchField()->text(), QStringLiteral("du"));
        QTRY_COMPARE(screen.model().rowCount(), 1);
    }

    void orientation()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        LibraryScreen screen(container);
        screen.resize(600, 600);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QVERIFY(!screen.isLandscape()); // equal sides: portrait
        screen.resize(601, 600);
        QTRY_VERIFY(screen.isLandscape());
    }

    void manageEntries_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<bool>("converted");
        QTest::addColumn<QStringList>("leading");
        QTest::newRow("gallery") << "gallery" << QStringList{"a.png"} << false
                                 << QStringList{"appendImages", "convertGallery", "changeCover"};
        QTest::newRow("epub from images") << "epub" << QStringList{"a.jpg"} << false
                                          << QStringList{"appendImages", "changeCover"};
        QTest::newRow("plain epub") << "epub" << QStringList{} << false
                                    << QStringList{"changeCover"};
        QTest::newRow("pdf without conversion") << "pdf" << QStringList{} << false
                                                << QStringList{"convertPdf", "changeCover"};
        QTest::newRow("pdf already converted") << "pdf" << QStringList{} << true
                                               << QStringList{"changeCover"};
        QTest::newRow("upper-case PDF") << "PDF" << QStringList{} << false
                                        << QStringList{"changeCover"};
    }

    void manageEntries()
    {
        QFETCH(QString, format);
        QFETCH(QStringList, paths);
        QFETCH(bool, converted);
        QFETCH(QStringList, leading);
        Book book;
        book.format = format;
        book.filePaths = paths;
        const QStringList entries = LibraryScreen::manageEntries(book, converted);
        const QStringList always{"changeCover", "rename", "editTags", "details", "clearProgress",
                                 "delete"};
        QCOMPARE(entries, leading.mid(0, leading.size() - 1) + always);
    }

    void clearProgressKeepsPlace()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        Book book = newBook(QStringLiteral("Dune"));
        book.progress = 0.35;
        book.epubCfi = QStringLiteral("epubcfi(/6/4[c1]!/4/2:0)");
        book.currentPage = 7;
        awaitTask(container.repository().saveBook(book));
        LibraryScreen screen(container);
        awaitTask(screen.clearProgress(book));
        const auto stored = awaitTask(container.repository().getBookById(book.id));
        QVERIFY(stored);
        QCOMPARE(stored->progress, 0.0);
        QCOMPARE(stored->epubCfi, book.epubCfi);
        QCOMPARE(stored->currentPage, 7);
        QCOMPARE(stored->lastReadAt, book.lastReadAt);
        QCOMPARE(screen.state().books().size(), 1);
    }

    void importsFilesWithProgress()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        LibraryScreen screen(container);
        QStringList opened;
        screen.hooks().openBook = [&opened](QWidget *, Book book) -> QCoro::Task<void> {
            opened << book.title;
            co_return;
        };
        const QString pdfPath = env.path(QStringLiteral("paper.pdf"));
        {
            QFile pdf(pdfPath);
            QVERIFY(pdf.open(QIODevice::WriteOnly));
            pdf.write("%PDF-1.4\n%%EOF\n");
        }
        const QString odt = env.path(QStringLiteral("notes.odt"));
        QFile(odt).open(QIODevice::WriteOnly);
        QSignalSpy progress(&screen.state(), &LibraryShelfState::importProgressChanged);
        awaitTask(screen.importFiles({pdfPath, odt}));
        QVERIFY(!screen.state().importProgress().importing);
        const QList<Book> books = awaitTask(container.repository().getAllBooks());
        QCOMPARE(books.size(), 1);
        QCOMPARE(books.first().title, QStringLiteral("paper.pdf"));
        QCOMPARE(books.first().format, QStringLiteral("pdf"));
        QVERIFY(opened.isEmpty()); // two files picked: nothing opens
        QVERIFY(progress.count() >= 4);

        awaitTask(screen.importFiles({pdfPath}));
        QCOMPARE(opened, QStringList{QStringLiteral("paper.pdf")});
        QCOMPARE(screen.state().books().size(), 2);
    }

    // Screenshots of the shelf for a look by eye; written only when
    // BRINDOVA_SCREENSHOT_DIR names a folder.
    void screenshots()
    {
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR not set");
        TestEnvironment env;
        AppContainer container(options(env));
        awaitTask(container.repository().init());
        awaitTask(container.repository().initBuiltInTags());
        const TagList tags = awaitTask(container.repository().getAllTags());
        // One real cover image, the rest placeholders.
        QImage cover(300, 450, QImage::Format_RGB32);
        cover.fill(QColor(0x33, 0x55, 0x88));
        QVERIFY(cover.save(StorageHelper::getLibraryPath() + QStringLiteral("/cover.png")));
        const QStringList titles{"Dune.epub", "三体.txt", "A Brief History of Time.pdf",
                                 "论语", "Photos", "The Pragmatic Programmer.docx",
                                 "红楼梦.epub", "notes version 1.2"};
        const QStringList formats{"epub", "epub", "pdf", "epub", "gallery", "epub", "epub", "txt"};
        for (int i = 0; i < titles.size(); ++i) {
            Book book = newBook(titles[i], formats[i]);
            book.progress = (i % 3) * 0.3;
            book.lastReadAt = Timestamp::now().addSecs(-3600LL * 20 * i);
            if (i == 0)
                book.coverPath = QStringLiteral("cover.png");
            awaitTask(container.repository().saveBook(book));
            if (i % 2 == 0)
                awaitTask(container.repository().updateBookTags(book, {tags[i % tags.size()]}));
        }
        for (const QString &language : {QStringLiteral("en"), QStringLiteral("zh")}) {
            container.locale().setLocale(language);
            for (AppThemeStyle style : {AppThemeStyle::cleanMinimal, AppThemeStyle::darkElegant}) {
                ActiveTheme::apply(style == AppThemeStyle::darkElegant
                                       ? AppTheme::darkThemeFor(style)
                                       : AppTheme::lightThemeFor(style));
                LibraryScreen screen(container);
                screen.resize(420, 760);
                screen.show();
                awaitTask(screen.loadBooks());
                for (bool grid : {true, false}) {
                    if (screen.state().isGridView() != grid)
                        screen.state().toggleGridView();
                    QTest::qWait(300); // covers load on the pool
                    const QString name = QStringLiteral("%1/shelf_%2_%3_%4.png")
                                             .arg(dir, grid ? "grid" : "list", language,
                                                  style == AppThemeStyle::darkElegant ? "dark"
                                                                                      : "light");
                    QVERIFY(screen.grab().save(name));
                }
            }
        }
    }
};

QTEST_MAIN(TestLibraryScreen)
#include "tst_library_screen.moc"
