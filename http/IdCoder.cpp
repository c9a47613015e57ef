// The identity coder with its buffer and output queue, and the coder registry.
#include "http/IdCoder.h"

#include "http/IdCoder3To4.h"

#include <algorithm>
#include <cstring>

namespace {

// The buffer size every coder starts with; it matches the initial BufferSize, so a fresh coder's
// buffer is exactly one chunk long.
constexpr int kDefaultChunkSize = 4096;

// Entries are "<code>;<text>", and std::to_string writes no leading zero, so only code 0 yields an
// entry starting with '0'; that first character alone tells coded data from a notification.
bool IsCodedEntry(const std::string& entry) { return !entry.empty() && entry[0] == '0'; }

// Text of a coded-data entry without its "0;" tag.
std::string_view CodedText(const std::string& entry) {
  // The min keeps substr in range for an entry shorter than two characters, such as "0", which
  // gives an empty view instead of throwing.
  return std::string_view(entry).substr(std::min<size_t>(2, entry.size()));
}

void AddItem(TIdCoderCollection& collection, TIdCoderClass coderClass, uint8_t direction,
             uint8_t precedence, std::string contentType, std::string transferEncoding) {
  // Add builds the item through the collection's factory, a TIdCoderItem, hence the downcast.
  auto* item = static_cast<TIdCoderItem*>(collection.Add());
  item->CoderClass = coderClass;
  item->Direction = direction;
  item->Precedence = precedence;
  item->ContentType = std::move(contentType);
  item->ContentTransferEncoding = std::move(transferEncoding);
}

} // namespace

TIdCoder::TIdCoder(TComponent* owner) : TIdBaseComponent(owner) {
  Buffer.resize(kDefaultChunkSize);
}

TIdCoder::~TIdCoder() = default;

// Text that exactly fills the free space takes the coding path, so the buffer never sits full
// between calls. For example, with ChunkSize 4 and 10 bytes fed into an empty buffer, it codes
// twice and keeps 2. A coder may keep a remainder after coding, and the loop only ends when each
// step frees space, which is why SetMinimumChunkSize exists.
std::string TIdCoder::FeedText(std::string_view text) {
  // Counted before any coding step, so bytes still count when a step raises.
  InputBytes += text.size();
  while (!text.empty()) {
    const size_t space = static_cast<size_t>(BufferSize - BufferFill);
    if (text.size() < space) {
      std::memcpy(Buffer.data() + BufferFill, text.data(), text.size());
      BufferFill += static_cast<int>(text.size());
      break;
    }
    std::memcpy(Buffer.data() + BufferFill, text.data(), space);
    BufferFill = BufferSize;
    text.remove_prefix(space);
    CodeFullBuffer();
  }
  return AutoFinish ? FinishInput() : TakeOutput();
}

std::string TIdCoder::FinishInput() {
  IsFinishing = true;
  CodeRemainder();
  return TakeOutput();
}

std::string TIdCoder::TakeCodedData() {
  // With both drop flags set, everything queued is thrown away.
  if (DropCodedData && DropNotifications) {
    Queue.clear();
    return {};
  }
  if (DropNotifications)
    while (!Queue.empty() && !IsCodedEntry(Queue.front()))
      Queue.pop_front();
  // A notification at the front blocks coded data: this returns empty until TakeOutput removes it.
  if (Queue.empty() || !IsCodedEntry(Queue.front()))
    return {};
  // Only one entry is taken, unlike TakeOutput, which joins a whole run.
  std::string result(CodedText(Queue.front()));
  Queue.pop_front();
  return result;
}

std::string TIdCoder::TakeOutput() {
  if (DropCodedData && DropNotifications) {
    Queue.clear();
    return {};
  }
  if (Queue.empty())
    return {};
  if (!IsCodedEntry(Queue.front())) {
    std::string note = std::move(Queue.front());
    Queue.pop_front();
    return note;
  }
  // A run of coded entries becomes one: a queue of "0;ab", "0;cd", "42;" gives "0;abcd", and the
  // next call gives "42;".
  std::string result = "0;";
  while (!Queue.empty() && IsCodedEntry(Queue.front())) {
    result += CodedText(Queue.front());
    Queue.pop_front();
  }
  return result;
}

// The chunk size and the byte counters survive a restart; only buffered and queued output is
// dropped.
void TIdCoder::Restart() {
  if (Buffer.size() < static_cast<size_t>(BufferSize))
    Buffer.resize(static_cast<size_t>(BufferSize));
  BufferFill = 0;
  IsFinishing = false;
  Queue.clear();
}

void TIdCoder::AssignKey(std::string_view key) { Key = key; }

// Buffered bytes are discarded. The storage only grows, so a smaller size leaves the string longer
// than ChunkSize.
void TIdCoder::ResizeBuffer(int size) {
  size = std::max(size, MinimumChunkSize);
  if (Buffer.size() < static_cast<size_t>(size))
    Buffer.resize(static_cast<size_t>(size));
  BufferSize = size;
  BufferFill = 0;
}

// The identity coding step: the whole buffer goes out unchanged.
void TIdCoder::CodeFullBuffer() {
  CountCoded(static_cast<size_t>(BufferFill));
  OutputCodedData(Buffered());
  BufferFill = 0;
}

void TIdCoder::CodeRemainder() {
  // An empty buffer emits nothing, so finishing an empty input yields no entry.
  if (BufferFill > 0)
    CodeFullBuffer();
}

// With DeliverByEvent set and no OnCoded handler, the data is dropped but still counted in
// OutputBytes.
void TIdCoder::OutputCodedData(std::string_view text) {
  std::string data(text);
  if (AppendLineBreak)
    data += "\r\n";
  OutputBytes += data.size();
  if (DeliverByEvent) {
    if (OnCoded)
      OnCoded(this, data);
    return;
  }
  Queue.push_back("0;" + data);
}

void TIdCoder::OutputNotification(int32_t code, std::string_view text) {
  if (DeliverByEvent) {
    if (OnNotify)
      OnNotify(this, code, std::string(text));
    return;
  }
  Queue.push_back(std::to_string(code) + ";" + std::string(text));
}

// char_traits move copies overlapping ranges correctly, as memmove does.
void TIdCoder::KeepBuffered(std::string_view text) {
  // text may lie inside the buffer itself, behind its start.
  std::char_traits<char>::move(Buffer.data(), text.data(), text.size());
  BufferFill = static_cast<int>(text.size());
}

void TIdCoder::SetMinimumChunkSize(int size) {
  MinimumChunkSize = size;
  if (BufferSize < size)
    ResizeBuffer(size);
}

// Function-local statics make the registry and its one-time fill run on first call. The identity
// coder is registered at precedence 0; Base64, UU and XX are registered at 8, each in both
// directions.
TIdCoderCollection& CoderCollection() {
  static TIdCoderCollection collection;
  static const bool filled = [] {
    const char* octets = "application/octet-stream";
    AddItem(collection, CoderClassOf<TIdCoder>("TIdCoder"), kCoderEncodes, 0, octets, "");
    AddItem(collection, CoderClassOf<TIdCoder>("TIdCoder"), kCoderDecodes, 0, octets, "");
    AddItem(collection, CoderClassOf<TIdBase64Encoder>("TIdBase64Encoder"), kCoderEncodes, 8, "",
            "base64");
    AddItem(collection, CoderClassOf<TIdBase64Decoder>("TIdBase64Decoder"), kCoderDecodes, 8, "",
            "base64");
    AddItem(collection, CoderClassOf<TIdUUEncoder>("TIdUUEncoder"), kCoderEncodes, 8, "", "x-uu");
    AddItem(collection, CoderClassOf<TIdUUDecoder>("TIdUUDecoder"), kCoderDecodes, 8, "", "x-uu");
    AddItem(collection, CoderClassOf<TIdXXEncoder>("TIdXXEncoder"), kCoderEncodes, 8, "", "x-xx");
    AddItem(collection, CoderClassOf<TIdXXDecoder>("TIdXXDecoder"), kCoderDecodes, 8, "", "x-xx");
    return true;
  }();
  (void)filled;
  return collection;
}

void RegisterCoder(TIdCoderClass coderClass, uint8_t direction, uint8_t precedence,
                   std::string contentType, std::string transferEncoding) {
  AddItem(CoderCollection(), coderClass, direction, precedence, std::move(contentType),
          std::move(transferEncoding));
}
