/*
 * Keeps the chosen persona in memory above its stored id. The first future() reads the preference
 * and announces the result through changed(). selectPersona() writes the id before it switches, so
 * a store that throws leaves the old persona in place.
 */
#include "providers/pemmo_persona_notifier.h"

#include "storage/preference_store.h"
#include "utils/logger.h"

PemmoPersonaNotifier::PemmoPersonaNotifier(PreferenceStore &preferences, QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
{
}

PemmoPersonaProfile PemmoPersonaNotifier::build()
{
    return PemmoPersonaCatalog::resolveById(m_preferences.getString(kPreferenceKey));
}

QCoro::Task<PemmoPersonaProfile> PemmoPersonaNotifier::future()
{
    // Already filled after selectPersona(), so the preference is not read then.
    if (!m_value) {
        m_value = build();
        emit changed(*m_value);
    }
    // A copy: QCoro's return_value moves from a non-const lvalue.
    co_return PemmoPersonaProfile(*m_value);
}

QCoro::Task<void> PemmoPersonaNotifier::selectPersona(QString id)
{
    const PemmoPersonaProfile persona = PemmoPersonaCatalog::resolveById(id);
    m_preferences.setString(kPreferenceKey, persona.id);
    Logger::log(QStringLiteral("[Pemmo][Persona] Switched persona: id=") + persona.id);
    m_value = persona;
    emit changed(persona);
    co_return;
}
