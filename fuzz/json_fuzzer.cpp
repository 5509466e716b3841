// The JSON reader, every record's JSON reading, and the three JSON stores of
// the documents folder reading a file of that text.
#include "fuzz_support.h"

#include "models/assistant_event.h"
#include "models/assistant_models.h"
#include "models/auth_models.h"
#include "models/image_ocr_page.h"
#include "models/llm_tool_call.h"
#include "models/note_body.h"
#include "models/pemmo_model_profile.h"
#include "models/pemmo_user_memory.h"
#include "models/reading_annotation.h"
#include "storage/json_file_stores.h"
#include "utils/app_error.h"
#include "utils/json_value.h"

#include <cmath>

namespace {

// The record itself is discarded: what counts is that reading ends normally or with AppError.
// Another exception type escapes and stops the run.
template<typename Record> void readRecord(const JsonObject &object)
{
    try {
        Record::fromJson(object);
    } catch (const AppError &) {
    }
}

// The same object goes to every type, so a reader also meets objects shaped for another record,
// with fields absent or of the wrong kind. A new record type has to be added here to be covered.
void readRecords(const JsonObject &object)
{
    readRecord<AssistantEvent>(object);
    readRecord<AssistantSource>(object);
    readRecord<AssistantAction>(object);
    readRecord<AssistantProposedOperation>(object);
    readRecord<LlmCallMetadata>(object);
    readRecord<AssistantMessage>(object);
    readRecord<AssistantBookContext>(object);
    readRecord<AssistantNoteContext>(object);
    readRecord<AssistantChatResult>(object);
    readRecord<AssistantStreamEvent>(object);
    readRecord<AssistantHomePayload>(object);
    readRecord<AuthUser>(object);
    readRecord<AuthSession>(object);
    readRecord<VerificationChallenge>(object);
    readRecord<PhoneCodeResponse>(object);
    readRecord<AuthFormDraft>(object);
    readRecord<ImageOcrPage>(object);
    readRecord<LlmToolCall>(object);
    readRecord<NoteBlock>(object);
    readRecord<NoteBody>(object);
    readRecord<PemmoModelProfile>(object);
    readRecord<PemmoUserMemory>(object);
    readRecord<ReadingAnnotation>(object);
}

// One text serves as all three files, rewritten for each input before the stores read them. Each
// read has its own try, so a refusal by one still lets the others run.
void readStores(const QByteArray &bytes)
{
    JsonFileStores stores(FuzzSupport::scratchDir());
    FuzzSupport::writeScratchFile(JsonFileStores::annotationsFileName, bytes);
    FuzzSupport::writeScratchFile(JsonFileStores::imageOcrFileName, bytes);
    FuzzSupport::writeScratchFile(JsonFileStores::userMemoryFileName, bytes);
    try {
        stores.readAllAnnotations();
    } catch (const AppError &) {
    }
    try {
        stores.readAllImageOcrPages();
    } catch (const AppError &) {
    }
    try {
        stores.getPemmoUserMemory();
    } catch (const AppError &) {
    }
}

// Walks the value depth first and stops at the first infinite or NaN number. In {"a":[1,1e999]} it
// goes through the member and the array, passes 1 and returns true at 1e999. The loops run without
// a type test, so they rely on arrayRef() and objectRef() being empty for other kinds of value.
bool hasNonFinite(const JsonValue &value)
{
    if (value.isReal())
        return !std::isfinite(value.toReal());
    for (const JsonValue &item : value.arrayRef()) {
        if (hasNonFinite(item))
            return true;
    }
    for (const JsonObject::Member &member : value.objectRef()) {
        if (hasNonFinite(member.second))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes = FuzzSupport::bytes(data, size);
    const std::optional<JsonValue> value = JsonValue::parse(bytes);
    if (value) {
        // What is written reads back as the same value, except that a
        // number too large for a double (read as infinite) is written as
        // null; writing that again changes nothing.
        const QByteArray written = value->toJsonBytes();
        const std::optional<JsonValue> again = JsonValue::parse(written);
        // Has to come before the next check, which dereferences it.
        FUZZ_CHECK(again);
        // For 1e999 the value is infinite but reads back as null, so comparing values would fail;
        // the bytes are compared instead, "null" with "null".
        FUZZ_CHECK(hasNonFinite(*value) ? again->toJsonBytes() == written : *again == *value);
        if (value->isObject())
            readRecords(value->objectRef());
        // Goes one level deep: [{"a":1},[{"b":2}]] hands over {"a":1} alone.
        for (const JsonValue &item : value->arrayRef()) {
            if (item.isObject())
                readRecords(item.objectRef());
        }
    }
    // Outside any try, so this call has to take arbitrary text without throwing. Like the stores
    // below, it also gets text that JsonValue::parse refused.
    NoteBody::fromJsonString(QString::fromUtf8(bytes));
    readStores(bytes);
    return 0;
}
