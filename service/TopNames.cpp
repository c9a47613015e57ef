// The bounded top-k counter of names.
#include "service/TopNames.h"

#include <algorithm>

// Rounds up per shard: 4096 gives 256 names per shard; 20 gives 2 per shard, 32 in all; 0 still
// gives 1 per shard.
TTopNames::TTopNames(size_t capacity)
    : ShardCapacity(std::max<size_t>(1, (capacity + kShards - 1) / kShards)),
      Shards(std::make_unique<TShard[]>(kShards)) {}

TTopNames::~TTopNames() = default;

TTopNames::TShard& TTopNames::ShardOf(std::string_view name) {
  // Not the table's own hash: the shard must not pick the table's buckets.
  return Shards[(THash{}(name) >> 20) % kShards];
}

void TTopNames::Add(std::string_view name) {
  TShard& shard = ShardOf(name);
  std::lock_guard<std::mutex> g(shard.Lock);
  // The transparent hash and equal_to<> let find take the string_view directly; a string is built
  // only when a new name is inserted.
  auto found = shard.Counts.find(name);
  if (found != shard.Counts.end()) {
    ++found->second;
    return;
  }
  uint64_t inherited = 0;
  // A full shard is scanned in full for its least counted name: if that count is 5, the new name
  // replaces it and starts at 6.
  if (shard.Counts.size() >= ShardCapacity) {
    auto least = std::min_element(shard.Counts.begin(), shard.Counts.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    inherited = least->second;
    shard.Counts.erase(least);
  }
  shard.Counts.emplace(std::string(name), inherited + 1);
}

std::vector<std::pair<std::string, uint64_t>> TTopNames::Top(size_t count) const {
  std::vector<std::pair<std::string, uint64_t>> all;
  // Shards are locked one at a time, so the result does not show every shard at the same instant.
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard<std::mutex> g(Shards[i].Lock);
    all.insert(all.end(), Shards[i].Counts.begin(), Shards[i].Counts.end());
  }
  auto before = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  // Asking for more names than are kept returns all of them, sorted.
  const size_t kept = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(),
                    before);
  all.resize(kept);
  return all;
}

size_t TTopNames::Size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard<std::mutex> g(Shards[i].Lock);
    n += Shards[i].Counts.size();
  }
  return n;
}
