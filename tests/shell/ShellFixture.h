// The fixture of the shell tests: an application whose main form records
// the messages reaching it, and a loop run for a bounded time.
#pragma once

#include "shell/Application.h"
#include "shell/Forms.h"
#include "shell/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline constexpr uint32_t kTestMessage = kWmUser + 751;

/// A form that records the messages reaching its window procedure.
class TRecordingForm : public TForm {
public:
  explicit TRecordingForm(TComponent* owner) : TForm(owner, "TShellTestForm") {}
  std::vector<TMessage> Received;

protected:
  bool WndProc(TMessage& message) override {
    if (message.Msg == kTestMessage) {
      Received.push_back(message);
      message.Result = 42;
      return true;
    }
    if (message.Msg == kWmClose)
      Received.push_back(message);
    return TForm::WndProc(message);
  }
};

class ShellTest : public ::testing::Test {
protected:
  void SetUp() override {
    App = new TApplication(nullptr);
    App->CreateForm(Form);
    App->ShowMainForm = false; // as the product runs; a shown window is slow to go under wine
    App->OnMessage = [this](TMsg& msg, bool& handled) {
      if (msg.Message == kTestMessage) {
        Hooked.push_back(msg);
        handled = HandleInHook;
      }
    };
  }
  void TearDown() override { delete App; }

  /// Runs the loop until the stopper ends it after ms milliseconds.
  void RunFor(uint32_t ms) {
    TTimer stopper(nullptr);
    stopper.SetInterval(ms);
    stopper.SetOnTimer([this](TComponent*) { App->Terminate(); });
    App->Run();
  }

  TApplication* App = nullptr;
  TRecordingForm* Form = nullptr;
  std::vector<TMsg> Hooked;
  bool HandleInHook = false;
};
