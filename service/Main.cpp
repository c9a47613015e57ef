// The process entry: one instance only, then the hidden controller and the
// message loop. Arguments are not used; the exit code is always 0.
#include "service/MFrm.h"
#include "service/ProcessLimits.h"
#include "shell/Module.h"

namespace {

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
    delete application; // the form, the server and the timers go with it
  } catch (...) {
    // Nothing escapes the entry: the exit code stays 0.
  }
  return 0;
}
