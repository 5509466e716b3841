#include "app/bootstrap.h"

#include "platform/screen_orientation.h"
#include "services/tts_service.h"
#include "utils/app_paths.h"
#include "utils/error_text.h"
#include "utils/logger.h"

#include <exception>

namespace {

const QString kOnboardingDone = QStringLiteral("theme_onboarding_done");

// Runs one awaited step; its failure is logged and start-up goes on.
QCoro::Task<void> runStep(const std::function<QCoro::Task<void>(AppContainer &)> &step,
                          AppContainer &container, const QString &success,
                          const QString &failurePrefix)
{
    std::exception_ptr error;
    try {
        if (step)
            co_await step(container);
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        Logger::log(failurePrefix + errorText(error));
    else
        Logger::log(success);
}

} // namespace

StartupSteps StartupSteps::standard()
{
    StartupSteps steps;
    // Reading the repository from the container creates it, which starts
    // opening the database; both storage steps throw on failure.
    steps.initRepository = [](AppContainer &container) -> QCoro::Task<void> {
        return container.repository().init();
    };
    steps.initBuiltInTags = [](AppContainer &container) -> QCoro::Task<void> {
        return container.repository().initBuiltInTags();
    };
    // Not awaited: the speech service catches its own errors, and the task
    // runs to its end on its own.
    steps.startSpeechService = [](AppContainer &container) { container.ttsService().init(); };
    return steps;
}

QCoro::Task<BootstrapResult> bootstrapApp(StartupSteps steps, AppContainer::Options options)
{
    if (options.documentsDir.isEmpty())
        options.documentsDir = AppPaths::documentsDir();

    Logger::init(options.documentsDir);
    Logger::log(QStringLiteral("App Main initialized"));

    ScreenOrientation::allowAll();

    auto container = std::make_unique<AppContainer>(options);

    co_await runStep(steps.initRepository, *container,
                     QStringLiteral("[System][Repository] Initialization success"),
                     QStringLiteral("[System][Repository] Initialization failed: "));
    co_await runStep(steps.initBuiltInTags, *container,
                     QStringLiteral("[System][Tags] Built-in tags initialized"),
                     QStringLiteral("[System][Tags] Built-in tags initialization failed: "));

    if (steps.startSpeechService)
        steps.startSpeechService(*container);

    const bool onboardingDone = container->preferences().getBool(kOnboardingDone).value_or(false);

    BootstrapResult result;
    result.container = std::move(container);
    result.showOnboarding = !onboardingDone;
    co_return result;
}
