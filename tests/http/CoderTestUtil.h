// Helpers shared by the coder tests: running a text through a coder and
// collecting its coded data and notifications.
#pragma once

#include "http/IdCoder.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

struct CoderRun {
  std::string data;               // coded data, joined
  std::vector<std::string> notes; // notifications, "code;text"
};

inline void CollectEntry(const std::string& entry, CoderRun& run) {
  if (entry.empty())
    return;
  if (entry.compare(0, 2, "0;") == 0)
    run.data += entry.substr(2);
  else
    run.notes.push_back(entry);
}

inline void DrainQueue(TIdCoder& coder, CoderRun& run) {
  for (std::string entry = coder.TakeOutput(); !entry.empty(); entry = coder.TakeOutput())
    CollectEntry(entry, run);
}

/// Feeds input in pieces of piece bytes (0: all at once), finishes, and
/// collects everything the coder queued.
inline CoderRun RunCoder(TIdCoder& coder, std::string_view input, size_t piece = 0) {
  CoderRun run;
  if (piece == 0)
    piece = input.size() + 1;
  for (size_t at = 0; at < input.size(); at += piece) {
    CollectEntry(coder.FeedText(input.substr(at, piece)), run);
    DrainQueue(coder, run);
  }
  CollectEntry(coder.FinishInput(), run);
  DrainQueue(coder, run);
  return run;
}

inline std::string RandomBytes(std::mt19937& rng, size_t size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(size, '\0');
  for (char& c : s)
    c = static_cast<char>(byte(rng));
  return s;
}
