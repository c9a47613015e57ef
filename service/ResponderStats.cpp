// The banner responder's counters and host names.
#include "service/ResponderStats.h"

namespace {

// The longest name HostOf accepts; a longer one comes back empty and is not counted.
constexpr size_t kMaxHostName = 253;

/// This thread's shard: threads take the shards in turn as they first count.
size_t ThreadShard() {
  static std::atomic<size_t> next{0};
  // Computed once per thread, on that thread's first count: the first thread gets shard 0, the
  // sixteenth shard 15, and the seventeenth wraps to shard 0 again.
  static thread_local const size_t shard =
      next.fetch_add(1, std::memory_order_relaxed) % TResponderStats::kShards;
  return shard;
}

// Called only after upper-case letters have been lowered, so any other byte, such as a space or
// '/', rejects the whole name.
bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

} // namespace

TResponderStats::TResponderStats()
    : StartedAt(std::chrono::system_clock::now()), StartedSteady(std::chrono::steady_clock::now()) {
}

void TResponderStats::Add(TStat stat) {
  // Relaxed order is enough: only the eventual sum is read, and no other data is published through
  // a counter.
  Shards[ThreadShard()].Counts[static_cast<size_t>(stat)].fetch_add(1, std::memory_order_relaxed);
}

// Shards are read one at a time, so adds that happen meanwhile may appear in some shards and not
// in others.
uint64_t TResponderStats::Value(TStat stat) const {
  uint64_t sum = 0;
  for (const TShard& shard : Shards)
    sum += shard.Counts[static_cast<size_t>(stat)].load(std::memory_order_relaxed);
  return sum;
}

std::string TResponderStats::HostOf(std::string_view host) {
  // An address in brackets keeps them; anything after the name is the port.
  std::string name;
  // A bracketed address: "[::1]:8080" gives inner "::1" and then "[::1]"; a missing ']', an empty
  // inner part or a byte outside hex digits, ':' and '.' gives empty.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos)
      return {};
    std::string_view inner = host.substr(1, close - 1);
    if (inner.empty() || inner.find_first_not_of("0123456789abcdefABCDEF:.") != inner.npos)
      return {};
    name = "[" + std::string(inner) + "]";
  } else {
    // With no ':' the whole value is kept: "Example.COM.:443" becomes "Example.COM.", loses its
    // trailing dot, and is lowered to "example.com".
    name = std::string(host.substr(0, host.find(':')));
    if (!name.empty() && name.back() == '.')
      name.pop_back();
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      if (!IsHostCharacter(c))
        return {};
    }
  }
  if (name.empty() || name.size() > kMaxHostName)
    return {};
  // Only a bracketed address can still hold upper case here, because the other branch has already
  // lowered its letters: "[FE80::1]" becomes "[fe80::1]".
  for (char& c : name)
    if (c >= 'A' && c <= 'F')
      c = static_cast<char>(c - 'A' + 'a');
  return name;
}

void TResponderStats::AddHost(std::string_view host) {
  std::string name = HostOf(host);
  if (!name.empty())
    Hosts.Add(name);
}

TStatsReport TResponderStats::Report() const {
  TStatsReport report;
  // Started is wall-clock seconds since the epoch; Uptime comes from the steady clock, so setting
  // the system clock does not change it.
  report.Started =
      std::chrono::duration_cast<std::chrono::seconds>(StartedAt.time_since_epoch()).count();
  report.Uptime = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now() - StartedSteady)
                      .count();
  // Relies on the TStat values running from 0 to kStatCount - 1 in declaration order.
  for (size_t i = 0; i < kStatCount; ++i)
    report.Counts[i] = Value(static_cast<TStat>(i));
  report.Hosts = Hosts.Top(kStatsTopHosts);
  return report;
}
