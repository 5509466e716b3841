#pragma once

#include "models/pemmo_persona.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class PreferenceStore;

// The persona the user chose, remembered in the preference
// "pemmo_persona_id". Loads on first read; any stored text resolves to a
// persona, so an id of another version reads as the default and stays
// stored until the next choice. Lives in the AppContainer.
class PemmoPersonaNotifier : public QObject
{
    Q_OBJECT
public:
    static inline const QString kPreferenceKey = QStringLiteral("pemmo_persona_id");

    explicit PemmoPersonaNotifier(PreferenceStore &preferences, QObject *parent = nullptr);

    // None until the stored choice has been read.
    const std::optional<PemmoPersonaProfile> &value() const { return m_value; }
    // The current persona, reading the stored choice when not yet loaded. A
    // failing preference store fails the task.
    QCoro::Task<PemmoPersonaProfile> future();

    // Resolves the id, stores the resolved persona's id (so an unknown id
    // stores the default), logs it and switches.
    QCoro::Task<void> selectPersona(QString id);

signals:
    void changed(const PemmoPersonaProfile &persona);

private:
    PemmoPersonaProfile build();

    PreferenceStore &m_preferences;
    std::optional<PemmoPersonaProfile> m_value;
};
