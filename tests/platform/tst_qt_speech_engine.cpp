/*
 * Checks the choice of a voice by its name, and then real speech through Qt's speech-dispatcher
 * engine. The scoring test is pure and needs no sound system. The speaking test needs the engine
 * plugin and a private dispatcher, and skips itself without them. It goes from the engine host,
 * which must pick a Mandarin voice, up to the whole service, which must produce audio.
 */
#include "platform/qt_speech_engine.h"
#include "services/speech_engine_host.h"
#include "services/tts_service.h"
#include "support/await_task.h"
#include "support/private_speech_dispatcher.h"

#include <QTextToSpeech>
#include <QtTest/QtTest>

using namespace Qt::StringLiterals;

class TestQtSpeechEngine : public QObject
{
    Q_OBJECT

private slots:
    // espeak-ng's voices reach Qt under no known language; the engine picks
    // the Mandarin one by its name.
    void scoresVoiceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("score");
        // A higher score is a better match and 0 means no match. The two Mandarin variants differ
        // only in how Latin letters are read, and that alone decides between 4 and 3.
        QTest::newRow("Mandarin, English letters")
            << u"Chinese (Mandarin, latin as English)"_s << u"zh-CN"_s << 4;
        QTest::newRow("Mandarin, Pinyin letters")
            << u"Chinese (Mandarin, latin as Pinyin)"_s << u"zh-CN"_s << 3;
        QTest::newRow("code name") << u"cmn"_s << u"zh-CN"_s << 3;
        QTest::newRow("plain Chinese") << u"Chinese"_s << u"zh-CN"_s << 2;
        // The word "Chinese" scores 2 by itself, so names of other Chinese languages need to be
        // ruled out explicitly or they would pass as a weak match.
        QTest::newRow("Hakka is no Mandarin") << u"Hakka Chinese"_s << u"zh-CN"_s << 0;
        QTest::newRow("Cantonese is no Mandarin") << u"Chinese (Cantonese)"_s << u"zh-CN"_s << 0;
        QTest::newRow("other language") << u"Klingon"_s << u"zh-CN"_s << 0;
        QTest::newRow("English voice for English") << u"English (America)"_s << u"en-US"_s << 1;
    }
    void scoresVoiceNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, language);
        QFETCH(int, score);
        QCOMPARE(QtSpeechEngine::voiceNameScore(name, QLocale(language)), score);
    }

    void speechDispatcherSpeaksMandarin()
    {
        if (!QTextToSpeech::availableEngines().contains(u"speechd"_s))
            QSKIP("Qt's speech-dispatcher engine is not installed");
        // Declared before the host and the service, so it is destroyed after them and stays up as
        // long as an engine may use it.
        PrivateSpeechDispatcher dispatcher;
        if (!dispatcher.isRunning())
            QSKIP(qPrintable(u"No speech-dispatcher here: "_s + dispatcher.error()));

        const SpeechEngineHost::Factory factory = []() -> std::unique_ptr<SpeechEngine> {
            return std::make_unique<QtSpeechEngine>(QStringLiteral("speechd"));
        };
        {
            // The inner scope ends this host before the service below is created from the same
            // factory.
            SpeechEngineHost host(factory);
            host.setTimeLimit(std::chrono::seconds(20));
            QCOMPARE(awaitTask(host.isLanguageAvailable(u"zh-CN"_s), 60000), std::optional(true));
            awaitTask(host.setLanguage(u"zh-CN"_s), 60000);
            // Owned jointly with the lambda, so the string remains valid for as long as the task
            // may still write to it.
            auto voice = std::make_shared<QString>();
            awaitTask(host.run([voice](SpeechEngine &engine) {
                *voice = static_cast<QtSpeechEngine &>(engine).voiceName();
            }),
                      60000);
            qInfo("voice: %s", qPrintable(*voice));
            // At least 3 means that the name marks the voice as Mandarin; plain "Chinese" would
            // reach only 2.
            QVERIFY2(QtSpeechEngine::voiceNameScore(*voice, QLocale(u"zh-CN"_s)) >= 3,
                     qPrintable(*voice));
        }

        // The whole service: ready, and a Chinese sentence really synthesised.
        TtsService service(factory);
        service.setEngineTimeLimit(std::chrono::seconds(20));
        awaitTask(service.init(), 60000);
        QCOMPARE(service.state(), TtsState::ready);
        // Taken just before speaking, so only audio made by this sentence counts. The completed
        // result alone would not show that sound was produced, hence the check for more than 8000
        // new bytes.
        const qint64 before = dispatcher.audioBytes();
        QCOMPARE(awaitTask(service.speak(u"花果山上有一块仙石。"_s), 120000),
                 TtsSpeakResult::completed);
        QVERIFY2(dispatcher.audioBytes() > before + 8000,
                 qPrintable(QString::number(dispatcher.audioBytes())));
    }
};

QTEST_GUILESS_MAIN(TestQtSpeechEngine)
#include "tst_qt_speech_engine.moc"
