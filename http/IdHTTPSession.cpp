// Sessions, the session list and the session cleaner thread.
#include "http/IdHTTPSession.h"

#include "http/IdHTTPRecords.h"
#include "net/IdGlobal.h"

#include <chrono>

namespace {

constexpr int kInitialCapacity = 128;
constexpr int kCleanerPauseMs = 1000;

} // namespace

// --- session ----------------------------------------------------------------

TIdHTTPSession::TIdHTTPSession(TIdHTTPSessionList* owner) : FOwner(owner) {}

TIdHTTPSession::TIdHTTPSession(TIdHTTPSessionList* owner, std::string identifier,
                               std::string clientAddress)
    : FOwner(owner), FIdentifier(std::move(identifier)), FLastAccess(Now()),
      FClientAddress(std::move(clientAddress)) {
  if (owner && owner->OnStart)
    owner->OnStart(this);
}

// FireEnd runs before the owner is looked at again, so OnEnd still sees this session with its
// owner set; RemoveSession then drops any list entry that points at this object's address.
TIdHTTPSession::~TIdHTTPSession() {
  // Only a session that no list has ended still has an owner here.
  try {
    FireEnd();
  } catch (...) {
  }
  if (TIdHTTPSessionList* owner = FOwner.load())
    owner->RemoveSession(this);
}

bool TIdHTTPSession::IsExpired() {
  TIdHTTPSessionList* owner = FOwner.load();
  // A session without an owner never expires. Example: with TimeoutMs 600000 and LastAccess eleven
  // minutes ago, 660000 > 600000, so it has expired; with TimeoutMs 0, any elapsed millisecond
  // expires it.
  return owner && MillisecondsBetween(FLastAccess.load(), Now()) > owner->TimeoutMs();
}

void TIdHTTPSession::FireEnd() {
  TIdHTTPSessionList* owner = FOwner.load();
  if (owner && owner->OnEnd)
    owner->OnEnd(this);
}

// --- session list -----------------------------------------------------------

TIdHTTPSessionList::TIdHTTPSessionList() {
  TThreadListLock lock(Sessions);
  lock.Items.reserve(kInitialCapacity);
}

TIdHTTPSessionList::~TIdHTTPSessionList() {
  // Every session is ended; a failing OnEnd handler cannot stop that here.
  TThreadListLock lock(Sessions);
  // Removing from the back keeps the index valid. RemoveAt has already erased the entry before an
  // OnEnd handler can raise, so swallowing the exception still lets the loop end.
  while (!lock.Items.empty()) {
    try {
      RemoveAt(lock.Items, static_cast<int>(lock.Items.size()) - 1);
    } catch (...) {
    }
  }
}

std::shared_ptr<TIdHTTPSession> TIdHTTPSessionList::CreateSession(const std::string& clientAddress,
                                                                  const std::string& identifier) {
  // The constructor fires OnStart before Add takes the list lock, so the handler sees the session
  // not yet counted.
  auto session = std::make_shared<TIdHTTPSession>(this, identifier, clientAddress);
  Sessions.Add(session);
  return session;
}

std::shared_ptr<TIdHTTPSession> TIdHTTPSessionList::FindSession(const std::string& identifier,
                                                                const std::string& clientAddress) {
  TThreadListLock lock(Sessions);
  auto& items = lock.Items;
  size_t i = 0;
  while (i < items.size()) {
    TIdHTTPSession& session = *items[i];
    if (session.IsExpired()) {
      // RemoveAt erases index i, so i is not advanced here.
      RemoveAt(items, static_cast<int>(i));
      continue; // the next session moved into place i
    }
    if (SameTextNoCase(session.Identifier(), identifier) &&
        (clientAddress.empty() || SameTextNoCase(clientAddress, session.ClientAddress()))) {
      // Refreshed under the list lock, so a concurrent purge cannot end the session between the
      // match and the return.
      session.FLastAccess.store(Now());
      return items[i];
    }
    ++i;
  }
  return nullptr;
}

void TIdHTTPSessionList::RemoveSession(TIdHTTPSession* session) {
  TThreadListLock lock(Sessions);
  auto& items = lock.Items;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].get() == session) {
      // Only erases the entry: no OnEnd fires and FOwner is left unchanged.
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

void TIdHTTPSessionList::PurgeSessions(bool all) {
  TThreadListLock lock(Sessions);
  auto& items = lock.Items;
  // Walking backwards keeps lower indices valid after RemoveAt erases index i.
  for (int i = static_cast<int>(items.size()) - 1; i >= 0; --i) {
    // An OnEnd handler may have changed the list meanwhile.
    if (i >= static_cast<int>(items.size()))
      continue;
    // IsExpired is checked at this moment, so a session refreshed just before is kept.
    if (all || items[static_cast<size_t>(i)]->IsExpired())
      RemoveAt(items, i);
  }
}

void TIdHTTPSessionList::ClearSessions() {
  TThreadListLock lock(Sessions);
  auto& items = lock.Items;
  while (!items.empty())
    RemoveAt(items, static_cast<int>(items.size()) - 1);
  // Releasing storage and then reserving again brings a list that grew large back to its initial
  // capacity.
  items.shrink_to_fit();
  items.reserve(kInitialCapacity);
}

int TIdHTTPSessionList::Count() { return Sessions.Count(); }

void TIdHTTPSessionList::RemoveAt(std::vector<std::shared_ptr<TIdHTTPSession>>& sessions,
                                  int index) {
  // Out of the list first, so the end event fires once even when it raises.
  std::shared_ptr<TIdHTTPSession> session = std::move(sessions[static_cast<size_t>(index)]);
  sessions.erase(sessions.begin() + index);
  try {
    session->FireEnd();
  } catch (...) {
    // The owner is cleared on both paths, so the destructor of a failed session neither fires
    // OnEnd again nor searches this list.
    session->FOwner.store(nullptr);
    throw;
  }
  session->FOwner.store(nullptr);
  // The session is freed here unless a request still uses it.
}

// --- cleaner thread -----------------------------------------------------------

TIdHTTPSessionCleanerThread::TIdHTTPSessionCleanerThread(TIdHTTPSessionList* target)
    : TIdThread(false), Target(target) {
  // The thread starts only at the end of the constructor, after Target is set.
  Resume();
}

TIdHTTPSessionCleanerThread::~TIdHTTPSessionCleanerThread() = default;

void TIdHTTPSessionCleanerThread::TerminateAndJoin() {
  {
    std::lock_guard<std::mutex> g(PauseLock);
    // Setting the flag under PauseLock means a LoopStep that is just entering its wait still sees
    // it, so the notify cannot be lost.
    StopRequested = true;
  }
  PauseWake.notify_all();
  TIdThread::TerminateAndJoin();
}

void TIdHTTPSessionCleanerThread::LoopStep() {
  {
    std::unique_lock<std::mutex> g(PauseLock);
    // The predicate returns at once once a stop is requested and makes spurious wakeups wait
    // again; otherwise the step sleeps the full pause.
    PauseWake.wait_for(g, std::chrono::milliseconds(kCleanerPauseMs),
                       [this] { return StopRequested; });
  }
  if (Target)
    Target->PurgeSessions(Terminated());
}

void TIdHTTPSessionCleanerThread::AfterLoop() {
  // After the loop ends, every remaining session is ended before the base class's AfterLoop runs.
  if (Target)
    Target->PurgeSessions(true);
  TIdThread::AfterLoop();
}
