#pragma once

#include "app/app_container.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

// The start-up steps that belong to services outside the shell. Each one is a
// seam: `StartupSteps::standard()` holds what the program runs, tests put in
// steps that fail on purpose.
struct StartupSteps
{
    // Creates the data repository through the container and waits until its
    // database is open. Throws (any std::exception) when it cannot be opened;
    // start-up logs the error text and goes on.
    std::function<QCoro::Task<void>(AppContainer &)> initRepository;
    // Brings the built-in tags up to date. Throws on failure; start-up logs it
    // and goes on.
    std::function<QCoro::Task<void>(AppContainer &)> initBuiltInTags;
    // Starts the speech service. Start-up does not wait for it and never sees
    // its errors, so it must return at once.
    std::function<void(AppContainer &)> startSpeechService;

    static StartupSteps standard();
};

struct BootstrapResult
{
    std::unique_ptr<AppContainer> container;
    // True until the first-run screen has been left with its start button.
    bool showOnboarding = true;
};

// Runs start-up in its fixed order: the log and its banner, "App Main
// initialized", orientations, the container, the repository, the built-in
// tags, the speech service, the first-run flag. The UI toolkit (the
// QApplication) must exist already.
QCoro::Task<BootstrapResult> bootstrapApp(StartupSteps steps, AppContainer::Options options);
