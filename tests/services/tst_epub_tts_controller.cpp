/*
 * Checks how a chapter is cut into units for reading aloud and how EpubTtsController plays them.
 * The first half builds chapters from blocks and compares the units with the layout text, since a
 * unit's start offset must point to the same place on the page. The second half plays short lists
 * through a TtsService on a scripted speech engine, whose shared state lets a test steer the
 * engine and read the calls it received. In these tests checkStatus() is awaited before anything
 * is played. The last test checks the waiting limit of the service itself.
 */
#include "services/epub_tts_controller.h"
#include "services/tts_service.h"
#include "support/await_task.h"
#include "support/fake_speech_engine.h"
#include "support/test_wait.h"

#include <QtTest/QtTest>

using namespace Qt::StringLiterals;

namespace {

TextRun run(const QString &text)
{
    TextRun r;
    r.text = text;
    return r;
}

ContentBlockPtr paragraph(const QString &text)
{
    auto block = std::make_shared<TextParagraph>();
    block->runs = {run(text)};
    return block;
}

ContentBlockPtr heading(const QString &text)
{
    auto block = std::make_shared<HeadingBlock>();
    block->runs = {run(text)};
    return block;
}

// The alternative text is filled in on purpose: if it were read aloud, it would show up among the
// units.
ContentBlockPtr image()
{
    auto block = std::make_shared<ImageBlock>();
    block->src = QStringLiteral("pic.png");
    block->alt = QStringLiteral("A picture that is not read");
    return block;
}

ContentBlockPtr table(const QList<QStringList> &rows)
{
    auto block = std::make_shared<SimpleTable>();
    for (const QStringList &cells : rows) {
        TableRowBlock row;
        for (const QString &cell : cells)
            row.cells.append(TableCellBlock {{run(cell)}});
        block->rows.append(row);
    }
    return block;
}

ContentBlockPtr list(const QStringList &items)
{
    auto block = std::make_shared<ListBlock>();
    // An ordered list would let item numbers leak into the spoken text; the expected strings have
    // none.
    block->ordered = true;
    for (const QString &item : items)
        block->items.append(ListItem {{run(item)}});
    return block;
}

NormalizedChapter chapter(const BlockList &blocks)
{
    NormalizedChapter c;
    c.href = QStringLiteral("c.xhtml");
    c.blocks = blocks;
    return c;
}

// Records the callbacks of one run. Completion is a count and not a flag, so that a second call
// would be noticed.
struct Run
{
    QList<int> progress;
    int done = 0;
    QStringList errors;
};

// The list is taken by value because a coroutine keeps its own copy of such a parameter across
// suspension. The Run is taken by reference and written to by the callbacks, so it must outlive
// the task.
QCoro::Task<void> play(EpubTtsController &controller, QList<TtsParagraph> units, int start,
                       Run &run)
{
    QCoro::Task<void> playing = controller.play(
        units, start, [&run](int i) { run.progress << i; }, [&run] { ++run.done; },
        [&run](const QString &message) { run.errors << message; });
    co_await playing;
}

// Places the texts end to end, as if they came from one chapter: three texts of four characters
// start at 0, 4 and 8.
QList<TtsParagraph> units(const QStringList &texts)
{
    QList<TtsParagraph> list;
    int offset = 0;
    for (const QString &text : texts) {
        list.append({text, offset});
        offset += int(text.size());
    }
    return list;
}

} // namespace

class TestEpubTtsController : public QObject
{
    Q_OBJECT

private slots:
    // A piece is closed at a sentence end once it has at least 8 characters; shorter ones are
    // joined to what follows. "短。" has two, so it merges forward, but at the end of the text it
    // stays alone and is not joined backwards.
    void splitsSentences_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("pieces");
        QTest::newRow("one sentence")
            << u"你好，今天的天气很好。"_s << QStringList {u"你好，今天的天气很好。"_s};
        QTest::newRow("no sentence end")
            << u"没有句号的一段文字"_s << QStringList {u"没有句号的一段文字"_s};
        QTest::newRow("two long Chinese sentences")
            << u"这是第一个很长的句子啊。这是第二个很长的句子啊！"_s
            << QStringList {u"这是第一个很长的句子啊。"_s, u"这是第二个很长的句子啊！"_s};
        QTest::newRow("short sentence merges into the next")
            << u"短。这是一个比较长的句子。"_s << QStringList {u"短。这是一个比较长的句子。"_s};
        // "真的吗？！" is five characters, still too short, so it merges with the next sentence. The
        // two marks must not be torn apart.
        QTest::newRow("run of sentence ends stays together")
            << u"真的吗？！那太好了，我们马上就走吧。"_s
            << QStringList {u"真的吗？！那太好了，我们马上就走吧。"_s};
        QTest::newRow("ellipsis ends a sentence")
            << u"他想了很久很久很久……然后离开了这个地方。"_s
            << QStringList {u"他想了很久很久很久……"_s, u"然后离开了这个地方。"_s};
        QTest::newRow("shorts accumulate")
            << u"一。二。三。四五六七八九十。"_s << QStringList {u"一。二。三。四五六七八九十。"_s};
        QTest::newRow("short last sentence stays alone")
            << u"这是一个足够长的句子。短。"_s
            << QStringList {u"这是一个足够长的句子。"_s, u"短。"_s};
        QTest::newRow("text after the last end")
            << u"第一句话已经足够长了。后面没有结束"_s
            << QStringList {u"第一句话已经足够长了。"_s, u"后面没有结束"_s};
        // The space after a full stop belongs to the next piece, because the pieces have to add up
        // to the original text.
        QTest::newRow("English keeps the space before a sentence")
            << u"Hello there, my friend. How are you today? Fine."_s
            << QStringList {u"Hello there, my friend."_s, u" How are you today?"_s, u" Fine."_s};
        // No list of abbreviations is needed for this case: "Mr." has three characters and falls
        // under the minimum length.
        QTest::newRow("abbreviation merges") << u"Mr. Smith went to Washington."_s
                                             << QStringList {u"Mr. Smith went to Washington."_s};
    }
    void splitsSentences()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, pieces);
        const QStringList result = EpubTtsController::splitSentences(text);
        QCOMPARE(result, pieces);
        QCOMPARE(result.join(QString()), text); // nothing lost, nothing added
    }

    void cutsChaptersIntoUnits()
    {
        // Headings and paragraphs: units address the layout text exactly.
        const NormalizedChapter c = chapter({
            heading(u"第一回 灵根孕育源流出"_s),
            image(),
            paragraph(u"诗曰：混沌未分天地乱，茫茫渺渺无人见。短。"_s),
            DividerBlock::shared(),
            paragraph(u"Once upon a time. There lived a monkey on the mountain."_s),
        });
        // The image and the divider yield no units, and the heading becomes one unit although it
        // has no sentence end.
        const QList<TtsParagraph> list = EpubTtsController::extractSentences(c);
        const QString layout = chapterLayoutText(c.blocks);
        QStringList texts;
        for (const TtsParagraph &unit : list) {
            texts << unit.text;
            // A start offset is a position in the layout text of the whole chapter, so cutting at
            // that place must give back the unit itself.
            QCOMPARE(layout.mid(unit.startOffset, unit.text.size()), unit.text);
        }
        QCOMPARE(
            texts,
            (QStringList {u"第一回 灵根孕育源流出"_s, u"诗曰：混沌未分天地乱，茫茫渺渺无人见。"_s,
                          u"短。"_s, u"Once upon a time."_s,
                          u" There lived a monkey on the mountain."_s}));
        // A unit is shorter than 8 characters only at the end of its block.
        QCOMPARE(list.at(2).text.size(), 2);

        // Two paragraphs of 10 and 20 characters.
        const QList<TtsParagraph> two = EpubTtsController::extractSentences(
            chapter({paragraph(u"  0123456789 "_s), paragraph(u"abcdefghijklmnopqrst"_s)}));
        QCOMPARE(two.size(), 2);
        // The spaces around the first paragraph are dropped and not counted, which is why the
        // second paragraph starts at 10.
        QCOMPARE(two.at(0).text, u"0123456789"_s);
        QCOMPARE(two.at(1).startOffset, 10);

        // Only images and rules: nothing to read.
        QVERIFY(EpubTtsController::extractSentences(chapter({image(), DividerBlock::shared()}))
                    .isEmpty());
    }

    void tablesAndListsKeepLaterUnitsInPlace()
    {
        // Tables and lists are read with separators the pages do not show;
        // what comes after them must still start where the pages have it.
        const NormalizedChapter c = chapter({
            table({{u"名称"_s, u"数量"_s}, {u"苹果"_s, u"3"_s}}),
            list({u"第一项内容。"_s, u"第二项内容比较长一些。"_s}),
            paragraph(u"表格后面的一段话，应该正好在这里。"_s),
        });
        const QList<TtsParagraph> list = EpubTtsController::extractSentences(c);
        // Cells are joined with " | " and rows with a line break, so that the voice does not run
        // them together.
        QCOMPARE(EpubTtsController::plainTextForBlock(*c.blocks.at(0)), u"名称 | 数量\n苹果 | 3"_s);
        QCOMPARE(EpubTtsController::plainTextForBlock(*c.blocks.at(1)),
                 u"第一项内容。\n第二项内容比较长一些。"_s);
        QCOMPARE(list.first().text, u"名称 | 数量\n苹果 | 3"_s);
        QCOMPARE(list.first().startOffset, 0);
        const QString layout = chapterLayoutText(c.blocks);
        const TtsParagraph &last = list.last();
        QCOMPARE(last.text, u"表格后面的一段话，应该正好在这里。"_s);
        // The spoken table has 14 characters, but the layout text joins its cells with nothing and
        // has 7. If offsets were counted from the spoken text, this paragraph would start too
        // late.
        QCOMPARE(layout.mid(last.startOffset, last.text.size()), last.text);
        // The list's second item starts where the page shows it.
        const TtsParagraph &item = list.at(list.size() - 2);
        // The first item has six characters, below the minimum of 8, so both items form one unit.
        // Its offset is therefore that of the first item, which is what the next check compares.
        QVERIFY(item.text.endsWith(u"第二项内容比较长一些。"_s));
        QCOMPARE(layout.mid(item.startOffset, 6), u"第一项内容。"_s.left(6));
    }

    void findsNearestUnit_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("index");
        QTest::newRow("before the first") << -5 << 0;
        QTest::newRow("first character") << 0 << 0;
        QTest::newRow("inside the first") << 9 << 0;
        QTest::newRow("second starts") << 10 << 1;
        // The units cover 0 to 10, 10 to 20 and 25 to 30. Offset 22 lies in the gap and belongs to
        // the unit before it.
        QTest::newRow("in the gap after the second") << 22 << 1;
        QTest::newRow("third") << 27 << 2;
        QTest::newRow("end of the last") << 30 << 2;
        QTest::newRow("far beyond") << 1000 << 2;
    }
    void findsNearestUnit()
    {
        QFETCH(int, offset);
        QFETCH(int, index);
        const QList<TtsParagraph> list {
            {u"abcdefghij"_s, 0}, {u"klmnopqrst"_s, 10}, {u"vwxyz"_s, 25}};
        QCOMPARE(EpubTtsController::findNearestParagraphIndex(list, offset), index);
        // An empty list also gives 0, so the result is a valid index only if the list has units.
        QCOMPARE(EpubTtsController::findNearestParagraphIndex({}, offset), 0);
    }

    void playsUnitsInOrder()
    {
        // The test and the engine share this state, so the calls can still be read after the
        // service has taken the engine over.
        auto engine = std::make_shared<ScriptedSpeechEngine::State>();
        auto service = ScriptedSpeechEngine::makeService(engine);
        awaitTask(service->checkStatus());
        EpubTtsController controller(*service);
        awaitTask(controller.setSpeed(1.5));
        Run run;
        awaitTask(play(controller, units({u"第一句。"_s, u"第二句。"_s, u"第三句。"_s}), 1, run));
        // Playing starts at index 1, and the reported indices refer to the full list, not to the
        // part that is played.
        QCOMPARE(run.progress, (QList<int> {1, 2}));
        QCOMPARE(run.done, 1);
        QVERIFY(run.errors.isEmpty());
        QCOMPARE(engine->spokenTexts(), (QStringList {u"第二句。"_s, u"第三句。"_s}));
        // The chosen speed reaches the engine before the first unit.
        const QStringList calls = engine->callList();
        // The last call with this rate must come before the first unit is spoken, so the whole run
        // is read at the chosen speed.
        QVERIFY(calls.lastIndexOf(u"setSpeechRate:1.5"_s) < calls.indexOf(u"speak:第二句。"_s));

        // A start at or past the end finishes at once, as does an empty list.
        Run past;
        awaitTask(play(controller, units({u"第一句。"_s}), 1, past));
        Run empty;
        awaitTask(play(controller, {}, 0, empty));
        // Finishing counts as completion even though nothing was spoken: the done callback runs,
        // no progress is reported and the engine gets no further text.
        QCOMPARE(past.done, 1);
        QCOMPARE(empty.done, 1);
        QVERIFY(past.progress.isEmpty());
        QCOMPARE(engine->spokenTexts().size(), 2);
    }

    // A unit the engine refuses or fails on used to count as spoken, so a
    // dead engine raced through the book; now it ends the run with an error.
    void failedUnitEndsTheRun_data()
    {
        // Three ways for a unit to fail: the engine returns 0, it accepts the text and then
        // reports an error, or the call itself throws.
        QTest::addColumn<int>("speakResult");
        QTest::addColumn<bool>("errorEvent");
        QTest::addColumn<QString>("throwOn");
        QTest::newRow("refused") << 0 << false << QString();
        QTest::newRow("error event") << 1 << true << QString();
        QTest::newRow("engine throws") << 1 << false << u"speak"_s;
    }
    void failedUnitEndsTheRun()
    {
        QFETCH(int, speakResult);
        QFETCH(bool, errorEvent);
        QFETCH(QString, throwOn);
        auto engine = std::make_shared<ScriptedSpeechEngine::State>();
        auto service = ScriptedSpeechEngine::makeService(engine);
        awaitTask(service->checkStatus());
        // Set only after checkStatus() has finished, so that the failure hits the speaking and not
        // the start-up check.
        engine->speakResult = speakResult;
        engine->errorOnSpeak = errorEvent;
        engine->throwOn = throwOn;
        EpubTtsController controller(*service);
        Run run;
        awaitTask(play(controller, units({u"第一句。"_s, u"第二句。"_s}), 0, run));
        // Progress is reported before the unit is spoken, so unit 0 appears even though it failed.
        QCOMPARE(run.progress, QList<int> {0});
        QCOMPARE(run.done, 0);
        QCOMPARE(run.errors.size(), 1);
        // One call to speak shows that the failed unit is not tried again and that the second unit
        // is not started.
        QCOMPARE(engine->callList().filter(u"speak:"_s).size(), 1);
    }

    void unitThatNeverEndsIsCut()
    {
        auto engine = std::make_shared<ScriptedSpeechEngine::State>();
        auto service = ScriptedSpeechEngine::makeService(engine);
        // 20 polls of 5 ms each limit the wait to about a tenth of a second. The units have one
        // character, so the limit does not grow with their length.
        service->setPolling(std::chrono::milliseconds(5), 20);
        awaitTask(service->checkStatus());
        // The engine accepts the text but does not report an end, so only the poll limit can
        // finish the unit.
        engine->autoComplete = false;
        EpubTtsController controller(*service);
        Run run;
        awaitTask(play(controller, units({u"一"_s, u"二"_s}), 0, run));
        QCOMPARE(run.errors.size(), 1);
        QCOMPARE(run.done, 0);
        QVERIFY(engine->callList().contains(u"stop"_s)); // the voice does not go on
        QVERIFY(!service->isSpeaking());
    }

    void newerCommandEndsOlderRunSilently()
    {
        auto engine = std::make_shared<ScriptedSpeechEngine::State>();
        auto service = ScriptedSpeechEngine::makeService(engine);
        awaitTask(service->checkStatus());
        engine->autoComplete = false;
        EpubTtsController controller(*service);
        Run run;
        // The task is kept but not awaited, so that the test can go on and give a second command
        // while the first unit is still being read.
        QCoro::Task<void> playing = play(controller, units({u"一"_s, u"二"_s, u"三"_s}), 0, run);
        // Stopping makes sense only once the first unit has reached the engine; before that, the
        // run would have nothing to interrupt.
        QVERIFY(QTest::qWaitFor([&] { return engine->spokenTexts().size() == 1; }, TestWait::kLimitMs));
        awaitTask(controller.stop());
        // Runs the event loop a little longer, so that an older run that wrongly carried on would
        // have time to speak or report something.
        QTest::qWait(60);
        QCOMPARE(run.progress, QList<int> {0});
        QCOMPARE(run.done, 0);
        // Being replaced is neither completion nor failure: the older run must call neither
        // callback.
        QVERIFY(run.errors.isEmpty());
        QCOMPARE(engine->spokenTexts().size(), 1);
        // One step for play and one for stop. A run can tell from a changed number that it is no
        // longer the current one.
        QCOMPARE(controller.runGeneration(), 2);
    }

    // The fixed 30 s wait cut long units: the limit grows with the text and
    // a slower rate.
    void waitGrowsWithTextAndRate_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("polls");
        // At rate 0.5 a character gets 4 polls: 200 characters give 800, while 20 would give 80
        // and keep the 300 that were set. Half the rate doubles this to 1600. A rate of 2.0 still
        // gives 800, so faster speech does not shorten the wait.
        QTest::newRow("short text keeps the cap") << 20 << 0.5 << 300;
        QTest::newRow("long text") << 200 << 0.5 << 800;
        QTest::newRow("long text, slow") << 200 << 0.25 << 1600;
        QTest::newRow("long text, fast") << 200 << 2.0 << 800;
    }
    void waitGrowsWithTextAndRate()
    {
        QFETCH(int, length);
        QFETCH(double, rate);
        QFETCH(int, polls);
        auto engine = std::make_shared<ScriptedSpeechEngine::State>();
        auto service = ScriptedSpeechEngine::makeService(engine);
        // Let the start-up check finish: a service destroyed while it still
        // waits on the engine could be resumed after it is gone.
        QTRY_COMPARE(service->state(), TtsState::ready);
        // 300 polls of 100 ms make 30 seconds, the least a unit is given.
        service->setPolling(std::chrono::milliseconds(100), 300);
        awaitTask(service->setRate(rate));
        QCOMPARE(service->maxPollsFor(QString(length, u'字')), polls);
    }
};

// No window or image is involved, so a core application object with its event loop is enough.
QTEST_GUILESS_MAIN(TestEpubTtsController)
#include "tst_epub_tts_controller.moc"
