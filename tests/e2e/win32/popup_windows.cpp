// End-to-end check of the pop-up closer on real windows: creates top-level
// windows built to match each closing rule and near misses that must be
// left, starts kelvimoran.exe with POPUP=1 and checks that exactly the
// matching windows receive WM_CLOSE; then switches POPUP off through
// kelvimoran-ctl.exe and checks that none does.
#include "rtl/WindowsApi.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::map<HWND, int> closeCount;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    ++closeCount[hwnd];
    return 0; // stay alive, so every pass finds the window again
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

void Register(const char* cls) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = RecordingProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = cls;
  RegisterClassA(&wc);
}

const DWORD kNoMax = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
const DWORD kWithMax = kNoMax | WS_MAXIMIZEBOX;

HWND Top(const char* cls, const char* title, DWORD style) {
  return CreateWindowExA(0, cls, title, style, 10, 10, 300, 200, nullptr, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

// Children are appended below their older siblings, so the first created is
// the first child; the caller checks the tree with GetWindow anyway.
HWND Child(HWND parent, const char* cls, int w, int h) {
  HWND c = CreateWindowExA(0, cls, "", WS_CHILD, 0, 0, w, h, parent, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
  SetWindowPos(c, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return c;
}

struct Case {
  std::string name;
  HWND hwnd;
  bool closes;
};

void Pump(DWORD ms) {
  DWORD end = GetTickCount() + ms;
  while (static_cast<int>(end - GetTickCount()) > 0) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

bool Start(const std::string& cmd, PROCESS_INFORMATION& pi) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  std::string c = cmd;
  return CreateProcessA(nullptr, c.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
}

int RunWait(const std::string& cmd, DWORD ms) {
  PROCESS_INFORMATION pi;
  if (!Start(cmd, pi))
    return -1;
  DWORD w = WaitForSingleObject(pi.hProcess, ms);
  DWORD code = 999;
  if (w == WAIT_OBJECT_0)
    GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

int Check(const std::vector<Case>& cases, bool popupOn) {
  int failures = 0;
  for (const Case& c : cases) {
    bool closed = closeCount[c.hwnd] > 0;
    bool want = popupOn && c.closes;
    if (closed != want) {
      std::printf("FAIL %-28s closed=%d want=%d (POPUP %s)\n", c.name.c_str(), closed, want,
                  popupOn ? "on" : "off");
      ++failures;
    }
  }
  return failures;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: popup_windows <folder with kelvimoran.exe>\n");
    return 2;
  }
  std::string dir = argv[1];
  for (const char* cls : {"IEFrame", "IEFrameX", "IEFram", "MozillaWindowClass",
                          "MozillaWindowClassChild", "PlainFrame", "PlainChild"})
    Register(cls);

  std::vector<Case> cases;
  auto add = [&](const char* name, HWND h, bool closes) { cases.push_back({name, h, closes}); };

  // IE without maximize box: IEFrame with a child and no maximize box.
  HWND w = Top("IEFrame", "Werbung", kNoMax);
  Child(w, "PlainChild", 10, 10);
  add("IE frame without maximize box", w, true);
  // IE inner height: IEFrameX (prefix), maximize box, first child's first child 53 high.
  w = Top("IEFrameX", "Popup", kWithMax);
  Child(Child(w, "PlainChild", 200, 100), "PlainChild", 100, 53);
  add("IE inner height 53", w, true);
  // Mozilla pop-up: Mozilla frame; K Mozilla class with one Mozilla child; K's sibling an Edit.
  w = Top("MozillaWindowClass", "Something", kWithMax);
  HWND k = Child(w, "MozillaWindowClassChild", 200, 100);
  Child(w, "Edit", 50, 20);
  Child(k, "MozillaWindowClass", 50, 50);
  add("Mozilla pop-up", w, true);
  // Collapsed Netscape: title ends with Netscape; second child client height 0.
  w = Top("PlainFrame", "Angebot Netscape", kWithMax);
  Child(w, "PlainChild", 10, 10);
  Child(w, "PlainChild", 10, 0);
  add("collapsed Netscape", w, true);
  // Netscape zero-width: title ends with "- Netscape"; S's first child's next sibling 0 wide.
  w = Top("PlainFrame", "Angebot - NETSCAPE", kWithMax);
  Child(w, "PlainChild", 10, 10);
  HWND s = Child(w, "PlainChild", 10, 10);
  Child(s, "PlainChild", 10, 10);
  Child(s, "PlainChild", 0, 10);
  add("Netscape zero-width", w, true);

  // Near misses and exemptions: all must be left.
  w = Top("IEFrame", "Buy now - Share-It! order form", kNoMax);
  Child(w, "PlainChild", 10, 10);
  add("exempt share-it", w, false);
  w = Top("IEFrame", "Get Fit!", kNoMax);
  Child(w, "PlainChild", 10, 10);
  add("exempt it!", w, false);
  w = Top("IEFrame", "element 5 shop", kNoMax);
  Child(w, "PlainChild", 10, 10);
  add("exempt element 5", w, false);
  add("IEFrame without child", Top("IEFrame", "leer", kNoMax), false);
  w = Top("IEFrame", "hoch", kWithMax);
  Child(Child(w, "PlainChild", 200, 100), "PlainChild", 100, 52);
  add("IE inner height 52", w, false);
  // Window classes ignore letter case on Windows, so a near miss of the
  // prefix is one byte short rather than in other case.
  w = Top("IEFram", "klein", kNoMax);
  Child(w, "PlainChild", 10, 10);
  add("class IEFram", w, false);
  add("mozilla no child netscape", Top("MozillaWindowClass", "Seite Netscape", kWithMax), false);
  w = Top("MozillaWindowClass", "Seite", kWithMax);
  k = Child(w, "MozillaWindowClassChild", 200, 100);
  Child(w, "Edit", 50, 20);
  Child(k, "MozillaWindowClass", 50, 50);
  Child(k, "MozillaWindowClass", 50, 50);
  add("Mozilla pop-up two grandchildren", w, false);
  w = Top("PlainFrame", "cape", kWithMax);
  Child(w, "PlainChild", 10, 10);
  Child(w, "PlainChild", 10, 0);
  add("title cape", w, false);
  w = Top("PlainFrame", "Seite Netscape", kWithMax);
  Child(w, "PlainChild", 10, 0);
  add("collapsed Netscape single child", w, false);
  w = Top("PlainFrame", "Seite - Netscape", kWithMax);
  Child(w, "PlainChild", 10, 10);
  s = Child(w, "PlainChild", 10, 10);
  Child(s, "PlainChild", 10, 10);
  Child(s, "PlainChild", 1, 10);
  add("Netscape zero-width width 1", w, false);

  // The tree must be as built: the first created child is the first child.
  for (const Case& c : cases) {
    HWND first = GetWindow(c.hwnd, GW_CHILD);
    if (first && GetWindow(first, GW_HWNDPREV)) {
      std::printf("child order not as expected for %s\n", c.name.c_str());
      return 3;
    }
  }

  std::string ini = dir + "\\option.ini";
  WritePrivateProfileStringA("Kelvimoran", "POPUP", "1", ini.c_str());
  std::string exe = "\"" + dir + "\\kelvimoran.exe\"";
  PROCESS_INFORMATION pi;
  if (!Start(exe, pi)) {
    std::printf("cannot start %s\n", exe.c_str());
    return 4;
  }
  int failures = 0;
  // Wait for its window, then let the scan clock run.
  for (int i = 0; i < 100 && !FindWindowA("TTKelvimoran20021", nullptr); ++i)
    Pump(100);
  if (!FindWindowA("TTKelvimoran20021", nullptr)) {
    std::printf("FAIL no TTKelvimoran20021 window\n");
    ++failures;
  }
  // A second instance ends at once with exit code 0.
  int second = RunWait(exe, 10000);
  if (second != 0) {
    std::printf("FAIL second instance exit %d\n", second);
    ++failures;
  }
  Pump(1500);
  failures += Check(cases, true);
  int closesB2 = closeCount[cases[0].hwnd];
  if (closesB2 < 3) {
    std::printf("FAIL only %d close requests in 1.5 s (expected one per pass)\n", closesB2);
    ++failures;
  }

  // Switch off through the companion program (writes option.ini, posts 1775).
  int ctl = RunWait("\"" + dir + "\\kelvimoran-ctl.exe\" popup off", 10000);
  if (ctl != 0) {
    std::printf("FAIL kelvimoran-ctl popup off exit %d\n", ctl);
    ++failures;
  }
  char value[16] = {};
  GetPrivateProfileStringA("Kelvimoran", "POPUP", "", value, sizeof value, ini.c_str());
  if (std::string(value) != "0") {
    std::printf("FAIL option.ini POPUP=%s after popup off\n", value);
    ++failures;
  }
  Pump(800); // the hook pauses the instance 450 ms
  closeCount.clear();
  Pump(1000);
  failures += Check(cases, false);

  // And on again.
  RunWait("\"" + dir + "\\kelvimoran-ctl.exe\" popup on", 10000);
  Pump(1200);
  failures += Check(cases, true);

  RunWait("\"" + dir + "\\kelvimoran-ctl.exe\" stop", 10000);
  DWORD w2 = WaitForSingleObject(pi.hProcess, 10000);
  DWORD code = 999;
  GetExitCodeProcess(pi.hProcess, &code);
  if (w2 != WAIT_OBJECT_0 || code != 0) {
    std::printf("FAIL instance did not end cleanly (exit %lu)\n", code);
    TerminateProcess(pi.hProcess, 1);
    ++failures;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::printf("%s: %d failures over %zu windows\n", failures ? "FAIL" : "ok", failures,
              cases.size());
  return failures ? 1 : 0;
}
