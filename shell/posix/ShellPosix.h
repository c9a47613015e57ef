// What the pieces of the POSIX window system offer one another: the windows
// and their queue (WindowsPosix.cpp), timers (TimersPosix.cpp), cross-process
// lookup and delivery (RemoteWindowsPosix.cpp), queries between processes
// (WindowQueriesPosix.cpp) and the close signals
// (CloseSignalsPosix.cpp). Each piece owns its state behind its own lock and
// calls no other piece while holding it, except that the window registry
// drops a window's timers under its lock (RegistryLock before TimersLock).
#pragma once

#include "shell/Window.h"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using ShellClock = std::chrono::steady_clock;

// Windows and queue.

/// A fresh handle for a window of this process or for another process's one.
TWindowHandle NewWindowHandle();
/// True while window is a window of this process; thread is the one it was
/// created on, whose loop receives its messages. Thread safe.
bool LocalWindowThread(TWindowHandle window, std::thread::id& thread);
/// Appends a message for a window of this process to the queue; false when the
/// queue is full or the window is gone. Thread safe.
bool EnqueueMessage(const TMsg& msg, bool sent);
/// Delivers a message to a window's procedure; the default handling of the
/// close message destroys the window. Main thread.
std::intptr_t DeliverMessage(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                             std::intptr_t lParam);
/// The descriptor whose write end wakes the loop; safe in a signal handler.
int LoopWakeDescriptor();

// Timers.

/// The timer message of the earliest due timer, which starts its next
/// interval; otherwise false with waitMs set to the time until the next one
/// (-1: none). Thread safe.
bool TakeDueTimer(TMsg& msg, int& waitMs);
/// Drops every timer of window. Thread safe.
void DropWindowTimers(TWindowHandle window);

// Cross-process lookup and delivery.

/// Makes a top-level window findable by other processes of the user.
void PublishWindow(TWindowHandle window, const std::string& className);
/// Ends what PublishWindow began.
void WithdrawWindow(TWindowHandle window);
/// The handle of another process's live window of the class, or kNoWindow.
TWindowHandle FindRemoteWindow(std::string_view className);
/// Sends a message to another process's window; false when the handle is not
/// one of FindRemoteWindow's or the datagram cannot go out.
bool SendToRemoteWindow(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                        std::intptr_t lParam, bool sent);
/// Sends query to another process's window with replyFd for its answer;
/// false as for SendToRemoteWindow.
bool SendQueryToRemoteWindow(TWindowHandle window, uint32_t query, int replyFd);
/// Writes the answer of this process's window to query into replyFd (nothing
/// when the window answers no queries). Main thread.
void AnswerQuery(TWindowHandle window, uint32_t query, int replyFd);
/// Adds the published windows' sockets (and their windows) to a poll set.
void AddPublishedSockets(std::vector<pollfd>& fds, std::vector<TWindowHandle>& owners);
/// Reads the datagrams waiting on a published window's socket.
void ReceiveDatagrams(int fd, TWindowHandle target);

// Close signals.

/// The window to receive the close message when a close signal arrived since
/// the last call, else kNoWindow.
TWindowHandle TakeCloseRequest();
/// Stops sending close requests to window (it is being destroyed).
void ForgetCloseTarget(TWindowHandle window);
