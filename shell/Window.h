// The window system under the application shell: windows with a class name,
// title, style, client rectangle and children; the message queue of the main
// thread, timers, lookup of top-level windows by class name (also across
// processes) and the error box. One realisation per platform.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

/// A window of this or (from FindWindowByClass) another process; 0 is none.
using TWindowHandle = std::uintptr_t;
constexpr TWindowHandle kNoWindow = 0;

// Message numbers.
constexpr uint32_t kWmDestroy = 2;
constexpr uint32_t kWmClose = 16;
constexpr uint32_t kWmQuit = 18;
constexpr uint32_t kWmTimer = 275;
constexpr uint32_t kWmUser = 1024;

// Window style bits.
constexpr uint32_t kWsMaximizeBox = 0x00010000;
constexpr uint32_t kWsMinimizeBox = 0x00020000;
constexpr uint32_t kWsSysMenu = 0x00080000;
constexpr uint32_t kWsCaption = 0x00C00000;
constexpr uint32_t kWsClipSiblings = 0x04000000;
constexpr uint32_t kWsVisible = 0x10000000;
constexpr uint32_t kWsChild = 0x40000000;
constexpr uint32_t kWsPopup = 0x80000000;
// Extended style: a tool window (small caption, not in the task bar).
constexpr uint32_t kWsExToolWindow = 0x00000080;

/// Left, top, right, bottom. A client rectangle has left and top 0.
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
};

/// A message taken from the queue.
struct TMsg {
  TWindowHandle Window = kNoWindow;
  uint32_t Message = 0;
  std::uintptr_t WParam = 0;
  std::intptr_t LParam = 0;
};

/// A message delivered to a window procedure; Result is returned to a sender.
struct TMessage {
  uint32_t Msg = 0;
  std::uintptr_t WParam = 0;
  std::intptr_t LParam = 0;
  std::intptr_t Result = 0;
};

/// The receiver of the messages of one window.
class TWindowProcedure {
public:
  /// Handles a message dispatched or sent to the window; false leaves it to
  /// the platform's default handling. Must not throw.
  virtual bool WindowProc(TMessage& message) = 0;

protected:
  ~TWindowProcedure() = default;
};

struct TWindowParams {
  std::string ClassName;
  std::string Title;
  uint32_t Style = 0;
  uint32_t ExStyle = 0;
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t ClientWidth = 0;
  int32_t ClientHeight = 0;
  /// Parent of a child window (style kWsChild); kNoWindow for a top-level one.
  TWindowHandle Parent = kNoWindow;
  /// A window that only receives messages: not listed among the top-level
  /// windows and not findable by class name.
  bool MessageOnly = false;
};

/// Creates a window of the calling (main) thread whose messages go to
/// procedure. Registers the class on first use. Raises Exception on failure.
TWindowHandle CreateShellWindow(const TWindowParams& params, TWindowProcedure* procedure);
/// Destroys the window and its children; the procedure receives kWmDestroy.
void DestroyShellWindow(TWindowHandle window);

/// Shows or hides the window (the kWsVisible style bit).
void ShowShellWindow(TWindowHandle window, bool visible);
void SetWindowTitle(TWindowHandle window, std::string_view title);

// Views of a window: empty texts, 0 and kNoWindow when the window is gone.
std::string WindowTitle(TWindowHandle window);
std::string WindowClassName(TWindowHandle window);
uint32_t WindowStyle(TWindowHandle window);
TWindowHandle FirstChildWindow(TWindowHandle window);
TWindowHandle NextSiblingWindow(TWindowHandle window);
TRect WindowClientRect(TWindowHandle window);
/// Calls visit for each top-level window, topmost first, while it returns true.
void EnumTopLevelWindows(const std::function<bool(TWindowHandle)>& visit);

/// The first top-level window of the class (any title) of any process of the
/// current user, or kNoWindow. Thread safe.
TWindowHandle FindWindowByClass(std::string_view className);
/// Appends a message to the queue of the window's thread (another process:
/// delivers it there). False when the window does not exist. Thread safe.
bool PostWindowMessage(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam);
/// Delivers a message straight to the window procedure, never through the
/// loop's hook. On the window's own thread the result is the procedure's;
/// otherwise delivery is asynchronous and the result 0 (POSIX). Thread safe.
std::intptr_t SendWindowMessage(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam);
/// Answers the queries of other processes of the user to window (a top-level
/// window of this process): answer gets the query number and returns the
/// reply, at most kMaxQueryReply bytes. It runs on the window's thread and must
/// not throw; an empty function stops answering. Thread safe.
void SetWindowQueryAnswer(TWindowHandle window, std::function<std::string(uint32_t query)> answer);
/// Asks window of another process (from FindWindowByClass) query and waits up
/// to timeoutMs for the reply. False when none came (no such window, no
/// answer set, or the window's thread busy past the time). Thread safe.
bool QueryWindow(TWindowHandle window, uint32_t query, std::string& reply, int32_t timeoutMs);
/// The longest reply a query carries.
constexpr size_t kMaxQueryReply = 65536;

/// Posts the quit message to the calling thread's queue.
void PostQuitToLoop(int exitCode);

/// Takes the next message of the calling thread's queue, waiting while there
/// is none; a due timer yields a timer message only when the queue is
/// otherwise empty. Sent messages arriving meanwhile are delivered directly.
/// False for the quit message.
bool GetShellMessage(TMsg& msg);
/// Translates and dispatches the message to its window's procedure.
void DispatchShellMessage(const TMsg& msg);

/// Starts (or restarts with a full interval) timer id of the window: a timer
/// message every interval milliseconds. False when the platform refuses.
bool StartWindowTimer(TWindowHandle window, std::uintptr_t id, uint32_t interval);
void StopWindowTimer(TWindowHandle window, std::uintptr_t id);

/// While watched, the signals that end a session (POSIX: SIGTERM, SIGINT,
/// SIGHUP) post the close message to window; kNoWindow stops watching.
void WatchCloseSignals(TWindowHandle window);

/// Writes one line, "<monotonic seconds> <event> <subject>", about a shell
/// event to the trace file named by the environment variable KV_SHELL_TRACE
/// (POSIX shell only; used by the end-to-end tests to watch the timers).
/// Without it nothing is built or written.
void TraceShellEvent(std::string_view event, std::string_view subject);

/// Shows an error: a message box with the error icon (Windows), the title and
/// the text on standard error (POSIX). Blocks until dismissed.
void ShowErrorBox(TWindowHandle owner, const std::string& title, const std::string& text);
