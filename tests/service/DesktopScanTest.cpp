// The pop-up closer over the live desktop: windows created by the test are
// recognised through the platform's view and receive the close message.
#include "service/PopupCloser.h"
#include "tests/service/RecordingView.h"
#include "tests/service/TestWindows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

class DesktopScanTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The application is created before any window, and RunLoopFor runs its loop to deliver the
    // queued close messages.
    App = std::make_unique<TApplication>(nullptr);
    // Pop-ups, by rule.
    Add("IEFrame", "kvtest IE without maximize box", 0, 400, 300);
    // Parent arguments are indices of earlier Add calls. Inserting a window above shifts them, and
    // also the expected vector in APassClosesExactlyThePopups.
    Add("Shell DocObject View", "", 0, 400, 280, 0);
    // This frame has a maximize box, so it closes only through its inner height: 53 at window 4,
    // against 52 at window 16, which stays.
    Add("IEFrame", "kvtest IE inner height", kWsMaximizeBox, 400, 300);
    size_t view = Add("Shell DocObject View", "", 0, 400, 280, 2);
    Add("Internet Explorer_Server", "", 0, 400, 53, view);
    Add("MozillaWindowClass", "kvtest Mozilla pop-up", kWsMaximizeBox, 400, 300);
    // k is 6, so window 7 is a grandchild of 5, and window 8 is 5's second child, after 6.
    size_t k = Add("MozillaWindowClass", "", 0, 400, 280, 5);
    Add("MozillaWindowClass", "", 0, 400, 280, k);
    Add("Edit", "", 0, 400, 20, 5);
    // Its second child (window 11) is 0 high and the title ends in "Netscape", which closes it
    // after a pause.
    Add("KvTestFrame", "kvtest collapsed Netscape", kWsMaximizeBox, 400, 300);
    Add("KvTestChild", "", 0, 400, 20, 9);
    Add("KvTestChild", "", 0, 400, 0, 9);
    // Windows that stay.
    Add("IEFrame", "kvtest Share-It! exempt", 0, 400, 300);
    Add("Shell DocObject View", "", 0, 400, 280, 12);
    Add("IEFrame", "kvtest IE inner height 52", kWsMaximizeBox, 400, 300);
    size_t view52 = Add("Shell DocObject View", "", 0, 400, 280, 14);
    Add("Internet Explorer_Server", "", 0, 400, 52, view52);
    // Two differences keep this window: the title no longer ends in "Netscape", and its second
    // child is 5 high, not 0.
    Add("KvTestFrame", "kvtest collapsed Netscape, tall", kWsMaximizeBox, 400, 300);
    Add("KvTestChild", "", 0, 400, 20, 17);
    Add("KvTestChild", "", 0, 400, 5, 17);
  }

  /// Adds a window (a child of Windows[parent] when parent is given); returns its index.
  size_t Add(const char* cls, const char* title, uint32_t style, int32_t w, int32_t h,
             size_t parent = SIZE_MAX) {
    const TTestWindow* p = parent == SIZE_MAX ? nullptr : Windows[parent].get();
    Windows.push_back(std::make_unique<TTestWindow>(cls, title, style, w, h, p));
    return Windows.size() - 1;
  }

  // Members are destroyed in reverse order of declaration, so every window is destroyed while App
  // still exists.
  std::unique_ptr<TApplication> App;
  std::vector<std::unique_ptr<TTestWindow>> Windows;
};

// FirstChild and NextSibling walk only direct children: window 7 is a grandchild of 5, so the
// sibling after 6 is 8.
TEST_F(DesktopScanTest, ChildrenComeInCreationOrder) {
  EXPECT_EQ(FirstChildWindow(Windows[5]->Handle), Windows[6]->Handle);
  EXPECT_EQ(NextSiblingWindow(Windows[6]->Handle), Windows[8]->Handle);
  EXPECT_EQ(NextSiblingWindow(Windows[8]->Handle), kNoWindow);
  EXPECT_EQ(WindowClientRect(Windows[11]->Handle).Bottom, 0);
  EXPECT_EQ(WindowClientRect(Windows[4]->Handle).Bottom, 53);
}

TEST_F(DesktopScanTest, ScanAllWindowsRecognisesThePopupsAmongAllWindows) {
  std::unique_ptr<WindowView> desktop = CreateDesktopView();
  TRecordingView view(*desktop);
  // The recording view lists close requests and pauses instead of carrying them out, so nothing on
  // the desktop closes.
  ScanAllWindows(view);
  std::set<std::string> closed;
  for (TWindowHandle h : view.Closed())
    closed.insert(view.Title(h));
  // Windows of other programs may be on the desktop; only the test's count.
  std::erase_if(closed, [](const std::string& t) { return t.rfind("kvtest", 0) != 0; });
  EXPECT_EQ(closed,
            (std::set<std::string>{"kvtest IE without maximize box", "kvtest IE inner height",
                                   "kvtest Mozilla pop-up", "kvtest collapsed Netscape"}));
  // The collapsed-Netscape window (9) closes only after a pause, so a correct scan records at
  // least one.
  int pauses = static_cast<int>(
      std::count_if(view.Events.begin(), view.Events.end(),
                    [](const TViewEvent& e) { return e.What == TViewEvent::Pause; }));
  EXPECT_GE(pauses, 1);
}

TEST_F(DesktopScanTest, PostCloseQueuesTheCloseMessageForTheWindow) {
  std::unique_ptr<WindowView> desktop = CreateDesktopView();
  TWindowHandle target = kNoWindow;
  // Returning false stops the enumeration once the window is found.
  desktop->EnumTopLevel([&](TWindowHandle h) {
    if (desktop->Title(h) == "kvtest IE without maximize box")
      target = h;
    return target == kNoWindow;
  });
  ASSERT_NE(target, kNoWindow);
  desktop->PostClose(target);
  EXPECT_EQ(Windows[0]->Closes, 0); // queued, not delivered at once
  // 100 ms of loop delivers the queued message. TTestWindow counts it and stays open, so Closes
  // reads 1.
  RunLoopFor(*App, 100);
  EXPECT_EQ(Windows[0]->Closes, 1);
}

TEST_F(DesktopScanTest, APassClosesExactlyThePopups) {
  // Unlike the recording test, this posts real close messages to every matching window on the
  // desktop.
  ScanAllWindows(*CreateDesktopView());
  RunLoopFor(*App, 100);
  std::vector<int> closes;
  for (const auto& w : Windows)
    closes.push_back(w->Closes);
  // Index i is Windows[i] in SetUp order: 1 for the four pop-ups at 0, 2, 5 and 9, and 0 for their
  // children and for every window that stays.
  EXPECT_EQ(closes, (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, //
                                      0, 0, 0, 0, 0, 0, 0, 0}));
}

} // namespace
