// The anti-freeze hook and the process-wide current instance.
#include "net/IdAntiFreezeBase.h"

#include "net/IdException.h"
#include "net/IdGlobal.h"

namespace {
std::atomic<TIdAntiFreezeBase*> Current{nullptr};
}

TIdAntiFreezeBase* CurrentAntiFreeze() { return Current.load(); }

// Outside design state the new instance replaces any current one without a check; in design state
// it only checks and never becomes current.
TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* owner) : TIdBaseComponent(owner) {
  if (owner && owner->Designing()) {
    if (Current.load())
      throw EIdMoreThanOneTIdAntiFreeze("Pro Anwendung kann es nur ein TIdAntiFreeze geben.");
  } else {
    Current.store(this);
  }
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() { Current.store(nullptr); }

void TIdAntiFreezeBase::AntiFreezeHook(bool idle, bool force) {
  // Loaded once, so the checks and the call below use one instance even if another thread changes
  // the current one meanwhile.
  TIdAntiFreezeBase* current = Current.load();
  if (!current || !OnMainThread())
    return;
  if ((idle || !current->OnlyWhenIdle() || force) && current->Active())
    current->PumpMessages();
}
