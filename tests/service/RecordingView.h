// A window view that reads through another view but records close requests
// and pauses instead of carrying them out.
#pragma once

#include "service/WindowView.h"

#include <string>
#include <vector>

struct TViewEvent {
  enum Kind { Close, Pause } What;
  TWindowHandle Window; // Close
  uint32_t Ms;          // Pause
};

class TRecordingView : public WindowView {
public:
  explicit TRecordingView(WindowView& inner) : Inner(inner) {}

  void EnumTopLevel(const std::function<bool(TWindowHandle)>& visit) override {
    Inner.EnumTopLevel(visit);
  }
  std::string Title(TWindowHandle w) override { return Inner.Title(w); }
  std::string ClassName(TWindowHandle w) override { return Inner.ClassName(w); }
  uint32_t Style(TWindowHandle w) override { return Inner.Style(w); }
  TWindowHandle FirstChild(TWindowHandle w) override { return Inner.FirstChild(w); }
  TWindowHandle NextSibling(TWindowHandle w) override { return Inner.NextSibling(w); }
  TRect ClientRect(TWindowHandle w) override { return Inner.ClientRect(w); }
  void PostClose(TWindowHandle w) override { Events.push_back({TViewEvent::Close, w, 0}); }
  void Pause(uint32_t ms) override { Events.push_back({TViewEvent::Pause, kNoWindow, ms}); }

  /// The windows asked to close, in order.
  std::vector<TWindowHandle> Closed() const {
    std::vector<TWindowHandle> result;
    for (const TViewEvent& e : Events)
      if (e.What == TViewEvent::Close)
        result.push_back(e.Window);
    return result;
  }

  std::vector<TViewEvent> Events;

private:
  WindowView& Inner;
};
