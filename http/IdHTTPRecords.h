// The request and response records of the HTTP server, its status table and
// the helpers for session identifiers, Basic credentials and time differences.
#pragma once

#include "http/IdCookie.h"
#include "http/IdHeaderList.h"
#include "rtl/DateTime.h"
#include "rtl/Stream.h"
#include "rtl/StringList.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TIdTCPConnection;
class TIdHTTPSession;

/// The reason text written on the status line for code ("Unbekannter
/// Antwort-Code" for codes outside the table). Windows-1252 bytes; constant
/// data, so usable from any thread at any time (even during exit).
std::string_view HTTPStatusText(int32_t code);

/// One parsed request. Belongs to one peer thread; not thread safe.
class TIdHTTPRequestInfo {
public:
  TIdHTTPRequestInfo();
  ~TIdHTTPRequestInfo();
  TIdHTTPRequestInfo(const TIdHTTPRequestInfo&) = delete;
  TIdHTTPRequestInfo& operator=(const TIdHTTPRequestInfo&) = delete;

  /// The session of the request, or null. The record keeps the session
  /// alive while the request is served.
  TIdHTTPSession* Session() const { return SessionRef.get(); }
  void SetSession(std::shared_ptr<TIdHTTPSession> session) { SessionRef = std::move(session); }

  const std::string& PeerAddress() const { return FPeerAddress; }
  void SetPeerAddress(std::string value) { FPeerAddress = std::move(value); }
  const std::string& Host() const { return FHost; }
  void SetHost(std::string value) { FHost = std::move(value); }
  const std::string& ResourcePath() const { return FResourcePath; }
  void SetResourcePath(std::string value) { FResourcePath = std::move(value); }
  const std::string& Method() const { return FMethod; }
  void SetMethod(std::string value) { FMethod = std::move(value); }
  const std::string& ProtocolVersion() const { return FProtocolVersion; }
  void SetProtocolVersion(std::string value) { FProtocolVersion = std::move(value); }
  const std::string& CredentialUser() const { return FCredentialUser; }
  void SetCredentialUser(std::string value) { FCredentialUser = std::move(value); }
  const std::string& CredentialPassword() const { return FCredentialPassword; }
  void SetCredentialPassword(std::string value) { FCredentialPassword = std::move(value); }
  const std::string& RawParams() const { return FRawParams; }
  void SetRawParams(std::string value) { FRawParams = std::move(value); }
  bool HasCredentials() const { return FHasCredentials; }
  void SetHasCredentials(bool value) { FHasCredentials = value; }

  TIdHeaderList& Headers() { return *FHeaders; }
  /// Lines of the form name=value decoded from RawParams.
  TStringList& DecodedParams() { return *FDecodedParams; }
  TIdCookieCollection& ReceivedCookies() { return *FReceivedCookies; }

  /// Replaces DecodedParams by the "&"-separated segments of text (up to its
  /// first NUL byte), each URL-decoded as a whole.
  void DecodeParams(std::string_view text);

private:
  std::shared_ptr<TIdHTTPSession> SessionRef;
  std::string FPeerAddress;
  std::string FHost;
  std::string FResourcePath;
  std::string FMethod;
  std::string FProtocolVersion;
  std::string FCredentialUser;
  std::string FCredentialPassword;
  std::string FRawParams;
  bool FHasCredentials = false;
  std::unique_ptr<TIdHeaderList> FHeaders;
  std::unique_ptr<TStringList> FDecodedParams;
  std::unique_ptr<TIdCookieCollection> FReceivedCookies;
};

/// The response under construction for one request, written to the client
/// connection by SendHeader and SendBody. Belongs to one peer thread; not
/// thread safe.
class TIdHTTPResponseInfo {
public:
  /// The connection is not owned; it must outlive the record.
  explicit TIdHTTPResponseInfo(TIdTCPConnection* outputConnection);
  ~TIdHTTPResponseInfo();
  TIdHTTPResponseInfo(const TIdHTTPResponseInfo&) = delete;
  TIdHTTPResponseInfo& operator=(const TIdHTTPResponseInfo&) = delete;

  TIdHTTPSession* Session() const { return SessionRef.get(); }
  void SetSession(std::shared_ptr<TIdHTTPSession> session) { SessionRef = std::move(session); }

  const std::string& ServerHeader() const { return FServerHeader; }
  void SetServerHeader(std::string value) { FServerHeader = std::move(value); }
  /// When not empty, SendHeader turns the status into 401 and asks for Basic credentials.
  const std::string& BasicRealm() const { return FBasicRealm; }
  void SetBasicRealm(std::string value) { FBasicRealm = std::move(value); }
  const std::string& StatusText() const { return FStatusText; }
  void SetStatusText(std::string value) { FStatusText = std::move(value); }
  const std::string& MediaType() const { return FMediaType; }
  void SetMediaType(std::string value) { FMediaType = std::move(value); }
  TIdTCPConnection* OutputConnection() const { return FOutputConnection; }
  bool HeaderWritten() const { return FHeaderWritten; }
  int32_t StatusCode() const { return FStatusCode; }
  /// -1: derived from BodyText or BodyStream when the header is written.
  int32_t BodyLength() const { return FBodyLength; }
  void SetBodyLength(int32_t value) { FBodyLength = value; }
  TIdCookieCollection& OutgoingCookies() { return *FOutgoingCookies; }
  TIdHeaderList& Headers() { return *FHeaders; }
  /// The body stream, or null. The record owns it.
  TStream* BodyStream() const { return FBodyStream.get(); }
  /// Hands a stream over to the record (replacing and destroying an earlier one).
  void SetBodyStream(std::unique_ptr<TStream> stream) { FBodyStream = std::move(stream); }
  const std::string& BodyText() const { return FBodyText; }
  void SetBodyText(std::string value) { FBodyText = std::move(value); }

  /// StatusCode := code and StatusText := the table's text for it.
  void SetStatus(int32_t code);
  /// Writes status line, Set-Cookie lines, header lines and the empty line in
  /// one buffered write. EIdHTTPHeaderAlreadyWritten on a second call.
  void SendHeader();
  /// Writes BodyText, else the whole BodyStream, else a small HTML page.
  void SendBody();
  /// SendHeader and, when there is a body, SendBody, with the same bytes on
  /// the wire; a body of at most the connection's SendBufferSize leaves in
  /// the same send as the header.
  void SendResponse();

private:
  // Header steps before the write: header lines and the derived length.
  void PrepareHeader();
  // Status line, cookies, header lines and the empty line.
  void WriteHeaderLines(TIdTCPConnection& connection);
  bool HasBody() const { return !FBodyText.empty() || FBodyStream; }

  std::shared_ptr<TIdHTTPSession> SessionRef;
  std::string FServerHeader;
  std::string FBasicRealm;
  std::string FStatusText;
  std::string FMediaType;
  TIdTCPConnection* FOutputConnection;
  bool FHeaderWritten = false;
  int32_t FStatusCode = 200;
  int32_t FBodyLength = -1;
  std::unique_ptr<TIdCookieCollection> FOutgoingCookies;
  std::unique_ptr<TIdHeaderList> FHeaders;
  std::unique_ptr<TStream> FBodyStream;
  std::string FBodyText;
};

/// Appends count characters drawn from a 62-letter alphabet to dest. The
/// generator is seeded unpredictably once per thread, so identifiers made in
/// quick succession differ. Thread safe.
void MakeRandomId(int count, std::string& dest);

/// The bytes of a Base64 text (Basic credentials). Raises EIdTableNotFound
/// for text that is not Base64.
std::string DecodeBasicCredentials(const std::string& encoded);

/// Milliseconds from one date-time to another, in 32-bit arithmetic (wraps
/// for differences beyond about 24 days).
int32_t MillisecondsBetween(TDateTime from, TDateTime to);
