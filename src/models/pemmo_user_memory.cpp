/*
 * Converts the learner memory between its record and two JSON forms. Reading tries the camel-case
 * key, then for most two-word names the snake-case one, keeps the record's default for what is
 * missing and throws on a wrong type. Writing has two separate paths: a storage form with the keys
 * that reading tries first, and a backend form with snake-case keys and no samples. A new field
 * has to go into both fromJson and toJson, or it is lost on the next save and load.
 */
#include "models/pemmo_user_memory.h"

#include "models/assistant_json.h"
#include "utils/app_error.h"

namespace {

// The value under the camel-case key, or under the snake-case one when the
// first is absent or null.
const JsonValue &either(const JsonObject &object, QStringView camel, QStringView snake)
{
    const JsonValue &value = object.value(camel);
    // Only null moves on to the second key. A camel-case value of the wrong type counts as found,
    // so {"updatedAt": 5, "updated_at": "..."} is rejected by the caller instead of falling back.
    // An empty snake name means there is no second key, and the null goes back to the caller.
    if (!value.isNull() || snake.isEmpty())
        return value;
    return object.value(snake);
}

// Strict about the list, lenient about its elements: a text or number in place of the list throws,
// while a number inside it is turned into text. Null and an empty array both give an empty list.
// The error names the camel-case key even when the value came from the snake-case one.
QStringList textList(const JsonObject &object, QStringView camel, QStringView snake = {})
{
    const JsonValue &value = either(object, camel, snake);
    if (value.isNull())
        return {};
    if (!value.isArray())
        throw JsonFormatError(QStringLiteral("\"%1\" is not a list").arg(camel));
    QStringList list;
    for (const JsonValue &element : value.arrayRef())
        list.append(element.toDisplayText());
    return list;
}

} // namespace

PemmoUserMemory PemmoUserMemory::fromJson(const JsonObject &object)
{
    PemmoUserMemory memory;

    const JsonValue &version = object.value(u"version");
    // The key is spelled the same in both forms, so a plain lookup is enough; the same goes for
    // "confidence" below.
    if (version.isNumber())
        memory.version = version.toTruncatedInteger(1);
    else if (!version.isNull())
        throw JsonFormatError(QStringLiteral("\"version\" is not a number"));

    const JsonValue &summary = either(object, u"learningFocusSummary", u"learning_focus_summary");
    if (summary.isString())
        memory.learningFocusSummary = summary.stringRef();
    else if (!summary.isNull())
        throw JsonFormatError(QStringLiteral("\"learningFocusSummary\" is not a text"));

    memory.subjectPreferences = textList(object, u"subjectPreferences", u"subject_preferences");
    memory.difficultyPatterns = textList(object, u"difficultyPatterns", u"difficulty_patterns");
    memory.explanationPreferences
        = textList(object, u"explanationPreferences", u"explanation_preferences");

    const JsonValue &ids = either(object, u"activeBookIds", u"active_book_ids");
    if (ids.isArray()) {
        // Ids are checked one by one, unlike the text lists: a single text or null among them, as
        // in [3, "4"], fails the whole record instead of being skipped.
        for (const JsonValue &id : ids.arrayRef()) {
            if (!id.isNumber())
                throw JsonFormatError(
                    QStringLiteral("\"activeBookIds\" holds a value that is not a number"));
            memory.activeBookIds.append(id.toTruncatedInteger());
        }
    } else if (!ids.isNull()) {
        throw JsonFormatError(QStringLiteral("\"activeBookIds\" is not a list"));
    }

    memory.activeBookTitles = textList(object, u"activeBookTitles", u"active_book_titles");
    memory.recentTopicKeywords = textList(object, u"recentTopicKeywords", u"recent_topic_keywords");
    // These three leave out the snake-case name, so either() stops at the camel-case key.
    memory.recentQuestionSamples = textList(object, u"recentQuestionSamples");
    memory.recentNoteSamples = textList(object, u"recentNoteSamples");
    memory.recentBookSamples = textList(object, u"recentBookSamples");

    const JsonValue &confidence = object.value(u"confidence");
    if (confidence.isNumber())
        memory.confidence = confidence.toReal();
    else if (!confidence.isNull())
        throw JsonFormatError(QStringLiteral("\"confidence\" is not a number"));

    const JsonValue &updatedAt = either(object, u"updatedAt", u"updated_at");
    if (updatedAt.isString()) {
        // The type is strict but the content is not: the number 5 throws, while the text
        // "yesterday" leaves the time that was set when memory was constructed.
        if (const auto parsed = Timestamp::parseIso8601(updatedAt.stringRef()))
            memory.updatedAt = *parsed;
    } else if (!updatedAt.isNull()) {
        throw JsonFormatError(QStringLiteral("\"updatedAt\" is not a text"));
    }
    return memory;
}

JsonObject PemmoUserMemory::toJson() const
{
    const auto texts = [](const QStringList &list) {
        return JsonValue::fromStringList(list);
    };
    JsonArray ids;
    for (const qint64 id : activeBookIds)
        ids.push_back(id);

    JsonObject o;
    o.insert(QStringLiteral("version"), version);
    o.insert(QStringLiteral("learningFocusSummary"), learningFocusSummary);
    o.insert(QStringLiteral("subjectPreferences"), texts(subjectPreferences));
    o.insert(QStringLiteral("difficultyPatterns"), texts(difficultyPatterns));
    o.insert(QStringLiteral("explanationPreferences"), texts(explanationPreferences));
    // The array is moved, not copied, so ids must not be used after this line.
    o.insert(QStringLiteral("activeBookIds"), std::move(ids));
    o.insert(QStringLiteral("activeBookTitles"), texts(activeBookTitles));
    o.insert(QStringLiteral("recentTopicKeywords"), texts(recentTopicKeywords));
    o.insert(QStringLiteral("recentQuestionSamples"), texts(recentQuestionSamples));
    o.insert(QStringLiteral("recentNoteSamples"), texts(recentNoteSamples));
    o.insert(QStringLiteral("recentBookSamples"), texts(recentBookSamples));
    o.insert(QStringLiteral("confidence"), confidence);
    // fromJson parses this text back, so the format must stay one that Timestamp::parseIso8601
    // accepts; otherwise the time would turn into the moment of loading.
    o.insert(QStringLiteral("updatedAt"), updatedAt.toLocalIso8601());
    return o;
}

// fromJson can read this form as well through its snake-case fallbacks, but the three sample lists
// then come back empty. It is therefore no substitute for toJson when storing.
JsonObject PemmoUserMemory::toApiJson() const
{
    JsonArray ids;
    for (const qint64 id : activeBookIds)
        ids.push_back(id);

    JsonObject o;
    o.insert(QStringLiteral("version"), version);
    o.insert(QStringLiteral("learning_focus_summary"), learningFocusSummary);
    o.insert(QStringLiteral("subject_preferences"), JsonValue::fromStringList(subjectPreferences));
    o.insert(QStringLiteral("difficulty_patterns"), JsonValue::fromStringList(difficultyPatterns));
    o.insert(QStringLiteral("explanation_preferences"),
             JsonValue::fromStringList(explanationPreferences));
    o.insert(QStringLiteral("active_book_ids"), std::move(ids));
    o.insert(QStringLiteral("active_book_titles"), JsonValue::fromStringList(activeBookTitles));
    o.insert(QStringLiteral("recent_topic_keywords"),
             JsonValue::fromStringList(recentTopicKeywords));
    o.insert(QStringLiteral("confidence"), confidence);
    o.insert(QStringLiteral("updated_at"), AssistantJson::apiDate(updatedAt));
    return o;
}
