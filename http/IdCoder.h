// Streaming text coders: input is buffered, coded chunk by chunk, and the
// output (coded data and numbered notifications) queued for the caller.
#pragma once

#include "net/IdBaseComponent.h"
#include "rtl/Collection.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

/// Receives one chunk of coded data.
using TIdCodedEvent = std::function<void(TComponent* sender, const std::string& text)>;
/// Receives one notification: the coder, its code and its text.
using TIntStringEvent =
    std::function<void(TComponent* ASender, int32_t AVal, const std::string& AOut)>;

/// The identity coder and the base of every coder.
///
///   FeedText ──► [ Chunk: ChunkFill of ChunkSize bytes ] ──CodeFullBuffer──► queue
///   FinishInput ─────────────────────────────CodeRemainder─────────────────► queue
///
/// Queue entries are "<code>;<text>": code 0 marks coded data, any other code
/// a notification. Not thread safe: a coder belongs to one thread.
class TIdCoder : public TIdBaseComponent {
public:
  explicit TIdCoder(TComponent* owner = nullptr);
  ~TIdCoder() override;

  /// Every chunk of coded data is followed by CR LF when emitted.
  bool AppendLineBreak = false;
  /// FeedText finishes the input itself and returns FinishInput's result.
  bool AutoFinish = false;
  /// File name written or read by the UU and XX coders.
  std::string TargetName;
  bool DropCodedData = false;
  bool DropNotifications = false;
  /// Not used by the coders here.
  uint8_t Precedence = 0;
  /// Output goes to OnCoded and OnNotify instead of the queue.
  bool DeliverByEvent = false;
  TIdCodedEvent OnCoded;
  TIntStringEvent OnNotify;

  /// Bytes consumed by coding steps, fed in, and emitted as coded data.
  uint64_t CodedByteCount() const { return CodedBytes; }
  uint64_t InputByteCount() const { return InputBytes; }
  uint64_t OutputByteCount() const { return OutputBytes; }
  int ChunkSize() const { return BufferSize; }
  int ChunkFill() const { return BufferFill; }
  /// The buffer; at least ChunkSize bytes long, of which ChunkFill are in use.
  const std::string& Chunk() const { return Buffer; }
  bool Finishing() const { return IsFinishing; }
  const std::string& CoderKey() const { return Key; }
  const std::deque<std::string>& OutputQueue() const { return Queue; }
  bool TakesTargetName() const { return CanTakeTargetName; }
  bool AcceptsKey() const { return CanAcceptKey; }

  /// Buffers text, running a coding step each time the buffer fills; returns
  /// FinishInput() when AutoFinish, else TakeOutput().
  std::string FeedText(std::string_view text);
  /// Runs the final coding step and returns TakeOutput().
  virtual std::string FinishInput();
  /// The text of the first queued coded-data entry, without its "0;" tag.
  /// Leading notifications block it unless DropNotifications discards them.
  virtual std::string TakeCodedData();
  /// The first queued notification unchanged, or the first run of coded-data
  /// entries joined as one "0;" entry. Empty when nothing is queued.
  virtual std::string TakeOutput();
  /// Empties buffer and queue and clears Finishing: the coder can start anew.
  virtual void Restart();
  virtual void AssignKey(std::string_view key);
  /// Sets ChunkSize (never below the coder's smallest workable size) and
  /// empties the buffer.
  virtual void ResizeBuffer(int size);

protected:
  /// Coding step for a full buffer: consumes it, or leaves a remainder
  /// shorter than ChunkSize at its start.
  virtual void CodeFullBuffer();
  /// Final coding step for whatever is buffered; empties the buffer.
  virtual void CodeRemainder();

  /// Emits text (plus CR LF when AppendLineBreak) as coded data.
  void OutputCodedData(std::string_view text);
  void OutputNotification(int32_t code, std::string_view text);

  /// The buffered bytes, which stay in the buffer until the next change.
  std::string_view Buffered() const { return std::string_view(Buffer).substr(0, BufferFill); }
  /// Replaces the buffer content by text, shorter than ChunkSize.
  void KeepBuffered(std::string_view text);
  void CountCoded(size_t bytes) { CodedBytes += bytes; }
  /// Smallest ChunkSize with which CodeFullBuffer always makes progress.
  void SetMinimumChunkSize(int size);

  bool IsFinishing = false;
  bool CanTakeTargetName = false;
  bool CanAcceptKey = false;

private:
  uint64_t CodedBytes = 0;
  uint64_t InputBytes = 0;
  uint64_t OutputBytes = 0;
  int BufferSize = 4096;
  int BufferFill = 0;
  int MinimumChunkSize = 1;
  std::string Buffer;
  std::string Key;
  std::deque<std::string> Queue;
};

/// A coder class as a value: its name and a way to make an instance.
struct TIdCoderClass {
  const char* Name = "";
  TIdCoder* (*Create)(TComponent* owner) = nullptr;
};

/// The coder class of T, named name.
template <class T> TIdCoderClass CoderClassOf(const char* name) {
  return {name, [](TComponent* owner) -> TIdCoder* { return new T(owner); }};
}

/// Direction values of a registration.
constexpr uint8_t kCoderEncodes = 0;
constexpr uint8_t kCoderDecodes = 128;

/// One registered coder class.
class TIdCoderItem : public TCollectionItem {
public:
  explicit TIdCoderItem(TCollection* collection) : TCollectionItem(collection) {}

  TIdCoderClass CoderClass;
  uint8_t Direction = kCoderEncodes;
  uint8_t Precedence = 0;
  std::string ContentType;
  std::string ContentTransferEncoding;
};

/// The registered coder classes, in the order of registration.
class TIdCoderCollection : public TCollection {
public:
  TIdCoderCollection() : TCollection(MakeItem<TIdCoderItem>) {}
  TIdCoderItem* Items(int index) const { return static_cast<TIdCoderItem*>(Item(index)); }
};

/// The process-wide registry, holding the built-in coders from first use on.
/// Filled during start-up and only read afterwards.
TIdCoderCollection& CoderCollection();

/// Appends a registration. Not thread safe: register during start-up.
void RegisterCoder(TIdCoderClass coderClass, uint8_t direction, uint8_t precedence,
                   std::string contentType, std::string transferEncoding);
