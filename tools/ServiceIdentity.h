// The system service's identity on Linux, which root's kelvimoran-ctl takes
// on to reach the service's windows and CA as the service itself would.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

/// The service user's id; none when there is no such user (the package is
/// not installed) or it is root.
std::optional<uid_t> ServiceUser();

/// Takes the service user's effective user id, runtime directory and
/// configuration folder (as in the service unit) for its lifetime; root only.
class TServiceIdentity {
public:
  explicit TServiceIdentity(uid_t service);
  ~TServiceIdentity();
  TServiceIdentity(const TServiceIdentity&) = delete;
  TServiceIdentity& operator=(const TServiceIdentity&) = delete;
  bool Switched = false;

private:
  std::optional<std::string> SavedRuntime;
  std::optional<std::string> SavedConfig;
};
