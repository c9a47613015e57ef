// The desktop on POSIX: the shell's own windows, taken as a snapshot.
#include "service/WindowSnapshot.h"

std::unique_ptr<WindowView> CreateDesktopView() {
  return std::make_unique<TSnapshotWindowView>(SnapshotOfShellWindows());
}
