// Live windows for the service tests: each counts the close messages it
// receives (and stays open), and a loop runner for a bounded time.
#pragma once

#include "shell/Application.h"
#include "shell/Timer.h"

#include <chrono>
#include <memory>
#include <string>

class TTestWindow : private TWindowProcedure {
public:
  TTestWindow(std::string cls, std::string title, uint32_t style, int32_t width, int32_t height,
              const TTestWindow* parent = nullptr) {
    TWindowParams p;
    p.ClassName = std::move(cls);
    p.Title = std::move(title);
    p.Style = style | (parent ? kWsChild : kWsPopup);
    p.ClientWidth = width;
    p.ClientHeight = height;
    p.Parent = parent ? parent->Handle : kNoWindow;
    Handle = CreateShellWindow(p, this);
  }
  ~TTestWindow() {
    if (Handle != kNoWindow)
      DestroyShellWindow(Handle);
  }
  TTestWindow(const TTestWindow&) = delete;
  TTestWindow& operator=(const TTestWindow&) = delete;

  TWindowHandle Handle = kNoWindow;
  int Closes = 0;

private:
  bool WindowProc(TMessage& message) override {
    if (message.Msg == kWmDestroy)
      Handle = kNoWindow;
    if (message.Msg != kWmClose)
      return false;
    ++Closes;
    return true;
  }
};

/// Runs the application's loop until a stopper timer ends it after ms.
inline void RunLoopFor(TApplication& app, uint32_t ms) {
  TTimer stopper(nullptr);
  stopper.SetInterval(ms);
  stopper.SetOnTimer([&app](TComponent*) { app.Terminate(); });
  app.Run();
}

inline int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}
