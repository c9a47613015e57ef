// The window view over the shell's live windows.
#include "service/WindowView.h"

#include "net/IdGlobal.h"

namespace {
// Cut to this length so that both views keep the same length bound that WindowView promises.
constexpr size_t kMaxText = 255; // texts are read through 256-byte buffers
}

void TShellWindowView::EnumTopLevel(const std::function<bool(TWindowHandle)>& visit) {
  // Passes visit straight through, so an early false from visit ends the platform enumeration.
  EnumTopLevelWindows(visit);
}

std::string TShellWindowView::Title(TWindowHandle w) { return WindowTitle(w).substr(0, kMaxText); }

std::string TShellWindowView::ClassName(TWindowHandle w) {
  return WindowClassName(w).substr(0, kMaxText);
}

uint32_t TShellWindowView::Style(TWindowHandle w) { return WindowStyle(w); }

TWindowHandle TShellWindowView::FirstChild(TWindowHandle w) { return FirstChildWindow(w); }

TWindowHandle TShellWindowView::NextSibling(TWindowHandle w) {
  // Keeps the WindowView rule that kNoWindow gives kNoWindow without a platform call.
  return w == kNoWindow ? kNoWindow : NextSiblingWindow(w);
}

TRect TShellWindowView::ClientRect(TWindowHandle w) { return WindowClientRect(w); }

void TShellWindowView::PostClose(TWindowHandle w) { PostWindowMessage(w, kWmClose, 0, 0); }

void TShellWindowView::Pause(uint32_t ms) { SleepMs(static_cast<int32_t>(ms)); }
