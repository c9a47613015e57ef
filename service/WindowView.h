// A read-only view of the desktop's windows for the pop-up closer: one
// operation per platform call, so the decision procedure can run over the
// real desktop or over a snapshot of a window tree.
#pragma once

#include "shell/Window.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class WindowView {
public:
  virtual ~WindowView() = default;

  /// Calls visit for each top-level window, in the platform's order, while it
  /// returns true.
  virtual void EnumTopLevel(const std::function<bool(TWindowHandle)>& visit) = 0;
  /// The title, at most 255 bytes; empty when there is none or it cannot be read.
  virtual std::string Title(TWindowHandle w) = 0;
  /// The class name, at most 255 bytes; empty when it cannot be read.
  virtual std::string ClassName(TWindowHandle w) = 0;
  virtual uint32_t Style(TWindowHandle w) = 0;
  /// The topmost child, or kNoWindow.
  virtual TWindowHandle FirstChild(TWindowHandle w) = 0;
  /// The window below w among its siblings; kNoWindow also for kNoWindow.
  virtual TWindowHandle NextSibling(TWindowHandle w) = 0;
  /// The client area: left and top 0, right the width, bottom the height.
  virtual TRect ClientRect(TWindowHandle w) = 0;
  /// Queues the close message (16, parameters 0) for w; does not wait.
  virtual void PostClose(TWindowHandle w) = 0;
  /// Blocks the calling thread for ms milliseconds.
  virtual void Pause(uint32_t ms) = 0;
};

/// The live windows of the shell's window system. On Windows each operation
/// is the one user32 call: EnumWindows, GetWindowTextA and GetClassNameA with
/// 256-byte buffers, GetWindow with GW_CHILD or GW_HWNDNEXT, GetWindowLongA
/// with GWL_STYLE, GetClientRect, PostMessageA with WM_CLOSE.
class TShellWindowView : public WindowView {
public:
  void EnumTopLevel(const std::function<bool(TWindowHandle)>& visit) override;
  std::string Title(TWindowHandle w) override;
  std::string ClassName(TWindowHandle w) override;
  uint32_t Style(TWindowHandle w) override;
  TWindowHandle FirstChild(TWindowHandle w) override;
  TWindowHandle NextSibling(TWindowHandle w) override;
  TRect ClientRect(TWindowHandle w) override;
  void PostClose(TWindowHandle w) override;
  void Pause(uint32_t ms) override;
};

/// The view of the desktop: the platform's windows on Windows, a snapshot of
/// the shell's own windows on POSIX.
std::unique_ptr<WindowView> CreateDesktopView();
