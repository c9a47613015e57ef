// The controller form: components, option, start-up, control message, the
// scan clock and the banner handler.
#include "service/MFrm.h"

#include "net/IdGlobal.h"
#include "net/IdSocketHandle.h"
#include "rtl/Text.h"
#include "service/PayloadFile.h"
#include "service/PopupCloser.h"
#include "shell/Module.h"
#include "shell/Profile.h"
#include "tls/IdTLSIntercept.h"

#include <limits>
#include <new>

std::vector<char> PayloadBytes;
int32_t PayloadLength = 0;

namespace {
constexpr size_t kOptionBufferSize = 3000;
constexpr size_t kModuleBufferSize = 1000;
constexpr int32_t kHookPause = 150;
constexpr int32_t kMaxDeadlineSeconds = 3600;

TStat MethodStat(const std::string& method) {
  if (method == "GET")
    return TStat::RequestsGet;
  if (method == "HEAD")
    return TStat::RequestsHead;
  return method == "POST" ? TStat::RequestsPost : TStat::RequestsOther;
}

/// The counter of each TIdRequestLoss and of each TTlsHandshakeEnd, in
/// their order.
constexpr TStat kLossStats[] = {TStat::LostDeadline, TStat::LostEvicted, TStat::LostClosed,
                                TStat::LostTooLarge};
constexpr TStat kHandshakeStats[] = {
    TStat::TlsCompleted,  TStat::TlsResumed,   TStat::TlsCertificateRejected,
    TStat::TlsOtherAlert, TStat::TlsNotTls,    TStat::TlsDeadline,
    TStat::TlsClosed,     TStat::TlsOtherError};

/// The TLS session of a connection of the responder; null for plain HTTP.
TIdTLSConnectionIntercept* TlsOf(TIdPeerThread* thread) {
  TIdTCPConnection* connection = thread ? thread->PeerConnection() : nullptr;
  return connection ? dynamic_cast<TIdTLSConnectionIntercept*>(connection->Intercept()) : nullptr;
}

} // namespace

TTKelvimoran20021::TTKelvimoran20021(TComponent* owner) : TForm(owner, kInstanceClass) {
  // The stored layout.
  Name = "TKelvimoran20021";
  SetCaption("TKelvimoran20021");
  SetBounds(215, 132, 125, 43);
  SetBorderStyle(TFormBorderStyle::bsToolWindow);

  Stats = std::make_unique<TResponderStats>();

  TBannerThreads = new TIdThreadMgrPool(this);
  TBannerThreads->Name = "TBannerThreads";

  TBannerServer = new TIdHTTPServer(this);
  TBannerServer->Name = "TBannerServer";
  // A page opens dozens of banner connections at once: a queue of five
  // would refuse or reset most of them.
  TBannerServer->SetListenQueue(kIdMaxListenQueue);
  TBannerServer->SetThreadMgr(TBannerThreads);
  TBannerServer->SetPeersAcceptNext(true);
  // Browsers send the request with the connection: a peer that takes one
  // before its request has arrived only waits for it. Silent connections
  // come a second later and then meet the header deadline as before.
  TBannerServer->SetDeferAccept(1);
  // Browsers open connections they may never use, and any local program can
  // connect: silent sockets give up their slots to real requests, and bodies,
  // which the handler never reads, are not kept.
  TBannerServer->SetEvictWaitingPeers(true);
  // Stopping waits for the peers themselves, not for the next look at them.
  TBannerServer->SetPromptStop(true);
  TBannerServer->SetDiscardBody(true);
  // The process end is bounded by the entry's own limit, which keeps the
  // exit code 0.
  TBannerServer->SetStuckHandlerWait(0);
  TIdSocketHandle* binding = TBannerServer->Bindings().AddBinding();
  binding->SetIP("127.0.0.1");
  binding->SetPort(80);
  TBannerServer->SetAutoStartSession(true);
  Https = std::make_unique<THttpsResponder>(*TBannerServer);
  TBannerServer->OnCommandGet = [this](TIdPeerThread* AThread, TIdHTTPRequestInfo* RequestInfo,
                                       TIdHTTPResponseInfo* ResponseInfo) {
    TBannerServerCommandGet(AThread, RequestInfo, ResponseInfo);
  };
  // Counting only: other methods are closed unanswered as before.
  TBannerServer->OnCommandOther = [this](TIdPeerThread*, const std::string&, const std::string&,
                                         const std::string&) { Stats->Add(TStat::RequestsOther); };
  TBannerServer->OnRequestLost = [this](TIdPeerThread* AThread, TIdRequestLoss Cause) {
    // Each connection counts once: a TLS connection that lost its handshake
    // by the handshake's end, unless its client never sent a byte of it.
    TIdTLSConnectionIntercept* tls = TlsOf(AThread);
    if (!tls || tls->HandshakeDone())
      Stats->Add(kLossStats[static_cast<size_t>(Cause)]);
    else if (!tls->HandshakeReported())
      Stats->Add(Cause == TIdRequestLoss::Evicted    ? TStat::LostEvicted
                 : Cause == TIdRequestLoss::Deadline ? TStat::TlsDeadline
                                                     : TStat::TlsClosed);
  };
  Https->OnHandshakeEnd = [this](TTlsHandshakeEnd end, std::string_view serverName) {
    Stats->Add(kHandshakeStats[static_cast<size_t>(end)]);
    // A name asked for in a failed handshake never reaches a Host header.
    if (end != TTlsHandshakeEnd::Completed && end != TTlsHandshakeEnd::Resumed &&
        !serverName.empty())
      Stats->AddHost(serverName);
  };

  Timer1 = new TTimer(this);
  Timer1->Name = "Timer1";
  Timer1->SetInterval(3000);
  Timer1->SetOnTimer([this](TComponent* Sender) { Timer1Timer(Sender); });

  TimerPH = new TTimer(this);
  TimerPH->Name = "TimerPH";
  TimerPH->SetEnabled(false);
  TimerPH->SetInterval(100);
  TimerPH->SetOnTimer([this](TComponent* Sender) { TimerPHTimer(Sender); });

  Button1 = new TButton(this);
  Button1->Name = "Button1";
  Button1->SetParent(this);
  Button1->SetCaption("Button1");
  Button1->SetBounds(40, 24, 75, 25);
  Button1->OnClick = [this](TComponent* Sender) { Button1Click(Sender); };

  if (Application)
    Application->OnMessage = [this](TMsg& Msg, bool& Handled) { AppMessageHook(Msg, Handled); };
  TimerPH->SetEnabled(ReadOption(kOptionSection, kPopupKey, kPopupOff) == kPopupOn);
  SetWindowQueryAnswer(Handle(), [this](uint32_t query) {
    return query == kStatsQuery ? FormatStatsReply(Stats->Report()) : std::string();
  });
}

TTKelvimoran20021::~TTKelvimoran20021() {
  if (Application)
    Application->OnMessage = nullptr; // the hook belongs to this form
  if (HandleAllocated())
    SetWindowQueryAnswer(Handle(), nullptr);
  // The server's threads call back into this form: stop them while it is whole.
  DestroyComponents();
}

std::string TTKelvimoran20021::ReadOption(const std::string& Section, const std::string& Key,
                                          const std::string& Default) {
  return ReadProfileString(Section, Key, Default, ExeDirectory() + kOptionFileName,
                           kOptionBufferSize);
}

void TTKelvimoran20021::AppMessageHook(TMsg& Msg, bool&) {
  if (Msg.Message != kOptionChangedMessage)
    return;
  bool on = ReadOption(kOptionSection, kPopupKey, kPopupOff) == kPopupOn;
  TimerPH->SetEnabled(on);
  if (TBannerServer->Active() && !Https->Activate(HttpsWanted()))
    Close();
  SleepMs(kHookPause);
  TimerPH->SetEnabled(on);
  SleepMs(kHookPause);
  TimerPH->SetEnabled(on);
  SleepMs(kHookPause);
  TimerPH->SetEnabled(on);
}

void TTKelvimoran20021::Timer1Timer(TComponent*) {
  Timer1->SetEnabled(false);
  bool loaded = false;
  try {
    loaded = LoadPayload(ExeDirectory() + "pqx.dat");
  } catch (...) {
  }
  if (!loaded) {
    Close();
    return;
  }
  // DEADLINE (seconds) shortens or lengthens every deadline of a request.
  const int32_t deadline = StrToIntDef(ReadOption("Kelvimoran", "DEADLINE", ""), 0);
  if (deadline > 0 && deadline <= kMaxDeadlineSeconds) {
    TBannerServer->SetHeaderDeadline(deadline * 1000);
    TBannerServer->SetBodyDeadline(deadline * 1000);
    TBannerServer->SetSendDeadline(deadline * 1000);
  }
  if (!Https->Activate(HttpsWanted()))
    Close();
}

bool TTKelvimoran20021::HttpsWanted() {
  return ReadOption(kOptionSection, kHttpsKey, kHttpsOff) == kHttpsOn;
}

void TTKelvimoran20021::TimerPHTimer(TComponent*) {
  TimerPH->SetEnabled(false);
  ScanAllWindows(*CreateDesktopView());
  TimerPH->SetEnabled(true);
}

void TTKelvimoran20021::Button1Click(TComponent*) { ScanAllWindows(*CreateDesktopView()); }

void TTKelvimoran20021::TBannerServerCommandGet(TIdPeerThread* AThread,
                                                TIdHTTPRequestInfo* RequestInfo,
                                                TIdHTTPResponseInfo* ResponseInfo) {
  Stats->Add(TlsOf(AThread) ? TStat::BannersHttps : TStat::BannersHttp);
  Stats->Add(MethodStat(RequestInfo->Method()));
  Stats->AddHost(RequestInfo->Host());
  ResponseInfo->SetMediaType("image/gif");
  auto stream = std::make_unique<TMemoryStream>();
  if (PayloadLength > 0)
    stream->Write(PayloadBytes.data(), PayloadLength);
  ResponseInfo->SetBodyStream(std::move(stream));
}

std::string ExeDirectory() {
  return DirectoryOfPath(ModuleFileName(kModuleBufferSize), PathDelimiters(), PathSeparator());
}

bool LoadPayload(const std::string& path) {
  if (!PayloadFileExists(path))
    return false;
  TExclusiveFile file;
  if (!file.Open(path)) {
    // Held by another program: served as an empty payload.
    PayloadBytes.clear();
    PayloadLength = -1;
    return true;
  }
  int64_t size = file.Size();
  if (size > std::numeric_limits<int32_t>::max())
    return false;
  try {
    PayloadBytes.assign(static_cast<size_t>(size < 0 ? 0 : size) + 1, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  PayloadLength = static_cast<int32_t>(size < 0 ? -1 : file.ReadAll(PayloadBytes.data(), size));
  return true;
}
