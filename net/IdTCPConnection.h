// A TCP connection with an input buffer in front of its socket: reading, closing,
// writing, buffered output and command replies.
#pragma once

#include "net/IdComponent.h"
#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "net/IdStack.h"
#include "rtl/Stream.h"
#include "rtl/StringList.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TIdConnectionIntercept;
class TIdSocketHandle;

/// A byte queue: appended at the end, consumed from the front.
///
///   +-------------------- Size() --------------------+
///   | consumed next ... appended last                |
///   +------------------------------------------------+
///   ^ RemoveFront(n) drops n bytes here, moving the rest down
class TIdBuffer : public TMemoryStream {
public:
  /// EIdNotEnoughDataInBuffer when count exceeds the size; removing all
  /// releases the storage.
  void RemoveFront(int64_t count);
  /// Appends bytes at the end (the position moves to the end).
  void Append(const void* bytes, int64_t count);
};

/// A line grew beyond the connection's MaxLineLength.
class EIdMaxLineLengthExceeded : public EIdTCPConnectionError {
public:
  using EIdTCPConnectionError::EIdTCPConnectionError;
};

using TIdReplyCodes = std::vector<int16_t>;

/// Used by one thread at a time. Only CloseSocketAndNotify (and so
/// CloseConnection) may come from another thread while the owner is blocked
/// in a read or write: the owner's wait then ends and it sees the connection
/// closed.
class TIdTCPConnection : public TIdComponent {
public:
  explicit TIdTCPConnection(TComponent* owner = nullptr);
  ~TIdTCPConnection() override;

  // Properties.
  bool ASCIIFilter() const { return FASCIIFilter; }
  void SetASCIIFilter(bool value) { FASCIIFilter = value; }
  TIdSocketHandle& SocketHandle() { return *Socket; }
  TIdBuffer& InputBuffer() { return *Input; }
  /// The last receive or send gave 0 bytes, or this side closed. Thread safe.
  bool PeerClosed() const { return PeerClosedFlag.load(); }
  TStringList& ReplyLines() { return *Replies; }
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TIdConnectionIntercept* value);
  bool InterceptEnabled() const { return FInterceptEnabled; }
  /// EIdInterceptPropIsNil when set true without an intercept (except while loading).
  void SetInterceptEnabled(bool value);
  bool LineTimedOut() const { return FLineTimedOut; }
  /// Reads give up at this time of the steady clock (SteadyNowMs; 0: never):
  /// a wait ends there, and after it a receive gets nothing, as on a timeout.
  int64_t ReadDeadline() const { return FReadDeadline; }
  void SetReadDeadline(int64_t steadyMs) { FReadDeadline = steadyMs; }
  bool ReadDeadlinePassed() const { return FReadDeadline > 0 && SteadyNowMs() >= FReadDeadline; }
  int16_t LastReplyCode() const { return FLastReplyCode; }
  int32_t RecvBufferSize() const { return FRecvBufferSize; }
  void SetRecvBufferSize(int32_t value);
  int32_t SendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(int32_t value) { FSendBufferSize = value; }
  /// Longest line ReceiveLine accepts (bytes before the line end); 0 or less: no bound.
  int32_t MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(int32_t value) { FMaxLineLength = value; }
  TIdBuffer* PendingOutput() { return Pending.get(); }
  int32_t FlushThreshold() const { return FFlushThreshold; }

  /// Fired when this side closes the socket.
  TNotifyEvent OnDisconnected;

  virtual void FireDisconnected();
  /// Prepares the object for reuse: handle state, input and PeerClosed cleared.
  virtual void ResetConnectionState();
  /// Everything the peer sends until the connection ends (no bound: for trusted peers).
  virtual std::string ReceiveAll();
  /// When the peer closed or the socket is closed: closes the socket if still
  /// open and, when raiseIfClosed and (nothing is buffered or ignoreInput),
  /// raises EIdConnClosedGracefully.
  virtual void CheckPeerClosed(bool raiseIfClosed, bool ignoreInput);
  /// Notices a peer that has closed without waiting.
  virtual void ProbePeerClosed(bool raiseIfClosed);
  virtual int16_t CheckReplyCode(int16_t code, const TIdReplyCodes& allowed);
  /// Closes the socket of a connection whose peer has closed; then whether it is open.
  virtual bool IsConnected();
  virtual void CloseConnection();
  /// Closes an open socket with status events and OnDisconnected, at most once.
  /// Thread safe: may end another thread's blocked read.
  virtual void CloseSocketAndNotify();
  /// EIdNotEnoughDataInBuffer when fewer bytes are buffered.
  virtual std::string TakeFromInput(int32_t count);
  virtual int16_t ReadReply(const TIdReplyCodes& allowed = {});
  [[noreturn]] virtual void RaiseReplyError();
  /// Raises an exception of class E with LastReplyLine as its message.
  template <class E> [[noreturn]] void RaiseWithReplyText() { throw E(LastReplyLine()); }
  /// Receives once (waiting up to timeout ms) into the input buffer or into
  /// destination (default: the receive chunk). Returns the count, 0 for none.
  virtual int32_t FillFromSocket(bool raiseIfClosed = true, int32_t timeout = InfiniteWait,
                                 bool intoInput = true, TIdBuffer* destination = nullptr);
  /// The next line without its terminator (empty: LF, with one CR before it
  /// dropped). An empty result with LineTimedOut means no line came in time.
  /// EIdMaxLineLengthExceeded when the line exceeds MaxLineLength.
  virtual std::string ReceiveLine(const std::string& terminator = "",
                                  int32_t timeout = InfiniteWait);
  virtual void DropFromInput(int32_t count);
  virtual int16_t SendCommand(const std::string& text, const TIdReplyCodes& allowed = {});
  virtual void SendText(const std::string& text);
  virtual void SendLine(const std::string& text);
  /// Sends from the position (or the start) to the end, optionally preceded
  /// by the size as 4 bytes in network order.
  virtual void SendStream(TStream& stream, bool fromStart = true, bool withLength = false);
  /// Returns the bytes sent; the kernel's file transfer when allowed.
  virtual int32_t SendFile(const std::string& path, bool allowFastPath = true);

  int32_t InputSize() const { return static_cast<int32_t>(Input->Size()); }
  std::string ReceiveAvailable();
  void ReceiveExact(void* destination, int32_t count);
  int32_t ReceiveInt32(bool convert = true);
  std::string ReceiveNonBlankLine();
  /// count >= 0: exactly count bytes; -1 without untilClose: a 4-byte length
  /// first; untilClose: until the peer closes.
  void ReceiveIntoStream(TStream& stream, int32_t count = -1, bool untilClose = false);

  /// Sends count bytes now, or collects them while buffered writing is open.
  void SendRaw(const void* bytes, int32_t count, bool immediate = false);
  void SendInt32(int32_t value, bool convert = true);
  /// Collects output until EndWriteBuffer; threshold > 0 flushes that many
  /// bytes whenever at least that many are pending.
  void BeginWriteBuffer(int32_t threshold = -1);
  void EndWriteBuffer();
  /// Sends count pending bytes (-1: all).
  void FlushPendingOutput(int32_t count = -1);
  void DiscardPendingOutput();
  std::string LastReplyLine() const;

protected:
  void Notification(TComponent* component, TOperation operation) override;

private:
  bool FASCIIFilter = false;
  std::unique_ptr<TIdSocketHandle> Socket;
  std::unique_ptr<TIdBuffer> Input;
  std::atomic<bool> PeerClosedFlag{false}; // set by a closing thread too
  std::unique_ptr<TStringList> Replies;
  TIdConnectionIntercept* FIntercept = nullptr; // not owned
  bool FInterceptEnabled = false;
  bool FLineTimedOut = false;
  int64_t FReadDeadline = 0;
  std::unique_ptr<char[]> RecvChunk; // FRecvBufferSize bytes, contents undefined
  int32_t FRecvBufferSize = 0;
  int16_t FLastReplyCode = 0;
  int32_t FSendBufferSize = 32768;
  std::unique_ptr<TIdBuffer> Pending;
  int32_t FFlushThreshold = 0;
  int32_t FMaxLineLength = 65536;
  std::recursive_mutex CloseLock; // serialises CloseSocketAndNotify
};
