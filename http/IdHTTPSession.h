// Server-side HTTP sessions: the session object, the locked list of live
// sessions and the thread that ends expired ones.
#pragma once

#include "net/IdThread.h"
#include "rtl/DateTime.h"
#include "rtl/StringList.h"
#include "rtl/Thread.h"
#include "rtl/ThreadList.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TIdHTTPSession;
class TIdHTTPSessionList;

using TOnSessionStartEvent = std::function<void(TIdHTTPSession* Sender)>;
using TOnSessionEndEvent = std::function<void(TIdHTTPSession* Sender)>;

/// One session: identifier, client address, last access and the
/// application's values. Sessions are shared: the list holds one reference
/// and every request that uses a session holds another, so a session ended
/// by the list stays valid until the last request using it has finished.
class TIdHTTPSession {
public:
  /// A session without identifier or address; LastAccess stays zero.
  explicit TIdHTTPSession(TIdHTTPSessionList* owner);
  /// Stores both texts, sets LastAccess to now and fires the owner's OnStart.
  TIdHTTPSession(TIdHTTPSessionList* owner, std::string identifier, std::string clientAddress);
  virtual ~TIdHTTPSession();
  TIdHTTPSession(const TIdHTTPSession&) = delete;
  TIdHTTPSession& operator=(const TIdHTTPSession&) = delete;

  /// The list the session belongs to; null once the list has ended it. Thread safe.
  TIdHTTPSessionList* Owner() const { return FOwner.load(); }
  const std::string& Identifier() const { return FIdentifier; }
  /// Local time of creation or of the last successful lookup. Thread safe.
  TDateTime LastAccess() const { return FLastAccess.load(); }
  const std::string& ClientAddress() const { return FClientAddress; }
  /// Application data; guard it with ValuesLock when several requests share the session.
  TStringList& Values() { return FValues; }
  TCriticalSection& ValuesLock() { return FValuesLock; }

  /// More than the owner's TimeoutMs have passed since LastAccess.
  virtual bool IsExpired();
  /// Fires the owner's OnEnd (when the session still has an owner).
  virtual void FireEnd();

private:
  friend class TIdHTTPSessionList;
  std::atomic<TIdHTTPSessionList*> FOwner; // written under the owner's lock
  std::string FIdentifier;
  std::atomic<TDateTime> FLastAccess{0.0};
  std::string FClientAddress;
  TStringList FValues;
  TCriticalSection FValuesLock;
};

/// The live sessions of one server. Every operation is thread safe; the lock
/// is held across the OnEnd calls made while sessions are removed and may be
/// taken again by an OnEnd handler on the same thread.
class TIdHTTPSessionList {
public:
  TIdHTTPSessionList();
  virtual ~TIdHTTPSessionList();
  TIdHTTPSessionList(const TIdHTTPSessionList&) = delete;
  TIdHTTPSessionList& operator=(const TIdHTTPSessionList&) = delete;

  /// Expiry time in milliseconds. Thread safe.
  int32_t TimeoutMs() const { return FTimeoutMs.load(); }
  void SetTimeoutMs(int32_t value) { FTimeoutMs.store(value); }
  /// Set only while no session operation runs (the server sets both at activation).
  TOnSessionEndEvent OnEnd;
  TOnSessionStartEvent OnStart;

  /// A new session with this list as owner (OnStart fires before it is listed).
  std::shared_ptr<TIdHTTPSession> CreateSession(const std::string& clientAddress,
                                                const std::string& identifier);
  /// The first live session with this identifier (case ignored) whose client
  /// address matches (any address when clientAddress is empty), refreshed;
  /// null when none. Expired sessions passed on the way are ended.
  std::shared_ptr<TIdHTTPSession> FindSession(const std::string& identifier,
                                              const std::string& clientAddress);
  /// Takes the session out of the list without ending it.
  void RemoveSession(TIdHTTPSession* session);
  /// Ends every expired session, or every session when all is true.
  void PurgeSessions(bool all);
  /// Ends every session and empties the list.
  virtual void ClearSessions();
  /// Number of live sessions.
  int Count();

private:
  // Within the lock: takes session index out, fires its OnEnd once and
  // detaches it from this list.
  void RemoveAt(std::vector<std::shared_ptr<TIdHTTPSession>>& sessions, int index);

  TThreadList<std::shared_ptr<TIdHTTPSession>> Sessions;
  std::atomic<int32_t> FTimeoutMs{0};
};

/// Ends expired sessions of its target list about once a second and all of
/// them when it stops. Created running; its owner stops it with
/// TerminateAndJoin and then destroys it (it never frees itself, so the
/// owner's wait always sees a valid object).
class TIdHTTPSessionCleanerThread : public TIdThread {
public:
  explicit TIdHTTPSessionCleanerThread(TIdHTTPSessionList* target);
  ~TIdHTTPSessionCleanerThread() override;

  TIdHTTPSessionList* Target;

  /// Wakes the thread from its pause, then requests termination and waits. Thread safe.
  void TerminateAndJoin() override;

protected:
  void LoopStep() override;
  void AfterLoop() override;

private:
  std::mutex PauseLock;
  std::condition_variable PauseWake;
  bool StopRequested = false; // guarded by PauseLock
};
