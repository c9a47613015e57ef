// The HTTP server: request reading and parsing, sessions, the handler call
// and the response, one request per connection.
#include "http/IdHTTPServer.h"

#include "http/IdURI.h"
#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "net/IdSocketHandle.h"
#include "net/IdTCPConnection.h"
#include "rtl/Text.h"

#include <algorithm>

namespace {

// StartSession sends the new session's identifier under this cookie name, and LookupSession looks
// for received cookies of this name.
const char kSessionCookieName[] = "IDHTTPSESSIONID";
// Each session identifier is this many characters from MakeRandomId's 62-letter alphabet.
constexpr int kSessionIdLength = 15;

// Only these three methods reach OnCommandGet. ServeRequest upper-cases the method first, so "get"
// also matches.
bool IsGetLikeMethod(const std::string& method) {
  return method == "GET" || method == "POST" || method == "HEAD";
}

/// True when error says that the client closed or reset the connection.
bool EndedByClient(const std::exception_ptr& error) {
  // Rethrows the stored exception so it can be matched by type. Any other type, including one that
  // is not an Indy exception, gives false.
  try {
    std::rethrow_exception(error);
  } catch (const EIdConnClosedGracefully&) {
    return true;
  } catch (const EIdClosedSocket&) {
    return true;
  } catch (const EIdSocketError&) {
    return true;
  } catch (...) {
    return false;
  }
}

} // namespace

TIdHTTPServer::TIdHTTPServer(TComponent* owner)
    : TIdTCPServer(owner), FSessionList(std::make_unique<TIdHTTPSessionList>()),
      FMimeTable(std::make_unique<TIdMimeTable>(true)) {
  // The listening port is 80 unless it is changed later.
  SetDefaultPort(80);
}

// The session list and the MIME table are destroyed last, after the peers and the cleaner that use
// them have stopped.
TIdHTTPServer::~TIdHTTPServer() {
  // Stop serving while the session list and the MIME table still exist: the
  // peer threads and the cleaner thread use them.
  try {
    ApplyActive(false);
  } catch (...) {
  }
  // ApplyActive skips its session work while Destroying() holds, so the cleaner is stopped here.
  // It must be joined before FSessionList goes, because it holds a raw pointer to that list.
  StopSessionCleaner();
  ShutdownServer();
  DestroyAndClear(FMimeTable);
  DestroyAndClear(FSessionList);
}

void TIdHTTPServer::SetSessionState(bool value) {
  // This raises only for a running server. While designing or loading, the value is stored
  // regardless. The store is atomic because peer threads read it.
  if (!Designing() && !Loading() && Active())
    throw EIdHTTPCannotSwitchSessionStateWhenActive("Sitzungsstatus kann nicht ge"
                                                    "\xe4"
                                                    "ndert werden, w"
                                                    "\xe4"
                                                    "hrend der Server aktiv ist.");
  FSessionState.store(value);
}

void TIdHTTPServer::PrepareListening(TIdSocketHandle& binding) {
  // A deadline of 0 or less leaves the socket's own send timeout unchanged. The option value is
  // passed as the address of the int32 field.
  if (FSendDeadline > 0)
    binding.SetHandleOption(kIdSolSocket, kIdSoSndTimeo, &FSendDeadline, sizeof FSendDeadline);
}

// On activation with SessionTimeOut 0, FSessionState becomes false, so sessions stay off even if
// SessionState was set true. The events are copied into the list before the base class starts
// serving. On deactivation, the cleaner is joined before ClearSessions, so the two never work on
// the list at the same time.
void TIdHTTPServer::ApplyActive(bool value) {
  // Session work only for a real change of state: a repeated activation must
  // not start a second cleaner.
  const bool sessionWork = !Destroying() && !Loading() && !Designing() && value != Active();
  if (sessionWork) {
    if (value) {
      if (FSessionTimeOut > 0)
        FSessionList->SetTimeoutMs(FSessionTimeOut);
      else
        FSessionState.store(false);
      FSessionList->OnStart = OnSessionStart;
      FSessionList->OnEnd = OnSessionEnd;
      if (FSessionState.load())
        SessionCleaner = std::make_unique<TIdHTTPSessionCleanerThread>(FSessionList.get());
    } else {
      StopSessionCleaner();
      FSessionList->ClearSessions();
    }
  }
  // The original exception is rethrown, after undoing only the cleaner that this call started.
  try {
    TIdTCPServer::ApplyActive(value);
  } catch (...) {
    // A failed activation leaves the server inactive: no cleaner either.
    if (sessionWork && value)
      StopSessionCleaner();
    throw;
  }
}

void TIdHTTPServer::StopSessionCleaner() {
  // Safe to call repeatedly. The thread is joined before it is destroyed.
  if (!SessionCleaner)
    return;
  SessionCleaner->TerminateAndJoin();
  SessionCleaner.reset();
}

// A budget of -1 means unbounded, and a line length of 0 disables the connection's limit. When the
// budget is 0 the limit becomes 1, and the size check below rejects any non-empty line, so only an
// empty line still fits. Example: budget 10 and the line "Host: a" leave a budget of 3.
bool TIdHTTPServer::ReceiveBoundedLine(TIdTCPConnection& connection, int64_t& budget,
                                       std::string& line) {
  const bool bounded = budget >= 0;
  // The connection refuses a longer line before buffering it all.
  connection.SetMaxLineLength(bounded ? static_cast<int32_t>(std::max<int64_t>(budget, 1)) : 0);
  try {
    line = connection.ReceiveLine("", InfiniteWait);
  } catch (const EIdMaxLineLengthExceeded&) {
    return false;
  }
  if (connection.LineTimedOut())
    return false; // only a read deadline ends an endless wait
  if (!bounded)
    return true;
  if (static_cast<int64_t>(line.size()) > budget)
    return false;
  budget -= static_cast<int64_t>(line.size());
  return true;
}

// byteBudget continues from what the request line left. The blank terminator is stored in Headers
// too. With MaxHeaderLines 100, reading the 101st non-blank line returns false. A blank line
// returns before the count is raised.
bool TIdHTTPServer::ReadHeaders(TIdPeerThread* AThread, TIdHTTPRequestInfo* RequestInfo,
                                int64_t& byteBudget) {
  TIdTCPConnection& connection = *AThread->PeerConnection();
  RequestInfo->SetRawParams(std::string());
  TIdHeaderList& headers = RequestInfo->Headers();
  headers.Clear();
  int32_t lines = 0;
  for (;;) {
    std::string line;
    if (!ReceiveBoundedLine(connection, byteBudget, line))
      return false;
    // A line that holds only whitespace also ends the block.
    const bool ends = Trim(line).empty();
    headers.Add(std::move(line));
    if (ends)
      return true;
    if (FMaxHeaderLines > 0 && ++lines > FMaxHeaderLines)
      return false;
  }
}

bool TIdHTTPServer::ReadBody(TIdTCPConnection& connection, TIdHTTPRequestInfo& request) {
  const bool bounded = FMaxBodyBytes > 0;
  // A missing or unparsable Content-Length gives -1. Example: with the default bound,
  // Content-Length 2000000 fails here before any body byte is read.
  const int32_t length = StrToIntDef(request.Headers().ReadValue("Content-Length"), -1);
  if (length >= 0 && bounded && length > FMaxBodyBytes)
    return false;
  // Without a length, only POST reads until the client closes. For GET and HEAD the body stays
  // empty, and RawParams becomes empty.
  const bool untilClose = length < 0 && request.Method() == "POST";
  // In this case RawParams keeps the empty value set by ReadHeaders, so it later holds only the
  // query.
  if (FDiscardBody)
    return length >= 0 ? DropBody(connection, length) : !untilClose || DropBody(connection, -1);
  TMemoryStream body;
  if (length >= 0) {
    connection.ReceiveIntoStream(body, length, false);
    // ReceiveIntoStream stops early when the read deadline passes, and the shortfall shows in the
    // stream's size.
    if (body.Size() < length)
      return false; // the body deadline passed
  } else if (untilClose) {
    // Until the client closes its side, but never more than the bound.
    while (connection.IsConnected()) {
      // The bound is checked before each fill. It is checked again after the loop, because the
      // last fill before the close may have passed it.
      if (bounded && connection.InputSize() > FMaxBodyBytes)
        return false;
      if (connection.FillFromSocket(false, InfiniteWait, true) == 0 &&
          connection.ReadDeadlinePassed())
        return false;
    }
    if (bounded && connection.InputSize() > FMaxBodyBytes)
      return false;
    body.WriteText(connection.TakeFromInput(connection.InputSize()));
  }
  request.SetRawParams(body.DataString());
  return true;
}

// Bytes that are already buffered are dropped first. Example: count 500 with 200 buffered gives
// taken 200, then fills continue until the fills report at least 300 more.
bool TIdHTTPServer::DropBody(TIdTCPConnection& connection, int64_t count) {
  const int64_t bound = FMaxBodyBytes > 0 ? FMaxBodyBytes : -1;
  int64_t taken =
      std::min<int64_t>(connection.InputSize(), count < 0 ? connection.InputSize() : count);
  connection.DropFromInput(static_cast<int32_t>(taken));
  while (count < 0 || taken < count) {
    // This compares against the bound before each fill, so a body larger than MaxBodyBytes fails
    // once that much has been counted.
    if (bound >= 0 && taken > bound)
      return false;
    if (!connection.IsConnected())
      return count < 0; // a body until close has ended; a counted one fell short
    const int32_t n = connection.FillFromSocket(count >= 0, InfiniteWait, false);
    if (n == 0 && connection.ReadDeadlinePassed())
      return false;
    taken += n;
  }
  return true;
}

// Returns null when sessions are off. MaxAge is in seconds: a SessionTimeOut of 600000 ms gives
// 600. Both records take a shared reference, so the session outlives a removal from the list while
// the request is served.
std::shared_ptr<TIdHTTPSession> TIdHTTPServer::StartSession(TIdHTTPRequestInfo& request,
                                                            TIdHTTPResponseInfo& response) {
  if (!FSessionState.load())
    return nullptr;
  std::string id;
  MakeRandomId(kSessionIdLength, id);
  std::shared_ptr<TIdHTTPSession> session = FSessionList->CreateSession(request.PeerAddress(), id);
  TIdCookie* cookie = response.OutgoingCookies().AddCookie();
  cookie->Name = kSessionCookieName;
  cookie->Value = id;
  cookie->Path = std::string(1, '/'); // (assigning "/" trips a false -Wrestrict in g++ 12)
  cookie->MaxAge = FSessionTimeOut / 1000;
  request.SetSession(session);
  response.SetSession(session);
  return session;
}

void TIdHTTPServer::LookupSession(TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  std::shared_ptr<TIdHTTPSession> session;
  if (FSessionState.load()) {
    TIdCookieCollection& cookies = request.ReceivedCookies();
    // Several cookies may share the name. They are tried in order until one matches both the
    // identifier and the peer address.
    for (int i = cookies.FindCookie(0, kSessionCookieName); i >= 0 && !session;
         i = cookies.FindCookie(i + 1, kSessionCookieName))
      session = FSessionList->FindSession(cookies.CookieAt(i)->Value, request.PeerAddress());
    if (!session && FAutoStartSession)
      session = StartSession(request, response);
  }
  // Both records are assigned even when sessions are off, so they then hold null.
  request.SetSession(session);
  response.SetSession(session);
}

// A false result from ServeRequest is reported as a loss. An exception is reported only when it
// came before the request was complete and was caused by the client. The connection is then
// closed, ignoring close errors, and the original exception is rethrown.
bool TIdHTTPServer::ServePeer(TIdPeerThread* AThread) {
  TIdTCPConnection& connection = *AThread->PeerConnection();
  bool complete = false;
  try {
    if (!ServeRequest(AThread, connection, complete))
      ReportLoss(AThread, connection, false);
  } catch (...) {
    if (!complete && EndedByClient(std::current_exception()))
      ReportLoss(AThread, connection, true);
    try {
      connection.CloseConnection();
    } catch (...) {
    }
    throw;
  }
  connection.CloseConnection();
  return true;
}

void TIdHTTPServer::ReportLoss(TIdPeerThread* AThread, TIdTCPConnection& connection, bool closed) {
  if (!OnRequestLost)
    return;
  // An eviction closes the socket under the read; check it first.
  TIdRequestLoss cause = TIdRequestLoss::TooLarge;
  if (AThread->Evicted())
    cause = TIdRequestLoss::Evicted;
  // A client that has closed its side can never finish its request, even
  // when the read then waited for the deadline.
  else if (closed || !connection.SocketHandle().IsOpen() || connection.PeerClosed())
    cause = TIdRequestLoss::Closed;
  else if (connection.LineTimedOut() || connection.ReadDeadlinePassed())
    cause = TIdRequestLoss::Deadline;
  OnRequestLost(AThread, cause);
}

bool TIdHTTPServer::ServeRequest(TIdPeerThread* AThread, TIdTCPConnection& connection,
                                 bool& complete) {
  int64_t budget = FMaxHeaderBytes > 0 ? FMaxHeaderBytes : -1;
  // The deadline is an absolute steady-clock time in ms, and 0 means none.
  connection.SetReadDeadline(FHeaderDeadline > 0 ? SteadyNowMs() + FHeaderDeadline : 0);

  // Request line: method, target (may hold spaces), version after the last space.
  std::string line;
  if (!ReceiveBoundedLine(connection, budget, line))
    return false;
  // Positions are 1-based and 0 means no space. Example: "GET /a b HTTP/1.1" has its last space at
  // 9, so version is "HTTP/1.1", line becomes "GET /a b", method "GET" and target "/a b".
  const int lastSpace = FindLastNoCase(" ", line);
  if (lastSpace == 0)
    throw EIdHTTPErrorParsingCommand("Fehler bei der Analyse einer Anweisung.");
  const std::string version = line.substr(static_cast<size_t>(lastSpace));
  line.resize(static_cast<size_t>(lastSpace - 1));
  const std::string method = UpperCaseAscii(CutUpTo(line, " "));
  std::string target = line;

  // Headers and body are left unread. Returning true means no loss is reported.
  if (!IsGetLikeMethod(method) || !OnCommandGet) {
    if (OnCommandOther)
      OnCommandOther(AThread, method, target, version);
    return true;
  }

  TIdHTTPRequestInfo request;
  request.SetPeerAddress(connection.SocketHandle().RemoteIP());
  request.SetMethod(method);
  if (!ReadHeaders(AThread, &request, budget))
    return false;
  connection.SetReadDeadline(FBodyDeadline > 0 ? SteadyNowMs() + FBodyDeadline : 0);
  if (!ReadBody(connection, request))
    return false;
  // The read deadline is cleared before the handler runs. From this point, complete is set, so an
  // exception is no longer reported as a lost request.
  connection.SetReadDeadline(0);
  AThread->MarkRequestComplete();
  complete = true;
  // CutUpTo leaves the part after "?" in target. Example: "/a?x=1" with body "b=2" gives path "/a"
  // and RawParams "b=2\r\nx=1".
  const std::string path = CutUpTo(target, "?");
  const std::string& query = target;
  if (!query.empty())
    request.SetRawParams(request.RawParams().empty() ? query
                                                     : request.RawParams() + "\r\n" + query);
  if (FParseParams)
    request.DecodeParams(request.RawParams());

  TStringList cookieValues;
  // Every Cookie header line is parsed, not only the first.
  request.Headers().CollectValues("cookie", &cookieValues);
  for (const std::string& value : cookieValues)
    request.ReceivedCookies().AddFromHeader(value);

  // The Host header takes precedence. The host from an absolute-form target is used only when that
  // header is empty.
  request.SetHost(request.Headers().ReadValue("host"));
  request.SetProtocolVersion(version);

  // The "*" target is stored as it is, without being split as a URI.
  if (path == "*") {
    request.SetResourcePath("*");
  } else {
    std::string protocol, host, uriPath, leaf, port, fragment;
    SplitURI(path, protocol, host, uriPath, leaf, port, fragment);
    request.SetResourcePath(uriPath + leaf);
    if (!host.empty() && request.Host().empty())
      request.SetHost(host);
  }

  // After the "Basic" scheme is cut off, the rest is decoded as Base64, and non-Base64 text
  // raises. The decoded text is split at its first colon: "u:p:q" gives user "u" and password
  // "p:q".
  std::string authorization = request.Headers().ReadValue("Authorization");
  request.SetHasCredentials(!authorization.empty());
  if (request.HasCredentials()) {
    const std::string scheme = CutUpTo(authorization, " ");
    if (!SameTextNoCase(scheme, "Basic"))
      throw EIdHTTPUnsupportedAuthorisationScheme("Nicht unterst"
                                                  "\xfc"
                                                  "tztes Autorisierungs-Schema.");
    std::string decoded = DecodeBasicCredentials(authorization);
    request.SetCredentialUser(CutUpTo(decoded, ":"));
    request.SetCredentialPassword(decoded);
  }

  TIdHTTPResponseInfo response(&connection);
  LookupSession(request, response);
  // A blank ServerSoftware leaves ServerHeader untouched.
  if (!Trim(FServerSoftware).empty())
    response.SetServerHeader(FServerSoftware);

  try {
    // An Exception from the handler becomes a 500 with its message as the body. Other exception
    // types propagate to ServePeer, which closes the connection.
    OnCommandGet(AThread, &request, &response);
  } catch (const Exception& e) {
    response.SetStatus(500);
    response.SetBodyText(e.Message);
  }
  // If the handler already sent the header itself, for example through SendFileResponse, only a
  // remaining BodyText or BodyStream is still written.
  if (!response.HeaderWritten())
    response.SendResponse();
  else if (!response.BodyText().empty() || response.BodyStream())
    response.SendBody();
  // The response record goes before the request record.
  return true;
}

int32_t TIdHTTPServer::SendFileResponse(TIdPeerThread* AThread, TIdHTTPResponseInfo* ResponseInfo,
                                        const std::string& FileName) {
  // A MediaType set by the caller is kept. The header leaves at once, so the file bytes follow it
  // on the connection, and the return value is whatever SendFile returns.
  if (ResponseInfo->MediaType().empty())
    ResponseInfo->SetMediaType(FMimeTable->TypeOfFile(FileName));
  ResponseInfo->SetBodyLength(FileSizeOf(FileName));
  ResponseInfo->SendHeader();
  return AThread->PeerConnection()->SendFile(FileName, true);
}
