/*
 * Mirrors the model configuration held by the store. build() loads it once; each change awaits the
 * store and gives the returned configuration to setValue(), the one place that switches to Data. A
 * store failure throws before setValue() is reached. Loading and changes can overlap, so build()
 * applies its outcome only while the status is still Loading.
 */
#include "providers/pemmo_model_notifier.h"

#include "services/pemmo_model_store.h"
#include "utils/app_error.h"
#include "utils/logger.h"

#include <qcoro/qcorosignal.h>

namespace {

QString describe(const std::exception &error)
{
    if (const auto *appError = dynamic_cast<const AppError *>(&error))
        return appError->message();
    return QString::fromUtf8(error.what());
}

} // namespace

PemmoModelNotifier::PemmoModelNotifier(PemmoModelStore &store, NativeLlmRepository &repository,
                                       QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_repository(repository)
{
}

std::optional<PemmoModelProfile> PemmoModelNotifier::defaultProfile() const
{
    return m_value ? m_value->defaultProfile() : std::nullopt;
}

QCoro::Task<void> PemmoModelNotifier::build()
{
    if (m_buildStarted) {
        // Waits for the next changed(), which comes from the load or from a change that finished
        // before it. Once the status is Data or Error, the call returns at once and loads nothing.
        if (m_status == Status::Loading) {
            auto changed = qCoro(this, &PemmoModelNotifier::changed);
            co_await changed;
        }
        co_return;
    }
    // Set before the first wait, or a second call during the load would start another one.
    m_buildStarted = true;
    try {
        auto loading = m_store.load();
        PemmoModelConfigState loaded = co_await std::move(loading);
        // An operation that finished first already holds a newer configuration.
        if (m_status == Status::Loading)
            setValue(std::move(loaded));
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[PemmoModel][Warning] Configuration unreadable: ")
                    + describe(error));
        // A change that landed during the load has already set Data, and a late load error must
        // not cover it.
        if (m_status == Status::Loading) {
            m_status = Status::Error;
            m_error = describe(error);
            emit changed();
        }
    }
}

void PemmoModelNotifier::setValue(PemmoModelConfigState value)
{
    // Also leads out of Error: the old error text goes with it. All three fields are set before
    // the signal, so slots read a complete state.
    m_status = Status::Data;
    m_value = std::move(value);
    m_error.clear();
    emit changed();
}

QCoro::Task<void> PemmoModelNotifier::saveProfile(PemmoModelProfile profile,
                                                  std::optional<QString> apiKey)
{
    auto saving = m_store.upsertProfile(std::move(profile), std::move(apiKey));
    setValue(co_await std::move(saving));
}

QCoro::Task<PemmoModelRemoval> PemmoModelNotifier::deleteProfile(QString id)
{
    QCoro::Task<PemmoModelRemoval> deleting = m_store.deleteProfile(std::move(id));
    PemmoModelRemoval removal = co_await deleting;
    setValue(removal.state);
    co_return removal;
}

QCoro::Task<void> PemmoModelNotifier::setDefaultProfile(QString id)
{
    auto marking = m_store.setDefaultProfile(std::move(id));
    setValue(co_await std::move(marking));
}

QCoro::Task<void> PemmoModelNotifier::setCustomModelEnabled(bool enabled)
{
    auto switching = m_store.setCustomModelEnabled(enabled);
    setValue(co_await std::move(switching));
}

QCoro::Task<PemmoModelRemoval> PemmoModelNotifier::resetConfiguration()
{
    QCoro::Task<PemmoModelRemoval> resetting = m_store.resetConfiguration();
    PemmoModelRemoval removal = co_await resetting;
    setValue(removal.state);
    co_return removal;
}

QCoro::Task<NativeLlmConnectionResult> PemmoModelNotifier::testProfile(PemmoModelProfile profile,
                                                                       QString apiKey)
{
    // Touches neither the store nor the state, so a profile can be tried before it is saved.
    auto testing = m_repository.testProfile(std::move(profile), std::move(apiKey));
    co_return co_await std::move(testing);
}
