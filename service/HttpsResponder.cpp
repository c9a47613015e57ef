// The HTTPS side of the banner responder.
#include "service/HttpsResponder.h"

#include "net/IdSocketHandle.h"
#include "tls/LocalCA.h"

THttpsResponder::THttpsResponder(TIdHTTPServer& server, std::string caFile)
    : Server(server), CaFile(std::move(caFile)) {}

THttpsResponder::~THttpsResponder() = default;

bool THttpsResponder::PrepareTls() {
  if (TlsIntercept)
    return true;
  try {
    std::string file = CaFile.empty() ? TLocalCA::DefaultFile() : CaFile;
    std::shared_ptr<const TLocalCA> ca = TLocalCA::LoadOrCreate(file);
    TlsIntercept = new TIdTLSServerIntercept(&Server, std::move(ca), kPort);
    TlsIntercept->Context().OnHandshakeEnd = OnHandshakeEnd;
    Server.SetIntercept(TlsIntercept);
    ProblemText.clear();
    return true;
  } catch (const std::exception& e) {
    // The CA stays as it is; port 80 serves regardless.
    ProblemText = e.what();
    return false;
  }
}

void THttpsResponder::RemoveBinding() {
  TIdSocketHandles& bindings = Server.Bindings();
  for (int i = 0; i < bindings.Count(); ++i)
    if (bindings.BindingAt(i) == Binding) {
      bindings.Delete(i);
      break;
    }
  Binding = nullptr;
}

bool THttpsResponder::Activate(bool https) {
  bool tls = https && PrepareTls();
  if (!https)
    ProblemText.clear();
  // A client has as long for its handshake as for its request's headers.
  if (TlsIntercept && Server.HeaderDeadline() > 0)
    TlsIntercept->SetHandshakeTimeout(Server.HeaderDeadline());
  if (Server.Active()) {
    if (tls == Serving())
      return true;
    Server.SetActive(false);
  }
  if (tls && !Binding) {
    // First in the list, so that a taken port 443 fails the activation
    // before port 80 listens: no connection to port 80 meets a socket that
    // the retry without TLS then closes.
    TIdSocketHandles bindings(nullptr);
    TIdSocketHandle* tlsBinding = bindings.AddBinding();
    tlsBinding->SetIP("127.0.0.1");
    tlsBinding->SetPort(kPort);
    for (int i = 0; i < Server.Bindings().Count(); ++i)
      bindings.AddBinding()->Assign(*Server.Bindings().BindingAt(i));
    Server.SetBindings(bindings);
    Binding = Server.Bindings().BindingAt(0);
  } else if (!tls && Binding) {
    RemoveBinding();
  }
  try {
    Server.SetActive(true);
    return true;
  } catch (const std::exception& e) {
    if (!Binding)
      return false;
    ProblemText = std::string("cannot listen on 127.0.0.1:443: ") + e.what();
  } catch (...) {
    if (!Binding)
      return false;
  }
  RemoveBinding();
  try {
    Server.SetActive(true);
    return true;
  } catch (...) {
    return false;
  }
}
