// Queries between processes on Windows: the asking thread makes a
// message-only window and sends the query as WM_COPYDATA naming it; the
// answering window sends its reply back to it as WM_COPYDATA, which the
// asking thread takes while it waits in its own send.
#include "shell/Window.h"
#include "shell/WindowQueries.h"
#include "shell/win32/ShellWin32.h"

#include <cstring>

namespace {

// The tags of the two copies, so that no other WM_COPYDATA is taken for them.
constexpr ULONG_PTR kQueryTag = 0x4B565131;
constexpr ULONG_PTR kReplyTag = 0x4B565231;
constexpr UINT kReplyTimeout = 2000;
constexpr const char* kReplyClass = "TKelvimoranQueryReply";

HWND ToHwnd(TWindowHandle h) { return reinterpret_cast<HWND>(h); }
TWindowHandle FromHwnd(HWND h) { return reinterpret_cast<TWindowHandle>(h); }

/// What the reply window has received.
struct TReplyBox {
  std::string Bytes;
  bool Received = false;
};

LRESULT CALLBACK ReplyWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_COPYDATA)
    return DefWindowProcA(hwnd, message, wParam, lParam);
  auto* box = reinterpret_cast<TReplyBox*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (!box || !copy || copy->dwData != kReplyTag || copy->cbData > kMaxQueryReply)
    return FALSE;
  box->Bytes.assign(static_cast<const char*>(copy->lpData), copy->cbData);
  box->Received = true;
  return TRUE;
}

bool EnsureReplyClass() {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA wc = {};
  if (GetClassInfoA(instance, kReplyClass, &wc))
    return true;
  wc.lpfnWndProc = ReplyWindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kReplyClass;
  return RegisterClassA(&wc) != 0;
}

} // namespace

bool AnswerCopyDataQuery(HWND hwnd, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (!copy || copy->dwData != kQueryTag || copy->cbData != sizeof(uint32_t))
    return false;
  std::function<std::string(uint32_t)> answer = WindowQueryAnswer(FromHwnd(hwnd));
  result = FALSE;
  if (!answer)
    return true;
  uint32_t query;
  std::memcpy(&query, copy->lpData, sizeof query);
  std::string reply = answer(query);
  if (reply.size() > kMaxQueryReply)
    reply.resize(kMaxQueryReply);
  COPYDATASTRUCT back = {kReplyTag, static_cast<DWORD>(reply.size()), reply.data()};
  DWORD_PTR taken = 0;
  if (SendMessageTimeoutA(reinterpret_cast<HWND>(wParam), WM_COPYDATA,
                          reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(&back),
                          SMTO_ABORTIFHUNG, kReplyTimeout, &taken) &&
      taken)
    result = TRUE;
  return true;
}

bool QueryWindow(TWindowHandle window, uint32_t query, std::string& reply, int32_t timeoutMs) {
  reply.clear();
  if (!EnsureReplyClass())
    return false;
  HWND replyWindow = CreateWindowExA(0, kReplyClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     GetModuleHandleA(nullptr), nullptr);
  if (!replyWindow)
    return false;
  TReplyBox box;
  SetWindowLongPtrA(replyWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&box));
  COPYDATASTRUCT copy = {kQueryTag, sizeof query, &query};
  DWORD_PTR answered = 0;
  // Without SMTO_BLOCK: the reply arrives as a message sent to this thread
  // while it waits here.
  LRESULT done =
      SendMessageTimeoutA(ToHwnd(window), WM_COPYDATA, reinterpret_cast<WPARAM>(replyWindow),
                          reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL | SMTO_ABORTIFHUNG,
                          static_cast<UINT>(timeoutMs > 0 ? timeoutMs : 0), &answered);
  SetWindowLongPtrA(replyWindow, GWLP_USERDATA, 0);
  DestroyWindow(replyWindow);
  if (!done || !answered || !box.Received)
    return false;
  reply = std::move(box.Bytes);
  return true;
}
