// Base of the network components: ties the shared socket stack's life to theirs,
// reports status changes and brackets transfers with work events.
#pragma once

#include "net/IdBaseComponent.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

enum TIdStatus : uint8_t {
  StatusResolving,
  StatusConnecting,
  StatusConnected,
  StatusDisconnecting,
  StatusDisconnected,
  StatusMessage
};

/// Format texts of the status values ("%s" placeholders), Windows-1252.
extern const char* const StatusTexts[6];

enum TWorkMode : uint8_t { WorkRead, WorkWrite };

using TIdStatusEvent =
    std::function<void(TComponent* axSender, TIdStatus axStatus, const std::string& asStatusText)>;
using TWorkEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode, int32_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TComponent* Sender, TWorkMode AWorkMode, int32_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode)>;

/// Progress of one transfer direction.
struct TIdWorkState {
  int32_t Count = 0;
  int32_t Max = 0;
  int32_t Level = 0;
};

/// The shared socket stack exists exactly while at least one TIdComponent
/// exists. Events fire on the thread that performs the operation; the work
/// state belongs to the thread that uses the component.
class TIdComponent : public TIdBaseComponent {
public:
  explicit TIdComponent(TComponent* owner = nullptr);
  ~TIdComponent() override;

  /// Formats the status's text with args and fires OnStatus; nothing (not
  /// even formatting) when OnStatus is not assigned.
  void ReportStatus(TIdStatus status, std::initializer_list<std::string_view> args = {});

  /// Opens a (nested) bracket; only the outermost fires OnWorkBegin.
  virtual void StartWork(TWorkMode mode, int32_t max);
  /// Inside a bracket adds count and fires OnWork with the running total.
  virtual void AddWork(TWorkMode mode, int32_t count);
  /// Closes a bracket; only the outermost fires OnWorkEnd.
  virtual void FinishWork(TWorkMode mode);
  const TIdWorkState& WorkState(TWorkMode mode) const { return Work[mode]; }

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

private:
  TIdWorkState Work[2];
};
