// The application: its hidden window, the main form, the message loop with
// the hook for queued messages, termination and the error display.
#pragma once

#include "rtl/Component.h"
#include "rtl/Exception.h"
#include "shell/Window.h"

#include <functional>
#include <string>

class TForm;

/// Called for each message the loop takes from the queue (not the quit
/// message, not sent messages); setting Handled skips the dispatch.
using TMessageEvent = std::function<void(TMsg& Msg, bool& Handled)>;
using TExceptionEvent = std::function<void(TComponent* Sender, const Exception& E)>;

/// The one application object of the process; lives on the main thread and is
/// not thread safe.
class TApplication : public TComponent, private TWindowProcedure {
public:
  /// Creates the hidden application window; the first application becomes
  /// the global Application.
  explicit TApplication(TComponent* owner = nullptr);
  ~TApplication() override;

  void Initialize() {}
  /// Creates a form owned by the application; the first form created becomes
  /// the main form and gets its window at once.
  template <class TFormClass> void CreateForm(TFormClass*& reference) {
    reference = new TFormClass(this);
    FormCreated(reference);
  }
  /// Runs the message loop until the quit message (Terminate, closing the
  /// main form). Errors of the handlers go to HandleException.
  void Run();
  /// Takes one message (waiting for it), gives it to OnMessage and, unless
  /// handled, dispatches it.
  void HandleMessage();
  /// Ends the loop: posts the quit message.
  void Terminate();
  bool Terminated() const { return FTerminated; }

  /// Reports the exception being handled (call from a catch block only):
  /// EAbort is silent, an Exception goes to OnException or the error display,
  /// anything else is shown as an error with an empty message.
  void HandleException();
  /// The error display: the title as caption and the message, with a full
  /// stop appended when its last character sorts after ".".
  void ShowException(const Exception& e);

  TForm* MainForm() const { return FMainForm; }
  /// The hidden application window.
  TWindowHandle Handle() const { return FHandle; }
  const std::string& Title() const { return FTitle; }
  void SetTitle(std::string title);

  bool ShowMainForm = true;
  TMessageEvent OnMessage;
  TExceptionEvent OnException;

protected:
  void Notification(TComponent* component, TOperation operation) override;

private:
  void FormCreated(TComponent* form);
  bool WindowProc(TMessage& message) override;

  TWindowHandle FHandle = kNoWindow;
  TForm* FMainForm = nullptr;
  std::string FTitle;
  bool FTerminated = false;
};

/// The process's application object, or null.
extern TApplication* Application;

/// The error display's text: message with a full stop appended when its last
/// byte sorts after ".".
std::string ErrorDisplayText(std::string message);
