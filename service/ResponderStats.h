// What the banner responder has done since it started: counters, and the
// most requested host names in bounded memory. Counting is cheap enough for
// every request: the counters are spread over cache-line shards that threads
// pick once, counted with relaxed atomics, and summed only when read.
#pragma once

#include "service/StatsProtocol.h"
#include "service/TopNames.h"

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

class TResponderStats {
public:
  static constexpr size_t kShards = 16;

  /// The start is now.
  TResponderStats();

  /// Counts one of stat. Thread safe.
  void Add(TStat stat);
  /// Counts one request for the host named by a Host header or a server
  /// name: the port is dropped and letters are lowered; a name that is no
  /// host name is not counted. Thread safe.
  void AddHost(std::string_view host);
  /// The sum since the start. Thread safe.
  uint64_t Value(TStat stat) const;
  /// Everything, with the kStatsTopHosts most requested hosts. Thread safe.
  TStatsReport Report() const;

  /// The host name in a Host header value (lowered, without the port), or
  /// empty when it is none.
  static std::string HostOf(std::string_view host);

private:
  struct alignas(64) TShard {
    std::array<std::atomic<uint64_t>, kStatCount> Counts{};
  };

  std::array<TShard, kShards> Shards;
  TTopNames Hosts;
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::steady_clock::time_point StartedSteady;
};
