// Base of the network components: stack lifetime, status reports and work events.
#include "net/IdComponent.h"

#include "net/IdStack.h"
#include "rtl/Text.h"

const char* const StatusTexts[6] = {
    // One text in three pieces, so that the escaped byte ends where "st" begins.
    "Host-Name %s wird aufgel" // NOLINT(bugprone-suspicious-missing-comma)
    "\xf6"
    "st.",
    "Verbinden mit %s.",
    "Verbunden.",
    "Verbindung zu %s wird getrennt.",
    "Nicht verbunden.",
    "%s",
};

TIdComponent::TIdComponent(TComponent* owner) : TIdBaseComponent(owner) { AcquireStack(); }

TIdComponent::~TIdComponent() { ReleaseStack(); }

void TIdComponent::ReportStatus(TIdStatus status, std::initializer_list<std::string_view> args) {
  if (OnStatus)
    OnStatus(this, status, FormatText(StatusTexts[status], args));
}

void TIdComponent::StartWork(TWorkMode mode, int32_t max) {
  TIdWorkState& w = Work[mode];
  if (++w.Level == 1) {
    w.Max = max;
    w.Count = 0;
    if (OnWorkBegin)
      OnWorkBegin(this, mode, max);
  }
}

void TIdComponent::AddWork(TWorkMode mode, int32_t count) {
  TIdWorkState& w = Work[mode];
  if (w.Level > 0) {
    w.Count += count;
    if (OnWork)
      OnWork(this, mode, w.Count);
  }
}

void TIdComponent::FinishWork(TWorkMode mode) {
  TIdWorkState& w = Work[mode];
  if (w.Level == 1 && OnWorkEnd)
    OnWorkEnd(this, mode);
  --w.Level;
}
