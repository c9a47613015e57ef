// The controller: the hidden form that owns the banner responder's HTTP
// server, the start-up timer, the pop-up scan clock and the scan button,
// and re-reads the pop-up option when message 1775 arrives.
#pragma once

#include "http/IdHTTPServer.h"
#include "net/IdThreadMgrPool.h"
#include "service/HttpsResponder.h"
#include "service/InstanceProtocol.h"
#include "service/ResponderStats.h"
#include "shell/Application.h"
#include "shell/Forms.h"
#include "shell/Timer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// The controller form (window class TTKelvimoran20021). Lives on the main
/// thread; only TBannerServerCommandGet runs on the server's peer threads.
class TTKelvimoran20021 : public TForm {
public:
  /// Creates the components, installs AppMessageHook as the application's
  /// hook, reads POPUP and switches TimerPH on when it is "1".
  explicit TTKelvimoran20021(TComponent* owner);
  ~TTKelvimoran20021() override;

  /// Keeps TBannerServer's peer threads for the next requests (made before
  /// the server, so destroyed after it).
  TIdThreadMgrPool* TBannerThreads;
  TIdHTTPServer* TBannerServer;
  TTimer* Timer1;
  TTimer* TimerPH;
  TButton* Button1;
  /// The TLS binding of TBannerServer, switched by HTTPS in option.ini.
  std::unique_ptr<THttpsResponder> Https;
  /// What the responder has done since the start; kelvimoran-ctl asks for it
  /// with kStatsQuery. Made before the server, so destroyed after it.
  std::unique_ptr<TResponderStats> Stats;

  /// Start-up, once: loads the payload and activates TBannerServer (with
  /// the TLS binding when HTTPS is "1"); closes the form when either fails.
  void Timer1Timer(TComponent* Sender);
  /// One pass of the pop-up closer over the desktop, the clock paused meanwhile.
  void TimerPHTimer(TComponent* Sender);
  /// One pass of the pop-up closer.
  void Button1Click(TComponent* Sender);
  /// Message 1775: switches TimerPH to the option's value and, once the
  /// responder runs, opens or closes its TLS binding after HTTPS; then keeps
  /// the main thread from messages for 450 ms. Never marks the message handled.
  void AppMessageHook(TMsg& Msg, bool& Handled);
  /// Answers every request with the payload as "image/gif". Thread safe.
  void TBannerServerCommandGet(TIdPeerThread* AThread, TIdHTTPRequestInfo* RequestInfo,
                               TIdHTTPResponseInfo* ResponseInfo);

  /// HTTPS in option.ini is exactly "1".
  bool HttpsWanted();

  /// Key of section in ExeDirectory + "option.ini", read through a buffer of
  /// 3000 bytes; Default when missing.
  std::string ReadOption(const std::string& Section, const std::string& Key,
                         const std::string& Default);
};

/// The executable's directory with a trailing separator: the module path (read
/// through a 1000-byte buffer) cut after its last backslash or colon on
/// Windows, after its last "/" on POSIX.
std::string ExeDirectory();

/// The payload served for every request: read once before the server starts,
/// never changed afterwards, read without a lock by the peer threads.
extern std::vector<char> PayloadBytes;
/// Bytes of PayloadBytes to serve; a negative count serves nothing.
extern int32_t PayloadLength;

/// Reads the file at path into PayloadBytes/PayloadLength. False when there
/// is no file, its size does not fit 32 bits or memory runs out; a file that
/// cannot be opened or read (held by another program) gives an empty payload
/// and true.
bool LoadPayload(const std::string& path);
