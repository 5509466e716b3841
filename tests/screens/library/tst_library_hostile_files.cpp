// Hostile and broken files picked on the shelf: each is refused with a clear
// message, and the shelf, the library folder and the covers stay as they were.
#include "app/app_container.h"
#include "library/library_shelf_state.h"
#include "screens/library/library_screen.h"
#include "screens/readers/v3/epub_read_aloud.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_search_controller.h"
#include "screens/readers/v3/epub_toc_controller.h"
#include "services/epub_search_service.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/epub_reader_session.h"
#include "support/huge_picture.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/snackbar.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QtTest/QtTest>

#include <memory>

namespace {

const QString kOpfPath = QStringLiteral("OEBPS/content.opf");

QByteArray chapter(const QString &text)
{
    return EpubFixture::xhtml(QStringLiteral("<p>") + text + QStringLiteral("</p>")).toUtf8();
}

// A small book: two chapters named in the package and present.
EpubFixture goodBook()
{
    return EpubFixture::package(
        kOpfPath,
        EpubFixture::opf(QStringLiteral("<dc:title>Good</dc:title>"),
                         QStringLiteral("<item id=\"c1\" href=\"c1.xhtml\" "
                                        "media-type=\"application/xhtml+xml\"/>"
                                        "<item id=\"c2\" href=\"c2.xhtml\" "
                                        "media-type=\"application/xhtml+xml\"/>"),
                         QStringLiteral("<itemref idref=\"c1\"/><itemref idref=\"c2\"/>")));
}

QByteArray withChapters(EpubFixture book, bool second)
{
    book.add(QStringLiteral("OEBPS/c1.xhtml"), chapter(QStringLiteral("One")));
    if (second)
        book.add(QStringLiteral("OEBPS/c2.xhtml"), chapter(QStringLiteral("Two")));
    return book.toBytes();
}

// Every entry of a good book, named one folder above the archive's root.
QByteArray parentNames()
{
    EpubFixture book;
    book.add(QStringLiteral("../mimetype"), QByteArray("application/epub+zip"));
    book.add(QStringLiteral("../META-INF/container.xml"),
             QByteArray("<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
                        "<rootfiles><rootfile full-path=\"../OEBPS/content.opf\"/></rootfiles>"
                        "</container>"));
    book.add(QStringLiteral("../OEBPS/c1.xhtml"), chapter(QStringLiteral("One")));
    return book.toBytes();
}

// "A billion laughs": ten levels of entities, each ten of the one below.
QByteArray entityExpansion()
{
    QString doctype = QStringLiteral("<!DOCTYPE package [<!ENTITY l0 \"lol\">");
    for (int level = 1; level <= 9; ++level) {
        doctype += QStringLiteral("<!ENTITY l%1 \"").arg(level);
        for (int i = 0; i < 10; ++i)
            doctype += QStringLiteral("&l%1;").arg(level - 1);
        doctype += QStringLiteral("\">");
    }
    doctype += QStringLiteral("]>");
    const QString opf = EpubFixture::opf(QStringLiteral("<dc:title>&l9;</dc:title>"),
                                         QStringLiteral("<item id=\"c1\" href=\"c1.xhtml\" "
                                                        "media-type=\"application/xhtml+xml\"/>"),
                                         QStringLiteral("<itemref idref=\"c1\"/>"));
    const qsizetype declaration = opf.indexOf(QStringLiteral("?>"));
    const QString withDoctype = declaration < 0
        ? doctype + opf
        : opf.left(declaration + 2) + doctype + opf.mid(declaration + 2);
    EpubFixture book = EpubFixture::package(kOpfPath, withDoctype);
    book.add(QStringLiteral("OEBPS/c1.xhtml"), chapter(QStringLiteral("One")));
    return book.toBytes();
}

QByteArray hugePng()
{
    return HugePicture::png();
}

// What picking one file on a shelf showed: the message (empty without
// one), the books it opened and whether it was still importing.
struct ShelfPick
{
    QString message;
    QStringList opened;
    bool importing = false;
    QStringList statuses; // the import's progress texts, in the order shown
};

// Picks `path` on a shelf of `container`; saves a picture of the shelf
// under `screenshot` when given.
ShelfPick pickOnShelf(AppContainer &container, const QString &path,
                      const QString &screenshot = QString())
{
    LibraryScreen screen(container);
    screen.resize(420, 760);
    screen.show();
    ShelfPick pick;
    screen.hooks().openBook = [&pick](QWidget *, Book book) -> QCoro::Task<void> {
        pick.opened << book.title;
        co_return;
    };
    QObject::connect(
        &screen.state(), &LibraryShelfState::importProgressChanged, &screen, [&pick, &screen] {
            const QString status = screen.state().importProgress().status;
            if (!status.isEmpty() && (pick.statuses.isEmpty() || pick.statuses.last() != status))
                pick.statuses << status;
        });
    awaitTask(screen.importFiles({path}));
    if (Snackbar *snackbar = Snackbar::current(&screen))
        pick.message = snackbar->text();
    pick.importing = screen.state().importProgress().importing;
    if (!screenshot.isEmpty())
        grabTo(screen, screenshot);
    return pick;
}

// Four chapters in the reading order and the contents, the second and the
// fourth not in the archive.
QByteArray bookWithHoles()
{
    QString manifest = QStringLiteral("<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" "
                                      "media-type=\"application/xhtml+xml\"/>");
    QString spine;
    QString contents;
    for (int i = 1; i <= 4; ++i) {
        manifest += QStringLiteral("<item id=\"c%1\" href=\"c%1.xhtml\" "
                                   "media-type=\"application/xhtml+xml\"/>")
                        .arg(i);
        spine += QStringLiteral("<itemref idref=\"c%1\"/>").arg(i);
        contents += QStringLiteral("<li><a href=\"c%1.xhtml\">Part %1</a></li>").arg(i);
    }
    EpubFixture book = EpubFixture::package(
        kOpfPath,
        EpubFixture::opf(QStringLiteral("<dc:title>Holes</dc:title>"), manifest, spine));
    book.add(QStringLiteral("OEBPS/nav.xhtml"),
             EpubFixture::xhtml(QStringLiteral("<nav epub:type=\"toc\"><ol>") + contents
                                + QStringLiteral("</ol></nav>")));
    book.add(QStringLiteral("OEBPS/c1.xhtml"), chapter(QStringLiteral("The lighthouse at dawn.")));
    book.add(QStringLiteral("OEBPS/c3.xhtml"), chapter(QStringLiteral("The harbour at dusk.")));
    return book.toBytes();
}

// The text of the items of a page, joined.
QString pageText(const LayoutPage &page)
{
    QString text;
    for (const LayoutItem &item : page.items) {
        if (const auto *line = std::get_if<LayoutTextItem>(&item))
            text += line->text + QLatin1Char(' ');
    }
    return text;
}

QStringList filesIn(const QString &path)
{
    return QDir(path).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// A refused pick opened nothing, stored no book and left no file behind on
// an empty shelf.
void verifyShelfUntouched(AppContainer &container, const ShelfPick &pick)
{
    QVERIFY(pick.opened.isEmpty());
    QVERIFY(!pick.importing);
    QVERIFY(awaitTask(container.repository().getAllBooks()).isEmpty());
    QCOMPARE(filesIn(StorageHelper::getLibraryPath()), QStringList());
    QCOMPARE(filesIn(StorageHelper::getCoversPath()), QStringList());
}

} // namespace

class TestLibraryHostileFiles : public QObject
{
    Q_OBJECT

private slots:
    void refusedAndShelfUnchanged_data();
    void refusedAndShelfUnchanged();
    void bookWithoutChaptersIsRefusedInTheInterfaceLanguage_data();
    void bookWithoutChaptersIsRefusedInTheInterfaceLanguage();
    void bookWithMissingChaptersImportsAndOpens_data();
    void bookWithMissingChaptersImportsAndOpens();
    void compiledOrPictureRefusedInTheInterfaceLanguage_data();
    void compiledOrPictureRefusedInTheInterfaceLanguage();
    void importProgressInTheInterfaceLanguage_data();
    void importProgressInTheInterfaceLanguage();
    void tooLargePictureRefusedWithItsNameAndNoCopies_data();
    void tooLargePictureRefusedWithItsNameAndNoCopies();
    void shelfClosedDuringAnImport_data();
    void shelfClosedDuringAnImport();
    void damagedTextImportsWithANote_data();
    void damagedTextImportsWithANote();
};

void TestLibraryHostileFiles::damagedTextImportsWithANote_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("note");
    QTest::newRow("English")
        << "en"
        << "Read as UTF-8: 2 damaged bytes could not be read and show as “\uFFFD”"
        << "Imported notes.txt: 2 damaged bytes could not be read and show as “\uFFFD”";
    QTest::newRow("Chinese") << "zh"
                             << "已按 UTF-8 读取：2 个损坏的字节无法识别，显示为“\uFFFD”"
                             << "已导入 notes.txt：2 个损坏的字节无法识别，显示为“\uFFFD”";
}

// A Chinese text cut inside its last character imports and opens, read as
// UTF-8; the shelf says, in the interface language, how many bytes could
// not be read, while it compiles and once the book is in.
void TestLibraryHostileFiles::damagedTextImportsWithANote()
{
    QFETCH(QString, language);
    QFETCH(QString, status);
    QFETCH(QString, note);
    TestEnvironment env;
    AppContainer container({env.documentsDir(), env.preferencesFile()});
    container.locale().setLocale(language);
    awaitTask(container.repository().init());
    const QString sources = env.path(QStringLiteral("picked"));
    QVERIFY(QDir().mkpath(sources));
    const QString path = QDir(sources).filePath(QStringLiteral("notes.txt"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray text = QStringLiteral("第一章 雨夜\n他推开那扇旧门，灯光落在青石板上。\n")
                                    .repeated(20)
                                    .toUtf8();
        file.write(text.chopped(2)); // two bytes of the last "。" are left
    }

    const ShelfPick pick
        = pickOnShelf(container, path, QStringLiteral("shelf-damaged-text-%1.png").arg(language));
    QCOMPARE(pick.opened, QStringList {QStringLiteral("notes.txt")});
    QVERIFY2(pick.statuses.contains(status), qPrintable(pick.statuses.join(u'\n')));
    QCOMPARE(pick.message, note);
}

void TestLibraryHostileFiles::shelfClosedDuringAnImport_data()
{
    QTest::addColumn<QString>("picked"); // "pictures" or "text"
    QTest::newRow("pictures being copied") << "pictures";
    QTest::newRow("text being looked up") << "text";
}

// The shelf closed while the first picked file is still being copied or
// looked up: the pictures copied so far are removed again (no book will
// keep them), and a text goes on into a book without the screen.
void TestLibraryHostileFiles::shelfClosedDuringAnImport()
{
    QFETCH(QString, picked);
    TestEnvironment env;
    AppContainer container({env.documentsDir(), env.preferencesFile()});
    awaitTask(container.repository().init());
    const QString sources = env.path(QStringLiteral("picked"));
    QVERIFY(QDir().mkpath(sources));
    QStringList files;
    if (picked == QLatin1String("pictures")) {
        QImage small(40, 60, QImage::Format_RGB32);
        small.fill(Qt::darkCyan);
        for (int i = 1; i <= 2; ++i) {
            files << QDir(sources).filePath(QStringLiteral("page%1.png").arg(i));
            QVERIFY(small.save(files.last()));
        }
    } else {
        files << QDir(sources).filePath(QStringLiteral("notes.txt"));
        QFile file(files.last());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("第一章 雨夜\n他推开那扇旧门。\n").toUtf8());
    }

    auto screen = std::make_unique<LibraryScreen>(container);
    screen->resize(420, 760);
    screen->show();
    bool done = false;
    QCoro::Task<void> importing = screen->importFiles(files);
    auto run = [&]() -> QCoro::Task<void> {
        co_await importing;
        done = true;
    };
    run();
    screen.reset(); // while the copy or the look-up runs
    QVERIFY(QTest::qWaitFor([&] { return done; }, TestWait::kLimitMs));
    const QList<Book> books = awaitTask(container.repository().getAllBooks());
    if (picked == QLatin1String("pictures")) {
        QVERIFY(books.isEmpty());
        QCOMPARE(filesIn(StorageHelper::getLibraryPath()), QStringList());
    } else {
        QCOMPARE(books.size(), 1);
        QCOMPARE(books.first().title, QStringLiteral("notes.txt"));
    }
}

void TestLibraryHostileFiles::tooLargePictureRefusedWithItsNameAndNoCopies_data()
{
    QTest::addColumn<QString>("language");
    // "photos": the photo import, answering the question of the mode with
    // `mode` should it come; "files": picked among files.
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("message");
    const QString english = QStringLiteral(
        "Import failed: The picture scan%1.png is too large to decode (30000 × 30000 pixels)");
    const QString chinese
        = QStringLiteral("选书失败了: 图片太大，无法解码：scan%1.png（30000 × 30000 像素）");
    QTest::newRow("Convert to EPUB, English") << "en"
                                              << "photos"
                                              << "imageModeEpub" << english;
    QTest::newRow("Convert to EPUB, Chinese") << "zh"
                                              << "photos"
                                              << "imageModeEpub" << chinese;
    QTest::newRow("Image Gallery, English") << "en"
                                            << "photos"
                                            << "imageModeGallery" << english;
    QTest::newRow("Image Gallery, Chinese") << "zh"
                                            << "photos"
                                            << "imageModeGallery" << chinese;
    QTest::newRow("picked as files, English") << "en"
                                              << "files"
                                              << "imageModeEpub" << english;
}

// A picture too large to show, picked after a good one, is refused in the
// interface language naming the file as the reader chose it (a "%1" in it
// stays as it is), however the pictures were to be read; no copy of either
// is left in the library folder and no book is made.
void TestLibraryHostileFiles::tooLargePictureRefusedWithItsNameAndNoCopies()
{
    QFETCH(QString, language);
    QFETCH(QString, way);
    QFETCH(QString, mode);
    QFETCH(QString, message);
    Logger::resetForTests();
    TestEnvironment env;
    AppContainer container({env.documentsDir(), env.preferencesFile()});
    container.locale().setLocale(language);
    awaitTask(container.repository().init());
    const QString sources = env.path(QStringLiteral("picked"));
    QVERIFY(QDir().mkpath(sources));
    QImage small(40, 60, QImage::Format_RGB32);
    small.fill(Qt::darkCyan);
    const QString good = QDir(sources).filePath(QStringLiteral("page1.png"));
    QVERIFY(small.save(good));
    const QString huge = QDir(sources).filePath(QStringLiteral("scan%1.png"));
    {
        QFile file(huge);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(hugePng());
    }
    // (A named list: no braced lists in the coroutine below.)
    QStringList picked;
    picked << good << huge;

    LibraryScreen screen(container);
    screen.resize(420, 760);
    screen.show();
    QStringList opened;
    screen.hooks().openBook = [&opened](QWidget *, Book book) -> QCoro::Task<void> {
        opened << book.title;
        co_return;
    };
    screen.hooks().pickImages = [picked](QWidget *, bool) -> QCoro::Task<QStringList> {
        co_return picked;
    };
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        if (way == QLatin1String("photos"))
            co_await screen.importPhotos();
        else
            co_await screen.importFiles(picked);
        done = true;
    };
    run();
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (QPushButton *button : screen.findChildren<QPushButton *>(mode)) {
                if (button->isVisible())
                    button->click();
            }
            return done;
        },
        TestWait::kLimitMs));
    Snackbar *snackbar = Snackbar::current(&screen);
    QVERIFY(snackbar);
    QCOMPARE(snackbar->text(), message);
    grabTo(screen, QStringLiteral("picture-refused-%1-%2.png").arg(way, language));
    QVERIFY(opened.isEmpty());
    QVERIFY(awaitTask(container.repository().getAllBooks()).isEmpty());
    QCOMPARE(filesIn(StorageHelper::getLibraryPath()), QStringList());
    // Not even the good one was copied first.
    const QString log = Logger::sessionLogs().join(u'\n');
    QVERIFY2(!log.contains(QStringLiteral("Copy to sandbox")), qPrintable(log));
}

void TestLibraryHostileFiles::compiledOrPictureRefusedInTheInterfaceLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes"); // "dir": a folder of that name
    // All of the message ("%1": the picked path), or its start where the
    // English goes on with an archive reader's own words.
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("whole");
    QTest::newRow("30000 x 30000 PNG, English")
        << "en"
        << "page.png" << hugePng()
        << "Import failed: The picture page.png is too large to decode (30000 × 30000 pixels)"
        << true;
    QTest::newRow("30000 x 30000 PNG, Chinese")
        << "zh"
        << "page.png" << hugePng()
        << "选书失败了: 图片太大，无法解码：page.png（30000 × 30000 像素）" << true;
    QTest::newRow("DOCX that is no archive, English")
        << "en"
        << "letter.docx" << QByteArray("not a zip")
        << "Import failed: Not a readable DOCX document: letter.docx (" << false;
    QTest::newRow("DOCX that is no archive, Chinese")
        << "zh"
        << "letter.docx" << QByteArray("not a zip")
        << "选书失败了: 无法阅读的 DOCX 文档：letter.docx（文件已损坏或不是 DOCX 文档）" << true;
    QTest::newRow("DOCX with 1 GB declared document, Chinese")
        << "zh"
        << "letter.docx" << QByteArray("fixture:declared_1gb_document.docx")
        << "选书失败了: 无法阅读的 DOCX 文档：letter.docx（文件已损坏或不是 DOCX 文档）" << true;
    QTest::newRow("folder named .txt, English")
        << "en"
        << "notes.txt" << QByteArray("dir")
        << "Import failed: Cannot read %1: it is a folder, not a file" << true;
    QTest::newRow("folder named .txt, Chinese")
        << "zh"
        << "notes.txt" << QByteArray("dir") << "选书失败了: 无法读取 %1：这是文件夹，不是文件"
        << true;
}

// A picture too large to show, a DOCX that is no document, a folder named
// like a text: each is refused on the shelf with a message wholly in the
// interface language, and nothing is kept.
void TestLibraryHostileFiles::compiledOrPictureRefusedInTheInterfaceLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QFETCH(bool, whole);
    TestEnvironment env;
    AppContainer container({env.documentsDir(), env.preferencesFile()});
    container.locale().setLocale(language);
    awaitTask(container.repository().init());
    const QString sources = env.path(QStringLiteral("picked"));
    QVERIFY(QDir().mkpath(sources));
    const QString path = QDir(sources).filePath(name);
    if (bytes == "dir") {
        QVERIFY(QDir().mkpath(path));
    } else {
        if (bytes.startsWith("fixture:")) {
            QFile source(
                TestPaths::fixture(QStringLiteral("hostile/") + QString::fromUtf8(bytes.mid(8))));
            QVERIFY2(source.open(QIODevice::ReadOnly), qPrintable(source.fileName()));
            bytes = source.readAll();
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    if (message.contains(QLatin1String("%1")))
        message = message.arg(path);

    const ShelfPick pick = pickOnShelf(
        container, path,
        QStringLiteral("shelf-refuses-%1-%2.png").arg(QFileInfo(name).suffix(), language));
    if (whole)
        QCOMPARE(pick.message, message);
    else
        QVERIFY2(pick.message.startsWith(message), qPrintable(pick.message));
    verifyShelfUntouched(container, pick);
}

void TestLibraryHostileFiles::importProgressInTheInterfaceLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("statuses");
    QTest::newRow("English") << "en" << QStringList {"Preparing import…",     "Importing…",
                                                     "Compiling the text…",   "Reading the text…",
                                                     "Finding the chapters…", "Making the EPUB…",
                                                     "Making the cover…",     "Import complete"};
    QTest::newRow("Chinese") << "zh"
                             << QStringList {"正在准备导入…", "正在导入…",     "正在编译文本内容…",
                                             "正在读取文本…", "正在解析章节…", "正在生成 EPUB…",
                                             "正在生成封面…", "导入完成"};
}

// The texts the shelf shows while it compiles a picked TXT, the compiler's
// own included, are in the interface language.
void TestLibraryHostileFiles::importProgressInTheInterfaceLanguage()
{
    QFETCH(QString, language);
    QFETCH(QStringList, statuses);
    TestEnvironment env;
    AppContainer container({env.documentsDir(), env.preferencesFile()});
    container.locale().setLocale(language);
    awaitTask(container.repository().init());
    const QString sources = env.path(QStringLiteral("picked"));
    QVERIFY(QDir().mkpath(sources));
    const QString path = QDir(sources).filePath(QStringLiteral("notes.txt"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Chapter 1\n\nThe lighthouse at dawn.\n");
    }

    const ShelfPick pick = pickOnShelf(container, path);
    QCOMPARE(pick.statuses, statuses);
    QCOMPARE(pick.opened, QStringList {QStringLiteral("notes.txt")});
}

void TestLibraryHostileFiles::refusedAndShelfUnchanged_data()
{
    QTest::addColumn<QString>("name");
    // The file's bytes; "dir" makes a folder of that name instead, and
    // "fixture:" names a file in tests/fixtures/hostile.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const QByteArray whole = withChapters(goodBook(), true);
    QTest::newRow("truncated EPUB")
        << "book.epub" << whole.left(whole.size() * 2 / 3) << "Not a readable EPUB book: book.epub";
    QTest::newRow("every chapter missing")
        << "book.epub" << goodBook().toBytes() << "none of its chapters is in the file";
    QTest::newRow("names above the root")
        << "book.epub" << parentNames() << "EPUB container.xml not found";
    QTest::newRow("10 GB declared chapter")
        << "book.epub" << QByteArray("fixture:declared_10gb_chapter.epub")
        << "EPUB entry too large";
    QTest::newRow("entity expansion") << "book.epub" << entityExpansion() << "entity declarations";
    QTest::newRow("DOCX with 1 GB declared document")
        << "letter.docx" << QByteArray("fixture:declared_1gb_document.docx")
        << "word/document.xml: entry larger than 256 MiB";
    QTest::newRow("30000 x 30000 PNG") << "page.png" << hugePng() << "30000 × 30000";
    QTest::newRow("empty EPUB") << "book.epub" << QByteArray() << "the file is empty";
    QTest::newRow("empty TXT") << "notes.txt" << QByteArray() << "the file is empty";
    QTest::newRow("empty PDF") << "paper.pdf" << QByteArray() << "the file is empty";
    QTest::newRow("folder named .epub")
        << "folder.epub" << QByteArray("dir") << "it is a folder, not a file";
}

void TestLibraryHostileFiles::refusedAndShelfUnchanged()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    TestEnvironment env;
    AppContainer container({env.documentsDir(), env.preferencesFile()});
    // The reasons as the reader's parts word them (in English).
    container.locale().setLocale(QStringLiteral("en"));
    awaitTask(container.repository().init());

    // One book already on the shelf, with its file.
    QVERIFY(QDir().mkpath(StorageHelper::getLibraryPath()));
    QVERIFY(QDir().mkpath(StorageHelper::getCoversPath()));
    {
        QFile kept(QDir(StorageHelper::getLibraryPath()).filePath(QStringLiteral("kept.epub")));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write(withChapters(goodBook(), true));
    }
    Book kept;
    kept.title = QStringLiteral("Kept");
    kept.author = QStringLiteral("Author");
    kept.format = QStringLiteral("epub");
    kept.filePath = QStringLiteral("kept.epub");
    kept.lastReadAt = Timestamp::now();
    awaitTask(container.repository().saveBook(kept));
    const QList<Book> booksBefore = awaitTask(container.repository().getAllBooks());
    const QStringList libraryBefore = filesIn(StorageHelper::getLibraryPath());
    const QStringList coversBefore = filesIn(StorageHelper::getCoversPath());

    const QString sources = env.path(QStringLiteral("picked"));
    QVERIFY(QDir().mkpath(sources));
    const QString path = QDir(sources).filePath(name);
    if (bytes == "dir") {
        QVERIFY(QDir().mkpath(path));
        QFile inside(QDir(path).filePath(QStringLiteral("content.opf")));
        QVERIFY(inside.open(QIODevice::WriteOnly));
    } else {
        if (bytes.startsWith("fixture:")) {
            QFile source(
                TestPaths::fixture(QStringLiteral("hostile/") + QString::fromUtf8(bytes.mid(8))));
            QVERIFY2(source.open(QIODevice::ReadOnly), qPrintable(source.fileName()));
            bytes = source.readAll();
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    const ShelfPick pick = pickOnShelf(container, path);
    const QString message = pick.message;
    QVERIFY2(message.startsWith(QStringLiteral("Import failed: ")), qPrintable(message));
    QVERIFY2(message.contains(reason), qPrintable(message));
    QVERIFY(pick.opened.isEmpty());
    QVERIFY(!pick.importing);
    QVERIFY(awaitTask(container.repository().getAllBooks()) == booksBefore);
    QCOMPARE(filesIn(StorageHelper::getLibraryPath()), libraryBefore);
    QCOMPARE(filesIn(StorageHelper::getCoversPath()), coversBefore);
}

void TestLibraryHostileFiles::bookWithoutChaptersIsRefusedInTheInterfaceLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("reason");
    QTest::newRow("English") << "en"
                             << "Import failed: Not a readable EPUB book: Pictures.epub (it has "
                                "no chapter the reader can show)";
    QTest::newRow("Chinese") << "zh"
                             << "选书失败了: 无法阅读的 EPUB 图书：Pictures.epub（书中没有阅读器能"
                                "显示的章节）";
}

// A book whose spine holds only a sound and a PDF file is refused when
// picked, in the interface language, and nothing of it is kept or opened.
void TestLibraryHostileFiles::bookWithoutChaptersIsRefusedInTheInterfaceLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, reason);
    TestEnvironment env;
    AppContainer container({env.documentsDir(), env.preferencesFile()});
    container.locale().setLocale(language);
    awaitTask(container.repository().init());
    const QString sources = env.path(QStringLiteral("picked"));
    QVERIFY(QDir().mkpath(sources));
    const QString path = QDir(sources).filePath(QStringLiteral("Pictures.epub"));
    QVERIFY(EpubFixture::withoutChapters(QStringLiteral("Pictures")).write(path));

    const ShelfPick pick
        = pickOnShelf(container, path,
                      QStringLiteral("shelf-refuses-book-without-chapters-%1.png").arg(language));
    QCOMPARE(pick.message, reason);
    verifyShelfUntouched(container, pick);
}

void TestLibraryHostileFiles::bookWithMissingChaptersImportsAndOpens_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("notice");
    QTest::newRow("English") << "en"
                             << "This chapter is missing";
    QTest::newRow("Chinese") << "zh"
                             << "这一章缺失了";
}

// A book whose reading order names chapters the archive does not hold
// imports from the shelf and opens in the reader: the chapters that are
// there read as usual, each missing one is a page saying so in the
// interface language, and the contents, search, progress and read-aloud
// go through all four.
void TestLibraryHostileFiles::bookWithMissingChaptersImportsAndOpens()
{
    QFETCH(QString, language);
    QFETCH(QString, notice);
    EpubReaderSession session(language, QSize(600, 800));
    const QString sources = session.env.path(QStringLiteral("picked"));
    QVERIFY(QDir().mkpath(sources));
    // A name holding "%1" is logged as it is.
    const QString path = QDir(sources).filePath(QStringLiteral("Holes%1.epub"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bookWithHoles());
    }
    Logger::resetForTests();
    const ShelfPick pick = pickOnShelf(session.container, path);
    QVERIFY2(pick.opened.size() == 1, qPrintable(pick.message));
    const QString log = Logger::sessionLogs().join(u'\n');
    QVERIFY2(log.contains(QStringLiteral("[Import] Holes%1.epub: 2 of 4 chapters are missing from "
                                         "the file (OEBPS/c2.xhtml, OEBPS/c4.xhtml); each reads "
                                         "as a page saying so")),
             qPrintable(log));
    const QList<Book> books = awaitTask(session.container.repository().getAllBooks());
    QCOMPARE(books.size(), 1);

    EpubV3ReaderScreen *screen = session.open(books.first());
    QVERIFY(screen);
    awaitTask(screen->waitForAllChapters());
    QVERIFY2(!screen->loadError(), qPrintable(screen->loadError().value_or(QString())));
    QCOMPARE(screen->chapters().size(), 4);

    // Each chapter has its text: its own, or the notice naming its file.
    const QMap<int, QString> texts = screen->tools()->search().buildSearchChapterTexts();
    QCOMPARE(texts.size(), 4);
    QVERIFY(texts.value(0).contains(QStringLiteral("lighthouse")));
    QVERIFY(texts.value(2).contains(QStringLiteral("harbour")));
    for (const int missing : {1, 3}) {
        QVERIFY2(texts.value(missing).contains(notice), qPrintable(texts.value(missing)));
        QVERIFY(texts.value(missing).contains(QStringLiteral("OEBPS/c%1.xhtml").arg(missing + 1)));
        QVERIFY(!screen->tools()->readAloud().paragraphsForChapter(missing).isEmpty());
    }
    QVERIFY(!screen->chapterTextLengths().contains(0));

    // The contents lead to the missing chapter's page.
    const QList<TocEntry> toc = screen->parsedEpub()->toc;
    QCOMPARE(toc.size(), 4);
    awaitTask(screen->tools()->toc().jumpToTocEntry(toc.at(1)));
    QTRY_COMPARE(screen->pageWindow().currentChapterIndex(), 1);
    const auto shownPage = [screen] {
        return screen->pageWindow().pages().value(screen->pageWindow().currentPageIndex());
    };
    QTRY_VERIFY(pageText(shownPage()).contains(notice));
    grabTo(session.navigator, QStringLiteral("reader-missing-chapter-%1.png").arg(language));

    // A search finds the text past it; the hit opens.
    const QList<EpubSearchResult> hits = EpubSearchService::search(
        texts, screen->tools()->search().buildSearchChapterTitles(), QStringLiteral("harbour"));
    QCOMPARE(hits.size(), 1);
    QCOMPARE(hits.first().chapterIndex, 2);
    awaitTask(screen->tools()->search().jumpToSearchResult(hits.first()));
    QTRY_COMPARE(screen->pageWindow().currentChapterIndex(), 2);
    QTRY_VERIFY(pageText(shownPage()).contains(QStringLiteral("harbour")));

    // Page by page to the end: the last page is the fourth chapter's notice
    // and the progress is whole.
    for (int turns = 0; turns < 20 && screen->pageWindow().currentChapterIndex() < 3; ++turns)
        awaitTask(screen->goToNextPage());
    QTRY_COMPARE(screen->pageWindow().currentChapterIndex(), 3);
    QTRY_VERIFY(pageText(shownPage()).contains(notice));
    QTRY_COMPARE(screen->currentProgress(), 1.0);
    QVERIFY(session.close());
}

QTEST_MAIN(TestLibraryHostileFiles)
#include "tst_library_hostile_files.moc"
