// The snapshot window view and the snapshot of the shell's windows.
#include "service/WindowSnapshot.h"

#include "net/IdGlobal.h"

namespace {
// Texts are cut to this length, so the snapshot reports the same lengths as the live view.
constexpr size_t kMaxText = 255; // as read through 256-byte buffers
} // namespace

// Root is moved in before Add runs, so every entry points into this member's tree, which must stay
// unchanged while the view is used.
TSnapshotWindowView::TSnapshotWindowView(TWindowNode root) : Root(std::move(root)) {
  FirstTopLevel = Add(Root.Children);
}

// Handles are given in depth-first preorder, starting at 1: a top-level window with two children
// gets 1, its children 2 and 3, and the next top-level window 4.
TWindowHandle TSnapshotWindowView::Add(const std::vector<TWindowNode>& siblings) {
  TWindowHandle first = kNoWindow;
  TWindowHandle previous = kNoWindow;
  for (const TWindowNode& node : siblings) {
    Entries.push_back({&node, kNoWindow, kNoWindow});
    // The handle is the entry's index plus one.
    TWindowHandle h = Entries.size();
    if (previous != kNoWindow)
      Entries[previous - 1].NextSibling = h;
    else
      first = h;
    previous = h;
    // The recursion may reallocate Entries, so the entry is indexed again afterwards rather than
    // held by a reference.
    TWindowHandle child = Add(node.Children);
    Entries[h - 1].FirstChild = child;
  }
  return first;
}

const TWindowNode* TSnapshotWindowView::Node(TWindowHandle w) const {
  // A handle outside the range gives null, so each accessor returns its empty value for it.
  return w >= 1 && w <= Entries.size() ? Entries[w - 1].Node : nullptr;
}

void TSnapshotWindowView::EnumTopLevel(const std::function<bool(TWindowHandle)>& visit) {
  // Stops early when visit returns false.
  for (TWindowHandle h = FirstTopLevel; h != kNoWindow; h = Entries[h - 1].NextSibling)
    if (!visit(h))
      return;
}

std::string TSnapshotWindowView::Title(TWindowHandle w) {
  const TWindowNode* n = Node(w);
  return n ? n->Title.substr(0, kMaxText) : std::string();
}

std::string TSnapshotWindowView::ClassName(TWindowHandle w) {
  const TWindowNode* n = Node(w);
  return n ? n->ClassName.substr(0, kMaxText) : std::string();
}

uint32_t TSnapshotWindowView::Style(TWindowHandle w) {
  const TWindowNode* n = Node(w);
  return n ? n->Style : 0;
}

TWindowHandle TSnapshotWindowView::FirstChild(TWindowHandle w) {
  return Node(w) ? Entries[w - 1].FirstChild : kNoWindow;
}

TWindowHandle TSnapshotWindowView::NextSibling(TWindowHandle w) {
  return Node(w) ? Entries[w - 1].NextSibling : kNoWindow;
}

TRect TSnapshotWindowView::ClientRect(TWindowHandle w) {
  const TWindowNode* n = Node(w);
  // The origin is zero and the size is the stored width and height, the same form the live view
  // returns.
  return n ? TRect{0, 0, n->ClientWidth, n->ClientHeight} : TRect{};
}

void TSnapshotWindowView::PostClose(TWindowHandle w) {
  const TWindowNode* n = Node(w);
  // Nodes built by hand carry kNoWindow and are never closed; only nodes taken from live windows
  // get the message.
  if (n && n->Source != kNoWindow)
    PostWindowMessage(n->Source, kWmClose, 0, 0);
}

void TSnapshotWindowView::Pause(uint32_t ms) { SleepMs(static_cast<int32_t>(ms)); }

namespace {

// Copies the live window and its whole subtree recursively; the client rect's right and bottom are
// stored as width and height, since its left and top are 0.
TWindowNode SnapshotOf(TWindowHandle h) {
  TWindowNode node;
  node.Title = WindowTitle(h);
  node.ClassName = WindowClassName(h);
  node.Style = WindowStyle(h);
  TRect r = WindowClientRect(h);
  node.ClientWidth = r.Right;
  node.ClientHeight = r.Bottom;
  node.Source = h;
  for (TWindowHandle c = FirstChildWindow(h); c != kNoWindow; c = NextSiblingWindow(c))
    node.Children.push_back(SnapshotOf(c));
  return node;
}

} // namespace

TWindowNode SnapshotOfShellWindows() {
  TWindowNode root;
  EnumTopLevelWindows([&root](TWindowHandle h) {
    root.Children.push_back(SnapshotOf(h));
    // Returning true keeps the enumeration going through every top-level window.
    return true;
  });
  return root;
}
