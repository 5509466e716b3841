#pragma once

#include <qcoro/qcorotask.h>

class DataRepository;

// Start-up's two storage steps, each logged and never failing: wait for the
// database ("[System][Repository] Initialization success" / "... failed: "
// + error), then bring the built-in tags up to date ("[System][Tags]
// Built-in tags initialized" / "... initialization failed: " + error).
QCoro::Task<void> initializeRepositoryAtStartup(DataRepository &repository);
