/*
 * Drives the EPUB reader's read-aloud feature from button press to spoken text and checks that
 * reader, control bar and speech state stay in step. Each test compiles a small text into a book,
 * opens it in a fixture and starts reading. Most of them use a scripted engine whose shared state
 * lets the test hold a unit, end it or make the engine refuse it; the last one uses a real voice
 * where one is installed. Since state, engine calls and page turns arrive through the event loop,
 * checks usually wait for a condition first, and the engine must be scripted before reading
 * starts.
 */
#include "app/app_container.h"
#include "platform/qt_speech_engine.h"
#include "providers/epub_tts_provider.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_read_aloud.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_tts_control_bar.h"
#include "screens/readers/v3/epub_tts_speed_dialog.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "services/tts_service.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/epub_reader_session.h"
#include "support/fake_speech_engine.h"
#include "support/in_memory_secure_key_store.h"
#include "support/private_speech_dispatcher.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "utils/unified_epub_compiler.h"
#include "widgets/navigator.h"
#include "widgets/snackbar.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextToSpeech>
#include <QToolButton>

using namespace Qt::StringLiterals;

namespace {

// Wraps the opening in a task the caller can keep without awaiting it, so a test can look at the
// reader while the book is still loading. The book is taken by value and lives in the coroutine
// frame; context and container are only referred to and must outlive the task.
QCoro::Task<void> openBook(QWidget *context, AppContainer &container, Book book)
{
    co_await openBookFrom(context, container, std::move(book), std::nullopt, std::nullopt);
}

void saveShot(QWidget *widget, const QString &name)
{
    // Without the variable the function returns before the wait below, so ordinary runs lose no
    // time here and write no files.
    const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QTest::qWait(EpubTtsControlBar::kTransitionMs + 100); // the bar has faded in
    widget->grab().save(dir + u'/' + name);
}

// A novel in the old style: a long first chapter (several pages), a short
// second and a third.
QString chineseNovel()
{
    // Blank lines separate the sentences, so each is a paragraph of its own in the source text.
    const QStringList lines {
        u"话说天地之数，有十二万九千六百岁为一元。将一元分为十二会，每会该一万八百岁。"_s,
        u"且就一日而论：子时得阳气，而丑则鸡鸣；寅不通光，而卯则日出。"_s,
        u"海外有一国土，名曰傲来国。国近大海，海中有一座名山，唤为花果山。"_s,
        u"那山正当顶上，有一块仙石。其石有三丈六尺五寸高，有二丈四尺围圆。"_s,
        u"盖自开辟以来，每受天真地秀，日精月华，感之既久，遂有灵通之意。"_s,
        u"内育仙胞，一日迸裂，产一石卵，似圆球样大。因见风，化作一个石猴。"_s,
    };
    QString text = u"第一回 灵根孕育源流出\n\n"_s;
    // Eight rounds of six lines give 48 paragraphs under the first heading. The paged test relies
    // on this length: it needs more than 20 units and one that starts beyond the first page.
    for (int i = 0; i < 8; ++i) {
        for (const QString &line : lines)
            text += line + u"\n\n"_s;
    }
    text += u"第二回 悟彻菩提真妙理\n\n话表美猴王得了姓名，怡然踊跃。对菩提前作礼启谢。\n\n"_s
            u"那祖师即命大众引孙悟空出二门外，教他洒扫应对，进退周旋之节。\n\n"_s;
    text += u"第三回 四海千山皆拱伏\n\n却说美猴王荣归故里，自斩了混世魔王，夺了一口大刀。\n"_s;
    return text;
}

QString englishNovel()
{
    QString text = u"Chapter 1: The Stone Monkey\n\n"_s;
    // The repeated paragraphs are identical, so a test on this book has to tell places apart by
    // offset and not by text.
    for (int i = 0; i < 6; ++i)
        text += u"On the top of the mountain there was a magic stone. It had stood there since "
                u"the world began, and it took in the light of the sun and the moon. One day it "
                u"split open and gave birth to a stone egg.\n\n"_s;
    text += u"Chapter 2: The Teacher\n\nThe monkey crossed the sea to find a teacher. He learnt "
            u"seventy-two changes.\n"_s;
    return text;
}

// The speech parts come first: the service outlives the container.
struct SpeechParts
{
    // Shared between the test and the scripted engine: the test sets the answers here and reads
    // back the calls and spoken texts.
    std::shared_ptr<ScriptedSpeechEngine::State> engine
        = std::make_shared<ScriptedSpeechEngine::State>();
    std::unique_ptr<TtsService> service;
};

struct Fixture
    : SpeechParts
    , EpubReaderSession
{
    // A test may hand in its own service, which the fixture then owns. In that case the scripted
    // state in engine is not connected to anything, so finishUnit and the call list say nothing
    // about the speech.
    explicit Fixture(const QString &mode = u"paginated"_s, const QString &language = u"en"_s,
                     std::unique_ptr<TtsService> speech = nullptr)
        : EpubReaderSession(language, QSize(700, 900), false)
    {
        settleMs = 100;
        // The mode is stored before start() and before any book is opened, so the reader finds it
        // in the preferences from the outset.
        container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        service = speech ? std::move(speech) : ScriptedSpeechEngine::makeService(engine);
        // The provider is given a reference to the service, so the service has to exist by this
        // point and stay in place for as long as the container uses it.
        installEpubTtsProvider(container, *service);
        start();
    }
    ~Fixture()
    {
        // A failed check returns from a test in the middle of reading, so the voice may still be
        // active here. It is stopped in the destructor body, while container and service are both
        // still alive; their own destructors run only afterwards.
        if (tts().state().status != EpubTtsStatus::idle)
            awaitTask(tts().stop());
        QTest::qWait(30); // the service's last poll
    }

    EpubTtsNotifier &tts() { return epubTtsProvider(container); }

    // Takes the path a user's text file would: write it as UTF-8, compile it to an EPUB, save the
    // book in the repository. The title is also the file name, so it must be valid as one. If the
    // source file can't be opened the result is an empty Book.
    Book compiled(const QString &text, const QString &title)
    {
        const QString source = env.path(title + u".txt"_s);
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(text.toUtf8());
        file.close();
        Book book;
        book.title = title;
        book.format = u"epub"_s;
        book.filePath
            = awaitTask(UnifiedEpubCompiler::compileTxt(source, title, QString())).epubPath;
        awaitTask(container.repository().saveBook(book));
        return book;
    }

    // Ends the unit being spoken once the engine has it.
    bool finishUnit()
    {
        // Waits for the engine itself, because the playback state alone doesn't show that the
        // engine has begun the unit. A timeout is returned as false, which the caller must check:
        // a QVERIFY in here would leave only this helper and not the test.
        if (!QTest::qWaitFor([&] { return engine->isSpeaking(); }, TestWait::kLimitMs))
            return false;
        engine->finish();
        return true;
    }

    bool waitFor(EpubTtsStatus status, int chapter, int paragraph)
    {
        // All three values must match in the same poll. The position should therefore be one that
        // holds still, such as a unit kept open with autoComplete off; one that is merely passed
        // through could be missed between polls.
        return QTest::qWaitFor(
            [&] {
                const EpubTtsPlaybackState &s = tts().state();
                return s.status == status && s.chapterIndex == chapter
                    && s.paragraphIndex == paragraph;
            },
            TestWait::kLimitMs);
    }
};

EpubReadAloud &readAloud(EpubV3ReaderScreen *screen)
{
    return screen->tools()->readAloud();
}

// Asks for the inputs of the current page as a single page, which suits the fixture's upright 700
// by 900 window. The result is empty when the page has no spoken unit to mark.
std::optional<ChapterRange> currentPageHighlight(EpubV3ReaderScreen *screen)
{
    return screen->pageInputs(screen->pageWindow().currentPageIndex(), V3PageSide::single)
        .ttsHighlightRange;
}

// The end is exclusive and counted in QString units: a unit of 25 characters that starts at offset
// 40 must be highlighted from 40 to 65. A missing range is never equal.
bool sameRange(const std::optional<ChapterRange> &range, const TtsParagraph &unit)
{
    return range && range->start == unit.startOffset
        && range->end == unit.startOffset + unit.text.size();
}

// Searches the top-level widgets for a visible speed dialog and gives null if there is none, so it
// can serve as a wait condition. Hidden dialogs are passed over.
EpubTtsSpeedDialog *openSpeedDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<EpubTtsSpeedDialog *>(widget);
            dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

} // namespace

class TestEpubReaderReadAloud : public QObject
{
    Q_OBJECT

private slots:
    // Follows one reading session through start, page turn, pause, skipping, speed change, chapter
    // change and stop. The steps build on each other: the page, the unit and the speed reached in
    // one are the starting point of the next.
    void paginatedReaderFollowsTheVoice()
    {
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(f.compiled(chineseNovel(), u"西游释厄传"_s));
        QVERIFY(screen);
        // Holds each unit until finishUnit ends it, so the position can't run on while it is being
        // checked. It has to be set before the first click.
        f.engine->autoComplete = false;
        const int chapter = screen->pageWindow().currentChapterIndex();
        const QList<TtsParagraph> units = readAloud(screen).paragraphsForChapter(chapter);
        QVERIFY(units.size() > 20);
        QVERIFY(!units.isEmpty());

        QToolButton *toggle = screen->topActions()->readAloud();
        QCOMPARE(toggle->toolTip(), u"Listen"_s);
        toggle->click();
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, 0));
        // The whole list is compared, so this also shows that no second unit was handed to the
        // engine ahead of time.
        QVERIFY(QTest::qWaitFor(
            [&] { return f.engine->spokenTexts() == QStringList {units.first().text}; }, TestWait::kLimitMs));
        QCOMPARE(toggle->toolTip(), u"Stop Reading"_s);
        EpubTtsControlBar *bar = readAloud(screen).controlBar();
        QVERIFY(bar->isVisible());
        QVERIFY(bar->label()->toolTip().startsWith(u"Playing · "_s));
        QCOMPARE(bar->playPauseButton()->toolTip(), u"Pause"_s);
        QCOMPARE(bar->speedButton()->text(), u"1x"_s);
        // The key is made of status, chapter and unit, so it differs for each position of the
        // voice.
        QCOMPARE(bar->key(), u"tts-playing-%1-0"_s.arg(chapter));
        QVERIFY(sameRange(currentPageHighlight(screen), units.first()));
        // Pages of other chapters carry no highlight.
        QVERIFY(!readAloud(screen).highlightRangeForChapter(chapter + 1));
        saveShot(screen->window(), u"read-aloud-paginated.png"_s);

        // The reader turns to the page of the next unit the voice reaches.
        const int firstPage = screen->pageWindow().currentPageIndex();
        // Finds the first unit that starts on a later page. If units 0 to 14 start on the first
        // page and unit 15 on the second, this becomes 15, and reading is started at 14 so that
        // ending a single unit crosses the page edge. It stays at -1 if the chapter fits on one
        // page.
        int onNextPage = -1;
        for (int i = 1; i < units.size() && onNextPage < 0; ++i) {
            if (screen->pageWindow().findGlobalPageIndexForCharOffset(chapter,
                                                                      units.at(i).startOffset)
                > firstPage)
                onNextPage = i;
        }
        QVERIFY(onNextPage > 1);
        awaitTask(f.tts().stop()); // a start follows only a silent engine
        QVERIFY(awaitTask(f.tts().startReading(chapter, onNextPage - 1, units)));
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, onNextPage - 1));
        QCOMPARE(screen->pageWindow().currentPageIndex(), firstPage); // a start does not move
        QVERIFY(f.finishUnit());
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, onNextPage));
        QVERIFY(QTest::qWaitFor([&] { return screen->pageWindow().currentPageIndex() > firstPage; },
                                TestWait::kLimitMs));
        // The page must be the very one that holds the unit's start, not just any later page.
        QCOMPARE(screen->pageWindow().currentPageIndex(),
                 screen->pageWindow().findGlobalPageIndexForCharOffset(
                     chapter, units.at(onNextPage).startOffset));
        QVERIFY(sameRange(currentPageHighlight(screen), units.at(onNextPage)));

        // Pause: no highlight; resume repeats the unit.
        bar->playPauseButton()->click();
        QVERIFY(f.waitFor(EpubTtsStatus::paused, chapter, onNextPage));
        QVERIFY(!currentPageHighlight(screen));
        QVERIFY(bar->label()->toolTip().startsWith(u"Paused · "_s));
        QCOMPARE(bar->playPauseButton()->toolTip(), u"Play"_s);
        // Taken while paused, so the resumed unit must show up as exactly one more entry.
        const qsizetype spokenBefore = f.engine->spokenTexts().size();
        bar->playPauseButton()->click();
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, onNextPage));
        QVERIFY(QTest::qWaitFor([&] { return f.engine->spokenTexts().size() == spokenBefore + 1; },
                                TestWait::kLimitMs));
        // The last two entries are the unit before the pause and its repeat: resuming begins the
        // unit again from its first word.
        QCOMPARE(f.engine->spokenTexts().mid(f.engine->spokenTexts().size() - 2),
                 (QStringList {units.at(onNextPage).text, units.at(onNextPage).text}));
        // Next and previous.
        bar->nextButton()->click();
        // The engine has not finished the unit here, so the buttons must move the position by
        // themselves.
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, onNextPage + 1));
        bar->previousButton()->click();
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, onNextPage));

        // The speed dialog.
        bar->speedButton()->click();
        QVERIFY(QTest::qWaitFor([] { return openSpeedDialog() != nullptr; }, TestWait::kLimitMs));
        EpubTtsSpeedDialog *dialog = openSpeedDialog();
        QStringList labels;
        for (QPushButton *option : dialog->optionButtons()) {
            labels << option->text();
            // No speed has been chosen yet, so 1x must be the one checked option.
            QCOMPARE(option->isChecked(), option->text() == u"1x"_s);
        }
        QCOMPARE(labels,
                 (QStringList {u"0.50x"_s, u"0.75x"_s, u"1x"_s, u"1.25x"_s, u"1.50x"_s, u"2x"_s}));
        saveShot(dialog, u"read-aloud-speed-dialog.png"_s);
        // Index 4 is 1.50x in the list compared above. The value 1.5 has an exact binary form, so
        // the state can be compared with ==.
        dialog->optionButtons().at(4)->click();
        QVERIFY(QTest::qWaitFor([&] { return f.tts().state().speed == 1.5; }, TestWait::kLimitMs));
        QVERIFY(QTest::qWaitFor([&] { return bar->speedButton()->text() == u"1.50x"_s; }, TestWait::kLimitMs));
        QVERIFY(f.engine->callList().contains(u"setSpeechRate:1.5"_s));
        saveShot(screen->window(), u"read-aloud-control-bar.png"_s);

        // The end of the chapter goes on with the next one, from its start.
        awaitTask(f.tts().stop()); // a start follows only a silent engine
        // Starting at the last unit means that one finished unit is enough to cross into the next
        // chapter.
        QVERIFY(awaitTask(f.tts().startReading(chapter, int(units.size()) - 1, units)));
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, int(units.size()) - 1));
        QVERIFY(f.finishUnit());
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter + 1, 0));
        // The earlier starts and stops in this test never reached a chapter's end, so this is the
        // first completion counted.
        QCOMPARE(f.tts().state().completionTick, 1);
        QVERIFY(QTest::qWaitFor(
            [&] { return screen->pageWindow().currentChapterIndex() == chapter + 1; }, TestWait::kLimitMs));
        const QList<TtsParagraph> second = readAloud(screen).paragraphsForChapter(chapter + 1);
        // The state may name the new chapter before the engine has received its text, so the text
        // is waited for separately.
        QVERIFY(QTest::qWaitFor(
            [&] { return f.engine->spokenTexts().last() == second.first().text; }, TestWait::kLimitMs));
        QVERIFY(sameRange(currentPageHighlight(screen), second.first()));

        // Stop.
        bar->closeButton()->click();
        QVERIFY(
            QTest::qWaitFor([&] { return f.tts().state().status == EpubTtsStatus::idle; }, TestWait::kLimitMs));
        QVERIFY(!bar->isVisible());
        QCOMPARE(toggle->toolTip(), u"Listen"_s);
        QVERIFY(!currentPageHighlight(screen));
    }

    void scrolledViewHighlightsAndReadsOn()
    {
        // The Chinese interface language also puts the translated tooltips to the test.
        Fixture f(u"scrolled"_s, u"zh"_s);
        EpubV3ReaderScreen *screen = f.open(f.compiled(chineseNovel(), u"西游释厄传"_s));
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return screen->scrolledViewport()->isVisible(); }, TestWait::kLimitMs));
        f.engine->autoComplete = false;
        const int chapter = screen->pageWindow().currentChapterIndex();
        const QList<TtsParagraph> units = readAloud(screen).paragraphsForChapter(chapter);
        screen->tools()->action(u"readerReadAloudAction"_s)->trigger(); // Ctrl+L
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, 0));
        // In this mode the highlight comes from the scrolled viewport's inputs. The lambda reads
        // them afresh on each call, as the range moves with the voice.
        const auto highlight = [&] {
            return screen->scrolledViewport()->inputs().ttsHighlightRange;
        };
        QVERIFY(sameRange(highlight(), units.first()));
        QCOMPARE(screen->topActions()->readAloud()->toolTip(), u"停止朗读"_s);
        QVERIFY(readAloud(screen).controlBar()->label()->toolTip().startsWith(u"正在朗读 · "_s));
        QVERIFY(f.finishUnit());
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, 1));
        QVERIFY(sameRange(highlight(), units.at(1)));
        saveShot(screen->window(), u"read-aloud-scrolled.png"_s);

        // Let the rest of the book be read: chapter after chapter, then idle.
        QVERIFY(QTest::qWaitFor([&] { return f.engine->isSpeaking(); }, TestWait::kLimitMs));
        // The unit in hand was begun with autoComplete off, so it is ended by hand; the units
        // after it then complete without help.
        f.engine->autoComplete = true;
        QVERIFY(f.finishUnit());
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The novel has three chapters and reading began in the first, so a full run
                // completes three. Checking the count together with idle rules out a run that
                // stopped early.
                return f.tts().state().status == EpubTtsStatus::idle
                    && f.tts().state().completionTick == 3;
            },
            TestWait::kLimitMs));
        const int last = int(screen->chapters().size()) - 1;
        QCOMPARE(f.tts().state().chapterIndex, last);
        QVERIFY(QTest::qWaitFor([&] { return screen->scrolledViewport()->chapterIndex() == last; },
                                TestWait::kLimitMs));
        QVERIFY(!highlight());
        screen->tools()->action(u"readerReadAloudAction"_s)->trigger();
        QVERIFY(
            QTest::qWaitFor([&] { return f.tts().state().status != EpubTtsStatus::idle; }, TestWait::kLimitMs));
        screen->tools()->action(u"readerReadAloudAction"_s)->trigger();
        QVERIFY(
            QTest::qWaitFor([&] { return f.tts().state().status == EpubTtsStatus::idle; }, TestWait::kLimitMs));
    }

    void englishBookIsReadToo()
    {
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(f.compiled(englishNovel(), u"Monkey"_s));
        QVERIFY(screen);
        f.engine->autoComplete = false;
        const int chapter = screen->pageWindow().currentChapterIndex();
        const QList<TtsParagraph> units = readAloud(screen).paragraphsForChapter(chapter);
        QVERIFY(!units.isEmpty());
        screen->topActions()->readAloud()->click();
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, 0));
        QVERIFY(f.finishUnit());
        // This wait also guards units.at(1) below: with a single unit in the chapter, reading
        // would go on to the next chapter and the wait would fail first.
        QVERIFY(f.waitFor(EpubTtsStatus::playing, chapter, 1));
        QVERIFY(sameRange(currentPageHighlight(screen), units.at(1)));
        saveShot(screen->window(), u"read-aloud-english.png"_s);
    }

    // Covers three ways for reading to fail, one after another on the same reader: no voice, no
    // content, and an engine that refuses a unit. The snackbar is hidden between them so that a
    // message can't be left over from the step before.
    void messagesWhenNothingCanBeRead()
    {
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(f.compiled(chineseNovel(), u"西游释厄传"_s));
        QVERIFY(screen);
        EpubReadAloud &tool = readAloud(screen);

        // No voice for the language.
        f.engine->languageAnswer = false;
        screen->topActions()->readAloud()->click();
        QVERIFY(QTest::qWaitFor([&] { return f.tts().state().errorMessage.has_value(); }, TestWait::kLimitMs));
        QCOMPARE(f.tts().state().status, EpubTtsStatus::idle);
        QVERIFY(Snackbar::current(screen));
        QCOMPARE(Snackbar::current(screen)->text(), tool.unavailableMessage());
        QVERIFY(f.engine->spokenTexts().isEmpty());

        // A chapter without readable content leaves the state alone.
        Snackbar::hideCurrent(screen);
        // A copy, not a reference, so that later states can be compared with it. It still holds
        // the error of the first failure.
        const EpubTtsPlaybackState before = f.tts().state();
        // The index lies beyond the last chapter, so there are no units to read.
        awaitTask(tool.startForChapter(int(screen->chapters().size()) + 3, 0));
        QCOMPARE(Snackbar::current(screen)->text(), u"No readable content in this chapter"_s);
        QCOMPARE(f.tts().state(), before);

        // An engine that refuses a unit ends read-aloud with the message,
        // instead of racing through the book.
        Snackbar::hideCurrent(screen);
        f.engine->languageAnswer = true;
        f.engine->speakResult = 0;
        screen->topActions()->readAloud()->click();
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The message must be present and differ from the first failure's. Without the
                // first half, a state whose error had just been cleared would also count as
                // different.
                return f.tts().state().errorMessage.has_value()
                    && f.tts().state().errorMessage != before.errorMessage;
            },
            TestWait::kLimitMs));
        // Gives a reader that wrongly went on to the next unit time to do so; the single speak
        // call counted below would then have become several.
        QTest::qWait(50);
        QCOMPARE(f.tts().state().status, EpubTtsStatus::idle);
        QCOMPARE(f.tts().state().completionTick, 0);
        QCOMPARE(f.engine->callList().filter(u"speak:"_s).size(), 1);
        QVERIFY(Snackbar::current(screen));
        QCOMPARE(Snackbar::current(screen)->text(), tool.unavailableMessage());
    }

    void loadingIgnoresTheToggleAndClosingStops()
    {
        Fixture f;
        const Book book = f.compiled(chineseNovel(), u"西游释厄传"_s);
        // The task is stored and not awaited: it has to stay alive for the opening to proceed,
        // while the test goes on to look at the screen.
        f.openings.push_back(
            std::make_unique<QCoro::Task<void>>(openBook(f.root, f.container, book)));
        QVERIFY(QTest::qWaitFor([&] { return f.screen() != nullptr; }, TestWait::kLimitMs));
        EpubV3ReaderScreen *screen = f.screen();
        // On a fast machine the pages may be there already, and the loading checks are then
        // skipped.
        if (screen->bodyState() != EpubV3ReaderScreen::BodyState::pages) {
            // Reads as a condition: while the book is being parsed, the button must be disabled.
            // In other states it may be either.
            QVERIFY(!screen->topActions()->readAloud()->isEnabled()
                    || screen->bodyState() != EpubV3ReaderScreen::BodyState::parsing);
            // Called directly, because a click on a disabled button does nothing and would not
            // reach the tool.
            awaitTask(readAloud(screen).toggle());
            QCOMPARE(f.tts().state().status, EpubTtsStatus::idle);
            QVERIFY(f.engine->callList().filter(u"speak:"_s).isEmpty());
        }
        QVERIFY(QTest::qWaitFor(
            [&] {
                return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                    && !screen->pageWindow().isRebuilding();
            },
            TestWait::kLimitMs));
        f.engine->autoComplete = false;
        awaitTask(f.tts().setSpeed(0.75));
        screen->topActions()->readAloud()->click();
        QVERIFY(QTest::qWaitFor([&] { return f.tts().state().status == EpubTtsStatus::playing; },
                                TestWait::kLimitMs));
        // Leaving the book silences it; the speed stays for the next book.
        f.navigator.pop();
        QVERIFY(QTest::qWaitFor([&] { return f.navigator.currentScreen() == f.root; }, TestWait::kLimitMs));
        QVERIFY(
            QTest::qWaitFor([&] { return f.tts().state().status == EpubTtsStatus::idle; }, TestWait::kLimitMs));
        // The state can turn idle before the engine gets its call, so the stop is waited for as
        // well.
        QVERIFY(QTest::qWaitFor([&] { return f.engine->callList().contains(u"stop"_s); }, TestWait::kLimitMs));
        QCOMPARE(f.tts().state().speed, 0.75);
    }

    // The real voice: speech-dispatcher with espeak-ng's Mandarin, its sound
    // written to a file, reads the last two chapters and stops at the end.
    void realVoiceReadsOnToTheEnd()
    {
        if (!QTextToSpeech::availableEngines().contains(u"speechd"_s))
            QSKIP("Qt's speech-dispatcher engine is not installed");
        // Declared before the service and the fixture, so it is destroyed after them and the
        // speech daemon is still there while they shut down.
        PrivateSpeechDispatcher dispatcher;
        if (!dispatcher.isRunning())
            QSKIP(qPrintable(u"No speech-dispatcher here: "_s + dispatcher.error()));
        auto speech = std::make_unique<TtsService>(
            []() -> std::unique_ptr<SpeechEngine> { return QtSpeechEngine::create(); });
        speech->setEngineTimeLimit(std::chrono::seconds(20));
        speech->init();
        Fixture f(u"paginated"_s, u"zh"_s, std::move(speech));
        EpubV3ReaderScreen *screen = f.open(f.compiled(chineseNovel(), u"西游释厄传"_s));
        QVERIFY(screen);
        const int last = int(screen->chapters().size()) - 1;
        // Ensures that the start chapter, last - 1, is not the long first one, which would take a
        // real voice far longer.
        QVERIFY(last >= 2);
        // The highest speed in the dialog keeps the run short, and the longer limits allow for a
        // real engine's slower answers.
        awaitTask(f.tts().setSpeed(2.0), 60000);
        awaitTask(readAloud(screen).startForChapter(last - 1, 0), 60000);
        QVERIFY(QTest::qWaitFor([&] { return f.tts().state().status == EpubTtsStatus::playing; },
                                TestWait::kLimitMs));
        saveShot(screen->window(), u"read-aloud-real-voice.png"_s);
        // Two completions stand for the chapters last - 1 and last. On a timeout the message
        // reports where the voice stood and with what error.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return f.tts().state().status == EpubTtsStatus::idle
                             && f.tts().state().completionTick == 2;
                     },
                     TestWait::kLimitMs),
                 qPrintable(u"status %1, chapter %2, unit %3, error %4"_s
                                .arg(epubTtsStatusName(f.tts().state().status))
                                .arg(f.tts().state().chapterIndex)
                                .arg(f.tts().state().paragraphIndex)
                                .arg(f.tts().state().errorMessage.value_or(QString()))));
        QCOMPARE(f.tts().state().chapterIndex, last);
        QVERIFY(!f.tts().state().errorMessage);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), last);
        qInfo("speech written: %lld bytes", dispatcher.audioBytes());
        // Status and counts could be right without any sound, so the size of the written audio is
        // checked too.
        QVERIFY(dispatcher.audioBytes() > 50000);
    }
};

// The test class is declared in a source file, so the generated moc code has to be included after
// it.
QTEST_MAIN(TestEpubReaderReadAloud)
#include "tst_epub_reader_read_aloud.moc"
