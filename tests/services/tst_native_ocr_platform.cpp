/*
 * Runs NativeOcrPlatform against a fake method channel and checks how untyped replies become typed
 * OCR results. A channel test wraps one handler in a FakeMethodChannel, gives that channel to the
 * platform, and waits for the returned task with awaitTask. The handler decides the outcome: a
 * fixed reply, a host error or a missing plugin. The tests then read the parsed result, the
 * exception that escapes, or the channel's record of calls. The two requests treat trouble
 * differently: availability turns a missing plugin, a host error or a non-map reply into an
 * "unavailable" result, while recognition lets these reach the caller as exceptions.
 */
#include "services/native_ocr_platform.h"
#include "support/fake_method_channel.h"
#include "support/await_task.h"

#include <QtTest/QtTest>

using Handler = FakeMethodChannel::Handler;
// QTest::addColumn and QFETCH carry values through QVariant, so the handler type has to be a
// registered metatype before it can be a column.
Q_DECLARE_METATYPE(Handler)

namespace {

// The error is captured by copy, because the rows pass temporaries that are gone by the time the
// handler runs. Nothing is thrown while the table is built, only when the platform calls the
// channel.
Handler throwing(const PlatformException &error)
{
    return [error](const QString &, const QVariant &) -> QVariant { throw error; };
}

// Stands for a host with no plugin. The exception names whichever method was asked for, so the
// same handler serves both requests.
Handler missing()
{
    return [](const QString &method, const QVariant &) -> QVariant {
        throw MissingPluginException(method);
    };
}

// The sides are QVariant rather than double so that a test can mix integers, fractions, a null
// side or a text side in one box.
QVariantMap box(QVariant x, QVariant y, QVariant w, QVariant h)
{
    return {{QStringLiteral("x"), x}, {QStringLiteral("y"), y},
            {QStringLiteral("width"), w}, {QStringLiteral("height"), h}};
}

} // namespace

class TestNativeOcrPlatform : public QObject
{
    Q_OBJECT

private slots:
    void availability_data()
    {
        QTest::addColumn<Handler>("handler");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QString>("reason");

        const QString a = QStringLiteral("getAvailability");
        // Language entries that are not text are turned into text instead of being dropped or
        // refused: 7 becomes "7", 2.5 becomes "2.5" and true becomes "true", in their original
        // order.
        QTest::newRow("full reply")
            << FakeMethodChannel::replyTo(
                   a, QVariantMap{{QStringLiteral("available"), true},
                                  {QStringLiteral("engine"), QStringLiteral("tesseract")},
                                  {QStringLiteral("engineVersion"), QStringLiteral("5.3.0")},
                                  {QStringLiteral("supportedLanguages"),
                                   QVariantList{QStringLiteral("zh-Hans"), 7, 2.5, true}}})
            << true << "tesseract" << "5.3.0" << QStringList{"zh-Hans", "7", "2.5", "true"}
            << QString();
        // The text "true" does not count as true, yet it is no error either: the result is simply
        // unavailable, with no reason given. The other keys are stricter, as
        // availabilityWrongTypesFail shows.
        QTest::newRow("available only when exactly true")
            << FakeMethodChannel::replyTo(a, QVariantMap{{QStringLiteral("available"),
                                                          QStringLiteral("true")}})
            << false << QString() << QString() << QStringList() << QString();
        QTest::newRow("host says unavailable")
            << FakeMethodChannel::replyTo(
                   a, QVariantMap{{QStringLiteral("available"), false},
                                  {QStringLiteral("unavailableReason"),
                                   QStringLiteral("language_data_missing")}})
            << false << QString() << QString() << QStringList() << "language_data_missing";
        // A reply that is not a map, like an absent reply or a missing plugin, gives the fixed
        // reason "unsupported_platform" instead of an exception.
        QTest::newRow("reply not a map") << FakeMethodChannel::replyTo(a, QStringLiteral("yes"))
                                         << false << QString() << QString() << QStringList()
                                         << "unsupported_platform";
        QTest::newRow("reply none") << FakeMethodChannel::replyTo(a, QVariant()) << false
                                    << QString() << QString() << QStringList()
                                    << "unsupported_platform";
        QTest::newRow("no handler") << missing() << false << QString() << QString()
                                    << QStringList() << "unsupported_platform";
        // The reason is the error's code, "busy". Its message, "try later", does not show up in
        // the result's reason.
        QTest::newRow("error reply")
            << throwing(PlatformException(QStringLiteral("busy"), QStringLiteral("try later")))
            << false << QString() << QString() << QStringList() << "busy";
    }

    void availability()
    {
        QFETCH(Handler, handler);
        FakeMethodChannel channel(handler);
        NativeOcrPlatform platform(channel);
        const NativeOcrAvailability result = awaitTask(platform.getAvailability());
        QCOMPARE(channel.calls.size(), 1);
        QCOMPARE(channel.calls[0].first, QStringLiteral("getAvailability"));
        // An invalid QVariant means the request goes out with no arguments at all, not with an
        // empty map.
        QVERIFY(!channel.calls[0].second.isValid());
        QTEST(result.available, "available");
        // Unset optionals are read as empty text here, so a row with QString() accepts both an
        // unset value and an empty one.
        QTEST(result.engine.value_or(QString()), "engine");
        QTEST(result.engineVersion.value_or(QString()), "version");
        QTEST(result.supportedLanguages, "languages");
        QTEST(result.unavailableReason.value_or(QString()), "reason");
    }

    // One entry per map has the wrong type and the rest are absent. Since absent keys are accepted
    // elsewhere, the failure can come only from the entry that names the row.
    void availabilityWrongTypesFail_data()
    {
        QTest::addColumn<QVariantMap>("reply");
        QTest::newRow("engine") << QVariantMap{{QStringLiteral("engine"), 5}};
        QTest::newRow("engineVersion") << QVariantMap{{QStringLiteral("engineVersion"), true}};
        QTest::newRow("languages not a list")
            << QVariantMap{{QStringLiteral("supportedLanguages"), QStringLiteral("en")}};
        // An empty list is still a list: it is refused as a reason and not read as "no reason".
        QTest::newRow("reason") << QVariantMap{{QStringLiteral("unavailableReason"),
                                                QVariantList{}}};
    }

    void availabilityWrongTypesFail()
    {
        QFETCH(QVariantMap, reply);
        FakeMethodChannel channel(FakeMethodChannel::replyTo(QStringLiteral("getAvailability"),
                                                             reply));
        NativeOcrPlatform platform(channel);
        // Call and wait sit in one expression, so the check holds whether the error is raised by
        // the call itself or on waiting for the task.
        QVERIFY_THROWS_EXCEPTION(NativeOcrReplyError, awaitTask(platform.getAvailability()));
    }

    void recognizeSendsPathAndHintsAndParsesReply()
    {
        const QVariantMap line1{{QStringLiteral("text"), QStringLiteral("Hello")},
                                {QStringLiteral("confidence"), 0.9},
                                {QStringLiteral("boundingBox"), box(1, 2, 30, 10)}};
        // Has neither confidence nor box, so it shows the defaults of a line: confidence 0.0 and a
        // box of zeros. Its numeric text 42 is read as "42".
        const QVariantMap line2{{QStringLiteral("text"), 42}};
        // Integers are accepted where fractions are expected, and confidence is not rescaled, so
        // 80 stays 80.0 beside a line with 0.9. The null width becomes 0, and the text entry among
        // the lines is skipped, which leaves two lines out of three entries.
        const QVariantMap block{{QStringLiteral("text"), QStringLiteral("Hello\n42")},
                                {QStringLiteral("confidence"), 80},
                                {QStringLiteral("boundingBox"), box(1.5, 2, QVariant(), 12)},
                                {QStringLiteral("lines"),
                                 QVariantList{line1, QStringLiteral("skip me"), line2}}};
        // Entries of the block list that are not maps, here 3 and a null, are passed over without
        // an error, so one block remains. The integer average 1 is read as 1.0.
        FakeMethodChannel channel(FakeMethodChannel::replyTo(
            QStringLiteral("recognizeImage"),
            QVariantMap{{QStringLiteral("text"), QStringLiteral("Hello\n42")},
                        {QStringLiteral("blocks"), QVariantList{block, 3, QVariant()}},
                        {QStringLiteral("averageConfidence"), 1},
                        {QStringLiteral("lowConfidenceLineCount"), -2.9}}));
        NativeOcrPlatform platform(channel);

        const NativeOcrPageResult result = awaitTask(platform.recognizeImage(
            QStringLiteral("/tmp/page 1.png"), {QStringLiteral("zh-Hans"), QStringLiteral("en-US")}));

        QCOMPARE(channel.calls.size(), 1);
        QCOMPARE(channel.calls[0].first, QStringLiteral("recognizeImage"));
        const QVariantMap args = channel.calls[0].second.toMap();
        // Pins the argument count, so that an extra key sent to the host is noticed as well as a
        // missing one.
        QCOMPARE(args.size(), 2);
        QCOMPARE(args.value(QStringLiteral("absolutePath")).toString(),
                 QStringLiteral("/tmp/page 1.png"));
        QCOMPARE(args.value(QStringLiteral("languageHints")).toStringList(),
                 (QStringList{"zh-Hans", "en-US"}));

        QCOMPARE(result.text, QStringLiteral("Hello\n42"));
        QCOMPARE(result.averageConfidence, 1.0);
        QCOMPARE(result.lowConfidenceLineCount, -2); // cut toward zero
        QCOMPARE(result.blocks.size(), 1);
        const NativeOcrTextBlock &b = result.blocks[0];
        QCOMPARE(b.confidence, 80.0);
        // The outer parentheses keep the commas inside the braces from being taken as separators
        // between macro arguments.
        QCOMPARE(b.boundingBox, (NativeOcrBoundingBox{1.5, 2, 0, 12}));
        QCOMPARE(b.lines.size(), 2);
        QCOMPARE(b.lines[0].boundingBox, (NativeOcrBoundingBox{1, 2, 30, 10}));
        QCOMPARE(b.lines[1].text, QStringLiteral("42"));
        QCOMPARE(b.lines[1].confidence, 0.0);
        QCOMPARE(b.lines[1].boundingBox, NativeOcrBoundingBox{});

        // Compares the exact text, which fixes key order and number form: 80.0 is written as 80
        // and 1.5 keeps its fraction. In a raw string \n is a backslash and a letter, so the line
        // break must come out escaped.
        QCOMPARE(NativeOcrTextBlock::listToJson(result.blocks),
                 QStringLiteral(
                     R"([{"text":"Hello\n42","confidence":80,"boundingBox":{"x":1.5,"y":2,"width":0,"height":12},)"
                     R"("lines":[{"text":"Hello","confidence":0.9,"boundingBox":{"x":1,"y":2,"width":30,"height":10}},)"
                     R"({"text":"42","confidence":0,"boundingBox":{"x":0,"y":0,"width":0,"height":0}}]}])"));
    }

    void recognizeEmptyReplyGivesDefaults()
    {
        // The text key is present but null and the other keys are absent; both cases must lead to
        // defaults, not to NativeOcrReplyError.
        FakeMethodChannel channel(
            FakeMethodChannel::replyTo(QStringLiteral("recognizeImage"),
                                       QVariantMap{{QStringLiteral("text"), QVariant()}}));
        NativeOcrPlatform platform(channel);
        const NativeOcrPageResult result =
            awaitTask(platform.recognizeImage(QStringLiteral("/a.png"), {}));
        QCOMPARE(result.text, QString());
        // QCOMPARE treats null and empty strings as equal, so the line above cannot tell them
        // apart. The result must be empty but not null.
        QVERIFY(!result.text.isNull());
        QVERIFY(result.blocks.isEmpty());
        QCOMPARE(result.averageConfidence, 0.0);
        QCOMPARE(result.lowConfidenceLineCount, 0);
        QCOMPARE(NativeOcrTextBlock::listToJson(result.blocks), QStringLiteral("[]"));
    }

    void recognizeWrongTypesFail_data()
    {
        QTest::addColumn<QVariantMap>("reply");
        // Puts one faulty entry in an otherwise empty block, so the failure proves that the check
        // reaches inside the block list. lineWith does the same one level deeper, inside a block's
        // lines.
        const auto blockWith = [](const QString &key, const QVariant &value) {
            return QVariantMap{{QStringLiteral("blocks"), QVariantList{QVariantMap{{key, value}}}}};
        };
        const auto lineWith = [](const QString &key, const QVariant &value) {
            return QVariantMap{{QStringLiteral("blocks"),
                                QVariantList{QVariantMap{{QStringLiteral("lines"),
                                                          QVariantList{QVariantMap{{key, value}}}}}}}};
        };
        QTest::newRow("blocks not a list")
            << QVariantMap{{QStringLiteral("blocks"), QVariantMap{}}};
        QTest::newRow("average as text")
            << QVariantMap{{QStringLiteral("averageConfidence"), QStringLiteral("0.9")}};
        // A bool is not taken as a number, so true does not pass as a count of 1.
        QTest::newRow("low count as bool")
            << QVariantMap{{QStringLiteral("lowConfidenceLineCount"), true}};
        QTest::newRow("block confidence") << blockWith(QStringLiteral("confidence"),
                                                       QStringLiteral("high"));
        // Four numbers in a list are no substitute for a map with x, y, width and height.
        QTest::newRow("block box not a map")
            << blockWith(QStringLiteral("boundingBox"), QVariantList{1, 2, 3, 4});
        // Numeric text is not converted either: "1" fails although 1 would be accepted.
        QTest::newRow("block box coordinate")
            << blockWith(QStringLiteral("boundingBox"), box(QStringLiteral("1"), 0, 0, 0));
        QTest::newRow("block lines not a list") << blockWith(QStringLiteral("lines"), 5);
        QTest::newRow("line confidence") << lineWith(QStringLiteral("confidence"), QVariantList{});
        QTest::newRow("line box") << lineWith(QStringLiteral("boundingBox"), QStringLiteral("0,0"));
    }

    void recognizeWrongTypesFail()
    {
        QFETCH(QVariantMap, reply);
        FakeMethodChannel channel(
            FakeMethodChannel::replyTo(QStringLiteral("recognizeImage"), reply));
        NativeOcrPlatform platform(channel);
        QVERIFY_THROWS_EXCEPTION(NativeOcrReplyError,
                                 awaitTask(platform.recognizeImage(QStringLiteral("/a.png"),
                                                                        {})));
    }

    // The first two replies, which availability would report as "unsupported_platform", must fail
    // here with the fixed code "invalid_result". A host error keeps its own code and message.
    void recognizeFailuresReachCaller_data()
    {
        QTest::addColumn<Handler>("handler");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("reply not a map")
            << FakeMethodChannel::replyTo(QStringLiteral("recognizeImage"), QVariantList{})
            << "invalid_result" << "Native OCR returned an invalid result";
        QTest::newRow("reply none")
            << FakeMethodChannel::replyTo(QStringLiteral("recognizeImage"), QVariant())
            << "invalid_result" << "Native OCR returned an invalid result";
        QTest::newRow("host error")
            << throwing(PlatformException(QStringLiteral("timeout"), QStringLiteral("too slow")))
            << "timeout" << "too slow";
    }

    void recognizeFailuresReachCaller()
    {
        QFETCH(Handler, handler);
        FakeMethodChannel channel(handler);
        NativeOcrPlatform platform(channel);
        // The catch is written out because both code and message are compared. QFAIL leaves the
        // function if nothing was thrown, and an exception of another type is not caught here.
        try {
            awaitTask(platform.recognizeImage(QStringLiteral("/a.png"), {}));
            QFAIL("recognizeImage did not fail");
        } catch (const PlatformException &error) {
            QTEST(error.code(), "code");
            QTEST(error.message(), "message");
        }
    }

    // The missing plugin error passes through with its own type, not wrapped in a
    // PlatformException, so callers can tell it from a host failure.
    void recognizeWithoutHandlerFails()
    {
        FakeMethodChannel channel(missing());
        NativeOcrPlatform platform(channel);
        QVERIFY_THROWS_EXCEPTION(MissingPluginException,
                                 awaitTask(platform.recognizeImage(QStringLiteral("/a.png"),
                                                                        {})));
    }

    void failureTexts()
    {
        const PlatformException error(QStringLiteral("invalid_result"),
                                      QStringLiteral("Native OCR returned an invalid result"));
        // The text ends in two nulls after code and message, and these are part of the expected
        // form.
        QCOMPARE(QString::fromUtf8(error.what()),
                 QStringLiteral("PlatformException(invalid_result, Native OCR returned an invalid "
                                "result, null, null)"));
        // A whole double keeps its fraction, so 2.0 is distinct from the integer 1 beside it. Null
        // is spelled out and text stands without quotes.
        QCOMPARE(methodValueText(QVariantList{1, 2.0, QVariant(), QStringLiteral("a")}),
                 QStringLiteral("[1, 2.0, null, a]"));
    }
};

// Starts a QCoreApplication without a display. The moc output is included below because a Q_OBJECT
// class declared in a source file needs it in the same unit.
QTEST_GUILESS_MAIN(TestNativeOcrPlatform)
#include "tst_native_ocr_platform.moc"
