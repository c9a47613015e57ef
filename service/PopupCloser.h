// The pop-up closer's decision procedure: recognises browser pop-up windows
// by class, title, style and the sizes of child windows and asks them to close.
#pragma once

#include "service/WindowView.h"

/// Examines w and posts it the close message when a rule recognises it as a
/// pop-up. Returns true: the enumeration always goes on.
bool ScanWindow(WindowView& view, TWindowHandle w);
/// Applies ScanWindow to every top-level window of the view.
void ScanAllWindows(WindowView& view);
