// What cannot be done is said, in the interface language, in words that
// are true: a picture note of a picture that cannot be shown, a reply read
// aloud without speech, and a note's way back to a book it never had.
#include "app/app_container.h"
#include "models/note.h"
#include "screens/home/pemmo_chat_screen.h"
#include "screens/notes/notes_screen.h"
#include "storage/data_repository.h"
#include "support/await_task.h"
#include "support/fake_speech_engine.h"
#include "support/huge_picture.h"
#include "support/picture_note_pick.h"
#include "support/reader_fixtures.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "widgets/bottom_sheet.h"
#include "widgets/note_capture_sheet.h"
#include "widgets/snackbar.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <memory>

// Drives three actions that cannot succeed and compares the message shown with the exact text
// expected in the row's language. Each test has a table of rows and builds a new session per row,
// sets the language, arranges the cause of the failure, and waits for the action to finish before
// reading what was said. The words are only half of each check: the tests also make sure that no
// image was taken, no speech was left playing, or no book was opened.
class TestRefusalsSaid : public QObject
{
    Q_OBJECT

private slots:
    void notePictureThatCannotBeShownIsRefused_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("huge"); // else bytes that are no picture
        QTest::addColumn<QString>("message");
        // 30000 × 30000 is 900 million pixels, about 3.6 billion bytes at four bytes a pixel. The
        // message gives the size, so it has to be known without decoding the whole picture.
        QTest::newRow("too large, English")
            << "en" << true
            << QStringLiteral("Could not add the picture: The picture scan.png is too large to "
                              "decode (30000 × 30000 pixels)");
        QTest::newRow("too large, Chinese")
            << "zh" << true
            << QStringLiteral("无法添加图片: 图片太大，无法解码：scan.png（30000 × 30000 像素）");
        // The cause differs, and so must the words: damaged bytes may not be reported as a picture
        // that is too large.
        QTest::newRow("no picture, Chinese")
            << "zh" << false
            << QStringLiteral("无法添加图片: 图片无法解码：scan.png（文件已损坏或不是图片）");
    }

    // Picked for a picture note, it is refused as the imports refuse it,
    // not taken as a blank grey box.
    void notePictureThatCannotBeShownIsRefused()
    {
        QFETCH(QString, language);
        QFETCH(bool, huge);
        QFETCH(QString, message);
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        container.locale().setLocale(language);
        // Both kinds of content go under the same name, so the ending promises a picture either
        // way and only the content can lead to the refusal.
        const QString path = session.env().path(QStringLiteral("scan.png"));
        {
            // The inner block closes the file, which writes out what is still buffered, before the
            // picker reads it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(huge ? HugePicture::png() : QByteArray("not a picture at all"));
        }
        // The last argument names the screen grab by language and cause, for example
        // note-picture-refused-zh-damaged.png.
        const PictureNotePick pick = pickForPictureNote(
            container, path,
            QStringLiteral("note-picture-refused-%1-%2.png")
                .arg(language, huge ? QStringLiteral("huge") : QStringLiteral("damaged")));
        // The pick must have come to an end before the lack of an image means anything, since one
        // still loading has none either.
        QVERIFY(pick.settled);
        QVERIFY(!pick.hasImage);
        QCOMPARE(pick.message, message);
    }

    void playSaysWhenSpeechIsUnavailable_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("engine"); // "no voice" or "refuses"
        QTest::addColumn<QString>("message");
        // Shared by two rows: a missing voice and an engine that refuses are told to the user in
        // the same words.
        const QString english = QStringLiteral(
            "Text-to-speech is unavailable on this device. Check the system TTS engine or "
            "language pack.");
        QTest::newRow("no voice, English") << "en"
                                           << "no voice" << english;
        QTest::newRow("no voice, Chinese")
            << "zh"
            << "no voice"
            << QStringLiteral("当前设备暂不可用语音朗读，请检查系统 TTS 引擎或语言包");
        QTest::newRow("the engine refuses, English") << "en"
                                                     << "refuses" << english;
    }

    // A reply's "Play" with no speech to be had says so, as the reader's
    // Listen does, and leaves the reply not playing.
    void playSaysWhenSpeechIsUnavailable()
    {
        QFETCH(QString, language);
        QFETCH(QString, engine);
        QFETCH(QString, message);
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        container.locale().setLocale(language);
        // Shared with the engine inside the service, so the test can set its answers beforehand
        // and read what it spoke afterwards.
        auto speech = std::make_shared<ScriptedSpeechEngine::State>();
        // Two different points of failure: either the engine turns down the language, or it
        // accepts the language and then answers the request to speak with 0.
        if (engine == QLatin1String("no voice"))
            speech->languageAnswer = false;
        else
            speech->speakResult = 0;
        // The scripted service goes in before the screen is built, so the screen cannot pick up
        // another one.
        container.setTtsService(ScriptedSpeechEngine::makeService(speech));
        auto *screen = new PemmoChatScreen(container);
        // Deletes the screen when the test returns, including an early return from a failed check.
        const std::unique_ptr<PemmoChatScreen> owner(screen);
        screen->resize(480, 800);
        screen->show();
        AssistantMessage reply;
        reply.content = QStringLiteral("答复");
        // The call is a toggle. No reply is being spoken yet, so this one asks to start, not to
        // stop.
        awaitTask(screen->toggleSpeakMessage(reply));
        QCOMPARE(snackbarText(screen), message);
        grabTo(*screen, QStringLiteral("play-without-speech-%1.png").arg(language));
        // A key left set here would show the reply as playing, and the next press would be taken
        // as a stop.
        QCOMPARE(screen->speakingMessageKey(), std::nullopt);
        // Holds for both rows' causes: a request the engine refused does not count as spoken
        // either.
        QVERIFY(speech->spokenTexts().isEmpty());
    }

    // The id alone decides the words. Both -1 and 0 mean the note has no book, while 4242 is a
    // proper id that finds nothing, because this session never saved a book.
    void backToBookSaysWhatIsMissing_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<qint64>("bookId");
        QTest::addColumn<QString>("message");
        QTest::newRow("a free note, English")
            << "en" << qint64(-1) << QStringLiteral("This note was not taken from a book");
        QTest::newRow("a free note, Chinese")
            << "zh" << qint64(-1) << QStringLiteral("这条笔记不是从书中摘录的，没有原书");
        QTest::newRow("a note of no book at all")
            << "en" << qint64(0) << QStringLiteral("This note was not taken from a book");
        QTest::newRow("a book deleted since, English")
            << "en" << qint64(4242) << QStringLiteral("Original book was deleted");
        QTest::newRow("a book deleted since, Chinese")
            << "zh" << qint64(4242) << QStringLiteral("原书已被删除");
    }

    // "Back to Book" opens nothing, and says why.
    void backToBookSaysWhatIsMissing()
    {
        QFETCH(QString, language);
        QFETCH(qint64, bookId);
        QFETCH(QString, message);
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        container.locale().setLocale(language);
        auto *screen = new NotesScreen(container);
        const std::unique_ptr<NotesScreen> owner(screen);
        screen->resize(600, 900);
        screen->show();
        int opened = 0;
        // Stands in for opening the reader and only counts the calls, so an attempt to open a book
        // shows up as a number other than 0.
        screen->hooks().openBook = [&opened](QWidget *, Book, std::optional<QString>,
                                             std::optional<double>) -> QCoro::Task<void> {
            ++opened;
            co_return;
        };
        Note note;
        note.id = 7;
        note.bookId = bookId;
        // The same title in all rows, even for the deleted book, so the message cannot be chosen
        // by the title and must follow `bookId`.
        note.bookTitle = QStringLiteral("Free Note");
        awaitTask(screen->backToBook(note, nullptr));
        // Checked apart from the message, since a screen could say the right words and still go on
        // to open something.
        QCOMPARE(opened, 0);
        QCOMPARE(snackbarText(screen), message);
        // The first `arg` fills `%1` and the second `%2`, as in back-to-book-zh-4242.png. The id
        // keeps the -1 and 0 rows in English from writing over each other's grab.
        grabTo(*screen, QStringLiteral("back-to-book-%1-%2.png").arg(language).arg(bookId));
    }
};

QTEST_MAIN(TestRefusalsSaid)
#include "tst_refusals_said.moc"
