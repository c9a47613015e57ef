// Thread manager base: making threads of the configured class.
#include "net/IdThreadMgr.h"

#include "net/IdException.h"

#include <mutex>

// Base manager: MakeThread builds each thread suspended through the ThreadType factory;
// LiveThreads copies the list that subclasses keep under LiveThreadsLock.
TIdThreadMgr::TIdThreadMgr(TComponent* owner) : TIdBaseComponent(owner) {}

TIdThreadMgr::~TIdThreadMgr() = default;

TIdThread* TIdThreadMgr::MakeThread() {
  if (!FThreadType)
    throw EIdThreadClassNotSpecified("Thread-Klasse wurde nicht angegeben.");
  return FThreadType(true);
}

std::vector<TIdThread*> TIdThreadMgr::LiveThreads() const {
  // Returns a copy taken under the lock, so callers can iterate while threads are retired.
  std::lock_guard<TCriticalSection> g(LiveThreadsLock);
  return LiveThreadList;
}
