// Fuzzes the UU and XX decoders with any input in any chunking (the result
// must not depend on it), and the UU and XX encoders by round trip.
#include "http/IdCoder3To4.h"
#include "net/IdException.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
  bool raised = false;
  std::string bytes;
  std::vector<std::string> notes;
  std::vector<std::string> errors;
  std::string targetName;
  bool operator==(const Outcome&) const = default;
};

std::unique_ptr<TIdUUDecoder> MakeDecoder(bool xx) {
  if (xx)
    return std::make_unique<TIdXXDecoder>();
  return std::make_unique<TIdUUDecoder>();
}

// Feeds text in pieces whose sizes follow seed (0: all at once). After an
// error the rest is still fed, as a careless caller would, and must not harm.
Outcome Run(TIdUUDecoder& decoder, std::string_view text, uint32_t seed) {
  Outcome outcome;
  auto collect = [&](std::string entry) {
    for (; !entry.empty(); entry = decoder.TakeOutput()) {
      if (entry.compare(0, 2, "0;") == 0)
        outcome.bytes += entry.substr(2);
      else
        outcome.notes.push_back(entry);
    }
  };
  const bool oneStep = seed == 0;
  size_t at = 0;
  while (at < text.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = oneStep ? text.size() : 1 + (seed >> 16) % 300;
    try {
      collect(decoder.FeedText(text.substr(at, piece)));
    } catch (const EIdTableNotFound&) {
      outcome.raised = true;
    }
    at += piece;
  }
  try {
    collect(decoder.FinishInput());
  } catch (const EIdTableNotFound&) {
    outcome.raised = true;
  }
  outcome.errors.assign(decoder.ErrorList().begin(), decoder.ErrorList().end());
  outcome.targetName = decoder.TargetName;
  if (outcome.bytes.size() > text.size())
    __builtin_trap();
  return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const bool xx = data[0] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::unique_ptr<TIdUUDecoder> whole = MakeDecoder(xx), pieces = MakeDecoder(xx);
  const Outcome expected = Run(*whole, input, 0);
  const Outcome actual = Run(*pieces, input, data[0] | 1u);
  if (!expected.raised && !actual.raised && !(expected == actual))
    __builtin_trap();

  std::unique_ptr<TIdUUEncoder> encoder;
  if (xx)
    encoder = std::make_unique<TIdXXEncoder>();
  else
    encoder = std::make_unique<TIdUUEncoder>();
  encoder->TargetName = "f";
  std::string coded;
  for (std::string entry = encoder->FeedText(input); !entry.empty(); entry = encoder->TakeOutput())
    coded += entry.substr(2);
  for (std::string entry = encoder->FinishInput(); !entry.empty(); entry = encoder->TakeOutput())
    coded += entry.substr(2);
  std::unique_ptr<TIdUUDecoder> back = MakeDecoder(xx);
  const Outcome decoded = Run(*back, coded, data[0] | 1u);
  if (decoded.raised || decoded.bytes != input || !decoded.errors.empty() ||
      decoded.targetName != "f")
    __builtin_trap();
  return 0;
}
