// The most frequent names of a stream, in bounded memory: a top-k counter
// that keeps at most a fixed number of names and, when full, gives the place
// of its least counted name to a new one (which takes over that count plus
// one, so a frequent name is never lost to a flood of rare ones). Names are
// spread over shards by hash, each behind its own lock, so that concurrent
// adds rarely meet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class TTopNames {
public:
  static constexpr size_t kShards = 16;
  static constexpr size_t kDefaultCapacity = 4096;

  /// Keeps at most capacity names (rounded up to a multiple of kShards).
  explicit TTopNames(size_t capacity = kDefaultCapacity);
  ~TTopNames();
  TTopNames(const TTopNames&) = delete;
  TTopNames& operator=(const TTopNames&) = delete;

  /// Counts one occurrence of name. Thread safe.
  void Add(std::string_view name);
  /// The count most counted names with their counts, most first (ties by
  /// name). A count is exact unless the name took over a replaced one's
  /// place; then it may be high by at most that one's count. Thread safe.
  std::vector<std::pair<std::string, uint64_t>> Top(size_t count) const;
  /// Names kept now. Thread safe.
  size_t Size() const;

private:
  // Lets a name be looked up without making a string of it.
  struct THash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  struct alignas(64) TShard {
    mutable std::mutex Lock;
    std::unordered_map<std::string, uint64_t, THash, std::equal_to<>> Counts; // guarded by Lock
  };
  TShard& ShardOf(std::string_view name);

  size_t ShardCapacity;
  std::unique_ptr<TShard[]> Shards;
};
