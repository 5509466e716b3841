/*
 * Turns one stored JSON text into a list of model profiles and writes it back whole after a
 * change, while API keys go through a separate key store. Changing operations load, alter the
 * loaded copy and save, so the preference text is the only configuration they share. Key and text
 * are two separate writes, and an operation that touches both handles the key first. When the text
 * no longer parses, loading throws, and a reset digs the key references out of the raw text
 * instead.
 */
#include "services/pemmo_model_store.h"

#include "storage/preference_store.h"

#include <QRegularExpression>
#include <QSet>

PemmoModelStore::PemmoModelStore(PreferenceStore &preferences, SecureKeyStore &keys)
    : m_preferences(preferences)
    , m_secrets(keys)
{
}

QList<PemmoModelProfile> PemmoModelStore::normalizeProfiles(QList<PemmoModelProfile> profiles)
{
    // The early return keeps first() below from running on an empty list, which has no first
    // element.
    if (profiles.isEmpty())
        return profiles;
    for (const PemmoModelProfile &profile : profiles) {
        if (profile.isDefault)
            return profiles;
    }
    profiles.first().isDefault = true;
    return profiles;
}

PemmoModelConfigState PemmoModelStore::parse(const QString &text)
{
    // Nothing stored arrives here from loadSync as an empty text and means a fresh configuration,
    // not a broken one.
    if (text.isEmpty())
        return {};
    QString error;
    const std::optional<JsonValue> json = JsonValue::parse(QStringView(text), &error);
    if (!json)
        throw ModelConfigError(QStringLiteral("The stored model settings cannot be read: ")
                               + error);
    if (!json->isObject())
        return {};
    const JsonObject &object = json->objectRef();
    PemmoModelConfigState state;
    // A JsonFormatError raised in this block is rethrown as ModelConfigError, so callers have one
    // error type for both broken JSON and wrong value kinds.
    try {
        const JsonValue &enabled = object.value(u"custom_model_enabled");
        if (!enabled.isNull() && !enabled.isBool())
            throw JsonFormatError(QStringLiteral("\"custom_model_enabled\" is not a boolean"));
        state.customModelEnabled = enabled.toBool(false);
        const JsonValue &profiles = object.value(u"profiles");
        if (!profiles.isNull() && !profiles.isArray())
            throw JsonFormatError(QStringLiteral("\"profiles\" is not a list"));
        for (const JsonValue &item : profiles.arrayRef()) {
            // Entries that are not objects are skipped without an error, and the next save, which
            // writes the whole state, drops them from the stored text.
            if (item.isObject())
                state.profiles.append(PemmoModelProfile::fromJson(item.objectRef()));
        }
    } catch (const JsonFormatError &formatError) {
        throw ModelConfigError(QStringLiteral("The stored model settings cannot be read: ")
                               + formatError.message());
    }
    state.profiles = normalizeProfiles(std::move(state.profiles));
    return state;
}

PemmoModelConfigState PemmoModelStore::loadSync() const
{
    return parse(m_preferences.getString(kPreferenceKey).value_or(QString()));
}

QCoro::Task<PemmoModelConfigState> PemmoModelStore::load()
{
    co_return loadSync();
}

QCoro::Task<void> PemmoModelStore::save(PemmoModelConfigState state)
{
    // All profiles are checked before the single write, so one bad profile leaves the former text
    // untouched.
    for (const PemmoModelProfile &profile : std::as_const(state.profiles))
        profile.validate();
    m_preferences.setString(kPreferenceKey, JsonValue(state.toJson()).toJsonText());
    co_return;
}

QCoro::Task<PemmoModelConfigState> PemmoModelStore::upsertProfile(PemmoModelProfile profile,
                                                                  std::optional<QString> apiKey)
{
    PemmoModelConfigState state = loadSync();
    // Checked before the key is written: a new profile refused only by save would leave a key
    // behind that no stored profile names.
    profile.validate();
    // A missing or blank key leaves the key store alone, so a profile can be edited without
    // entering its key again.
    if (apiKey && !apiKey->trimmed().isEmpty()) {
        QCoro::Task<void> saveKey = m_secrets.saveApiKey(apiKey->trimmed(), profile.apiKeyRef);
        co_await saveKey;
    }
    profile.updatedAt = Timestamp::now();
    QList<PemmoModelProfile> profiles;
    // Replacing moves the profile: with a, b, c stored, saving b gives a, c, b.
    for (const PemmoModelProfile &stored : std::as_const(state.profiles)) {
        if (stored.id != profile.id)
            profiles.append(stored);
    }
    profiles.append(std::move(profile));
    state.profiles = normalizeProfiles(std::move(profiles));
    QCoro::Task<void> saving = save(state);
    co_await saving;
    co_return state;
}

QCoro::Task<PemmoModelRemoval> PemmoModelStore::deleteProfile(QString id)
{
    PemmoModelConfigState state = loadSync();
    std::optional<PemmoModelProfile> removed;
    QList<PemmoModelProfile> kept;
    for (const PemmoModelProfile &profile : std::as_const(state.profiles)) {
        if (profile.id == id)
            removed = profile;
        else
            kept.append(profile);
    }
    PemmoModelRemoval removal;
    if (removed && !removed->apiKeyRef.isEmpty()) {
        try {
            QCoro::Task<void> deleting = m_secrets.deleteApiKey(removed->apiKeyRef);
            co_await deleting;
        } catch (const SecureKeyStoreError &error) {
            // The failure is only noted: the profile is still dropped below, and the returned
            // reference lets the caller name the key that was not deleted.
            removal.keysLeft.append(removed->apiKeyRef);
            removal.keyFailure = error;
        }
    }
    state.profiles = normalizeProfiles(std::move(kept));
    if (state.profiles.isEmpty())
        state.customModelEnabled = false;
    QCoro::Task<void> saving = save(state);
    co_await saving;
    removal.state = std::move(state);
    co_return removal;
}

QCoro::Task<PemmoModelConfigState> PemmoModelStore::setDefaultProfile(QString id)
{
    PemmoModelConfigState state = loadSync();
    for (PemmoModelProfile &profile : state.profiles)
        profile.isDefault = profile.id == id;
    state.profiles = normalizeProfiles(std::move(state.profiles));
    QCoro::Task<void> saving = save(state);
    co_await saving;
    co_return state;
}

QCoro::Task<PemmoModelConfigState> PemmoModelStore::setCustomModelEnabled(bool enabled)
{
    PemmoModelConfigState state = loadSync();
    state.customModelEnabled = enabled;
    QCoro::Task<void> saving = save(state);
    co_await saving;
    co_return state;
}

QCoro::Task<std::optional<QString>> PemmoModelStore::readApiKey(PemmoModelProfile profile)
{
    if (profile.apiKeyRef.isEmpty())
        co_return std::nullopt;
    QCoro::Task<std::optional<QString>> reading = m_secrets.readApiKey(profile.apiKeyRef);
    auto result = co_await reading;
    co_return result;
}

namespace {

// The key references a stored text names, read as leniently as possible (the
// text may be broken JSON or hold profiles that no longer parse), and how many
// of its profiles name none that can be read: their keys cannot be looked for.
struct StoredKeyRefs
{
    QStringList refs;
    int lost = 0;
};

StoredKeyRefs keyRefsIn(const QString &text)
{
    QSet<QString> refs;
    int lost = 0;
    if (const std::optional<JsonValue> json = JsonValue::parse(QStringView(text))) {
        for (const JsonValue &item : json->objectRef().value(u"profiles").arrayRef()) {
            if (!item.isObject())
                continue;
            const JsonValue &ref = item.objectRef().value(u"api_key_ref");
            if (ref.isString() && !ref.stringRef().isEmpty())
                refs.insert(ref.stringRef());
            else
                ++lost;
        }
    } else {
        // The group takes escaped characters whole, so an escaped quote inside a reference does
        // not end it. A reference cut off before its closing quote does not match at all.
        static const QRegularExpression pattern(
            QStringLiteral(R"re("api_key_ref"\s*:\s*"((?:[^"\\]|\\.)*)")re"));
        int named = 0;
        for (const QRegularExpressionMatch &match : pattern.globalMatch(text)) {
            ++named;
            // Unescape through the JSON reader; a broken escape is kept raw.
            const QString quoted = QLatin1Char('"') + match.captured(1) + QLatin1Char('"');
            const std::optional<JsonValue> ref = JsonValue::parse(QStringView(quoted));
            const QString value = ref ? ref->stringRef() : match.captured(1);
            if (!value.isEmpty())
                refs.insert(value);
        }
        // Every stored profile begins with its id; one whose reference is
        // cut off or garbled names an id and no reference.
        static const QRegularExpression profileStart(QStringLiteral(R"re("id"\s*:)re"));
        int profiles = 0;
        for (auto it = profileStart.globalMatch(text); it.hasNext(); it.next())
            ++profiles;
        // Two ids and one matched reference give 1 lost. The floor of 0 covers a text with more
        // references than ids, such as one whose beginning is gone.
        lost = std::max(0, profiles - named);
    }
    QStringList list(refs.begin(), refs.end());
    // A QSet has no fixed order; sorting makes the order of deletions, and so which failure is
    // kept as the first, repeatable.
    list.sort();
    return {list, lost};
}

} // namespace

QCoro::Task<PemmoModelRemoval> PemmoModelStore::resetConfiguration()
{
    // Read raw rather than through loadSync, which throws on the very texts a reset is for.
    const QString text = m_preferences.getString(kPreferenceKey).value_or(QString());
    PemmoModelRemoval removal;
    const StoredKeyRefs stored = keyRefsIn(text);
    removal.keysNotFound = stored.lost;
    for (const QString &ref : stored.refs) {
        try {
            QCoro::Task<void> deleting = m_secrets.deleteApiKey(ref);
            co_await deleting;
        } catch (const SecureKeyStoreError &error) {
            removal.keysLeft.append(ref);
            if (!removal.keyFailure)
                removal.keyFailure = error;
        }
    }
    // Removed last, because the references come from this text: an unexpected exception in the
    // loop leaves it in place for another try.
    m_preferences.remove(kPreferenceKey);
    co_return removal;
}
