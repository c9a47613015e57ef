// Where the errors of event handlers go. Window procedures must not let an
// exception escape, so controls and timers catch what their handlers raise
// and hand it to the reporter that the application installs; they need not
// know the application.
#pragma once

#include <functional>

/// Reports the exception being handled; called from a catch block only.
using THandlerErrorReporter = std::function<void()>;

/// Installs the reporter (empty: errors are dropped). Main thread only.
void SetHandlerErrorReporter(THandlerErrorReporter reporter);

/// Hands the exception being handled to the reporter; call from a catch block
/// only. Main thread only.
void ReportHandlerError();
