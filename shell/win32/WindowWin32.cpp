// The window system on Windows: registered window classes whose procedure
// forwards to the shell's objects, the thread's message queue, SetTimer
// timers, FindWindowA and MessageBoxA.
#include "shell/Window.h"

#include "rtl/Exception.h"
#include "rtl/WindowsApi.h"
#include "shell/win32/ShellWin32.h"

#include <exception>

namespace {

HWND ToHwnd(TWindowHandle h) { return reinterpret_cast<HWND>(h); }
TWindowHandle FromHwnd(HWND h) { return reinterpret_cast<TWindowHandle>(h); }

/// The one procedure of every class the shell registers: forwards to the
/// object passed at creation, otherwise the default handling.
LRESULT CALLBACK ShellWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The procedure object passed by CreateShellWindow arrives in lpCreateParams and is kept in
  // GWLP_USERDATA for every later message. Messages that come before WM_NCCREATE find no pointer
  // and get default handling.
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* procedure = reinterpret_cast<TWindowProcedure*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  // WM_NCDESTROY is the last message. The pointer was already read above, so this message still
  // reaches the object. Clearing the slot and the query answer means nothing refers to the object
  // afterwards.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    SetWindowQueryAnswer(FromHwnd(hwnd), nullptr);
  }
  LRESULT answered = 0;
  // Queries from other processes are answered here, before the object sees them. Any other
  // WM_COPYDATA falls through to the object.
  if (message == WM_COPYDATA && AnswerCopyDataQuery(hwnd, wParam, lParam, answered))
    return answered;
  // WM_NCCREATE is kept from the object and goes to DefWindowProcA, whose result lets creation go
  // on.
  if (procedure && message != WM_NCCREATE) {
    // Result starts at 0. A true return means the object handled the message and its Result is the
    // answer.
    TMessage m{message, wParam, lParam, 0};
    if (procedure->WindowProc(m))
      return m.Result;
  }
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

void EnsureClassRegistered(const std::string& className) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA wc = {};
  // A class is registered once per name in the process. Later windows of that class find it here.
  if (GetClassInfoA(instance, className.c_str(), &wc))
    return;
  wc.lpfnWndProc = ShellWindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = className.c_str();
  if (!RegisterClassA(&wc))
    throw Exception("Fensterklasse kann nicht registriert werden");
}

} // namespace

TWindowHandle CreateShellWindow(const TWindowParams& params, TWindowProcedure* procedure) {
  EnsureClassRegistered(params.ClassName);
  // The requested size is the client area. AdjustWindowRectEx widens the rectangle by the frame
  // and caption for these styles, so the outer width and height are taken as right - left and
  // bottom - top.
  RECT r = {0, 0, params.ClientWidth, params.ClientHeight};
  AdjustWindowRectEx(&r, params.Style, FALSE, params.ExStyle);
  HWND parent = params.MessageOnly ? HWND_MESSAGE : ToHwnd(params.Parent);
  // The procedure pointer is not owned here. It is called until WM_NCDESTROY, so it must outlive
  // the window.
  HWND hwnd =
      CreateWindowExA(params.ExStyle, params.ClassName.c_str(), params.Title.c_str(), params.Style,
                      params.Left, params.Top, r.right - r.left, r.bottom - r.top, parent, nullptr,
                      GetModuleHandleA(nullptr), procedure);
  if (!hwnd)
    throw Exception("Fenster kann nicht erzeugt werden");
  return FromHwnd(hwnd);
}

void DestroyShellWindow(TWindowHandle window) { DestroyWindow(ToHwnd(window)); }

void ShowShellWindow(TWindowHandle window, bool visible) {
  ShowWindow(ToHwnd(window), visible ? SW_SHOWNORMAL : SW_HIDE);
}

void SetWindowTitle(TWindowHandle window, std::string_view title) {
  SetWindowTextA(ToHwnd(window), std::string(title).c_str());
}

std::string WindowTitle(TWindowHandle window) {
  char buffer[256];
  // Titles are cut to 255 characters. A zero or failing count gives an empty string.
  int n = GetWindowTextA(ToHwnd(window), buffer, sizeof buffer);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string WindowClassName(TWindowHandle window) {
  char buffer[256];
  int n = GetClassNameA(ToHwnd(window), buffer, sizeof buffer);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

uint32_t WindowStyle(TWindowHandle window) {
  return static_cast<uint32_t>(GetWindowLongA(ToHwnd(window), GWL_STYLE));
}

TWindowHandle FirstChildWindow(TWindowHandle window) {
  return FromHwnd(GetWindow(ToHwnd(window), GW_CHILD));
}

TWindowHandle NextSiblingWindow(TWindowHandle window) {
  // kNoWindow is passed through unchanged, so a caller walking siblings can stop on it.
  return window == kNoWindow ? kNoWindow : FromHwnd(GetWindow(ToHwnd(window), GW_HWNDNEXT));
}

TRect WindowClientRect(TWindowHandle window) {
  RECT r = {};
  // When GetClientRect fails, an empty TRect is returned.
  if (!GetClientRect(ToHwnd(window), &r))
    return TRect{};
  return TRect{r.left, r.top, r.right, r.bottom};
}

namespace {

// Carries the visitor and the first exception it threw through the LPARAM of EnumWindows.
struct EnumState {
  const std::function<bool(TWindowHandle)>* Visit;
  std::exception_ptr Error;
};

BOOL CALLBACK EnumTopLevel(HWND hwnd, LPARAM lParam) {
  auto* state = reinterpret_cast<EnumState*>(lParam);
  try {
    // A false return from the visitor stops the enumeration.
    return (*state->Visit)(FromHwnd(hwnd)) ? TRUE : FALSE;
  } catch (...) {
    // Exceptions must not cross the system's frames: carried out and rethrown.
    state->Error = std::current_exception();
    // FALSE ends the enumeration at the first exception, so the visitor is not called again.
    return FALSE;
  }
}

} // namespace

void EnumTopLevelWindows(const std::function<bool(TWindowHandle)>& visit) {
  EnumState state{&visit, nullptr};
  EnumWindows(EnumTopLevel, reinterpret_cast<LPARAM>(&state));
  // The exception is rethrown only after EnumWindows has returned, on the caller's own frames.
  if (state.Error)
    std::rethrow_exception(state.Error);
}

TWindowHandle FindWindowByClass(std::string_view className) {
  return FromHwnd(FindWindowA(std::string(className).c_str(), nullptr));
}

bool PostWindowMessage(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
  return PostMessageA(ToHwnd(window), message, wParam, lParam) != 0;
}

std::intptr_t SendWindowMessage(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam) {
  return SendMessageA(ToHwnd(window), message, wParam, lParam);
}

void PostQuitToLoop(int exitCode) { PostQuitMessage(exitCode); }

bool GetShellMessage(TMsg& msg) {
  MSG m = {};
  // GetMessageA returns 0 for WM_QUIT and -1 on error. Both end the caller's loop, because only a
  // positive result gives true.
  BOOL r = GetMessageA(&m, nullptr, 0, 0);
  msg = {FromHwnd(m.hwnd), m.message, m.wParam, m.lParam};
  return r > 0;
}

void DispatchShellMessage(const TMsg& msg) {
  MSG m = {};
  m.hwnd = ToHwnd(msg.Window);
  m.message = msg.Message;
  m.wParam = msg.WParam;
  m.lParam = msg.LParam;
  // TMsg carries no time, so the current message's time is used. TranslateMessage adds character
  // messages for key messages before the dispatch.
  m.time = GetMessageTime();
  TranslateMessage(&m);
  DispatchMessageA(&m);
}

bool StartWindowTimer(TWindowHandle window, std::uintptr_t id, uint32_t interval) {
  // WM_TIMER messages with this id go to the window's procedure. Starting a timer again with the
  // same id replaces the old one.
  return SetTimer(ToHwnd(window), id, interval, nullptr) != 0;
}

void StopWindowTimer(TWindowHandle window, std::uintptr_t id) { KillTimer(ToHwnd(window), id); }

// The session's end reaches a Windows program through its windows; nothing to watch.
void WatchCloseSignals(TWindowHandle) {}

void TraceShellEvent(std::string_view, std::string_view) {}

void ShowErrorBox(TWindowHandle owner, const std::string& title, const std::string& text) {
  MessageBoxA(ToHwnd(owner), text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}
