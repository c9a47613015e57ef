// Request and response records, status table, identifiers, credentials and
// millisecond differences of the HTTP server.
#include "http/IdHTTPRecords.h"

#include "http/IdCoder3To4.h"
#include "http/IdHTTPSession.h"
#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "net/IdTCPConnection.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <utility>

namespace {

// One row of the status table. HTTPStatusText scans the rows in order and uses the first one whose
// Code matches.
struct StatusEntry {
  int32_t Code;
  const char* Text;
};

// Reason texts in Windows-1252.
const StatusEntry kStatusTable[] = {
    {200, "OK"},
    {201, "Erstellt"},
    {202, "Akzeptiert"},
    {203, "Nicht-autoritative Information"},
    {204, "Kein Inhalt"},
    {205, "Inhalt zur"
          "\xfc"
          "cksetzen"},
    {206, "Teilinhalt"},
    {301, "Permanent verschoben"},
    {302, "Tempor"
          "\xe4"
          "r verschoben"},
    {303, "Siehe Weitere"},
    {304, "Nicht ge"
          "\xe4"
          "ndert"},
    {305, "Proxy verwenden"},
    {400, "Falsche Anforderung"},
    {401, "Nicht autorisiert"},
    {403, "Verboten"},
    {404, "Nicht gefunden"},
    {405, "Methode nicht erlaubt"},
    {406, "Nicht akzeptabel"},
    {407, "Proxy-Authentifizierung erforderlich"},
    {408, "Zeit"
          "\xfc"
          "berschreitung f"
          "\xfc"
          "r Anforderung"},
    {409, "Konflikt"},
    {410, "Fort"},
    {411, "L"
          "\xe4"
          "nge ben"
          "\xf6"
          "tigt"},
    {412, "Vorbedingung fehlgeschlagen"},
    {413, "Anforderungs-Entit"
          "\xe4"
          "t zu lang"},
    {414, "Anforderungs-URI zu lang. Max. 256 Zeichen"},
    {415, "Nicht unterst"
          "\xfc"
          "tzter Medientyp"},
    {500, "Interner Server-Fehler"},
    {501, "Nicht implementiert"},
    {502, "Falsches Gateway"},
    {503, "Service nicht verf"
          "\xfc"
          "gbar"},
    {504, "Zeit"
          "\xfc"
          "berschreitung bei Gateway"},
    {505, "HTTP-Version nicht unterst"
          "\xfc"
          "tzt"},
};

// Characters of the random identifiers. MakeRandomId draws from them uniformly.
const char kIdAlphabet[] = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
// sizeof counts the terminating NUL, so it is taken off to get the number of usable characters.
constexpr int kIdAlphabetLength = sizeof(kIdAlphabet) - 1;

constexpr int64_t kMsPerDay = 86400000;

} // namespace

// Returns a view of static text, so the result stays valid after the call. A code that is not in
// the table gets the fallback text.
std::string_view HTTPStatusText(int32_t code) {
  for (const StatusEntry& e : kStatusTable)
    if (e.Code == code)
      return e.Text;
  return "Unbekannter Antwort-Code";
}

// --- request record ---------------------------------------------------------

TIdHTTPRequestInfo::TIdHTTPRequestInfo()
    : FHeaders(std::make_unique<TIdHeaderList>()), FDecodedParams(std::make_unique<TStringList>()),
      FReceivedCookies(std::make_unique<TIdCookieCollection>()) {}

TIdHTTPRequestInfo::~TIdHTTPRequestInfo() = default;

// Clears the list and rebuilds it from text. Text is cut at its first NUL byte, then split at
// every "&", and each segment is URL-decoded and added, including empty ones. For example,
// "a=1&&b" gives three entries: "a=1", "" and "b". A trailing "&" adds an empty last entry, and
// empty text leaves the list empty.
void TIdHTTPRequestInfo::DecodeParams(std::string_view text) {
  TStringList& params = *FDecodedParams;
  params.BeginUpdate();
  try {
    params.Clear();
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
      text = text.substr(0, nul);
    if (!text.empty()) {
      size_t start = 0;
      while (true) {
        const size_t amp = text.find('&', start);
        const std::string_view segment = text.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        params.Add(DecodeUrlEncoded(segment));
        if (amp == std::string_view::npos)
          break;
        start = amp + 1;
      }
    }
  } catch (...) {
    // EndUpdate runs on the failure path as well, so BeginUpdate and EndUpdate stay paired even
    // when decoding throws.
    params.EndUpdate();
    throw;
  }
  params.EndUpdate();
}

// --- response record --------------------------------------------------------

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TIdTCPConnection* outputConnection)
    : FServerHeader("Kelvimoran/1.0"), FMediaType("text/html"), FOutputConnection(outputConnection),
      FOutgoingCookies(std::make_unique<TIdCookieCollection>()),
      FHeaders(std::make_unique<TIdHeaderList>()) {
  FHeaders->FoldOnWrite = false;
  // SetStatus sets the code and its reason text together. Setting FStatusCode alone would leave
  // the text out of step with the code.
  SetStatus(200);
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() = default;

void TIdHTTPResponseInfo::SetStatus(int32_t code) {
  FStatusCode = code;
  FStatusText = std::string(HTTPStatusText(code));
}

// Can succeed only once per response. The second call throws, and because SendHeader and
// SendResponse both call it, a header can never be sent twice.
void TIdHTTPResponseInfo::PrepareHeader() {
  if (FHeaderWritten)
    throw EIdHTTPHeaderAlreadyWritten("Der Header wurde bereits geschrieben.");
  FHeaderWritten = true;

  TIdHeaderList& headers = *FHeaders;
  headers.WriteValue("Server", FServerHeader);
  headers.WriteValue("Content-Type", FMediaType);
  // -1 means the length is not yet known. Body text takes precedence over a stream: FBodyText
  // "Hallo" gives 5 even if a stream is set. With neither, the length stays -1 and no
  // Content-Length is written.
  if (FBodyLength == -1) {
    if (!FBodyText.empty())
      FBodyLength = static_cast<int32_t>(FBodyText.size());
    else if (FBodyStream)
      FBodyLength = static_cast<int32_t>(FBodyStream->Size());
  }
  if (FBodyLength >= 0)
    headers.WriteValue("Content-Length", std::to_string(FBodyLength));
  // A non-empty realm replaces any status set earlier with 401.
  if (!FBasicRealm.empty()) {
    SetStatus(401);
    headers.WriteValue("WWW-Authenticate", "Basic realm=\"" + FBasicRealm + "\"");
  }
  // The server closes every connection after its response; HTTP/1.1 asks a
  // server that keeps no connection open to say so, or clients reuse it.
  headers.WriteValue("Connection", "close");
}

void TIdHTTPResponseInfo::WriteHeaderLines(TIdTCPConnection& connection) {
  // Status line first, then one Set-Cookie line per outgoing cookie in collection order, then the
  // header list, and finally the empty line that ends the header.
  connection.SendLine("HTTP/1.1 " + std::to_string(FStatusCode) + " " + FStatusText);
  for (int i = 0; i < FOutgoingCookies->Count(); ++i)
    connection.SendLine("Set-Cookie: " + FOutgoingCookies->CookieAt(i)->CookieText());
  for (const std::string& line : *FHeaders)
    connection.SendLine(line);
  connection.SendLine("");
}

namespace {

// Runs write between BeginWriteBuffer and EndWriteBuffer; the collected bytes
// go out also when write fails, and the first failure is the one reported.
template <class Write> void WriteBuffered(TIdTCPConnection& connection, Write write) {
  connection.BeginWriteBuffer(-1);
  try {
    write();
  } catch (...) {
    // A failure of EndWriteBuffer is swallowed here so that the rethrow below reports the failure
    // from write.
    try {
      connection.EndWriteBuffer();
    } catch (...) {
    }
    throw;
  }
  connection.EndWriteBuffer();
}

} // namespace

void TIdHTTPResponseInfo::SendHeader() {
  PrepareHeader();
  WriteBuffered(*FOutputConnection, [this] { WriteHeaderLines(*FOutputConnection); });
}

void TIdHTTPResponseInfo::SendResponse() {
  TIdTCPConnection& c = *FOutputConnection;
  const int64_t bodySize = !FBodyText.empty() ? static_cast<int64_t>(FBodyText.size())
                           : FBodyStream      ? FBodyStream->Size()
                                              : 0;
  // With no body, or a body larger than the send buffer, the header goes out on its own and the
  // body follows unbuffered. Otherwise header and body are collected into one buffered write.
  // bodySize uses the same text-before-stream precedence as PrepareHeader.
  if (!HasBody() || bodySize > c.SendBufferSize()) {
    SendHeader();
    if (HasBody())
      SendBody();
    return;
  }
  PrepareHeader();
  WriteBuffered(c, [this, &c] {
    WriteHeaderLines(c);
    SendBody();
  });
}

void TIdHTTPResponseInfo::SendBody() {
  TIdTCPConnection& c = *FOutputConnection;
  if (!FBodyText.empty()) {
    c.SendText(FBodyText);
    // The text is cleared after sending, so a second SendBody sends no text again.
    FBodyText.clear();
  } else if (FBodyStream) {
    c.SendStream(*FBodyStream, true, false);
  } else {
    // With neither text nor stream, a minimal HTML page repeats the status code and its text.
    c.SendLine("<HTML><BODY><B>" + std::to_string(FStatusCode) + " " + FStatusText +
               "</B></BODY></HTML>");
  }
}

// --- free functions ---------------------------------------------------------

void MakeRandomId(int count, std::string& dest) {
  // One generator per thread, seeded from the system's entropy source mixed
  // with the clock and the thread: identifiers must be neither predictable
  // from the time nor repeated by two calls within one clock tick.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    const auto clock =
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const auto thread =
        static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
    // Eight 32-bit words: four from the entropy source, then the low and high halves of the clock
    // reading and of the thread hash.
    std::seed_seq seed{device(),
                       device(),
                       device(),
                       device(),
                       static_cast<uint32_t>(clock),
                       static_cast<uint32_t>(clock >> 32),
                       static_cast<uint32_t>(thread),
                       static_cast<uint32_t>(thread >> 32)};
    return std::mt19937_64(seed);
  }();
  // Bounds are inclusive, so every index from 0 to kIdAlphabetLength - 1 can be drawn.
  std::uniform_int_distribution<int> pick(0, kIdAlphabetLength - 1);
  // Appends to dest without clearing it. A count of zero or less appends nothing.
  for (int i = 0; i < count; ++i)
    dest.push_back(kIdAlphabet[pick(generator)]);
}

// The decoder's outputs carry a "0;" prefix, and untag keeps only what follows it. An output
// without that prefix contributes nothing. FinishInput supplies whatever the last group leaves
// once the feed is done.
std::string DecodeBasicCredentials(const std::string& encoded) {
  TIdBase64Decoder decoder(nullptr);
  decoder.AppendLineBreak = false;
  decoder.DeliverByEvent = false;
  decoder.Restart();
  auto untag = [](const std::string& output) {
    return output.size() >= 2 && output[0] == '0' && output[1] == ';' ? output.substr(2)
                                                                      : std::string();
  };
  std::string result = untag(decoder.FeedText(encoded));
  result += untag(decoder.FinishInput());
  return result;
}

// The difference is in days. A NaN or infinite difference gives 0. For example, d = 1.5 gives 1
// whole day (86400000 ms) plus 43200000 ms for the half day, so 129600000. For d = 30 the total is
// 2592000000, which wraps to 2592000000 - 4294967296 = -1702967296.
int32_t MillisecondsBetween(TDateTime from, TDateTime to) {
  const double d = to - from;
  if (!std::isfinite(d))
    return 0;
  // Whole days reduced modulo 2^32 first: the product then fits in 64 bits
  // and wraps like 32-bit arithmetic when cut down.
  const double wholeDays = std::trunc(d);
  // fmod keeps the sign, so days lies within ±2^32. Multiplied by 86400000 this stays near 3.7e17,
  // well inside int64.
  const auto days = static_cast<int64_t>(std::fmod(wholeDays, 4294967296.0));
  const auto msOfFraction = static_cast<int64_t>(std::llround((d - wholeDays) * kMsPerDay));
  const auto total = static_cast<uint64_t>(days * kMsPerDay + msOfFraction);
  // Going through uint32 keeps the low 32 bits. A negative total such as -21600000 (d = -0.25)
  // comes back unchanged.
  return static_cast<int32_t>(static_cast<uint32_t>(total));
}
