// The HTTP server: a TCP server that reads one request per connection, hands
// it to the application's handler, writes the response and closes.
#pragma once

#include "http/IdHTTPRecords.h"
#include "http/IdHTTPSession.h"
#include "http/IdMimeTable.h"
#include "net/IdTCPServer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

/// Handler for GET, POST and HEAD.
using TIdHTTPGetEvent = std::function<void(TIdPeerThread* AThread, TIdHTTPRequestInfo* RequestInfo,
                                           TIdHTTPResponseInfo* ResponseInfo)>;
/// Handler for every other method: the method, the target and the version
/// of the request line; nothing else of the request is read.
using TIdHTTPOtherEvent =
    std::function<void(TIdPeerThread* Thread, const std::string& asCommand,
                       const std::string& asData, const std::string& asVersion)>;

/// Why a connection ended before its whole request had come.
enum class TIdRequestLoss { Deadline, Evicted, Closed, TooLarge };
/// Told on the peer thread about a connection that ends without its request.
using TIdRequestLostEvent = std::function<void(TIdPeerThread* AThread, TIdRequestLoss Cause)>;

/// Properties and events are set while the server is inactive; the peer
/// threads only read them.
class TIdHTTPServer : public TIdTCPServer {
public:
  explicit TIdHTTPServer(TComponent* owner = nullptr);
  ~TIdHTTPServer() override;

  TIdHTTPGetEvent OnCommandGet;
  TIdHTTPOtherEvent OnCommandOther;
  TOnSessionStartEvent OnSessionStart;
  TOnSessionEndEvent OnSessionEnd;
  /// A connection closed before its request line, headers and body had all
  /// come: past a deadline, evicted at the bound, closed or reset by the
  /// client, or over a bound. Not fired for a method other than GET, POST
  /// and HEAD, whose request line is all that is read. Must not throw.
  TIdRequestLostEvent OnRequestLost;

  /// Decode RawParams into DecodedParams (default true).
  bool ParseParams() const { return FParseParams; }
  void SetParseParams(bool value) { FParseParams = value; }
  /// When not blank, replaces the response's ServerHeader (default empty).
  const std::string& ServerSoftware() const { return FServerSoftware; }
  void SetServerSoftware(std::string value) { FServerSoftware = std::move(value); }
  /// Sessions on (default false). Changing it while active raises
  /// EIdHTTPCannotSwitchSessionStateWhenActive (allowed while designing or loading).
  bool SessionState() const { return FSessionState.load(); }
  void SetSessionState(bool value);
  /// Start a session for a request that brings none (default false).
  bool AutoStartSession() const { return FAutoStartSession; }
  void SetAutoStartSession(bool value) { FAutoStartSession = value; }
  /// Session lifetime in ms (default 0); 0 or less switches sessions off at activation.
  int32_t SessionTimeOut() const { return FSessionTimeOut; }
  void SetSessionTimeOut(int32_t value) { FSessionTimeOut = value; }

  /// Most bytes of the request line and header lines together, line ends
  /// not counted (default 64 KiB). A request beyond it is not handled and
  /// its connection is closed without a response.
  int32_t MaxHeaderBytes() const { return FMaxHeaderBytes; }
  void SetMaxHeaderBytes(int32_t value) { FMaxHeaderBytes = value; }
  /// Most header lines after the request line, the empty line that ends them
  /// not counted (default 100). Beyond it: as for MaxHeaderBytes.
  int32_t MaxHeaderLines() const { return FMaxHeaderLines; }
  void SetMaxHeaderLines(int32_t value) { FMaxHeaderLines = value; }
  /// Largest request body (default 1 MiB): a larger Content-Length, or a body
  /// without a usable Content-Length that grows beyond it, is not handled and
  /// its connection is closed without a response.
  int32_t MaxBodyBytes() const { return FMaxBodyBytes; }
  void SetMaxBodyBytes(int32_t value) { FMaxBodyBytes = value; }

  /// Time in ms from the start of serving a connection to the end of its
  /// request line and headers (default 30000; 0: none). A connection past it
  /// is closed without a response: it has asked nothing that could be answered.
  int32_t HeaderDeadline() const { return FHeaderDeadline; }
  void SetHeaderDeadline(int32_t value) { FHeaderDeadline = value; }
  /// Time in ms from the end of the headers to the end of the body
  /// (default 30000; 0: none). Past it: as for HeaderDeadline.
  int32_t BodyDeadline() const { return FBodyDeadline; }
  void SetBodyDeadline(int32_t value) { FBodyDeadline = value; }
  /// Longest time in ms one send of the response may wait for the client to
  /// take its bytes (default 30000; 0: none); then the connection is closed.
  /// Takes effect at the next activation.
  int32_t SendDeadline() const { return FSendDeadline; }
  void SetSendDeadline(int32_t value) { FSendDeadline = value; }
  /// When set, a request body is read to its end within the bounds and
  /// deadlines but not kept: RawParams then holds only the query (default
  /// false). For handlers that never look at the body.
  bool DiscardBody() const { return FDiscardBody; }
  void SetDiscardBody(bool value) { FDiscardBody = value; }

  TIdHTTPSessionList& SessionList() { return *FSessionList; }
  TIdMimeTable& MimeTable() { return *FMimeTable; }

  /// Session work (timeout, events, cleaner thread) around the TCP server's
  /// activation and deactivation.
  void ApplyActive(bool value) override;
  /// Serves one request on the thread's connection and closes it.
  bool ServePeer(TIdPeerThread* AThread) override;
  /// Sends the header (MediaType from the file name's extension when empty,
  /// Content-Length the file's size) and then the file; returns the bytes
  /// of the file sent.
  virtual int32_t SendFileResponse(TIdPeerThread* AThread, TIdHTTPResponseInfo* ResponseInfo,
                                   const std::string& FileName);

protected:
  /// Sets the send deadline on the listening socket, which every accepted
  /// connection takes over: no call per connection.
  void PrepareListening(TIdSocketHandle& binding) override;
  /// The header reader: clears RawParams and Headers, then appends every
  /// line up to and including the blank one that ends the block. False when
  /// the lines exceed byteBudget bytes (line ends not counted) or
  /// MaxHeaderLines lines.
  virtual bool ReadHeaders(TIdPeerThread* AThread, TIdHTTPRequestInfo* RequestInfo,
                           int64_t& byteBudget);

private:
  // Serves one request; false when the connection lost it before its end
  // (complete is set once the whole request is in).
  bool ServeRequest(TIdPeerThread* AThread, TIdTCPConnection& connection, bool& complete);
  // Fires OnRequestLost with the cause; closed: the client ended the connection.
  void ReportLoss(TIdPeerThread* AThread, TIdTCPConnection& connection, bool closed);
  // Reads one line within the remaining budget (lowered by its length);
  // false when the line does not fit.
  static bool ReceiveBoundedLine(TIdTCPConnection& connection, int64_t& budget, std::string& line);
  // Reads the body announced by the headers into RawParams (or drops it with
  // DiscardBody); false when over the bound or past the body deadline.
  bool ReadBody(TIdTCPConnection& connection, TIdHTTPRequestInfo& request);
  // Reads and drops count bytes of body (-1: until the client closes); false
  // when more than MaxBodyBytes come or the deadline passes first.
  bool DropBody(TIdTCPConnection& connection, int64_t count);
  std::shared_ptr<TIdHTTPSession> StartSession(TIdHTTPRequestInfo& request,
                                               TIdHTTPResponseInfo& response);
  void LookupSession(TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response);
  void StopSessionCleaner();

  bool FParseParams = true;
  std::string FServerSoftware;
  std::atomic<bool> FSessionState{false}; // switched off by activation, read by peers
  bool FAutoStartSession = false;
  int32_t FSessionTimeOut = 0;
  int32_t FMaxHeaderBytes = 65536;
  int32_t FMaxHeaderLines = 100;
  int32_t FMaxBodyBytes = 1048576;
  int32_t FHeaderDeadline = 30000;
  int32_t FBodyDeadline = 30000;
  int32_t FSendDeadline = 30000;
  bool FDiscardBody = false;
  std::unique_ptr<TIdHTTPSessionList> FSessionList;
  std::unique_ptr<TIdMimeTable> FMimeTable;
  // Exists while the server is active with sessions on; owned here and
  // destroyed only after it has been stopped and joined.
  std::unique_ptr<TIdHTTPSessionCleanerThread> SessionCleaner;
};
