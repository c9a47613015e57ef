// Load generator: one new loopback connection per GET, closed loop or bursts.
//
// Usage: bench_loadgen [options] closed|burst
//   -p PORT      server port on 127.0.0.1 (default 80)
//   -c N         connections in flight (closed) or opened at once (burst) (default 64)
//   -d SECONDS   closed loop: how long new requests are started (default 10)
//   -r ROUNDS    burst: number of rounds (default 20)
//   -t THREADS   closed loop: threads, each with its own epoll (default 2; burst uses 1)
//   -T SECONDS   a request not finished by then is lost (default 10)
//   -l LABEL     server name put into the output (default "server")
//
// A request is answered when the server sends "HTTP/1.x 200" with the whole
// body its Content-Length announces (or, without one, some body) and then
// closes. Anything else is lost: refused, reset or closed before the full
// reply, a wrong status, or no close within the timeout. Latency runs from
// the connect call to the close. Prints one key=value line and one line for
// people.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef IP_BIND_ADDRESS_NO_PORT
// Defined here for headers that lack it; on Linux, setting it lets bind fix only the source
// address and leave the ephemeral port to connect, so ports need to be unique only per source and
// destination pair.
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Connection: close makes the server close after the reply, and that close is the only signal
// Handle treats as the end of an answer.
constexpr std::string_view kRequest =
    "GET /banner.gif HTTP/1.1\r\nHost: ads.example.com\r\nConnection: close\r\n\r\n";
// Answered requests strictly above 2 s are counted as slow; upper_bound leaves exactly 2,000,000
// µs out.
constexpr std::uint32_t kSlowMicros = 2'000'000;
// A burst round whose slowest request, lost or answered, exceeds 200 ms counts in
// rounds_over_200ms.
constexpr std::uint32_t kBurstGoalMicros = 200'000;
// Client sockets are bound round-robin to these many source addresses
// (127.0.0.2 upwards), so ephemeral ports run out eight times later.
constexpr unsigned kSourceAddresses = 8;
// Only this many leading reply bytes are kept for Judge; a head without its blank line inside them
// is judged BadStatus.
constexpr std::size_t kHeadCapacity = 2048;

// Answered must stay at index 0, because Lost sums from index 1; Count is the array size, not an
// outcome.
enum class Outcome { Answered, Refused, Reset, ClosedEarly, Timeout, BadStatus, Other, Count };

struct Config {
  bool burst = false;
  int port = 80;
  int conns = 64;
  int seconds = 10;
  int rounds = 20;
  int threads = 2;
  int timeoutSeconds = 10;
  std::string label = "server";
};

/// Results of one thread; merged after all threads end.
struct Stats {
  std::vector<std::uint32_t> latencies; // answered requests, microseconds
  std::array<std::uint64_t, static_cast<int>(Outcome::Count)> outcomes{};
  // The closed loop's rps uses this; in burst mode windowEnd_ is min, so every answer is counted.
  std::uint64_t answeredInWindow = 0; // answered before the closed loop's end
  std::uint32_t maxMicros = 0;        // over all requests, lost ones too
  // One entry per burst round: the slowest request of that round.
  std::vector<std::uint32_t> roundMax;

  std::uint64_t Count(Outcome o) const { return outcomes[static_cast<int>(o)]; }
  // Starts at 1 to skip Answered, so every other outcome counts as lost.
  std::uint64_t Lost() const {
    std::uint64_t total = 0;
    for (int i = 1; i < static_cast<int>(Outcome::Count); ++i)
      total += outcomes[i];
    return total;
  }
};

/// One request slot: a connection in flight, or idle (fd < 0).
struct Conn {
  int fd = -1;
  // Bumped by each Start and packed into the epoll data, so an event left over from a slot's
  // earlier socket is recognised as stale.
  std::uint32_t generation = 0;
  // Set before socket() is called, so latency includes socket setup and connect.
  Clock::time_point start;
  std::size_t sent = 0;
  // Every byte received, including those past the captured head; Judge derives the body length
  // from it.
  std::size_t received = 0;
  std::size_t headLen = 0;
  std::array<char, kHeadCapacity> head;
};

// Compares ASCII case-insensitively, because header names may come in any case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

/// Judges what the server sent before it closed.
Outcome Judge(const Conn& c) {
  const std::string_view head(c.head.data(), c.headLen);
  const std::size_t end = head.find("\r\n\r\n");
  // No blank line: a full buffer means an overlong head, otherwise the server closed before
  // finishing the head.
  if (end == std::string_view::npos)
    return c.headLen == kHeadCapacity ? Outcome::BadStatus : Outcome::ClosedEarly;
  // Bytes 8 to 11 must be " 200", so "HTTP/1.0 200 OK" passes and "HTTP/1.1 404" does not; the
  // size check keeps substr from returning a shorter piece.
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head.substr(8, 4) != " 200")
    return Outcome::BadStatus;
  // Body bytes are everything past the blank line: with received 150 and end 103, body is 150 -
  // 107 = 43.
  const std::size_t body = c.received - (end + 4);
  // Starts at the end of the status line, so only header lines are scanned.
  std::size_t pos = head.find("\r\n");
  while (pos < end) {
    const std::string_view line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
    if (StartsWithNoCase(line, "content-length:")) {
      // strtoul skips the blanks after the colon; only the first Content-Length header is used.
      const std::size_t announced = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
      return body >= announced ? Outcome::Answered : Outcome::ClosedEarly;
    }
    pos = head.find("\r\n", pos + 2);
  }
  // Without Content-Length, a single body byte before the close is enough.
  return body > 0 ? Outcome::Answered : Outcome::ClosedEarly;
}

/// The requests of one thread over one epoll instance.
class Worker {
public:
  // sourceOffset staggers the source addresses of workers; a failed epoll_create1 ends the process
  // with status 2.
  Worker(const Config& config, int slots, unsigned sourceOffset)
      : conns_(slots), nextSource_(sourceOffset),
        timeout_(std::chrono::seconds(config.timeoutSeconds)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::perror("epoll_create1");
      std::exit(2);
    }
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<std::uint16_t>(config.port));
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Worker() { close(epoll_); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  /// Keeps every slot busy until `until`, then lets the last ones finish.
  void RunClosed(Clock::time_point until) {
    // New requests start only before `until`, and only answers finished before it count toward
    // rps.
    restartUntil_ = windowEnd_ = until;
    for (std::size_t i = 0; i < conns_.size(); ++i)
      Start(i);
    // Pending restarts are checked too, because a slot queued by Finish is started only in the
    // next Poll.
    while (inFlight_ > 0 || !pending_.empty())
      Poll();
  }

  /// Opens every slot's connection at once, per round, and waits for all.
  void RunBursts(int rounds) {
    // With min, Finish never queues a restart and every answer counts as in window.
    restartUntil_ = windowEnd_ = Clock::time_point::min();
    for (int r = 0; r < rounds; ++r) {
      roundMax_ = 0;
      for (std::size_t i = 0; i < conns_.size(); ++i)
        Start(i);
      // Only this round's connections are in flight, so the round ends when all of them are
      // finished.
      while (inFlight_ > 0)
        Poll();
      stats_.roundMax.push_back(roundMax_);
    }
  }

  const Stats& Results() const { return stats_; }

private:
  // Waits for events and handles them, ends overdue requests and restarts
  // the slots that finished before restartUntil_.
  void Poll() {
    std::array<epoll_event, 256> events;
    // The 50 ms limit lets the timeout sweep run even when no events arrive.
    const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
    if (n < 0 && errno != EINTR) {
      std::perror("epoll_wait");
      std::exit(2);
    }
    for (int i = 0; i < n; ++i) {
      // Low 32 bits hold the slot and high 32 bits the generation, as packed in Start.
      const std::size_t slot = events[i].data.u64 & 0xffffffffu;
      const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
      Conn& c = conns_[slot];
      // Skips events for a slot already finished earlier in this batch or for an earlier socket of
      // the slot.
      if (c.fd >= 0 && c.generation == generation)
        Handle(slot, events[i].events);
    }
    const Clock::time_point now = Clock::now();
    // Sweeps at most every 50 ms, so a timeout is noticed up to about 50 ms late; lastSweep_
    // starts at the epoch, so the first Poll sweeps.
    if (now - lastSweep_ >= std::chrono::milliseconds(50)) {
      lastSweep_ = now;
      for (std::size_t i = 0; i < conns_.size(); ++i)
        if (conns_[i].fd >= 0 && now - conns_[i].start >= timeout_)
          Finish(i, Outcome::Timeout);
    }
    // Restarted here rather than in Finish, so a start that keeps failing
    // (descriptors or ports exhausted) cannot recurse.
    std::vector<std::size_t> restart;
    // Swapping first makes slots that fail again in Start land in the next Poll's list, not in
    // this loop.
    restart.swap(pending_);
    for (const std::size_t slot : restart)
      Start(slot);
  }

  void Start(std::size_t slot) {
    Conn& c = conns_[slot];
    c.start = Clock::now();
    c.sent = c.received = c.headLen = 0;
    ++c.generation;
    // Counted before any step can fail, so every failing path's Finish balances it.
    ++inFlight_;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      Finish(slot, Outcome::Other);
      return;
    }
    const int one = 1;
    // Its result is ignored; without the option bind simply picks the port itself.
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + nextSource_++ % kSourceAddresses);
    if (bind(c.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      Finish(slot, Outcome::Other);
      return;
    }
    epoll_event ev{};
    // Edge-triggered; EPOLLOUT also reports that the non-blocking connect has completed.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = (std::uint64_t{c.generation} << 32) | slot;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
      Finish(slot, Outcome::Other);
      return;
    }
    // A non-blocking connect normally returns EINPROGRESS and finishes later through EPOLLOUT in
    // Handle; other errors end the request at once.
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&target_), sizeof target_) != 0 &&
        errno != EINPROGRESS)
      Finish(slot, ErrorOutcome(errno));
  }

  static Outcome ErrorOutcome(int error) {
    switch (error) {
    case ECONNREFUSED:
      return Outcome::Refused;
    case ECONNRESET:
    case EPIPE:
      return Outcome::Reset;
    case ETIMEDOUT:
      // A kernel ETIMEDOUT is reported like the sweep's own timeout.
      return Outcome::Timeout;
    default:
      return Outcome::Other;
    }
  }

  void Handle(std::size_t slot, std::uint32_t events) {
    Conn& c = conns_[slot];
    // The send phase runs only while the request is incomplete; EPOLLERR and EPOLLHUP are included
    // so that a failed connect is reported through SO_ERROR.
    if (c.sent < kRequest.size() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int error = 0;
      socklen_t len = sizeof error;
      // Reading SO_ERROR also clears the socket's pending error.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        Finish(slot, ErrorOutcome(error));
        return;
      }
      while (c.sent < kRequest.size()) {
        const ssize_t n =
            send(c.fd, kRequest.data() + c.sent, kRequest.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == ENOTCONN)
            break; // not connected yet or buffer full: the next EPOLLOUT resumes
          Finish(slot, ErrorOutcome(errno));
          return;
        }
        c.sent += static_cast<std::size_t>(n);
      }
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
      return;
    // Edge-triggered: read until the socket is drained or closed.
    for (;;) {
      // One scratch buffer serves every slot of the worker, since data is copied out before the
      // next recv.
      const ssize_t n = recv(c.fd, scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        // The copy is clamped to the free head space: with headLen 2000 and n 100, only 48 bytes
        // are kept, but all 100 are counted.
        const std::size_t take = std::min(static_cast<std::size_t>(n), kHeadCapacity - c.headLen);
        std::memcpy(c.head.data() + c.headLen, scratch_.data(), take);
        c.headLen += take;
        c.received += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        // An orderly close is judged only if the whole request went out; otherwise the server
        // closed early.
        Finish(slot, c.sent == kRequest.size() ? Judge(c) : Outcome::ClosedEarly);
        return;
      }
      // Drained: the next edge brings more data or the close.
      if (errno == EAGAIN)
        return;
      if (errno == EINTR)
        continue;
      // A reset after the whole reply still delivered the banner.
      const Outcome judged = Judge(c);
      Finish(slot, judged == Outcome::Answered ? judged : ErrorOutcome(errno));
      return;
    }
  }

  // Must run exactly once per Start, since it decrements inFlight_ unconditionally.
  void Finish(std::size_t slot, Outcome outcome) {
    Conn& c = conns_[slot];
    const Clock::time_point now = Clock::now();
    // fd is -1 here when socket() itself failed.
    if (c.fd >= 0)
      close(c.fd);
    c.fd = -1;
    --inFlight_;
    const auto micros = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - c.start).count());
    ++stats_.outcomes[static_cast<int>(outcome)];
    stats_.maxMicros = std::max(stats_.maxMicros, micros);
    // Lost requests count toward the round's slowest too.
    roundMax_ = std::max(roundMax_, micros);
    if (outcome == Outcome::Answered) {
      stats_.latencies.push_back(micros);
      if (now < windowEnd_ || windowEnd_ == Clock::time_point::min())
        ++stats_.answeredInWindow;
    }
    // Only queued; Poll starts it, so Finish never calls Start.
    if (now < restartUntil_)
      pending_.push_back(slot);
  }

  std::vector<Conn> conns_;
  // Slots finished before restartUntil_, started on the next Poll.
  std::vector<std::size_t> pending_;
  unsigned nextSource_;
  Clock::duration timeout_;
  int epoll_ = -1;
  sockaddr_in target_{};
  std::size_t inFlight_ = 0;
  Clock::time_point restartUntil_;
  Clock::time_point windowEnd_;
  Clock::time_point lastSweep_;
  std::uint32_t roundMax_ = 0;
  Stats stats_;
  // recv target shared by all slots of this worker.
  std::array<char, 16384> scratch_;
};

double Millis(std::uint32_t micros) { return micros / 1000.0; }

// Nearest rank: for n = 200 and p = 0.99 the rank is 198, giving sorted[197]; for n = 5 and p =
// 0.5 it is 3, giving sorted[2]; clamp keeps small p at rank 1.
std::uint32_t Percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty())
    return 0;
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void Usage() {
  std::fprintf(stderr, "usage: bench_loadgen [-p port] [-c conns] [-d seconds] [-r rounds] "
                       "[-t threads] [-T timeout] [-l label] closed|burst\n");
  std::exit(2);
}

Config Parse(int argc, char** argv) {
  Config config;
  int opt;
  while ((opt = getopt(argc, argv, "p:c:d:r:t:T:l:")) != -1) {
    switch (opt) {
    case 'p':
      config.port = std::atoi(optarg);
      break;
    case 'c':
      config.conns = std::atoi(optarg);
      break;
    case 'd':
      config.seconds = std::atoi(optarg);
      break;
    case 'r':
      config.rounds = std::atoi(optarg);
      break;
    case 't':
      config.threads = std::atoi(optarg);
      break;
    case 'T':
      config.timeoutSeconds = std::atoi(optarg);
      break;
    case 'l':
      config.label = optarg;
      break;
    default:
      Usage();
    }
  }
  // Exactly one mode argument must follow the options.
  if (optind + 1 != argc)
    Usage();
  const std::string_view mode = argv[optind];
  if (mode != "closed" && mode != "burst")
    Usage();
  config.burst = mode == "burst";
  // Burst mode is forced to one thread before validation, so -t is ignored there.
  if (config.burst)
    config.threads = 1;
  if (config.port <= 0 || config.port > 65535 || config.conns <= 0 || config.seconds <= 0 ||
      config.rounds <= 0 || config.timeoutSeconds <= 0 || config.threads <= 0)
    Usage();
  // No more threads than connections, so every worker gets at least one slot.
  config.threads = std::min(config.threads, config.conns);
  return config;
}

} // namespace

int main(int argc, char** argv) {
  const Config config = Parse(argc, argv);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < config.threads; ++i) {
    // Spreads the remainder over the first workers: 65 connections on 2 threads give 33 and 32
    // slots.
    const int slots = config.conns / config.threads + (i < config.conns % config.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(config, slots, static_cast<unsigned>(i)));
  }
  const Clock::time_point begin = Clock::now();
  // One deadline is computed for all threads, so they stop starting requests together.
  const Clock::time_point until = begin + std::chrono::seconds(config.seconds);
  std::vector<std::thread> threads;
  for (auto& w : workers)
    threads.emplace_back([&config, &w, until] {
      if (config.burst)
        w->RunBursts(config.rounds);
      else
        w->RunClosed(until);
    });
  for (auto& t : threads)
    t.join();

  Stats all;
  for (const auto& w : workers) {
    const Stats& s = w->Results();
    all.latencies.insert(all.latencies.end(), s.latencies.begin(), s.latencies.end());
    for (std::size_t i = 0; i < all.outcomes.size(); ++i)
      all.outcomes[i] += s.outcomes[i];
    all.answeredInWindow += s.answeredInWindow;
    all.maxMicros = std::max(all.maxMicros, s.maxMicros);
    all.roundMax.insert(all.roundMax.end(), s.roundMax.begin(), s.roundMax.end());
  }
  std::sort(all.latencies.begin(), all.latencies.end());
  // Counts answered latencies above kSlowMicros in the sorted list.
  const auto slow = static_cast<std::uint64_t>(
      all.latencies.end() -
      std::upper_bound(all.latencies.begin(), all.latencies.end(), kSlowMicros));
  const std::uint64_t answered = all.Count(Outcome::Answered);
  // Every finished request is either answered or lost, so their sum is all requests.
  const std::uint64_t requests = answered + all.Lost();
  const char* label = config.label.c_str();
  const std::string lostDetail = "refused=" + std::to_string(all.Count(Outcome::Refused)) +
                                 " reset=" + std::to_string(all.Count(Outcome::Reset)) +
                                 " early=" + std::to_string(all.Count(Outcome::ClosedEarly)) +
                                 " timeout=" + std::to_string(all.Count(Outcome::Timeout)) +
                                 " badstatus=" + std::to_string(all.Count(Outcome::BadStatus)) +
                                 " other=" + std::to_string(all.Count(Outcome::Other));

  if (!config.burst) {
    // Divides by the configured duration, not the elapsed time, using only answers that arrived
    // inside the window.
    const double rps = static_cast<double>(all.answeredInWindow) / config.seconds;
    const double p50 = Millis(Percentile(all.latencies, 0.50));
    const double p99 = Millis(Percentile(all.latencies, 0.99));
    std::printf("mode=closed server=%s conns=%d seconds=%d requests=%llu answered=%llu rps=%.0f "
                "p50_ms=%.2f p99_ms=%.2f max_ms=%.1f slow=%llu lost=%llu %s\n",
                label, config.conns, config.seconds, static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(answered), rps, p50, p99, Millis(all.maxMicros),
                static_cast<unsigned long long>(slow), static_cast<unsigned long long>(all.Lost()),
                lostDetail.c_str());
    std::printf("# %s, closed loop, %d connections, %d s: %.0f requests/s, p50 %.2f ms, p99 %.2f "
                "ms, max %.1f ms, %llu over 2 s, %llu lost (%s)\n",
                label, config.conns, config.seconds, rps, p50, p99, Millis(all.maxMicros),
                static_cast<unsigned long long>(slow), static_cast<unsigned long long>(all.Lost()),
                lostDetail.c_str());
  } else {
    const auto over = static_cast<std::uint64_t>(
        std::count_if(all.roundMax.begin(), all.roundMax.end(),
                      [](std::uint32_t m) { return m > kBurstGoalMicros; }));
    // A sorted copy gives the median of the round maxima.
    std::vector<std::uint32_t> maxima = all.roundMax;
    std::sort(maxima.begin(), maxima.end());
    const double median = Millis(Percentile(maxima, 0.5));
    std::printf("mode=burst server=%s conns=%d rounds=%d requests=%llu answered=%llu "
                "worst_ms=%.1f median_round_max_ms=%.1f rounds_over_200ms=%llu slow=%llu "
                "lost=%llu %s\n",
                label, config.conns, config.rounds, static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(answered), Millis(all.maxMicros), median,
                static_cast<unsigned long long>(over), static_cast<unsigned long long>(slow),
                static_cast<unsigned long long>(all.Lost()), lostDetail.c_str());
    std::printf("# %s, bursts of %d connections x %d rounds: slowest request %.1f ms, median "
                "round's slowest %.1f ms, %llu rounds over 200 ms, %llu lost (%s)\n",
                label, config.conns, config.rounds, Millis(all.maxMicros), median,
                static_cast<unsigned long long>(over), static_cast<unsigned long long>(all.Lost()),
                lostDetail.c_str());
  }
  // Returns 0 even when requests were lost; losses appear only in the output.
  return 0;
}
