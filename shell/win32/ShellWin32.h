// What the pieces of the Windows window system offer one another: the
// windows (WindowWin32.cpp) and the queries between processes
// (WindowQueriesWin32.cpp).
#pragma once

#include "rtl/WindowsApi.h"

/// When the WM_COPYDATA message to hwnd is a query of another process:
/// answers it (the reply goes back to the asking window as WM_COPYDATA),
/// sets result and returns true. False for any other WM_COPYDATA.
bool AnswerCopyDataQuery(HWND hwnd, WPARAM wParam, LPARAM lParam, LRESULT& result);
