// The process entry: one instance only, then the hidden controller and the
// message loop. Arguments are not used; the exit code is always 0.
#include "service/MFrm.h"
#include "service/ProcessLimits.h"
#include "shell/Module.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

/// Longest time the clean-up after the message loop may take: the server
/// waits 5 s for its connections; a handler stuck beyond that must not keep
/// a log-off or a stop waiting.
constexpr auto kEndLimit = std::chrono::seconds(6);

/// Ends the process with exit code 0 once kEndLimit has passed, whatever
/// the clean-up is still waiting for.
void LimitTheEnd() {
  std::thread([] {
    std::this_thread::sleep_for(kEndLimit);
    std::_Exit(0);
  }).detach();
}

/// The shell's error display for an error escaping the entry's own steps.
void ShowEntryError(const Exception& e) {
  if (Application) {
    Application->ShowException(e);
    return;
  }
  ShowErrorBox(kNoWindow, BaseNameOfPath(ModuleFileName(1000), PathDelimiters()),
               ErrorDisplayText(e.Message));
}

} // namespace

int main() {
  if (FindWindowByClass(kInstanceClass) != kNoWindow)
    return 0;
  RaiseDescriptorLimit();
  TApplication* application = nullptr;
  try {
    try {
      application = new TApplication(nullptr);
      Application->Initialize();
      TTKelvimoran20021* form = nullptr;
      Application->CreateForm(form);
      ShowShellWindow(Application->Handle(), false);
      form->SetVisible(false);
      Application->ShowMainForm = false;
      Application->Run();
    } catch (const EAbort&) {
    } catch (const Exception& e) {
      ShowEntryError(e);
    } catch (...) {
      ShowEntryError(Exception(""));
    }
    LimitTheEnd();
    delete application; // the form, the server and the timers go with it
  } catch (...) {
    // Nothing escapes the entry: the exit code stays 0.
  }
  return 0;
}
