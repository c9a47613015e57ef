// Window-backed components: window creation on demand and message routing.
#include "shell/Control.h"

#include "shell/HandlerError.h"

#include <algorithm>

TWinControl::TWinControl(TComponent* owner, std::string className)
    : TComponent(owner), FClassName(std::move(className)) {}

// Children are detached so they no longer reach this control through FParent; then this control
// leaves its parent's list.
TWinControl::~TWinControl() {
  DestroyHandle();
  for (TWinControl* child : Children)
    child->FParent = nullptr;
  if (FParent)
    std::erase(FParent->Children, this);
}

void TWinControl::SetCaption(std::string caption) {
  FCaption = std::move(caption);
  if (FHandle != kNoWindow)
    SetWindowTitle(FHandle, FCaption);
}

// Only stores the values; they take effect when the window is created, not on an existing window.
void TWinControl::SetBounds(int32_t left, int32_t top, int32_t clientWidth, int32_t clientHeight) {
  FLeft = left;
  FTop = top;
  FClientWidth = clientWidth;
  FClientHeight = clientHeight;
}

void TWinControl::SetVisible(bool visible) {
  FVisible = visible;
  if (FHandle != kNoWindow)
    ShowShellWindow(FHandle, visible);
}

// Leaves the old parent's list first, so a control is never listed twice; an existing window keeps
// its parent.
void TWinControl::SetParent(TWinControl* parent) {
  if (FParent)
    std::erase(FParent->Children, this);
  FParent = parent;
  if (parent)
    parent->Children.push_back(this);
}

// Creates the window on first use, then the children's windows; a child asked first creates its
// parent's window through CreateParams.
TWindowHandle TWinControl::Handle() {
  if (FHandle == kNoWindow) {
    TWindowParams params;
    CreateParams(params);
    FHandle = CreateShellWindow(params, this);
    for (TWinControl* child : Children)
      child->HandleNeeded();
  }
  return FHandle;
}

void TWinControl::CreateParams(TWindowParams& params) {
  params.ClassName = FClassName;
  params.Title = FCaption;
  params.Left = FLeft;
  params.Top = FTop;
  params.ClientWidth = FClientWidth;
  params.ClientHeight = FClientHeight;
  // Visibility at creation comes from FVisible; later changes go through SetVisible.
  params.Style = kWsClipSiblings | (FVisible ? kWsVisible : 0);
  if (FParent) {
    params.Style |= kWsChild;
    params.Parent = FParent->Handle();
  }
}

bool TWinControl::WndProc(TMessage&) { return false; }

void TWinControl::DestroyHandle() {
  if (FHandle != kNoWindow)
    DestroyShellWindow(FHandle); // clears FHandle through kWmDestroy
  // Cleared here as well, so the handle is kNoWindow after this call even if no destroy message
  // arrives.
  FHandle = kNoWindow;
}

bool TWinControl::WindowProc(TMessage& message) {
  if (message.Msg == kWmDestroy) {
    // Also when the parent's window goes first.
    FHandle = kNoWindow;
    return false;
  }
  try {
    return WndProc(message);
  } catch (...) {
    ReportHandlerError();
    return true;
  }
}

// Buttons start visible.
TButton::TButton(TComponent* owner) : TWinControl(owner, "TButton") { SetVisible(true); }

void TButton::Click() {
  if (OnClick)
    OnClick(this);
}
