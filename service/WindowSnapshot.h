// A window view served from a snapshot of a window tree: the root's ordered
// children are the top-level windows.
#pragma once

#include "service/WindowView.h"

#include <vector>

/// One window of a snapshot.
struct TWindowNode {
  std::string Title;
  std::string ClassName;
  uint32_t Style = 0;
  int32_t ClientWidth = 0;
  int32_t ClientHeight = 0;
  std::vector<TWindowNode> Children; // topmost first
  /// The live window the node was taken from, or kNoWindow.
  TWindowHandle Source = kNoWindow;
};

/// Handles are positions in the snapshot (never kNoWindow). PostClose posts
/// the close message to the node's live window, if it has one; Pause sleeps.
/// Not thread safe.
class TSnapshotWindowView : public WindowView {
public:
  explicit TSnapshotWindowView(TWindowNode root);

  void EnumTopLevel(const std::function<bool(TWindowHandle)>& visit) override;
  std::string Title(TWindowHandle w) override;
  std::string ClassName(TWindowHandle w) override;
  uint32_t Style(TWindowHandle w) override;
  TWindowHandle FirstChild(TWindowHandle w) override;
  TWindowHandle NextSibling(TWindowHandle w) override;
  TRect ClientRect(TWindowHandle w) override;
  void PostClose(TWindowHandle w) override;
  void Pause(uint32_t ms) override;

  /// The node behind a handle, or null.
  const TWindowNode* Node(TWindowHandle w) const;

private:
  struct Entry {
    const TWindowNode* Node;
    TWindowHandle FirstChild;
    TWindowHandle NextSibling;
  };
  TWindowHandle Add(const std::vector<TWindowNode>& siblings);

  TWindowNode Root;
  std::vector<Entry> Entries; // handle h is Entries[h - 1]
  TWindowHandle FirstTopLevel = kNoWindow;
};

/// A snapshot of the shell's own windows (all top-level windows and their
/// children) of this process.
TWindowNode SnapshotOfShellWindows();
