// Network thread loop and thread managers, with real threads.
#include "net/IdThread.h"
#include "ServerTestSupport.h"
#include "net/IdException.h"
#include "net/IdThreadMgrDefault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

/// A thread whose hooks count their calls and run optional actions.
class ProbeThread : public TIdThread {
public:
  // Passes createSuspended through; every test here passes true, so no hook runs before the first
  // StartLoop.
  explicit ProbeThread(bool createSuspended) : TIdThread(createSuspended) {}
  ~ProbeThread() override {
    TerminateAndJoin(); // before the members the loop uses go
    // Set only after the join, so a test that sees true knows the loop has stopped and the object
    // is being destroyed; left null, nothing is reported.
    if (Destroyed)
      Destroyed->store(true);
  }

  // Atomic because the loop thread increments them while the test thread reads them.
  std::atomic<int> Befores{0}, Steps{0}, Afters{0};
  // Both run on the loop thread; the tests use them to halt, throw, terminate or retire from
  // inside a pass.
  std::function<void(ProbeThread&)> OnStep, OnAfter;
  std::atomic<bool>* Destroyed = nullptr;

protected:
  void BeforeLoop() override { ++Befores; }
  void LoopStep() override {
    ++Steps;
    // Without OnStep a step sleeps 1 ms, so an idle probe does not spin a core.
    if (OnStep)
      OnStep(*this);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void AfterLoop() override {
    ++Afters;
    if (OnAfter)
      OnAfter(*this);
  }
};

} // namespace

TEST(IdThread, SuspendedRunsNothingUntilStartLoop) {
  ProbeThread t(true);
  EXPECT_TRUE(t.Halted());
  EXPECT_TRUE(t.IsHalted());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(t.Befores.load() + t.Steps.load() + t.Afters.load(), 0);

  t.StartLoop();
  ASSERT_TRUE(Eventually([&] { return t.Steps.load() > 2; }));
  t.StartLoop(); // running and not halted: nothing happens
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // BeforeLoop runs once per pass; the ignored second StartLoop began no new pass, so the count
  // stays 1.
  EXPECT_EQ(t.Befores.load(), 1);
  EXPECT_EQ(t.Afters.load(), 0);

  t.TerminateAndJoin();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.Befores.load(), 1);
  EXPECT_EQ(t.Afters.load(), 1);
  EXPECT_EQ(t.LastErrorMessage(), "");
}

TEST(IdThread, HaltInStepEndsThreadAfterOneAfterLoop) {
  ProbeThread t(true);
  // Halting in the first step ends the pass after exactly one step; in the default mode the halt
  // terminates, so AfterLoop runs once and the thread finishes.
  t.OnStep = [](ProbeThread& self) { self.HaltLoop(); };
  t.StartLoop();
  t.WaitFor();
  EXPECT_TRUE(t.Terminated());
  EXPECT_EQ(t.Befores.load(), 1);
  EXPECT_EQ(t.Steps.load(), 1);
  EXPECT_EQ(t.Afters.load(), 1);
}

TEST(IdThread, RaisingStepIsRecordedAndEndsThread) {
  ProbeThread t(true);
  t.OnStep = [](ProbeThread&) { throw EIdSocketError(10054, "reset"); };
  TIdThread* seenThread = nullptr;
  int seenNumber = 0;
  // The handler receives the failing thread and the thrown exception; the cast recovers the socket
  // error number, 10054 here, for the checks below.
  t.OnLoopError = [&](TIdThread* thread, const std::exception& e) {
    seenThread = thread;
    if (auto* s = dynamic_cast<const EIdSocketError*>(&e))
      seenNumber = s->ErrorNumber;
  };
  t.StartLoop();
  t.WaitFor();
  EXPECT_EQ(t.Steps.load(), 1);
  EXPECT_EQ(t.Afters.load(), 1);
  EXPECT_EQ(t.LastErrorMessage(), "reset");
  EXPECT_EQ(seenThread, &t);
  EXPECT_EQ(seenNumber, 10054);
  EXPECT_TRUE(t.Terminated());
}

TEST(IdThread, NonRuntimeExceptionsAlsoEndTheLoopQuietly) {
  ProbeThread t(true);
  // A thrown int is no std::exception, yet the loop still runs AfterLoop and terminates.
  t.OnStep = [](ProbeThread&) { throw 42; };
  t.StartLoop();
  t.WaitFor();
  EXPECT_EQ(t.Afters.load(), 1);
  EXPECT_TRUE(t.Terminated());
}

TEST(IdThread, HaltSuspendsRestartsWithNewPass) {
  ProbeThread t(true);
  t.SetHaltMode(TIdHaltMode::HaltSuspends);
  t.OnStep = [](ProbeThread& self) { self.HaltLoop(); };
  t.StartLoop();
  // In HaltSuspends mode the pass ends with AfterLoop but the thread lives on, so Terminated stays
  // false and Befores stays 1 until a restart.
  ASSERT_TRUE(Eventually([&] { return t.Afters.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(t.Terminated());
  EXPECT_EQ(t.Befores.load(), 1);

  // Halted and suspended: a HaltLoop in the other mode changes nothing.
  t.SetHaltMode(TIdHaltMode::HaltTerminates);
  t.HaltLoop();
  EXPECT_FALSE(t.Terminated());
  t.SetHaltMode(TIdHaltMode::HaltSuspends);

  // A restart after suspension is a whole new pass: Befores, Steps and Afters each reach 2.
  t.StartLoop();
  ASSERT_TRUE(Eventually([&] { return t.Afters.load() == 2; }));
  EXPECT_EQ(t.Befores.load(), 2);
  EXPECT_EQ(t.Steps.load(), 2);

  // Joining a thread that sits suspended wakes it; its pass ends with AfterLoop.
  t.TerminateAndJoin();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.Befores.load(), 2);
  EXPECT_EQ(t.Afters.load(), 3);
}

TEST(IdThread, HaltSuspendsHandOverLosesNoStart) {
  // Restarts race the thread's own suspension: each StartLoop comes as soon
  // as the pass has ended, often before the thread has suspended itself.
  constexpr int kCycles = 2000;
  // Busy-polls without sleeping so each StartLoop follows the end of a pass as closely as
  // possible; gives up after 10 seconds.
  auto spinUntil = [](auto condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition())
      if (std::chrono::steady_clock::now() > end)
        return false;
    return true;
  };
  ProbeThread t(true);
  t.SetHaltMode(TIdHaltMode::HaltSuspends);
  t.OnStep = [](ProbeThread& self) { self.HaltLoop(); };
  t.StartLoop();
  // Before StartLoop i+1, pass i has ended (Afters == i). Each pass takes one step, so all three
  // counters must reach kCycles; a lost start stalls the spin and the failure reports i.
  for (int i = 1; i < kCycles; ++i) {
    // After the pass has ended: a StartLoop that comes before the loop has
    // noticed the halt simply cancels it.
    ASSERT_TRUE(spinUntil([&] { return t.Halted() && t.Afters.load() == i; })) << i;
    t.StartLoop();
  }
  ASSERT_TRUE(Eventually([&] { return t.Afters.load() == kCycles; }));
  t.TerminateAndJoin();
  EXPECT_EQ(t.Steps.load(), kCycles);
  EXPECT_EQ(t.Befores.load(), kCycles);
}

TEST(IdThread, TerminateAndJoinOnNeverStartedThreadReturns) {
  ProbeThread t(true);
  // A thread that never started returns from the join at once and runs no hook.
  t.TerminateAndJoin();
  EXPECT_TRUE(t.IsHalted());
  EXPECT_EQ(t.Befores.load() + t.Afters.load(), 0);
}

TEST(IdThread, TerminateAndJoinOnItselfDoesNotDeadlock) {
  ProbeThread t(true);
  // Called from the loop's own thread, TerminateAndJoin must not wait on itself; the pass still
  // ends after this one step with a single AfterLoop.
  t.OnStep = [](ProbeThread& self) { self.TerminateAndJoin(); };
  t.StartLoop();
  t.WaitFor();
  EXPECT_EQ(t.Steps.load(), 1);
  EXPECT_EQ(t.Afters.load(), 1);
}

TEST(IdThread, AttachedDataIsDestroyedWithThread) {
  auto data = std::make_shared<int>(7);
  std::weak_ptr<int> watch = data;
  {
    ProbeThread t(true);
    // After the move the thread holds the only reference, so leaving the braces destroys the int
    // and expires the weak pointer.
    t.SetAttachedData(std::move(data));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(IdThreadMgr, MakeThreadWithoutTypeRaises) {
  TIdThreadMgrDefault mgr(nullptr);
  EXPECT_THROW(mgr.AcquireThread(), EIdThreadClassNotSpecified);
  try {
    // MakeThread raises the same error; its message text is checked here.
    mgr.MakeThread();
  } catch (const EIdThreadClassNotSpecified& e) {
    EXPECT_STREQ(e.what(), "Thread-Klasse wurde nicht angegeben.");
  }
  // A failed make leaves nothing in the live list.
  EXPECT_TRUE(mgr.LiveThreads().empty());
}

TEST(IdThreadMgr, AcquireGivesSuspendedListedThread) {
  TIdThreadMgrDefault mgr(nullptr);
  mgr.SetThreadType(ThreadClassOf<ProbeThread>());
  // The thread comes back created suspended and already listed as live, but not started.
  TIdThread* thread = mgr.AcquireThread();
  auto* probe = dynamic_cast<ProbeThread*>(thread);
  ASSERT_NE(probe, nullptr);
  EXPECT_TRUE(probe->Halted());
  EXPECT_FALSE(probe->Started());
  EXPECT_EQ(mgr.LiveThreads(), std::vector<TIdThread*>{thread});

  // Retired from another thread: ended, joined and destroyed before returning.
  std::atomic<bool> destroyed{false};
  probe->Destroyed = &destroyed;
  probe->StartLoop();
  ASSERT_TRUE(Eventually([&] { return probe->Steps.load() > 0; }));
  // Retiring from a thread other than the one retired ends, joins and destroys it before
  // returning, so the flag is already true.
  mgr.RetireThread(thread);
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(mgr.LiveThreads().empty());
}

TEST(IdThreadMgr, ThreadRetiringItselfIsFreedByRuntime) {
  TIdThreadMgrDefault mgr(nullptr);
  mgr.SetThreadType(ThreadClassOf<ProbeThread>());
  constexpr int kThreads = 8;
  std::atomic<bool> destroyed[kThreads] = {};
  std::atomic<int> retired{0};
  for (auto& d : destroyed) {
    auto* probe = static_cast<ProbeThread*>(mgr.AcquireThread());
    probe->Destroyed = &d;
    probe->OnStep = [](ProbeThread& self) { self.HaltLoop(); };
    // OnAfter runs on the retired thread itself, which cannot join itself; destruction comes after
    // AfterLoop returns, hence the flag is still false.
    probe->OnAfter = [&mgr, &d, &retired](ProbeThread& self) {
      mgr.RetireThread(&self); // returns at once: the thread is still running
      EXPECT_FALSE(d.load());
      ++retired;
    };
    probe->StartLoop();
  }
  // Waits until every one of the eight threads has destroyed itself.
  ASSERT_TRUE(Eventually([&] {
    for (auto& d : destroyed)
      if (!d.load())
        return false;
    return true;
  }));
  EXPECT_EQ(retired.load(), kThreads);
  EXPECT_TRUE(mgr.LiveThreads().empty());
}
