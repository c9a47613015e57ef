// The socket stack's portable part: error texts, address texts, checks and the shared stack.
#include "net/IdStack.h"

#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "rtl/Text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Pairs a socket error number with its text; ErrorText scans these entries in order and takes the
// first match.
struct TErrorEntry {
  int32_t Number;
  const char* Text;
};

// Windows-1252 texts of the socket error numbers.
// clang-format off
constexpr TErrorEntry kErrorTable[] = {
    {kWsaEIntr, "Unterbrochener Systemaufruf."},
    {kWsaEBadF, "Falsche Dateinummer."},
    {kWsaEAcces, "Zugriff verweigert."},
    {kWsaEFault, "Falsche Adresse."},
    {kWsaEInval, "Ung" "\xfc" "ltiges Argument."},
    {kWsaEMFile, "Zu viele ge" "\xf6" "ffnete Dateien."},
    {kWsaEWouldBlock, "Die Operation w" "\xfc" "rde blockieren. "},
    {kWsaEInProgress, "Die Operation wird gerade durchgef" "\xfc" "hrt."},
    {kWsaEAlready, "Die Operation wird bereits durchgef" "\xfc" "hrt."},
    {kWsaENotSock, "Socket-Operation auf Nicht-Socket."},
    {kWsaEDestAddrReq, "Zieladresse erforderlich."},
    {kWsaEMsgSize, "Die Botschaft ist zu lang."},
    {kWsaEProtoType, "Das Protokoll hat f" "\xfc" "r Socket den falschen Typ."},
    {kWsaENoProtoOpt, "Falsche Protokolloption."},
    {kWsaEProtoNoSupport, "Protokoll wird nicht unterst" "\xfc" "tzt."},
    {kWsaESocktNoSupport, "Socket-Typ wird nicht unterst" "\xfc" "tzt."},
    {kWsaEOpNotSupp, "Die Operation wird bei Socket nicht unterst" "\xfc" "tzt."},
    {kWsaEPfNoSupport, "Die Protokollfamilie wird nicht unterst" "\xfc" "tzt."},
    {kWsaEAfNoSupport, "Die Adre" "\xdf" "familie wird von der Protokollfamilie nicht unterst" "\xfc" "tzt."},
    {kWsaEAddrInUse, "Die Adresse ist bereits in Gebrauch."},
    {kWsaEAddrNotAvail, "Die angeforderte Adresse kann nicht zugewiesen werden."},
    {kWsaENetDown, "Netzwerk ist ausgefallen."},
    {kWsaENetUnreach, "Netzwerk ist nicht erreichbar."},
    {kWsaENetReset, "Netz hat die Verbindung verloren oder zur" "\xfc" "ckgesetzt."},
    {kWsaEConnAborted, "Die Software hat den Abbruch der Verbindung verursacht."},
    {kWsaEConnReset, "Die Verbindung wurde von Peer zur" "\xfc" "ckgesetzt."},
    {kWsaENoBufs, "Es ist kein Pufferplatz verf" "\xfc" "gbar."},
    {kWsaEIsConn, "Socket ist bereits verbunden."},
    {kWsaENotConn, "Socket ist nicht verbunden."},
    {kWsaEShutdown, "Nach Schlie" "\xdf" "en des Socket kann weder gesendet noch empfangen werden."},
    {kWsaETooManyRefs, "Zu viele Referenzen."},
    {kWsaETimedOut, "Zeit" "\xfc" "berschreitung bei Verbindung."},
    {kWsaEConnRefused, "Verbindung abgelehnt."},
    {kWsaELoop, "Zu viele Ebenen von symbolischen Links."},
    {kWsaENameTooLong, "Dateiname ist zu lang."},
    {kWsaEHostDown, "Der Host ist ausgefallen."},
    {kWsaEHostUnreach, "Keine Route zum Host."},
    {kWsaENotEmpty, "Verzeichnis ist nicht leer"},
};
// clang-format on

// The shared stack and its user count. StackLock guards UserCount and the
// creation and destruction of the stack; readers of the pointer do not lock:
// a component that uses the stack holds a count, so the stack outlives its use.
std::mutex StackLock;
int32_t UserCount = 0;                // guarded by StackLock
std::unique_ptr<TIdStack> StackOwner; // guarded by StackLock
// Stored with release after creation and cleared before destruction, so a reader's acquire load
// sees either null or a fully built stack.
std::atomic<TIdStack*> StackInstance{nullptr};

} // namespace

TIdStack::TIdStack() = default;
TIdStack::~TIdStack() = default;

// Each call goes through LocalAddressList, so it refreshes the whole list from the platform before
// taking entry 0.
std::string TIdStack::FirstLocalAddress() { return LocalAddressList().Strings(0); }

// Creates the list on first use, so callers never see a null LocalAddresses.
TStringList& TIdStack::LocalAddressStorage() {
  if (!LocalAddresses)
    LocalAddresses = std::make_unique<TStringList>();
  return *LocalAddresses;
}

TStringList& TIdStack::LocalAddressList() {
  // Run first so the dereference below never meets a null pointer, whatever RefreshLocalAddresses
  // does.
  LocalAddressStorage();
  RefreshLocalAddresses();
  return *LocalAddresses;
}

// For an unknown number the text stays empty, so ErrorText(12345) gives "Socket-Fehler # 12345" CR
// LF with nothing after it.
std::string TIdStack::ErrorText(int32_t errorNumber) {
  std::string text;
  for (const TErrorEntry& e : kErrorTable)
    if (e.Number == errorNumber) {
      text = e.Text;
      break;
    }
  return FormatText("Socket-Fehler # %d\r\n%s", {std::to_string(errorNumber), text});
}

// Written into a local buffer: it runs for every accepted connection, and the
// longest text (15 bytes) fits the string's own storage.
std::string TIdStack::AddressToText(const TIdIPv4Bytes& address) {
  // Four fields of at most three digits plus three dots make 15 characters at most, so 16 bytes
  // always suffice.
  char text[16];
  char* end = text;
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0)
      *end++ = '.';
    const unsigned value = address[i];
    if (value >= 100)
      *end++ = static_cast<char>('0' + value / 100);
    if (value >= 10)
      *end++ = static_cast<char>('0' + value / 10 % 10);
    *end++ = static_cast<char>('0' + value % 10);
  }
  return std::string(text, end);
}

TIdIPv4Bytes TIdStack::TextToAddress(const std::string& text) {
  // Works on a copy because CutUpTo removes each field it returns from rest.
  std::string rest = text;
  TIdIPv4Bytes result{};
  for (uint8_t& b : result)
    b = static_cast<uint8_t>(StrToInt(CutUpTo(rest, ".")) & 0xFF);
  return result;
}

// Only a text that TryStrToInt accepts as a whole number passes: "8080" returns 8080, while "http"
// raises EIdInvalidServiceName.
int32_t TIdStack::NumericServicePort(const std::string& service) {
  int32_t port;
  if (!TryStrToInt(service, port))
    throw EIdInvalidServiceName(FormatText("%s ist kein g"
                                           "\xfc"
                                           "ltiger Service.",
                                           {service}));
  return port;
}

void TIdStack::CheckWaitListSizes(const TIdSocketList* readList, const TIdSocketList* writeList,
                                  const TIdSocketList* errorList) {
  // An absent (null) list is skipped. A list of exactly 64 sockets passes; 65 raises.
  for (const TIdSocketList* list : {readList, writeList, errorList})
    if (list && list->size() > static_cast<size_t>(kMaxWaitListSize))
      throw EIdStackSetSizeExceeded("Mengengr"
                                    "\xf6"
                                    "\xdf"
                                    "e "
                                    "\xfc"
                                    "berschritten.");
}

// Only -1 counts as failure; any other result, negative ones included, returns false without
// reading the error number.
bool TIdStack::CheckResult(int32_t result, std::initializer_list<int32_t> ignore) {
  if (result != -1)
    return false;
  // Must run on the failing thread before another socket call, since LastErrorNumber reads that
  // thread's last error.
  int32_t error = LastErrorNumber();
  if (std::find(ignore.begin(), ignore.end(), error) != ignore.end())
    return true;
  // RaiseError is [[noreturn]], so no return statement follows.
  RaiseError(error);
}

void TIdStack::RaiseError(int32_t errorNumber) {
  throw EIdSocketError(errorNumber, ErrorText(errorNumber));
}

TIdSocketId TIdStack::NewSocketId(int32_t type, int32_t protocol) {
  // Every socket made here is IPv4 (kIdAfInet); the family cannot be chosen.
  TIdSocketId id = CreateSocketId(kIdAfInet, type, protocol);
  if (id == kInvalidSocketId)
    throw EIdInvalidSocket("Socket kann nicht zugewiesen werden.");
  return id;
}

uint32_t TIdStack::AddressTextToValue(const std::string& text) {
  TIdIPv4Bytes bytes = TextToAddress(text);
  uint32_t value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

TIdStack* SharedStack() { return StackInstance.load(std::memory_order_acquire); }

TIdStack& RequireStack() {
  TIdStack* stack = SharedStack();
  if (!stack)
    throw EIdStackError("Kein Socket-Stack vorhanden.");
  return *stack;
}

void AcquireStack() {
  std::lock_guard<std::mutex> guard(StackLock);
  // If CreatePlatformStack throws, the guard unlocks, nothing is published and UserCount stays as
  // it was.
  if (!StackOwner) {
    StackOwner = CreatePlatformStack();
    StackInstance.store(StackOwner.get(), std::memory_order_release);
  }
  ++UserCount;
}

void ReleaseStack() {
  std::lock_guard<std::mutex> guard(StackLock);
  // A release without a matching acquire is ignored rather than driving the count below zero.
  if (UserCount <= 0)
    return;
  if (--UserCount == 0) {
    // The pointer is cleared before the stack is destroyed, so a new reader gets null rather than
    // a freed stack.
    StackInstance.store(nullptr, std::memory_order_release);
    StackOwner.reset();
  }
}

int32_t StackUserCount() {
  // The count is only a snapshot; another thread may change it as soon as the lock is released.
  std::lock_guard<std::mutex> guard(StackLock);
  return UserCount;
}
