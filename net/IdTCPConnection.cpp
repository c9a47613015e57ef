// The TCP connection: input buffer, reading, closing, writing, buffered output and replies.
#include "net/IdTCPConnection.h"

#include "net/IdAntiFreezeBase.h"
#include "net/IdGlobal.h"
#include "net/IdIntercept.h"
#include "net/IdSocketHandle.h"
#include "rtl/Text.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Starting size for both the receive chunk and the send scratch; the constructor applies it
// through SetRecvBufferSize so that the chunk gets allocated.
constexpr int32_t kDefaultBufferSize = 32768;
constexpr int64_t kPendingReserve = 1024;
// A byte count announced by the peer pre-sizes a stream by at most this much;
// the stream grows further only as bytes arrive.
constexpr int64_t kMaxPresize = 65536;

const char* const kClosedGracefully = "Die Verbindung wurde erfolgreich geschlossen.";
const char* const kNotEnoughData = "Nicht gen"
                                   "\xfc"
                                   "gend Daten im Puffer.";

} // namespace

void TIdBuffer::RemoveFront(int64_t count) {
  // The size check comes before the non-positive check, so a negative count returns quietly while
  // a count past the end throws.
  if (count > Size())
    throw EIdNotEnoughDataInBuffer(kNotEnoughData);
  if (count <= 0)
    return;
  if (count == Size()) {
    Clear();
    return;
  }
  // Example: Size 10, count 4 drops bytes 0..3 and the remaining 6 move to the front; Pos 7
  // becomes 3, and Pos 2 is clamped to 0.
  Data.erase(0, static_cast<size_t>(count));
  Pos = std::max<int64_t>(0, Pos - count);
}

void TIdBuffer::Append(const void* bytes, int64_t count) {
  // Write writes at Pos, which RemoveFront and reads through Memory() leave wherever they were;
  // seeking to the end first keeps an append from overwriting unread bytes.
  Seek(0, TSeekOrigin::soEnd);
  Write(bytes, count);
}

TIdTCPConnection::TIdTCPConnection(TComponent* owner) : TIdComponent(owner) {
  // RecvChunk is allocated here, so it is never null once the constructor returns.
  Socket = std::make_unique<TIdSocketHandle>(nullptr);
  Replies = std::make_unique<TStringList>();
  SetRecvBufferSize(kDefaultBufferSize);
  FSendBufferSize = kDefaultBufferSize;
  Input = std::make_unique<TIdBuffer>();
}

TIdTCPConnection::~TIdTCPConnection() {
  Input.reset();
  RecvChunk.reset();
  Replies.reset();
  Socket.reset();
}

// At least one byte: a receive into no room would read as the peer's close.
// The chunk is left uninitialised: receives overwrite it, and zeroing 32 KiB
// for every connection costs more than serving a small request.
void TIdTCPConnection::SetRecvBufferSize(int32_t value) {
  // Example: 0 or -5 becomes 1.
  FRecvBufferSize = std::max(value, 1);
  RecvChunk.reset(new char[static_cast<size_t>(FRecvBufferSize)]);
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* value) {
  // Clearing the intercept also disables it, and FreeNotification makes Notification drop the
  // pointer once the intercept is destroyed.
  FIntercept = value;
  if (!value)
    FInterceptEnabled = false;
  else
    FreeNotification(value);
}

void TIdTCPConnection::SetInterceptEnabled(bool value) {
  // While loading, true is accepted even though no intercept is set yet.
  if (value && !FIntercept && !Loading())
    throw EIdInterceptPropIsNil("InterceptEnabled darf nicht auf true gesetzt sein, wenn "
                                "Intercept nil ist.");
  FInterceptEnabled = value;
}

void TIdTCPConnection::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component == FIntercept)
    SetIntercept(nullptr);
}

void TIdTCPConnection::FireDisconnected() {
  if (OnDisconnected)
    OnDisconnected(this);
}

void TIdTCPConnection::ResetConnectionState() {
  // Clearing the input and the flag lets a reused object start with no stale bytes and no recorded
  // close.
  Socket->ClearState(true);
  Input->Clear();
  PeerClosedFlag = false;
}

void TIdTCPConnection::CheckPeerClosed(bool raiseIfClosed, bool ignoreInput) {
  // Returns at once while no close has been seen and the socket is open. Example: the peer sends
  // "OK\n" and closes; 3 bytes are buffered, so with ignoreInput false nothing is raised and the
  // caller can still read them.
  if (!PeerClosedFlag && Socket->IsOpen())
    return;
  if (Socket->IsOpen())
    CloseSocketAndNotify();
  if (raiseIfClosed && (Input->Size() == 0 || ignoreInput))
    throw EIdConnClosedGracefully(kClosedGracefully);
}

bool TIdTCPConnection::IsConnected() {
  // The check may close the socket as a side effect, so IsConnected can turn false without any
  // read.
  CheckPeerClosed(false, false);
  return Socket->IsOpen();
}

void TIdTCPConnection::CloseSocketAndNotify() {
  {
    // The recursive mutex lets the same thread re-enter from an event handler, and the IsOpen test
    // under the lock makes the status events and OnDisconnected fire once.
    std::lock_guard<std::recursive_mutex> g(CloseLock);
    if (Socket->IsOpen()) {
      ReportStatus(StatusDisconnecting, {Socket->RemoteIP()});
      if (Socket->CloseHandleSocket(true)) {
        PeerClosedFlag = true;
        ReportStatus(StatusDisconnected, {Socket->RemoteIP()});
        FireDisconnected();
      }
    }
    // Under the lock as well: the server's stop and the peer's own close
    // may both get here, and the intercept is told one at a time.
    if (FInterceptEnabled && FIntercept)
      FIntercept->DetachSocket();
  }
}

void TIdTCPConnection::CloseConnection() { CloseSocketAndNotify(); }

void TIdTCPConnection::ProbePeerClosed(bool raiseIfClosed) {
  // A 1 ms wait: whatever arrived is appended to Input, and a zero-byte receive records the close.
  FillFromSocket(raiseIfClosed, 1, true);
}

int32_t TIdTCPConnection::FillFromSocket(bool raiseIfClosed, int32_t timeout, bool intoInput,
                                         TIdBuffer* destination) {
  // Raises before any wait when a close was already seen and nothing is buffered.
  CheckPeerClosed(raiseIfClosed, false);
  if (!IsConnected()) {
    // Closed by another thread just now: answer as if that came a moment earlier.
    CheckPeerClosed(raiseIfClosed, false);
    return 0;
  }
  if (FReadDeadline > 0) {
    // Example: 800 ms left with a 2000 ms or negative timeout waits 800 ms; a deadline already
    // passed returns 0 without touching the socket.
    const int64_t left = FReadDeadline - SteadyNowMs();
    if (left <= 0)
      return 0;
    if (timeout < 0 || timeout > left)
      timeout = static_cast<int32_t>(std::min<int64_t>(left, 0x7fffffff));
  }
  char* target = destination ? destination->Memory() : RecvChunk.get();
  // With a destination its current Size is the capacity, so the caller sizes it first, as
  // ReceiveIntoStream does.
  int32_t capacity = destination ? static_cast<int32_t>(destination->Size()) : FRecvBufferSize;
  // When the intercept handles receiving, the direct ReceiveReady is skipped and the code always
  // waits and then reads through the intercept.
  const bool intercepted = FInterceptEnabled && FIntercept && FIntercept->HandlesRecv();
  // What has already arrived is taken without a readiness wait first.
  int32_t n = intercepted ? kIdNotReady : Socket->ReceiveReady(target, capacity);
  if (n == kIdNotReady) {
    if (!Socket->WaitReadable(timeout))
      return 0;
    n = intercepted ? FIntercept->InterceptRecv(target, capacity)
                    : Socket->ReceiveBytes(target, capacity, 0);
  }
  // A zero-byte receive means the peer closed; the CheckPeerClosed at the end then closes the
  // socket.
  PeerClosedFlag = n == 0;
  if (n != 0) {
    // A result that CheckResult flags counts as no data; the socket is closed, and the error is
    // raised only when no buffered bytes remain to serve.
    if (RequireStack().CheckResult(n, {kWsaEShutdown})) {
      n = 0;
      if (Socket->IsOpen())
        CloseSocketAndNotify();
      if (Input->Size() == 0)
        RequireStack().RaiseError(kWsaEShutdown);
    }
    if (FASCIIFilter)
      for (int32_t i = 0; i < n; ++i)
        target[i] = static_cast<char>(target[i] & 0x7F);
  }
  // Bytes put into Input are counted as read work later, in DropFromInput; counting them here as
  // well would count them twice.
  if (intoInput)
    Input->Append(target, n);
  else
    AddWork(WorkRead, n);
  if (FInterceptEnabled && FIntercept)
    FIntercept->DataReceived(target, n);
  CheckPeerClosed(raiseIfClosed, false);
  return n;
}

std::string TIdTCPConnection::TakeFromInput(int32_t count) {
  // A count of 0 or less gives an empty string.
  if (count > InputSize())
    throw EIdNotEnoughDataInBuffer(kNotEnoughData);
  std::string result(Input->Memory(), static_cast<size_t>(std::max(count, 0)));
  DropFromInput(count);
  return result;
}

void TIdTCPConnection::DropFromInput(int32_t count) {
  Input->RemoveFront(count);
  AddWork(WorkRead, count);
}

std::string TIdTCPConnection::ReceiveAvailable() {
  if (!IsConnected())
    return std::string();
  // One receive, waiting without limit unless a read deadline is set; the result also holds
  // anything buffered before the call.
  FillFromSocket(false, InfiniteWait, true);
  return TakeFromInput(InputSize());
}

std::string TIdTCPConnection::ReceiveAll() {
  std::string result;
  StartWork(WorkRead, 0);
  // raiseIfClosed is false inside ReceiveAvailable, so the peer's close ends the loop instead of
  // throwing, and FinishWork runs on both paths.
  try {
    while (IsConnected())
      result += ReceiveAvailable();
  } catch (...) {
    FinishWork(WorkRead);
    throw;
  }
  FinishWork(WorkRead);
  return result;
}

void TIdTCPConnection::ReceiveExact(void* destination, int32_t count) {
  if (count <= 0 || !destination)
    return;
  // raiseIfClosed is true, so an empty buffer with the peer gone raises rather than waiting.
  while (InputSize() < count)
    FillFromSocket(true, InfiniteWait, true);
  std::memcpy(destination, Input->Memory(), static_cast<size_t>(count));
  DropFromInput(count);
}

int32_t TIdTCPConnection::ReceiveInt32(bool convert) {
  uint32_t value = 0;
  ReceiveExact(&value, sizeof value);
  // The peer sends network byte order; convert false returns the 4 bytes exactly as received.
  if (convert)
    value = RequireStack().NetToHostLong(value);
  return static_cast<int32_t>(value);
}

std::string TIdTCPConnection::ReceiveLine(const std::string& terminator, int32_t timeout) {
  const std::string term = terminator.empty() ? std::string("\n") : terminator;
  const bool standardEnd = terminator.empty();
  // Bytes a pending line may hold beyond the bound: a partial terminator, or
  // the CR before an LF.
  const int64_t slack = standardEnd ? 1 : static_cast<int64_t>(term.size()) - 1;
  FLineTimedOut = false;
  size_t searched = 0; // bytes at the front already known to hold no terminator start
  for (;;) {
    std::string_view buffered(Input->Memory(), static_cast<size_t>(Input->Size()));
    // The search resumes where a terminator could still start, so each pass scans only bytes that
    // are new.
    size_t p = buffered.find(term, searched);
    if (p != std::string_view::npos) {
      int64_t lineLength = static_cast<int64_t>(p);
      // With the default end, a CR before the LF does not count toward MaxLineLength.
      if (standardEnd && p > 0 && buffered[p - 1] == '\r')
        --lineLength;
      if (FMaxLineLength > 0 && lineLength > FMaxLineLength)
        throw EIdMaxLineLengthExceeded("Maximale Zeilenl"
                                       "\xe4"
                                       "nge "
                                       "\xfc"
                                       "berschritten.");
      // Takes the line together with its terminator from the input, then cuts the terminator off
      // the copy.
      std::string line = TakeFromInput(static_cast<int32_t>(p + term.size()));
      line.resize(p);
      if (standardEnd && !line.empty() && line.back() == '\r')
        line.pop_back();
      return line;
    }
    if (buffered.size() >= term.size())
      searched = buffered.size() - term.size() + 1;
    if (FMaxLineLength > 0 && Input->Size() > FMaxLineLength + slack)
      throw EIdMaxLineLengthExceeded("Maximale Zeilenl"
                                     "\xe4"
                                     "nge "
                                     "\xfc"
                                     "berschritten.");
    // ignoreInput is true because buffered bytes without a terminator can never complete a line
    // once the peer has gone.
    CheckPeerClosed(true, true);
    // A timeout or a passed deadline leaves the partial line in Input for the next call.
    if (FillFromSocket(true, timeout, true) == 0) {
      FLineTimedOut = true;
      return std::string();
    }
  }
}

std::string TIdTCPConnection::ReceiveNonBlankLine() {
  for (;;) {
    // Trimmed blank lines are skipped; with InfiniteWait the loop ends only with a line or an
    // exception.
    std::string line = Trim(ReceiveLine("", InfiniteWait));
    if (!line.empty())
      return line;
  }
}

void TIdTCPConnection::ReceiveIntoStream(TStream& stream, int32_t count, bool untilClose) {
  if (count == -1 && !untilClose)
    count = ReceiveInt32(true);
  if (count >= 0) {
    int64_t position = stream.Position();
    // Example: count 1000000 pre-sizes by only 65536 bytes; the stream grows as writes arrive.
    stream.SetSize(position + std::min<int64_t>(count, kMaxPresize));
    stream.SetPosition(position);
  }
  int64_t limit = untilClose ? 2147483647 : count;
  StartWork(WorkRead, untilClose ? 0 : count);
  try {
    // Bytes already buffered, for instance left over after ReceiveLine, are written first so none
    // are lost.
    int64_t take = std::min<int64_t>(InputSize(), std::max<int64_t>(limit, 0));
    if (take > 0) {
      stream.Write(Input->Memory(), take);
      Input->RemoveFront(take);
      limit -= take;
    }
    TIdBuffer scratch;
    while (limit > 0 && IsConnected()) {
      // Capping at limit keeps a receive from taking bytes past count; those stay in the socket.
      scratch.SetSize(std::min<int64_t>(limit, RecvBufferSize()));
      int32_t n = FillFromSocket(!untilClose, InfiniteWait, false, &scratch);
      // A zero-byte result before the deadline goes back round the loop, where IsConnected sees
      // any close.
      if (n == 0 && ReadDeadlinePassed())
        break; // the caller sees the stream short of count
      stream.Write(scratch.Memory(), n);
      limit -= n;
    }
  } catch (...) {
    FinishWork(WorkRead);
    throw;
  }
  FinishWork(WorkRead);
  // Cuts off pre-sized room that no data filled.
  if (stream.Size() > stream.Position())
    stream.SetSize(stream.Position());
}

void TIdTCPConnection::SendRaw(const void* bytes, int32_t count, bool immediate) {
  if (count <= 0 || !bytes)
    return;
  // ignoreInput is true: bytes waiting to be read do not keep a send to a closed peer from
  // raising.
  CheckPeerClosed(true, true);
  if (Pending && !immediate) {
    Pending->Append(bytes, count);
    // Only threshold bytes leave per append, e.g. threshold 1000 and 2500 pending sends 1000 and
    // keeps 1500.
    if (FFlushThreshold > 0 && Pending->Size() >= FFlushThreshold)
      FlushPendingOutput(FFlushThreshold);
    return;
  }
  const char* data = static_cast<const char*>(bytes);
  int32_t offset = 0;
  // Loops because one send may take only part of the bytes; offset advances by what was taken.
  while (offset < count) {
    int32_t n;
    if (FInterceptEnabled && FIntercept && FIntercept->HandlesSend()) {
      n = FIntercept->InterceptSend(data + offset, count - offset);
    } else {
      n = Socket->SendBytes(data + offset, count - offset, 0);
      TIdAntiFreezeBase::AntiFreezeHook(false, false);
    }
    // A zero-byte send marks the close, so the next line raises instead of looping for ever.
    PeerClosedFlag = n == 0;
    CheckPeerClosed(true, false);
    if (RequireStack().CheckResult(n, {kWsaEShutdown})) {
      CloseSocketAndNotify();
      RequireStack().RaiseError(kWsaEShutdown);
    }
    AddWork(WorkWrite, n);
    if (FInterceptEnabled && FIntercept)
      FIntercept->DataSent(data + offset, count - offset);
    offset += n;
  }
}

void TIdTCPConnection::SendText(const std::string& text) {
  if (!text.empty())
    SendRaw(text.data(), static_cast<int32_t>(text.size()), false);
}

void TIdTCPConnection::SendLine(const std::string& text) {
  if (!Pending) {
    // While write buffering is open, two appends end up in the same buffer anyway.
    SendText(text + "\r\n"); // one send for the line and its end
    return;
  }
  SendText(text);
  SendRaw("\r\n", 2, false);
}

void TIdTCPConnection::SendInt32(int32_t value, bool convert) {
  uint32_t bits = static_cast<uint32_t>(value);
  if (convert)
    bits = RequireStack().HostToNetLong(bits);
  SendRaw(&bits, sizeof bits, false);
}

void TIdTCPConnection::SendStream(TStream& stream, bool fromStart, bool withLength) {
  if (fromStart)
    stream.SetPosition(0);
  // Measured after the optional rewind, so only the bytes from the current position on are sent,
  // and only those are announced by withLength.
  int64_t size = stream.Size() - stream.Position();
  if (withLength)
    SendInt32(static_cast<int32_t>(size), true);
  StartWork(WorkWrite, static_cast<int32_t>(size));
  try {
    // No larger than what there is to send, and not zeroed: a small body
    // should not pay for a full send buffer.
    const int64_t scratchSize =
        std::max<int64_t>(1, std::min<int64_t>(std::max(FSendBufferSize, 1), size));
    // Example: a 200-byte body with a 32768-byte send buffer allocates 200 bytes; an empty stream
    // still allocates 1.
    std::unique_ptr<char[]> scratch(new char[static_cast<size_t>(scratchSize)]);
    for (;;) {
      int64_t k = std::min<int64_t>(stream.Size() - stream.Position(), scratchSize);
      if (k <= 0)
        break;
      k = stream.Read(scratch.get(), k);
      // A stream that reports remaining size but reads nothing raises instead of looping.
      if (k == 0)
        throw EIdNoDataToRead("Keine Daten f"
                              "\xfc"
                              "r den Lesezugriff.");
      // Goes through SendRaw, so chunks are collected while write buffering is open.
      SendRaw(scratch.get(), static_cast<int32_t>(k), false);
    }
  } catch (...) {
    FinishWork(WorkWrite);
    throw;
  }
  FinishWork(WorkWrite);
}

int32_t TIdTCPConnection::SendFile(const std::string& path, bool allowFastPath) {
  // The fast path hands the socket id straight to FastFileSend and bypasses SendRaw, where an
  // intercept would see the bytes, so it is not taken while an intercept is enabled.
  if (FastFileSend && !FInterceptEnabled && allowFastPath) {
    TIdSocketHandle::TUse use(*Socket);
    return FastFileSend(use.Id, path);
  }
  TFileStream file(path, TFileStream::Mode::OpenRead);
  int32_t size = static_cast<int32_t>(file.Size());
  SendStream(file, true, false);
  return size;
}

void TIdTCPConnection::BeginWriteBuffer(int32_t threshold) {
  // Replaces any pending buffer; bytes still in an earlier one are dropped unsent.
  Pending = std::make_unique<TIdBuffer>();
  // A response header with a small body fits without growing the buffer.
  Pending->Reserve(kPendingReserve);
  FFlushThreshold = threshold;
}

void TIdTCPConnection::EndWriteBuffer() {
  // Sends everything, then drops the buffer so later SendRaw calls go straight to the socket.
  FlushPendingOutput(-1);
  Pending.reset();
}

void TIdTCPConnection::FlushPendingOutput(int32_t count) {
  if (!Pending || Pending->Size() == 0)
    return;
  if (count == -1 || count > Pending->Size()) {
    // immediate true makes SendRaw send these bytes rather than append them to the same pending
    // buffer.
    SendRaw(Pending->Memory(), static_cast<int32_t>(Pending->Size()), true);
    DiscardPendingOutput();
  } else {
    SendRaw(Pending->Memory(), count, true);
    Pending->RemoveFront(count);
  }
}

void TIdTCPConnection::DiscardPendingOutput() {
  if (Pending)
    Pending->Clear();
}

std::string TIdTCPConnection::LastReplyLine() const {
  return Replies->Empty() ? std::string() : Replies->Strings(Replies->Count() - 1);
}

int16_t TIdTCPConnection::ReadReply(const TIdReplyCodes& allowed) {
  Replies->Clear();
  std::string line = ReceiveNonBlankLine();
  Replies->Add(line);
  // Example: "250-a", "250-b", "250 ok" are read as three lines up to the one starting "250 " (any
  // case); a line shorter than 4 bytes also ends the reply.
  if (line.size() > 3 && line[3] == '-') {
    const std::string prefix = line.substr(0, 3) + " ";
    do {
      line = ReceiveNonBlankLine();
      Replies->Add(line);
    } while (!(line.size() < 4 || SameTextNoCase(std::string_view(line).substr(0, 4), prefix)));
  }
  const std::string last = LastReplyLine();
  // "+OK" gives code 1, "-ERR" gives 0, and a reply without a leading number also gives 0.
  if (SameTextNoCase(std::string_view(last).substr(0, std::min<size_t>(3, last.size())), "+OK"))
    FLastReplyCode = 1;
  else if (SameTextNoCase(std::string_view(last).substr(0, std::min<size_t>(4, last.size())),
                          "-ERR"))
    FLastReplyCode = 0;
  else
    FLastReplyCode = static_cast<int16_t>(StrToIntDef(std::string_view(last).substr(0, 3), 0));
  return CheckReplyCode(FLastReplyCode, allowed);
}

int16_t TIdTCPConnection::CheckReplyCode(int16_t code, const TIdReplyCodes& allowed) {
  // An empty list accepts any code.
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), code) == allowed.end())
    RaiseReplyError();
  return code;
}

void TIdTCPConnection::RaiseReplyError() {
  throw EIdProtocolReplyError(FLastReplyCode, LastReplyLine());
}

int16_t TIdTCPConnection::SendCommand(const std::string& text, const TIdReplyCodes& allowed) {
  // With empty text only a reply is read.
  if (!text.empty())
    SendLine(text);
  return ReadReply(allowed);
}
