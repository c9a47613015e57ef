// The pop-up closer's decision procedure. The steps run in a fixed order:
// exempt titles, Internet Explorer frames, Mozilla frames, Netscape titles.
#include "service/PopupCloser.h"

#include "rtl/Text.h"

#include <string_view>

namespace {

// Titles containing one of these (after lower-casing A-Z) are never closed.
constexpr std::string_view kExemptFragments[] = {"element 5", "share*it!", "it!", "share-it",
                                                 "shareit"};
constexpr std::string_view kIEFrame = "IEFrame";
constexpr std::string_view kMozillaFrame = "MozillaWindowClass";
constexpr std::string_view kEdit = "Edit";
constexpr std::string_view kNetscape = "Netscape";
constexpr std::string_view kDashNetscape = "- Netscape";
constexpr uint32_t kNetscapePause = 10;

/// Byte for byte, letter case significant; a shorter text never begins with prefix.
bool BeginsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

/// Ignoring the case of ASCII letters.
bool EndsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() &&
         LowerCaseAscii(text.substr(text.size() - ending.size())) == LowerCaseAscii(ending);
}

bool IsExempt(std::string_view title) {
  std::string lower = LowerCaseAscii(title);
  for (std::string_view fragment : kExemptFragments)
    if (lower.find(fragment) != std::string::npos)
      return true;
  return false;
}

/// Internet Explorer frames (class IEFrame*): close without a maximize box, or
/// when the first child's first child has a pop-up's client height.
void ScanIEFrame(WindowView& view, TWindowHandle w) {
  if (view.FirstChild(w) == kNoWindow)
    return;
  if (!(view.Style(w) & kWsMaximizeBox)) {
    view.PostClose(w);
    return;
  }
  TWindowHandle k = view.FirstChild(w);
  TWindowHandle g = view.FirstChild(k);
  if (g == kNoWindow)
    return;
  int32_t height = view.ClientRect(g).Bottom;
  if (height == 50 || height == 53 || height == 64)
    view.PostClose(w);
}

/// The Mozilla pop-up test for a Mozilla frame with first child k: k is a Mozilla
/// window followed by an edit field and has exactly one child, a Mozilla window.
bool IsMozillaPopup(WindowView& view, TWindowHandle k) {
  if (!BeginsWith(view.ClassName(k), kMozillaFrame))
    return false;
  TWindowHandle s = view.NextSibling(k);
  if (s == kNoWindow || !BeginsWith(view.ClassName(s), kEdit))
    return false;
  TWindowHandle g = view.FirstChild(k);
  if (g == kNoWindow || !BeginsWith(view.ClassName(g), kMozillaFrame))
    return false;
  return view.NextSibling(g) == kNoWindow;
}

/// Netscape pop-ups: titles ending in "Netscape" whose child windows have the
/// collapsed sizes of a pop-up.
void ScanNetscapeTitle(WindowView& view, TWindowHandle w) {
  std::string title = view.Title(w);
  if (title.empty())
    return;
  if (EndsWith(title, kNetscape)) {
    TWindowHandle s = view.NextSibling(view.FirstChild(w));
    if (s != kNoWindow && view.ClientRect(s).Bottom == 0) {
      view.Pause(kNetscapePause);
      view.PostClose(w);
      return;
    }
  }
  if (!EndsWith(title, kDashNetscape))
    return;
  TWindowHandle k = view.FirstChild(w);
  TWindowHandle s = view.NextSibling(k);
  TWindowHandle g = s == kNoWindow ? kNoWindow : view.FirstChild(s);
  TWindowHandle h = view.NextSibling(g);
  if (k == kNoWindow || s == kNoWindow || g == kNoWindow || h == kNoWindow)
    return;
  if (view.ClientRect(h).Right == 0) {
    view.Pause(kNetscapePause);
    view.PostClose(w);
  }
}

} // namespace

bool ScanWindow(WindowView& view, TWindowHandle w) {
  if (IsExempt(view.Title(w)))
    return true;
  if (BeginsWith(view.ClassName(w), kIEFrame)) {
    ScanIEFrame(view, w);
    return true;
  }
  if (BeginsWith(view.ClassName(w), kMozillaFrame)) {
    TWindowHandle k = view.FirstChild(w);
    if (k == kNoWindow)
      return true;
    if (IsMozillaPopup(view, k)) {
      view.PostClose(w);
      return true;
    }
  }
  ScanNetscapeTitle(view, w);
  return true;
}

void ScanAllWindows(WindowView& view) {
  view.EnumTopLevel([&view](TWindowHandle w) { return ScanWindow(view, w); });
}
