// Finding the running kelvimoran instance that kelvimoran-ctl controls.
#pragma once

#include "shell/Window.h"

/// The running instance's main window, or kNoWindow. On Linux, root also
/// finds the system service's instance when it runs no instance of its own.
TWindowHandle FindInstance();
