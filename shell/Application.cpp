// The application: hidden window, message loop, hook and error display.
#include "shell/Application.h"

#include "shell/Forms.h"
#include "shell/HandlerError.h"
#include "shell/Module.h"

TApplication* Application = nullptr;

TApplication::TApplication(TComponent* owner)
    : TComponent(owner), FTitle(BaseNameOfPath(ModuleFileName(1000), PathDelimiters())) {
  TWindowParams params;
  params.ClassName = "TApplication";
  params.Title = FTitle;
  params.Style = kWsPopup | kWsCaption | kWsClipSiblings | kWsSysMenu | kWsMinimizeBox;
  FHandle = CreateShellWindow(params, this);
  // Only the first application becomes the global and reports handler errors; any later one just
  // has its own window.
  if (!Application) {
    Application = this;
    SetHandlerErrorReporter([this] { HandleException(); });
  }
}

TApplication::~TApplication() {
  // Forms first, while the application window and the global still exist.
  DestroyComponents();
  // A main form that still exists after the owned components are gone loses its end-loop callback,
  // so it cannot call Terminate on this destroyed object.
  if (FMainForm)
    FMainForm->SetEndLoop(nullptr);
  if (FHandle != kNoWindow)
    DestroyShellWindow(FHandle);
  if (Application == this) {
    SetHandlerErrorReporter(nullptr);
    Application = nullptr;
  }
}

void TApplication::SetTitle(std::string title) {
  FTitle = std::move(title);
  SetWindowTitle(FHandle, FTitle);
}

void TApplication::FormCreated(TComponent* form) {
  auto* f = dynamic_cast<TForm*>(form);
  // Only the first TForm becomes the main form; FreeNotification makes Notification clear
  // FMainForm when that form is freed.
  if (f && !FMainForm) {
    f->HandleNeeded();
    FMainForm = f;
    f->FreeNotification(this);
    // Only the global application ends its loop when the main form closes.
    if (Application == this)
      f->SetEndLoop([this] { Terminate(); });
  }
}

void TApplication::Notification(TComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove && component == FMainForm)
    FMainForm = nullptr;
}

void TApplication::Run() {
  // Reset, so Run can start again after an earlier loop has ended.
  FTerminated = false;
  if (FMainForm) {
    if (ShowMainForm)
      FMainForm->SetVisible(true);
    WatchCloseSignals(FMainForm->Handle());
  }
  // Takes at least one message; FTerminated is set when HandleMessage receives the quit message.
  do {
    try {
      HandleMessage();
    } catch (...) {
      HandleException();
    }
  } while (!FTerminated);
  WatchCloseSignals(kNoWindow);
}

void TApplication::HandleMessage() {
  TMsg msg;
  // False means the quit message has arrived: the loop ends and the message is not dispatched.
  if (!GetShellMessage(msg)) {
    FTerminated = true;
    return;
  }
  bool handled = false;
  if (OnMessage)
    OnMessage(msg, handled);
  if (!handled)
    DispatchShellMessage(msg);
}

void TApplication::Terminate() { PostQuitToLoop(0); }

void TApplication::HandleException() {
  try {
    try {
      // Rethrows the exception being handled in order to sort it, so this must be called inside a
      // catch block.
      throw;
    } catch (const EAbort&) {
    } catch (const Exception& e) {
      if (OnException)
        OnException(this, e);
      else
        ShowException(e);
    } catch (...) {
      // A thrown object that is not an Exception is reported with an empty message.
      Exception e("");
      if (OnException)
        OnException(this, e);
      else
        ShowException(e);
    }
  } catch (...) {
    // An error of the error handler itself is dropped: the loop goes on.
  }
}

void TApplication::ShowException(const Exception& e) {
  ShowErrorBox(FHandle, FTitle, ErrorDisplayText(e.Message));
}

bool TApplication::WindowProc(TMessage& message) {
  if (message.Msg == kWmClose) {
    // Closing the application window closes the main form.
    try {
      if (FMainForm)
        FMainForm->Close();
    } catch (...) {
      HandleException();
    }
    // The close is reported as handled; the window itself stays until the main form's close ends
    // the loop.
    return true;
  }
  if (message.Msg == kWmDestroy)
    FHandle = kNoWindow;
  return false;
}

std::string ErrorDisplayText(std::string message) {
  // Compared as unsigned bytes: "Disk full" becomes "Disk full.", "Why?" becomes "Why?." since '?'
  // sorts after '.', and "Done." or "(x)" stay as they are.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
    message.push_back('.');
  return message;
}
