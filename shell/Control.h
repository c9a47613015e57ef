// Window-backed components: a control with a window class, caption, bounds,
// style, parent and children, and the push button.
#pragma once

#include "rtl/Component.h"
#include "shell/Window.h"

#include <string>
#include <vector>

/// A component with a window of its own. Created, used and destroyed on the
/// main thread; not thread safe.
class TWinControl : public TComponent, protected TWindowProcedure {
public:
  TWinControl(TComponent* owner, std::string className);
  ~TWinControl() override;

  /// The class name of the control's window.
  const std::string& ClassName() const { return FClassName; }
  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string caption);
  int32_t Left() const { return FLeft; }
  int32_t Top() const { return FTop; }
  int32_t ClientWidth() const { return FClientWidth; }
  int32_t ClientHeight() const { return FClientHeight; }
  /// Position and client size; applied when the window is created.
  void SetBounds(int32_t left, int32_t top, int32_t clientWidth, int32_t clientHeight);
  bool Visible() const { return FVisible; }
  void SetVisible(bool visible);
  TWinControl* Parent() const { return FParent; }
  /// Makes the control a child of parent (before its window is created).
  void SetParent(TWinControl* parent);

  /// The window, created (with its parent's and its children's) on first use.
  TWindowHandle Handle();
  bool HandleAllocated() const { return FHandle != kNoWindow; }
  void HandleNeeded() { Handle(); }

protected:
  /// The parameters the window is created with.
  virtual void CreateParams(TWindowParams& params);
  /// Handles a message of the window; false leaves it to the default handling.
  virtual bool WndProc(TMessage& message);
  void DestroyHandle();

private:
  /// Errors of the handlers go to the handler error reporter.
  bool WindowProc(TMessage& message) final;

  std::string FClassName;
  std::string FCaption;
  int32_t FLeft = 0;
  int32_t FTop = 0;
  int32_t FClientWidth = 0;
  int32_t FClientHeight = 0;
  bool FVisible = false;
  TWinControl* FParent = nullptr;
  std::vector<TWinControl*> Children; // not owned
  TWindowHandle FHandle = kNoWindow;
};

/// A push button; Click fires OnClick.
class TButton : public TWinControl {
public:
  explicit TButton(TComponent* owner);
  void Click();
  TNotifyEvent OnClick;
};
