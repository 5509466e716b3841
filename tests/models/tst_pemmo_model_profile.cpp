/*
 * Checks how a model profile is read from JSON, written back and validated, and how a
 * configuration state picks its default profile. JSON text goes through parse() into
 * PemmoModelProfile::fromJson(), and the tests then compare fields or expect a JsonFormatError.
 * Missing keys and an unreadable time fall back to defaults, while values of a wrong type or out
 * of range are refused. The tests share no state, so they can run in any order.
 */
#include "models/pemmo_model_profile.h"
#include "utils/app_error.h"

#include <QtTest/QtTest>

class TestPemmoModelProfile : public QObject
{
    Q_OBJECT

private:
    // Text that does not parse yields an empty object, which reads as a profile full of defaults.
    // A typo in a refusal row therefore shows up as a missing exception, not as a false pass.
    static JsonObject parse(const QString &text)
    {
        const std::optional<JsonValue> value = JsonValue::parse(QStringView(text));
        return value ? value->toObject() : JsonObject();
    }

private slots:
    void missingKeysTakeTheDefaults()
    {
        // Taken before the profile is read, so it is a lower bound for the two times that
        // fromJson() has to fill in itself.
        const Timestamp before = Timestamp::now();
        // An explicit null for is_default has to behave like a missing key, while id shows that a
        // given value still gets through.
        const PemmoModelProfile profile = PemmoModelProfile::fromJson(
            parse(QStringLiteral(R"({"id": "p1", "is_default": null})")));
        QCOMPARE(profile.id, QStringLiteral("p1"));
        QCOMPARE(profile.providerType, QStringLiteral("openai_compatible"));
        // QString compares null and empty as equal, so this accepts either.
        QCOMPARE(profile.apiKeyRef, QString());
        QCOMPARE(profile.path, QStringLiteral("/chat/completions"));
        QCOMPARE(profile.isDefault, false);
        QCOMPARE(profile.enabled, true);
        QCOMPARE(profile.supportsStreaming, true);
        QCOMPARE(profile.timeoutSeconds, 45);
        QCOMPARE(profile.temperature, 0.7);
        QCOMPARE(profile.topP, 1.0);
        // QCOMPARE allows doubles a relative tolerance, which shrinks to nothing at zero, so this
        // needs an exact 0.0.
        QCOMPARE(profile.frequencyPenalty, 0.0);
        QCOMPARE(profile.enableReasoning, false);
        QCOMPARE(profile.reasoningEffort, QStringLiteral("medium"));
        QVERIFY(profile.customHeaders.isEmpty());
        QVERIFY(profile.createdAt >= before);
        QVERIFY(profile.updatedAt >= before);
    }

    void writesTwentyKeysAndReadsThemBack()
    {
        PemmoModelProfile profile = PemmoModelProfile::create(
            QStringLiteral("p1"), QStringLiteral("Mine"), QStringLiteral("https://llm.test/v1"),
            QStringLiteral("ref-1"), QStringLiteral("m-1"), true);
        // Zero is a real setting here. A reader that took it for a missing value would bring back
        // 0.7 and break the round trip.
        profile.temperature = 0.0;
        profile.timeoutSeconds = 90;
        // The names are deliberately out of alphabetical order, so a container that sorts its keys
        // would fail the final comparison.
        profile.customHeaders = {{QStringLiteral("X-Zeta"), QStringLiteral("1")},
                                 {QStringLiteral("X-Alpha"), QStringLiteral("2")}};
        profile.createdAt = Timestamp::fromLocal(2024, 5, 1, 8, 30, 0, 123456);
        const JsonObject json = profile.toJson();
        // The keys are collected in iteration order, so the comparison fixes their order in the
        // output as well as their names.
        QStringList keys;
        for (const auto &member : json)
            keys << member.first;
        QCOMPARE(keys,
                 QStringList({"id",
                              "name",
                              "provider_type",
                              "base_url",
                              "api_key_ref",
                              "model",
                              "path",
                              "is_default",
                              "enabled",
                              "supports_streaming",
                              "timeout_seconds",
                              "temperature",
                              "top_p",
                              "frequency_penalty",
                              "presence_penalty",
                              "enable_reasoning",
                              "reasoning_effort",
                              "custom_headers",
                              "created_at",
                              "updated_at"}));
        // A whole number must keep its decimal part in the text: 0.0 is written as 0.0, not as 0.
        QVERIFY(JsonValue(json).toJsonText().contains(QLatin1String("\"temperature\":0.0")));
        // The time is written as local time without a zone offset and with all six fraction
        // digits, so 123456 microseconds become .123456.
        QCOMPARE(json.value(u"created_at").toString(),
                 QStringLiteral("2024-05-01T08:30:00.123456"));
        // Headers keep the order the user gave.
        QCOMPARE(PemmoModelProfile::fromJson(json), profile);
    }

    void headerValuesAreTakenAsText()
    {
        // Numbers and booleans become their JSON spelling, 3 to "3" and true to "true", unlike the
        // model key, where a number is refused.
        const PemmoModelProfile profile = PemmoModelProfile::fromJson(
            parse(QStringLiteral(R"({"custom_headers": {"X-Num": 3, "X-Flag": true}})")));
        QCOMPARE(profile.customHeaders,
                 ModelHeaderList({{QStringLiteral("X-Num"), QStringLiteral("3")},
                                  {QStringLiteral("X-Flag"), QStringLiteral("true")}}));
    }

    void unparsableTimeIsNow()
    {
        const Timestamp before = Timestamp::now();
        // A time that is text but no date is replaced by the current time, where other bad values
        // raise an error.
        const PemmoModelProfile profile
            = PemmoModelProfile::fromJson(parse(QStringLiteral(R"({"created_at": "yesterday"})")));
        QVERIFY(profile.createdAt >= before);
    }

    void refusesBrokenValues_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("text for a boolean") << R"({"enabled": "yes"})";
        QTest::newRow("text for a number") << R"({"temperature": "0.5"})";
        QTest::newRow("headers not a map") << R"({"custom_headers": ["a"]})";
        QTest::newRow("number for a text") << R"({"model": 4})";
        // 1e999 is valid JSON syntax but exceeds the range of a double, so it stands for an
        // infinite value that has to be refused.
        QTest::newRow("infinite temperature") << R"({"temperature": 1e999})";
        QTest::newRow("infinite time-out") << R"({"timeout_seconds": -1e999})";
        QTest::newRow("time-out of 0") << R"({"timeout_seconds": 0})";
        // 0.5 is greater than zero, so a check for a positive number alone would let it through;
        // the lower limit is one whole second.
        QTest::newRow("time-out below 1 s") << R"({"timeout_seconds": 0.5})";
        QTest::newRow("negative time-out") << R"({"timeout_seconds": -3})";
    }

    void refusesBrokenValues()
    {
        QFETCH(QString, json);
        QVERIFY_THROWS_EXCEPTION(JsonFormatError, PemmoModelProfile::fromJson(parse(json)));
    }

    void validateRefusesNonFiniteAndNonPositive()
    {
        PemmoModelProfile profile;
        // A default-built profile must pass. If this call throws, the exception escapes and the
        // test fails here.
        profile.validate();
        profile.topP = std::numeric_limits<double>::quiet_NaN();
        QVERIFY_THROWS_EXCEPTION(JsonFormatError, profile.validate());
        // Put back to a valid value, so that the next exception can come from the time-out alone.
        profile.topP = 1.0;
        profile.timeoutSeconds = 0;
        QVERIFY_THROWS_EXCEPTION(JsonFormatError, profile.validate());
    }

    void defaultProfileIsMarkedElseFirstElseNone()
    {
        PemmoModelConfigState state;
        // With no profiles the result is empty and must not be dereferenced.
        QVERIFY(!state.defaultProfile());
        PemmoModelProfile a;
        a.id = QStringLiteral("a");
        PemmoModelProfile b;
        b.id = QStringLiteral("b");
        state.profiles = {a, b};
        QCOMPARE(state.defaultProfile()->id, QStringLiteral("a"));
        // The list holds copies, so the mark has to be set on the element in the state; changing b
        // would have no effect. The marked second profile now wins over the first.
        state.profiles[1].isDefault = true;
        QCOMPARE(state.defaultProfile()->id, QStringLiteral("b"));
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The moc include after it
// is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPemmoModelProfile)
#include "tst_pemmo_model_profile.moc"
