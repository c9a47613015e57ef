// Fuzzes the Base64 decoder with any input, chunking and buffer size against
// the one-step decoding of the whole text, and the encoder by round trip.
#include "http/IdCoder3To4.h"
#include "net/IdException.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

struct Outcome {
  bool raised = false;
  std::string bytes;
  bool operator==(const Outcome&) const = default;
};

// Feeds text in pieces of piece bytes into coder (buffer size chunk) and finishes.
Outcome Run(TIdCoder& coder, std::string_view text, size_t piece, int chunk) {
  Outcome outcome;
  coder.ResizeBuffer(chunk);
  auto collect = [&](std::string entry) {
    for (; !entry.empty(); entry = coder.TakeOutput()) {
      if (entry.compare(0, 2, "0;") != 0)
        __builtin_trap(); // these coders never notify
      outcome.bytes += entry.substr(2);
    }
  };
  try {
    for (size_t at = 0; at < text.size(); at += piece)
      collect(coder.FeedText(text.substr(at, piece)));
    collect(coder.FinishInput());
  } catch (const EIdTableNotFound&) {
    outcome.raised = true;
    outcome.bytes.clear();
  }
  return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const size_t piece = 1 + data[0] % 97;
  const int chunk = data[1] < 16 ? 4096 : 1 + data[1] % 80;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const int whole = static_cast<int>(input.size()) * 2 + 8;

  TIdBase64Decoder oneStep, streaming;
  const Outcome expected = Run(oneStep, input, input.size() + 1, whole);
  if (!(Run(streaming, input, piece, chunk) == expected))
    __builtin_trap();
  if (!expected.raised && expected.bytes.size() > input.size())
    __builtin_trap();

  TIdBase64Encoder encoder, reference;
  const Outcome coded = Run(encoder, input, piece, chunk);
  if (coded.raised || coded.bytes != Run(reference, input, input.size() + 1, whole).bytes ||
      coded.bytes.size() != (input.size() + 2) / 3 * 4)
    __builtin_trap();
  TIdBase64Decoder back;
  const Outcome decoded = Run(back, coded.bytes, piece, chunk);
  if (decoded.raised || decoded.bytes != input)
    __builtin_trap();
  return 0;
}
