// Tests of sessions, the session list and the cleaner thread, with real threads.
#include "http/IdHTTPSession.h"

#include "rtl/Exception.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Blocks the calling thread for real time; the timeout tests below compare these sleeps with the
// list's timeout and leave margins of at least 100 ms either way.
void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A list whose start and end events are counted.
class SessionListTest : public ::testing::Test {
protected:
  // The 60 s timeout keeps sessions from expiring in tests that set no timeout of their own, and
  // both handlers record identifiers in the order the list fires them.
  SessionListTest() {
    List.SetTimeoutMs(60000);
    List.OnStart = [this](TIdHTTPSession* s) {
      Started.push_back(s->Identifier());
      // Taken while OnStart runs, so the first test can tell whether the new session was already
      // in the list at that moment.
      CountAtStart = List.Count();
    };
    List.OnEnd = [this](TIdHTTPSession* s) { Ended.push_back(s->Identifier()); };
  }

  // Declared before the list: its destructor still fires OnEnd.
  std::vector<std::string> Started;
  std::vector<std::string> Ended;
  // Stays -1 unless OnStart has run.
  int CountAtStart = -1;
  TIdHTTPSessionList List;
};

TEST_F(SessionListTest, CreateFiresStartBeforeListing) {
  auto s = List.CreateSession("127.0.0.1", "abc");
  EXPECT_EQ(Started, std::vector<std::string>{"abc"});
  EXPECT_EQ(CountAtStart, 0);
  EXPECT_EQ(List.Count(), 1);
  EXPECT_EQ(s->Owner(), &List);
  EXPECT_EQ(s->ClientAddress(), "127.0.0.1");
  // A listed session gets a positive access time at creation, unlike the ownerless session in the
  // later test, which reads 0.0.
  EXPECT_GT(s->LastAccess(), 0.0);
}

TEST_F(SessionListTest, FindMatchesIdentifierIgnoringCaseAndAddress) {
  auto s = List.CreateSession("10.1.2.3", "AbCdEf");
  EXPECT_EQ(List.FindSession("abcdef", "10.1.2.3"), s);
  // An empty address matches a session from any address.
  EXPECT_EQ(List.FindSession("ABCDEF", ""), s);
  EXPECT_EQ(List.FindSession("abcdef", "10.1.2.4"), nullptr);
  // A prefix of the identifier does not match, so the whole identifier is compared.
  EXPECT_EQ(List.FindSession("abcde", "10.1.2.3"), nullptr);
  // An identifier match from another address does not stop the walk.
  auto t = List.CreateSession("10.9.9.9", "abcdef");
  EXPECT_EQ(List.FindSession("abcdef", "10.9.9.9"), t);
}

TEST_F(SessionListTest, FindRefreshesAndEndsExpiredOnTheWay) {
  List.SetTimeoutMs(400);
  auto first = List.CreateSession("a", "one");
  Sleep(250);
  auto second = List.CreateSession("a", "two");
  Sleep(250); // first is 500 ms old, second 250 ms
  // This lookup finds "two" and ends "one" on the way: one is 500 ms old against a 400 ms timeout,
  // while two is only 250 ms old.
  EXPECT_EQ(List.FindSession("two", "a"), second);
  EXPECT_EQ(Ended, std::vector<std::string>{"one"});
  EXPECT_EQ(List.Count(), 1);
  // The ended session is detached even though the test still holds a reference to it.
  EXPECT_EQ(first->Owner(), nullptr);
  // Kept alive by the lookups, the second survives well past its timeout.
  for (int i = 0; i < 4; ++i) {
    Sleep(150);
    // Each lookup 150 ms apart refreshes the access time, so four of them carry "two" to about 850
    // ms without expiring.
    EXPECT_EQ(List.FindSession("two", ""), second) << i;
  }
  // 700 ms without a lookup exceeds the 400 ms timeout, so the next lookup ends it instead of
  // returning it.
  Sleep(700);
  EXPECT_EQ(List.FindSession("two", ""), nullptr);
  EXPECT_EQ(Ended, (std::vector<std::string>{"one", "two"}));
}

TEST_F(SessionListTest, PurgeAndClearEndEachSessionOnce) {
  List.SetTimeoutMs(100);
  auto old = List.CreateSession("a", "old");
  Sleep(250);
  auto fresh = List.CreateSession("a", "fresh");
  // With false, only expired sessions end: "old" is 250 ms old against 100 ms, and "fresh" was
  // just made.
  List.PurgeSessions(false);
  EXPECT_EQ(Ended, std::vector<std::string>{"old"});
  EXPECT_EQ(List.Count(), 1);
  List.CreateSession("a", "third");
  List.ClearSessions();
  // ClearSessions ends every session, starting from the most recently added one, so "third" ends
  // before "fresh".
  EXPECT_EQ(Ended, (std::vector<std::string>{"old", "third", "fresh"}));
  EXPECT_EQ(List.Count(), 0);
  // A session still held by a request outlives its end and is detached.
  EXPECT_EQ(fresh->Owner(), nullptr);
  fresh->Values().Add("x=1");
  fresh.reset();
  // Dropping the last reference to an already ended session does not fire OnEnd a second time.
  EXPECT_EQ(Ended.size(), 3u);
}

TEST_F(SessionListTest, FailingEndHandlerReleasesTheLockAndKeepsTheRest) {
  List.OnEnd = [this](TIdHTTPSession* s) {
    Ended.push_back(s->Identifier());
    if (s->Identifier() == "bad")
      throw Exception("handler failed");
  };
  List.CreateSession("a", "good1");
  List.CreateSession("a", "bad");
  List.CreateSession("a", "good2");
  // With true, sessions are ended whether expired or not, newest first: good2, then bad, which
  // throws, so good1 is neither ended nor removed.
  EXPECT_THROW(List.PurgeSessions(true), Exception);
  EXPECT_EQ(Ended, (std::vector<std::string>{"good2", "bad"}));
  EXPECT_EQ(List.Count(), 1);
  // The lock is free for another thread.
  std::thread other([this] { List.CreateSession("b", "other"); });
  other.join();
  EXPECT_EQ(List.Count(), 2);
  List.ClearSessions();
  // good1 ends only now, after "other", the newer entry.
  EXPECT_EQ(Ended, (std::vector<std::string>{"good2", "bad", "other", "good1"}));
}

TEST_F(SessionListTest, EndHandlerMayUseTheList) {
  int seen = -1;
  // A count of 0 shows the session is out of the list before OnEnd runs, and that calling back
  // into the list from the handler does not block.
  List.OnEnd = [&](TIdHTTPSession*) { seen = List.Count(); };
  List.CreateSession("a", "x");
  List.ClearSessions();
  EXPECT_EQ(seen, 0);
}

TEST(SessionList, DestroyingTheListEndsEverySession) {
  int ended = 0;
  std::shared_ptr<TIdHTTPSession> kept;
  {
    TIdHTTPSessionList list;
    list.OnEnd = [&](TIdHTTPSession*) { ++ended; };
    kept = list.CreateSession("a", "1");
    list.CreateSession("a", "2");
  }
  EXPECT_EQ(ended, 2);
  // The surviving session no longer points at the destroyed list.
  EXPECT_EQ(kept->Owner(), nullptr);
}

TEST(Session, OwnerlessSessionAndSessionOutsideAList) {
  // Without an owner, a session has no access time and never counts as expired.
  TIdHTTPSession bare(nullptr);
  EXPECT_EQ(bare.LastAccess(), 0.0);
  EXPECT_FALSE(bare.IsExpired());
  int ended = 0;
  TIdHTTPSessionList list;
  list.OnEnd = [&](TIdHTTPSession*) { ++ended; };
  {
    // Made directly, never listed: its destructor ends it once.
    TIdHTTPSession loose(&list, "id", "addr");
  }
  // Count 0 confirms the session was never added to the list, yet the list's OnEnd fired for it
  // once.
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(list.Count(), 0);
}

TEST(SessionCleaner, EndsExpiredSessionsAndAllWhenStopped) {
  TIdHTTPSessionList list;
  list.SetTimeoutMs(200);
  std::mutex lock;
  std::vector<std::string> ended;
  // OnEnd runs on the cleaner thread, so the recorded identifiers are guarded by a mutex.
  list.OnEnd = [&](TIdHTTPSession* s) {
    std::lock_guard<std::mutex> g(lock);
    ended.push_back(s->Identifier());
  };
  list.CreateSession("a", "short");
  auto cleaner = std::make_unique<TIdHTTPSessionCleanerThread>(&list);
  // Within a cleaner step or two the expired session is gone.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Polls for up to 5 s instead of assuming how often the cleaner runs.
  while (list.Count() > 0 && Clock::now() < deadline)
    Sleep(20);
  EXPECT_EQ(list.Count(), 0);
  // A long timeout means "long" is not expired, so only stopping the cleaner can end it.
  list.SetTimeoutMs(60000);
  list.CreateSession("a", "long");
  Sleep(50);
  // Stopping does not wait for the pause to run out, and ends the rest.
  const auto stopStart = Clock::now();
  cleaner->TerminateAndJoin();
  // Finishing well under 900 ms shows stopping interrupts the cleaner's pause rather than waiting
  // for it to run out.
  EXPECT_LT(Clock::now() - stopStart, std::chrono::milliseconds(900));
  cleaner.reset();
  EXPECT_EQ(list.Count(), 0);
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(ended, (std::vector<std::string>{"short", "long"}));
}

TEST(SessionCleaner, ConcurrentLookupsWhileCleaning) {
  TIdHTTPSessionList list;
  // A 30 ms timeout makes sessions expire while the peers run, so the cleaner and the lookups both
  // end sessions concurrently.
  list.SetTimeoutMs(30);
  std::atomic<int> ended{0};
  list.OnEnd = [&](TIdHTTPSession*) { ended.fetch_add(1); };
  TIdHTTPSessionCleanerThread cleaner(&list);
  std::vector<std::thread> peers;
  std::atomic<int> created{0};
  for (int t = 0; t < 4; ++t)
    peers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto s = list.CreateSession("p", id);
        created.fetch_add(1);
        // The lookup may return null if the session has already expired and been ended by the
        // cleaner or another lookup.
        if (auto found = list.FindSession(id, "p"))
          found->Values().Add("k=v");
        // Every 50th step pauses 40 ms, longer than the timeout, so earlier sessions expire while
        // the cleaner is running.
        if (i % 50 == 0)
          Sleep(40);
      }
    });
  for (auto& p : peers)
    p.join();
  cleaner.TerminateAndJoin();
  EXPECT_EQ(list.Count(), 0);
  // Equal counts show each created session was ended exactly once, despite the cleaner, the
  // lookups and the stop all ending sessions.
  EXPECT_EQ(ended.load(), created.load());
}

} // namespace
