// The answers that windows of this process give to queries of other
// processes, kept for the platform's query channel.
#pragma once

#include "shell/Window.h"

/// The answer set for window by SetWindowQueryAnswer, or an empty function.
/// Thread safe.
std::function<std::string(uint32_t query)> WindowQueryAnswer(TWindowHandle window);
