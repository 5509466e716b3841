#pragma once

#include "models/pemmo_model_profile.h"
#include "repositories/native_llm_repository.h"
#include "services/pemmo_model_store.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class PemmoModelStore;

// The model configuration as the settings watch it: loading until the first
// load from the store has landed, then the configuration, or the error state
// when it could not be read. Each change goes through the store and the
// configuration it returns becomes the state; a failing store operation
// throws to the caller and leaves the state as it was. Lives in the
// AppContainer.
class PemmoModelNotifier : public QObject
{
    Q_OBJECT
public:
    enum class Status { Loading, Data, Error };

    PemmoModelNotifier(PemmoModelStore &store, NativeLlmRepository &repository,
                       QObject *parent = nullptr);

    Status status() const { return m_status; }
    bool isLoading() const { return m_status == Status::Loading; }
    // The configuration; none while loading and after a failed load.
    const std::optional<PemmoModelConfigState> &value() const { return m_value; }
    // The reason of a failed load (the error's text).
    const QString &errorText() const { return m_error; }
    // The default profile of the configuration, when there is one.
    std::optional<PemmoModelProfile> defaultProfile() const;

    // Loads the configuration once; later calls wait for that same load.
    QCoro::Task<void> build();

    // No key (or an empty one) keeps the stored key of the profile.
    QCoro::Task<void> saveProfile(PemmoModelProfile profile, std::optional<QString> apiKey);
    // The removal says which key stayed in the key store.
    QCoro::Task<PemmoModelRemoval> deleteProfile(QString id);
    QCoro::Task<void> setDefaultProfile(QString id);
    QCoro::Task<void> setCustomModelEnabled(bool enabled);
    // Starts again from the empty configuration (the stored text and the keys
    // it names are removed); the way out of a configuration that cannot be
    // read. A failure leaves the state as it was; keys that stay in the key
    // store do not keep the settings (the removal names them).
    QCoro::Task<PemmoModelRemoval> resetConfiguration();
    // One request to the profile's service with exactly this key; its
    // failures reach the caller.
    QCoro::Task<NativeLlmConnectionResult> testProfile(PemmoModelProfile profile, QString apiKey);

    PemmoModelStore &store() { return m_store; }

signals:
    void changed();

private:
    void setValue(PemmoModelConfigState value);

    PemmoModelStore &m_store;
    NativeLlmRepository &m_repository;
    Status m_status = Status::Loading;
    std::optional<PemmoModelConfigState> m_value;
    QString m_error;
    bool m_buildStarted = false;
};
