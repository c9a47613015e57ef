// How other programs talk to the running instance: the controller's window
// class, the messages it acts on and the option file it reads. Header only,
// so that kelvimoran-ctl includes it without linking the product; a new
// command or option key is one more constant here.
#pragma once

#include "shell/Window.h"

#include <cstdint>

/// The controller's window class, by which other programs find the instance.
inline constexpr const char* kInstanceClass = "TTKelvimoran20021";

/// Posted to the running instance when the option file has changed.
inline constexpr uint32_t kOptionChangedMessage = 1775;
/// Posted to end the running instance: the close message, as at log-off.
inline constexpr uint32_t kStopMessage = kWmClose;

/// The option file beside the executable and its section.
inline constexpr const char* kOptionFileName = "option.ini";
inline constexpr const char* kOptionSection = "Kelvimoran";
/// The pop-up closer's key: on exactly when the value is kPopupOn.
inline constexpr const char* kPopupKey = "POPUP";
inline constexpr const char* kPopupOn = "1";
inline constexpr const char* kPopupOff = "0";
/// The HTTPS responder's key (127.0.0.1:443): on exactly when the value is kHttpsOn.
inline constexpr const char* kHttpsKey = "HTTPS";
inline constexpr const char* kHttpsOn = "1";
inline constexpr const char* kHttpsOff = "0";
