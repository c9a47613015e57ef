// Default thread manager: a fresh thread for every unit of work, no pooling.
#pragma once

#include "net/IdThreadMgr.h"

class TIdThreadMgrDefault : public TIdThreadMgr {
public:
  using TIdThreadMgr::TIdThreadMgr;

  /// MakeThread, then lists the thread. Thread safe.
  TIdThread* AcquireThread() override;
  /// Called by the thread itself: it is destroyed when its body returns.
  /// From another thread: ends, joins and destroys it. Then unlists it.
  /// Thread safe.
  void RetireThread(TIdThread* thread) override;
};
