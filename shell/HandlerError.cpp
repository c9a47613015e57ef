// The reporter of event handler errors.
#include "shell/HandlerError.h"

namespace {
// The main thread's reporter: installed, used and removed on the main thread.
THandlerErrorReporter& Reporter() {
  static THandlerErrorReporter reporter;
  return reporter;
}
} // namespace

void SetHandlerErrorReporter(THandlerErrorReporter reporter) { Reporter() = std::move(reporter); }

void ReportHandlerError() {
  if (THandlerErrorReporter& reporter = Reporter())
    reporter();
}
