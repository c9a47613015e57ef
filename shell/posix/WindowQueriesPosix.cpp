// Queries between processes on POSIX: the asking process passes one end of a
// socket pair along with the query datagram; the window's thread writes its
// answer there, a 4-byte length and the bytes, and closes it.
#include "shell/WindowQueries.h"
#include "shell/posix/ShellPosix.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace {

constexpr size_t kLengthSize = 4;

/// The length prefix and the bytes of reply (cut at kMaxQueryReply).
std::string Framed(std::string reply) {
  if (reply.size() > kMaxQueryReply)
    reply.resize(kMaxQueryReply);
  auto n = static_cast<uint32_t>(reply.size());
  unsigned char length[kLengthSize] = {
      static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
      static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  return std::string(reinterpret_cast<const char*>(length), kLengthSize) + reply;
}

/// Owns the two ends of a socket pair.
struct TPair {
  int Ends[2] = {-1, -1};
  ~TPair() {
    for (int end : Ends)
      if (end >= 0)
        close(end);
  }
};

int MillisecondsLeft(ShellClock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ShellClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

void AnswerQuery(TWindowHandle window, uint32_t query, int replyFd) {
  std::function<std::string(uint32_t)> answer = WindowQueryAnswer(window);
  if (!answer)
    return;
  std::string framed = Framed(answer(query));
  // The pair's buffer takes the longest reply whole; an asker that has gone
  // away costs nothing, and no write waits.
  size_t sent = 0;
  while (sent < framed.size()) {
    ssize_t n =
        send(replyFd, framed.data() + sent, framed.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0)
      return;
    sent += static_cast<size_t>(n);
  }
}

bool QueryWindow(TWindowHandle window, uint32_t query, std::string& reply, int32_t timeoutMs) {
  reply.clear();
  std::thread::id thread;
  if (LocalWindowThread(window, thread)) {
    // A window of this process: only its own thread may run its answer.
    std::function<std::string(uint32_t)> answer = WindowQueryAnswer(window);
    if (thread != std::this_thread::get_id() || !answer)
      return false;
    reply = answer(query);
    if (reply.size() > kMaxQueryReply)
      reply.resize(kMaxQueryReply);
    return true;
  }
  TPair pair;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.Ends) != 0)
    return false;
  if (!SendQueryToRemoteWindow(window, query, pair.Ends[1]))
    return false;
  // Only the answering process holds the other end now: its close (or its
  // end) ends the reply.
  close(pair.Ends[1]);
  pair.Ends[1] = -1;
  ShellClock::time_point deadline = ShellClock::now() + std::chrono::milliseconds(timeoutMs);
  std::string received;
  for (;;) {
    pollfd p{pair.Ends[0], POLLIN, 0};
    int ready = poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    char chunk[8192];
    ssize_t n = recv(pair.Ends[0], chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    received.append(chunk, static_cast<size_t>(n));
    if (received.size() > kLengthSize + kMaxQueryReply)
      return false;
  }
  if (received.size() < kLengthSize)
    return false;
  const auto* length = reinterpret_cast<const unsigned char*>(received.data());
  uint32_t n =
      length[0] | length[1] << 8 | length[2] << 16 | static_cast<uint32_t>(length[3]) << 24;
  if (received.size() != kLengthSize + n)
    return false;
  reply = received.substr(kLengthSize);
  return true;
}
