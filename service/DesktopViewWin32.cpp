// The desktop on Windows: the live windows, one user32 call per operation.
#include "service/WindowView.h"

std::unique_ptr<WindowView> CreateDesktopView() { return std::make_unique<TShellWindowView>(); }
