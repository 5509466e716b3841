// Text books as a reader meets them: a Chinese novel and a hard-wrapped
// English text picked on the shelf open in the reader with their headings and
// sentences intact; picking a file again opens the book already there, at its
// place.
#include "app/app_container.h"
#include "epub_v3/parser/chapter_block_model.h"
#include "library/library_shelf_state.h"
#include "screens/brindova_app.h"
#include "screens/library/library_screen.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "widgets/navigator.h"

#include <QFile>
#include <QtTest/QtTest>

namespace {

// Saved only when BRINDOVA_SCREENSHOT_DIR names a folder.
void snap(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QTest::qWait(300);
    widget->window()->grab().save(dir + QStringLiteral("/text_import_") + name
                                  + QStringLiteral(".png"));
}

QString writeText(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(text.toUtf8());
    return path;
}

// Lines wrapped in the middle of sentences, as many Chinese text files are;
// the fifth chapter's first line looks like a heading itself.
const QString kChinese = QStringLiteral(
    "红楼梦\n\n曹雪芹\n\n"
    "第一回 甄士隐梦幻识通灵\u3000贾雨村风尘怀闺秀\n\n"
    "\u3000\u3000此开卷第一回也。作者自云：因曾历过一番梦幻之后，\n故将真事隐去，"
    "而借“通灵”之说，撰此《石头记》一书也。\n\n"
    "\u3000\u3000列位看官：你道此书从何而来？说起根由虽近荒唐，细按则深有趣味。\n\n"
    "第五回 游幻境指迷十二钗\u3000饮仙醪曲演红楼梦\n\n"
    "第四回中既将薛家母子在荣府内寄居等事略已表明，此回则暂不能写矣。\n\n"
    "\u3000\u3000如今且说林黛玉自在荣府以来，贾母万般怜爱，寝食起居，\n"
    "一如宝玉，迎春、探春、惜春三个亲孙女倒且靠后。\n");

// Hard-wrapped at about 60 columns: sentences end at line ends, one word is
// hyphenated across two lines.
const QString kEnglish
    = QStringLiteral("Chapter 1: Storage\n\n"
                     "Everything the program keeps lives in one small database.\n"
                     "It holds the books, the notes and the tags. Why keep the\n"
                     "plan?\n"
                     "Many readers asked, so the answer is in the appendix (see\n"
                     "www.example.org/notes) and in the guide. A well-known exam-\n"
                     "ple is the reading place, saved as you turn the pages.\n\n"
                     "Chapter 2: Backups\n\n"
                     "A backup is one file. Two of them never share a name.\n");

} // namespace

class TestLibraryTextImport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void textBooksReadWellAndReopenAtTheirPlace()
    {
        TestEnvironment env;
        AppContainer container({env.documentsDir(), env.preferencesFile()});
        awaitTask(container.repository().init());
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setLocale(QStringLiteral("zh"));
        container.appTabIndex().setIndex(AppTabIndexNotifier::kLibrary);
        BrindovaApp app(container, false);
        app.resize(560, 860);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        auto *shelf = app.findChild<LibraryScreen *>();
        QVERIFY(shelf);
        QTRY_COMPARE(shelf->shownBody(), QStringLiteral("empty"));
        Navigator *navigator = app.navigator();

        // Picks one file on the shelf and returns the reader it opens.
        auto pickAndRead = [&](const QString &path) -> EpubV3ReaderScreen * {
            shelf->importFiles({path});
            // Whatever the waits end on, the caller's checks say what is wrong.
            [[maybe_unused]] const bool opened = QTest::qWaitFor(
                [navigator] { return navigator->depth() >= 2; }, TestWait::kLimitMs);
            auto *reader = qobject_cast<EpubV3ReaderScreen *>(navigator->currentScreen());
            [[maybe_unused]] const bool paged = reader
                && QTest::qWaitFor(
                    [reader] {
                        return reader->bodyState() == EpubV3ReaderScreen::BodyState::pages;
                    },
                    TestWait::kLimitMs);
            return reader;
        };
        auto chapterTexts = [](EpubV3ReaderScreen *reader) {
            QStringList texts;
            for (const auto &chapter : reader->chapters())
                texts << (chapter ? chapterPlainText(chapter->blocks) : QString());
            return texts;
        };

        const QString chinese = writeText(env.path(QStringLiteral("红楼梦.txt")), kChinese);
        EpubV3ReaderScreen *reader = pickAndRead(chinese);
        QVERIFY(reader);
        QCOMPARE(reader->bodyState(), EpubV3ReaderScreen::BodyState::pages);
        // (The contents list shows white space collapsed.)
        QStringList titles;
        for (const TocEntry &entry : reader->parsedEpub()->toc)
            titles << entry.title;
        QCOMPARE(titles,
                 (QStringList {QStringLiteral("正文"),
                               QStringLiteral("第一回 甄士隐梦幻识通灵 贾雨村风尘怀闺秀"),
                               QStringLiteral("第五回 游幻境指迷十二钗 饮仙醪曲演红楼梦")}));
        // The page shows before the rest of the book is read; the texts need all of it.
        QTRY_VERIFY(reader->allChaptersReady());
        QStringList texts = chapterTexts(reader);
        QVERIFY2(texts.at(1).contains(QStringLiteral("梦幻之后，故将真事隐去")),
                 qPrintable(texts.at(1)));
        QVERIFY(texts.at(2).contains(QStringLiteral("第四回中既将薛家母子")));
        QVERIFY(texts.at(2).contains(QStringLiteral("寝食起居，一如宝玉")));
        const qint64 chineseId = reader->book().id;
        snap(&app, QStringLiteral("chinese"));
        for (const QString page : {QStringLiteral("chinese_2"), QStringLiteral("chinese_3")}) {
            awaitTask(reader->goToNextPage());
            QTest::qWait(700); // the page slides in
            snap(&app, page);
        }
        navigator->pop();
        QTRY_VERIFY(!shelf->state().importProgress().importing);

        const QString english = writeText(env.path(QStringLiteral("Storage Notes.txt")), kEnglish);
        reader = pickAndRead(english);
        QVERIFY(reader);
        QCOMPARE(reader->bodyState(), EpubV3ReaderScreen::BodyState::pages);
        QTRY_VERIFY(reader->allChaptersReady());
        texts = chapterTexts(reader);
        const QString first = texts.join(u'\n');
        for (const QString &joined :
             {QStringLiteral("small database. It holds"), QStringLiteral("keep the plan? Many"),
              QStringLiteral("(see www.example.org/notes) and"), QStringLiteral("exam-ple is")}) {
            QVERIFY2(first.contains(joined), qPrintable(joined + QStringLiteral(" in ") + first));
        }
        snap(&app, QStringLiteral("english"));
        navigator->pop();
        QTRY_VERIFY(!shelf->state().importProgress().importing);
        QCOMPARE(shelf->state().books().size(), 2);

        // Read half-way, then the same novel is picked again (a copy under
        // another name): the book there opens at its place, nothing is added.
        Book read = *awaitTask(container.repository().getBookById(chineseId));
        read.progress = 0.7;
        awaitTask(container.repository().saveBook(read));
        const QString again = env.path(QStringLiteral("红楼梦（副本）.txt"));
        QVERIFY(QFile::copy(chinese, again));
        reader = pickAndRead(again);
        QVERIFY(reader);
        QCOMPARE(reader->book().id, chineseId);
        // Once its chapters are in, the reader puts the exact progress of the
        // stored place in place of the one written above; either way it is
        // the book's own, not a new book's nothing.
        QVERIFY(reader->book().progress > 0.0);
        QTRY_VERIFY(reader->currentDisplayIndex() > 0);
        snap(&app, QStringLiteral("chinese_again"));
        navigator->pop();
        QTRY_VERIFY(!shelf->state().importProgress().importing);
        QCOMPARE(awaitTask(container.repository().getAllBooks()).size(), 2);
        QCOMPARE(shelf->state().books().size(), 2);
    }
};

QTEST_MAIN(TestLibraryTextImport)
#include "tst_library_text_import.moc"
