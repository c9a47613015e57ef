// The pop-up closer's decision procedure over window-tree snapshots: every
// closing rule, the exempt titles and the near misses around them.
#include "service/PopupCloser.h"
#include "service/WindowSnapshot.h"
#include "tests/service/RecordingView.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kMax = kWsMaximizeBox;

// Defaults: no style, 100×100 client area, no children. The root frames in Cases pass kMax or 0
// themselves.
TWindowNode Win(std::string cls, std::string title = "", uint32_t style = 0, int32_t width = 100,
                int32_t height = 100, std::vector<TWindowNode> children = {}) {
  TWindowNode n;
  n.ClassName = std::move(cls);
  n.Title = std::move(title);
  n.Style = style;
  n.ClientWidth = width;
  n.ClientHeight = height;
  n.Children = std::move(children);
  return n;
}

// Children get kWsChild and an empty title. The rules look only at their class, size and nesting.
TWindowNode Child(std::string cls, int32_t width = 100, int32_t height = 100,
                  std::vector<TWindowNode> children = {}) {
  return Win(std::move(cls), "", kWsChild, width, height, std::move(children));
}

// An IEFrame with a maximize box whose first child's first child is height high.
TWindowNode IEWithInner(int32_t height) {
  // The status bar is a second child, so the rule looks at the first child's first child, not at
  // any descendant.
  return Win(
      "IEFrame", "Seite", kMax, 800, 600,
      {Child("Shell DocObject View", 800, 500, {Child("Internet Explorer_Server", 800, height)}),
       Child("msctls_statusbar32", 800, 20)});
}

// A Mozilla frame: first child K (class k) with the given children, then a
// sibling of class s.
TWindowNode Mozilla(std::string title, std::string k, std::vector<TWindowNode> kChildren,
                    std::string s) {
  std::vector<TWindowNode> children{Child(std::move(k), 100, 100, std::move(kChildren))};
  // An empty s means no sibling, which the "no sibling after K" case needs.
  if (!s.empty())
    children.push_back(Child(std::move(s), 100, 20));
  return Win("MozillaWindowClass", std::move(title), kMax, 800, 600, std::move(children));
}

// A window of class cls titled title whose children satisfy the Netscape zero-width rule when
// width is 0: K, then S with children G and H (H width wide).
TWindowNode NetscapeZeroWidth(std::string cls, std::string title, int32_t width) {
  // Only H's width varies. The frame is 800 wide and S is 30 high, so the collapsed rule's
  // 0-height test fails and only the zero-width rule can close it.
  return Win(std::move(cls), std::move(title), kMax, 800, 600,
             {Child("K"), Child("S", 100, 30, {Child("G"), Child("H", width, 10)})});
}

// Children for the collapsed Netscape rule: the second child is height high.
TWindowNode NetscapeCollapsed(std::string cls, std::string title, int32_t height) {
  // Height 0 is the closing value; the case with height 1 stays.
  return Win(std::move(cls), std::move(title), kMax, 800, 600,
             {Child("A"), Child("B", 100, height)});
}

// Left expects no events, Closed a single Close of the window, and PausedAndClosed a 10 ms Pause
// followed by that Close.
enum Outcome { Left, Closed, PausedAndClosed };

struct Case {
  const char* Name;
  TWindowNode Window;
  Outcome Expected;
};

std::vector<Case> Cases() {
  // This no-maximize-box frame has one child. The title cases copy it through ieNoMaxTitled, so
  // only the title differs between them.
  TWindowNode ieNoMax = Win("IEFrame", "", 0, 400, 300, {Child("Shell DocObject View")});
  auto ieNoMaxTitled = [&](std::string title) {
    TWindowNode n = ieNoMax;
    n.Title = std::move(title);
    return n;
  };
  // The snapshot view cuts titles to 255 bytes (see SnapshotViewFollowsTheTree). Text placed after
  // these 300 bytes is never seen, so the exempt fragment fails and the "Netscape" ending fails.
  std::string longTitle(300, 'x');
  // Order matters where rules overlap. An IEFrame that fails its own rules never reaches the title
  // rules. A Mozilla frame that fails the Mozilla rule can still close through a title rule. Class
  // tests are case-sensitive prefix matches: "IEFrameX" closes, "ieframe" stays. Title fragments
  // fold only A to Z.
  return {
      // Exempt titles: fragments, after lower-casing A-Z only.
      {"share-it order form", ieNoMaxTitled("Buy now - Share-It! order form"), Left},
      {"Fit! is exempt", ieNoMaxTitled("Get Fit!"), Left},
      {"Edit! is exempt", ieNoMaxTitled("Edit!"), Left},
      {"ELEMENT 5", ieNoMaxTitled("Shop ELEMENT 5 GmbH"), Left},
      {"share*it!", ieNoMaxTitled("share*it!"), Left},
      {"shareit", ieNoMaxTitled("www.ShareIt.com"), Left},
      {"share-it", ieNoMaxTitled("share-it"), Left},
      {"IT! upper case", ieNoMaxTitled("DO IT!"), Left},
      {"element5 without blank", ieNoMaxTitled("element5"), Closed},
      {"share it", ieNoMaxTitled("share it"), Closed},
      {"it ! with blank", ieNoMaxTitled("do it !"), Closed},
      {"accented E not folded", ieNoMaxTitled("\xc9LEMENT 5"), Closed},
      {"fragment beyond 255 bytes", ieNoMaxTitled(longTitle + "it!"), Closed},
      // Internet Explorer frames.
      {"IEFrame without child", Win("IEFrame", "", 0), Left},
      {"IE frame without maximize box", ieNoMax, Closed},
      {"IE frame without maximize box, whatever the title", ieNoMaxTitled("Startseite"), Closed},
      {"IE frame without maximize box, IEFrameX prefix", Win("IEFrameX", "", 0, 1, 1, {Child("x")}),
       Closed},
      {"ieframe lower case", Win("ieframe", "", 0, 1, 1, {Child("x")}), Left},
      {"IEFram too short", Win("IEFram", "", 0, 1, 1, {Child("x")}), Left},
      {"IE inner height 50", IEWithInner(50), Closed},
      {"IE inner height 53", IEWithInner(53), Closed},
      {"IE inner height 64", IEWithInner(64), Closed},
      {"IE inner height 52", IEWithInner(52), Left},
      {"IE inner height 65", IEWithInner(65), Left},
      {"IE inner height 0", IEWithInner(0), Left},
      {"IEFrame first child without child",
       Win("IEFrame", "", kMax, 1, 1, {Child("K"), Child("S", 1, 1, {Child("G", 1, 53)})}), Left},
      {"IEFrame never reaches the Netscape rules",
       NetscapeZeroWidth("IEFrame", "Seite - Netscape", 0), Left},
      // Mozilla frames.
      {"Mozilla pop-up",
       Mozilla("Werbung", "MozillaWindowClass", {Child("MozillaWindowClass")}, "Edit"), Closed},
      {"Mozilla pop-up prefixes",
       Mozilla("", "MozillaWindowClassX", {Child("MozillaWindowClass2")}, "EditBox"), Closed},
      {"Mozilla without children", Win("MozillaWindowClass", "Netscape", kMax), Left},
      {"Mozilla: K with two children",
       Mozilla("Werbung", "MozillaWindowClass",
               {Child("MozillaWindowClass"), Child("MozillaWindowClass")}, "Edit"),
       Left},
      {"Mozilla: K not Mozilla",
       Mozilla("Werbung", "MozillaWindowClasS", {Child("MozillaWindowClass")}, "Edit"), Left},
      {"Mozilla: no sibling after K",
       Mozilla("", "MozillaWindowClass", {Child("MozillaWindowClass")}, ""), Left},
      {"Mozilla: sibling edit in lower case",
       Mozilla("", "MozillaWindowClass", {Child("MozillaWindowClass")}, "edit"), Left},
      {"Mozilla: G not Mozilla", Mozilla("", "MozillaWindowClass", {Child("Edit")}, "Edit"), Left},
      {"Mozilla: K without child", Mozilla("", "MozillaWindowClass", {}, "Edit"), Left},
      {"Mozilla rule fails, collapsed Netscape closes",
       Win("MozillaWindowClass", "Netscape", kMax, 1, 1,
           {Child("MozillaWindowClass", 1, 1, {Child("A"), Child("B")}), Child("Edit", 1, 0)}),
       PausedAndClosed},
      // Netscape titles.
      {"collapsed Netscape", NetscapeCollapsed("Foo", "Netscape", 0), PausedAndClosed},
      {"collapsed Netscape lower case", NetscapeCollapsed("Foo", "Werbung netscape", 0),
       PausedAndClosed},
      {"collapsed Netscape height 1", NetscapeCollapsed("Foo", "Netscape", 1), Left},
      {"cape", NetscapeCollapsed("Foo", "cape", 0), Left},
      {"trailing blank", NetscapeCollapsed("Foo", "Netscape ", 0), Left},
      {"ending beyond 255 bytes", NetscapeCollapsed("Foo", longTitle + "Netscape", 0), Left},
      {"collapsed Netscape single child", Win("Foo", "XNetscape", kMax, 1, 1, {Child("A", 1, 0)}),
       Left},
      {"Netscape zero-width", NetscapeZeroWidth("Foo", "My Page - NETSCAPE", 0), PausedAndClosed},
      {"Netscape zero-width width 1", NetscapeZeroWidth("Foo", "My Page - Netscape", 1), Left},
      {"Netscape zero-width after collapsed Netscape failed",
       Win("Foo", "Seite - Netscape", kMax, 1, 1,
           {Child("K"), Child("S", 100, 5, {Child("G"), Child("H", 0, 10)})}),
       PausedAndClosed},
      {"Netscape zero-width without H",
       Win("Foo", "Seite - Netscape", kMax, 1, 1, {Child("K"), Child("S", 100, 5, {Child("G")})}),
       Left},
      {"Netscape zero-width single child", Win("Foo", "Seite - Netscape", kMax, 1, 1, {Child("K")}),
       Left},
      {"-Netscape without blank", NetscapeZeroWidth("Foo", "Seite -Netscape", 0), Left},
      {"empty title", NetscapeZeroWidth("Foo", "", 0), Left},
      {"the controller's own window",
       Win("TTKelvimoran20021", "TKelvimoran20021", kWsCaption | kWsSysMenu, 125, 43,
           {Child("TButton", 75, 25)}),
       Left},
  };
}

// Each case becomes the only top-level window of its own snapshot. ScanWindow must return true
// whether or not it closed the window.
TEST(PopupCloser, ScanWindowAppliesTheRulesInOrder) {
  for (Case& c : Cases()) {
    TWindowNode root;
    root.Children.push_back(c.Window);
    TSnapshotWindowView snapshot(root);
    TRecordingView view(snapshot);
    TWindowHandle w = kNoWindow;
    // With a single top-level window, the callback sees exactly one handle, and w is that window.
    snapshot.EnumTopLevel([&](TWindowHandle h) {
      w = h;
      return true;
    });
    ASSERT_NE(w, kNoWindow);
    EXPECT_TRUE(ScanWindow(view, w)) << c.Name;
    std::vector<TViewEvent> expected;
    if (c.Expected == PausedAndClosed)
      expected.push_back({TViewEvent::Pause, kNoWindow, 10});
    if (c.Expected != Left)
      expected.push_back({TViewEvent::Close, w, 0});
    // An ASSERT here ends the whole test, so later cases are not run. The message names the case
    // that failed.
    ASSERT_EQ(view.Events.size(), expected.size()) << c.Name;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(view.Events[i].What, expected[i].What) << c.Name;
      EXPECT_EQ(view.Events[i].Window, expected[i].Window) << c.Name;
      EXPECT_EQ(view.Events[i].Ms, expected[i].Ms) << c.Name;
    }
  }
}

TEST(PopupCloser, ScanAllWindowsExaminesEveryTopLevelWindow) {
  TWindowNode root;
  // Closes are recorded in top-level order. Progman, Shell_TrayWnd, inner height 52 and the exempt
  // "Share-it" title stay. Three windows close.
  root.Children = {Win("Progman", "Program Manager"),
                   NetscapeCollapsed("Foo", "Netscape", 0),
                   IEWithInner(53),
                   Win("Shell_TrayWnd"),
                   IEWithInner(52),
                   Win("IEFrame", "Share-it", 0, 1, 1, {Child("x")}),
                   Mozilla("", "MozillaWindowClass", {Child("MozillaWindowClass")}, "Edit")};
  TSnapshotWindowView snapshot(root);
  TRecordingView view(snapshot);
  ScanAllWindows(view);
  std::vector<std::string> closed;
  // Node(h) maps a handle back to its tree node, so the check can name each closed window by class
  // and title.
  for (TWindowHandle h : view.Closed())
    closed.push_back(snapshot.Node(h)->ClassName + "|" + snapshot.Node(h)->Title);
  EXPECT_EQ(closed,
            (std::vector<std::string>{"Foo|Netscape", "IEFrame|Seite", "MozillaWindowClass|"}));
}

TEST(PopupCloser, SnapshotViewFollowsTheTree) {
  TWindowNode root;
  root.Children = {Win("A", "", 0, 1, 2, {Child("A1"), Child("A2")}),
                   Win("B", std::string(300, 'b'))};
  TSnapshotWindowView view(root);
  std::vector<TWindowHandle> top;
  // There are only two top-level windows, so the callback's limit of 5 never stops the walk early.
  view.EnumTopLevel([&](TWindowHandle h) {
    top.push_back(h);
    return top.size() < 5;
  });
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(view.ClassName(top[0]), "A");
  EXPECT_EQ(view.NextSibling(top[0]), top[1]);
  EXPECT_EQ(view.NextSibling(top[1]), kNoWindow);
  EXPECT_EQ(view.NextSibling(kNoWindow), kNoWindow);
  // The 300-byte title is read back cut to 255 bytes.
  EXPECT_EQ(view.Title(top[1]).size(), 255u);
  TWindowHandle a1 = view.FirstChild(top[0]);
  EXPECT_EQ(view.ClassName(a1), "A1");
  EXPECT_EQ(view.ClassName(view.NextSibling(a1)), "A2");
  EXPECT_EQ(view.FirstChild(a1), kNoWindow);
  EXPECT_EQ(view.ClientRect(top[0]).Bottom, 2);
  EXPECT_EQ(view.ClassName(kNoWindow), "");
  // A handle the snapshot does not know reads as an empty class and has no child, which matches
  // how a window that is gone reads.
  EXPECT_EQ(view.ClassName(999), ""); // a window that is gone
  EXPECT_EQ(view.FirstChild(999), kNoWindow);
}

} // namespace
