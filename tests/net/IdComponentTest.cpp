// Tests of the component base: stack lifetime, status texts, work brackets and the anti-freeze.
#include "net/IdComponent.h"
#include "net/IdAntiFreezeBase.h"
#include "net/IdException.h"
#include "net/IdStack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exercises TIdComponent and TIdAntiFreezeBase through their observable effects. Each component
// counts as one user of a shared stack while it lives; ReportStatus turns a status code and its
// arguments into the text passed to OnStatus; StartWork, AddWork and FinishWork keep a nesting
// level per direction and fire OnWorkBegin, OnWork and OnWorkEnd only at the outer level.
// TCountingAntiFreeze replaces message pumping with a counter, so the tests see when the static
// AntiFreezeHook reaches the current instance, which is the one created last.
TEST(Component, HoldsTheSharedStackWhileItLives) {
  int32_t base = StackUserCount();
  {
    TIdComponent a;
    TIdComponent b(&a);
    EXPECT_EQ(base + 2, StackUserCount());
    EXPECT_NE(nullptr, SharedStack());
  }
  EXPECT_EQ(base, StackUserCount());
}

TEST(Component, ReportStatusFormatsTheGermanTexts) {
  TIdComponent component;
  component.ReportStatus(StatusDisconnecting, {"127.0.0.1"}); // no handler: nothing happens
  std::vector<std::string> texts;
  // The handler checks that the sender is the component itself and records only the text.
  component.OnStatus = [&](TComponent* sender, TIdStatus, const std::string& text) {
    EXPECT_EQ(&component, sender);
    texts.push_back(text);
  };
  component.ReportStatus(StatusResolving, {"host"});
  component.ReportStatus(StatusConnecting, {"1.2.3.4"});
  component.ReportStatus(StatusConnected);
  component.ReportStatus(StatusDisconnecting, {"127.0.0.1"});
  // StatusDisconnected ignores its argument, while StatusMessage passes its argument through
  // unchanged.
  component.ReportStatus(StatusDisconnected, {"ignored"});
  component.ReportStatus(StatusMessage, {"free"});
  // One entry per report made after the handler was set, in call order.
  std::vector<std::string> expected = {
      "Host-Name host wird aufgel\xf6st.",      "Verbinden mit 1.2.3.4.", "Verbunden.",
      "Verbindung zu 127.0.0.1 wird getrennt.", "Nicht verbunden.",       "free"};
  EXPECT_EQ(expected, texts);
}

TEST(Component, WorkBracketsNestAndCarryRunningTotals) {
  TIdComponent component;
  std::vector<std::string> events;
  component.OnWorkBegin = [&](TComponent*, TWorkMode mode, int32_t max) {
    events.push_back("begin " + std::to_string(mode) + " " + std::to_string(max));
  };
  component.OnWork = [&](TComponent*, TWorkMode mode, int32_t count) {
    events.push_back("work " + std::to_string(mode) + " " + std::to_string(count));
  };
  component.OnWorkEnd = [&](TComponent*, TWorkMode mode) {
    events.push_back("end " + std::to_string(mode));
  };
  component.AddWork(WorkRead, 5); // outside a bracket: nothing
  component.StartWork(WorkRead, 100);
  // OnWork carries the running total, not the increment: adding 30 gives an event of 30.
  component.AddWork(WorkRead, 30);
  component.StartWork(WorkRead, 7); // nested: keeps 100, fires nothing
  // Counted even inside the nested bracket, so this event carries 60.
  component.AddWork(WorkRead, 30);
  component.StartWork(WorkWrite, 9); // the other direction is independent
  component.FinishWork(WorkWrite);
  // Closes only the inner read bracket: no end event fires, and Max stays the outer 100.
  component.FinishWork(WorkRead);
  EXPECT_EQ(100, component.WorkState(WorkRead).Max);
  // The outer finish brings the level back to zero and fires the single read end.
  component.FinishWork(WorkRead);
  std::vector<std::string> expected = {"begin 0 100", "work 0 30", "work 0 60",
                                       "begin 1 9",   "end 1",     "end 0"};
  EXPECT_EQ(expected, events);

  // An unmatched finish lowers the level below zero; the next start fires nothing.
  events.clear();
  component.FinishWork(WorkRead);
  EXPECT_EQ(-1, component.WorkState(WorkRead).Level);
  // From -1 the start only reaches 0, and neither it nor the following AddWork fires an event.
  component.StartWork(WorkRead, 1);
  component.AddWork(WorkRead, 1);
  EXPECT_TRUE(events.empty());
}

// Counts pump calls instead of pumping messages, showing exactly when AntiFreezeHook reaches this
// instance.
class TCountingAntiFreeze : public TIdAntiFreezeBase {
public:
  using TIdAntiFreezeBase::TIdAntiFreezeBase;
  void PumpMessages() override { ++Pumps; }
  int Pumps = 0;
};

TEST(AntiFreeze, HookRunsOnlyForTheCurrentActiveInstance) {
  TIdAntiFreezeBase::AntiFreezeHook(true, true); // none current: no effect
  TCountingAntiFreeze af;
  EXPECT_EQ(&af, CurrentAntiFreeze());
  // Defaults of a new instance: active, application priority, a 250 ms idle time-out and pumping
  // only when idle.
  EXPECT_TRUE(af.Active());
  EXPECT_TRUE(af.ApplicationHasPriority());
  EXPECT_EQ(250, af.IdleTimeOut());
  EXPECT_TRUE(af.OnlyWhenIdle());

  TIdAntiFreezeBase::AntiFreezeHook(false, false); // not idle, only when idle
  EXPECT_EQ(0, af.Pumps);
  // With OnlyWhenIdle set, a call with either argument true pumps; only (false, false) is skipped.
  TIdAntiFreezeBase::AntiFreezeHook(true, false);
  TIdAntiFreezeBase::AntiFreezeHook(false, true);
  EXPECT_EQ(2, af.Pumps);
  af.SetOnlyWhenIdle(false);
  // Once OnlyWhenIdle is off, even (false, false) pumps.
  TIdAntiFreezeBase::AntiFreezeHook(false, false);
  EXPECT_EQ(3, af.Pumps);
  af.SetActive(false);
  // An inactive instance is not pumped, whatever the arguments.
  TIdAntiFreezeBase::AntiFreezeHook(true, true);
  EXPECT_EQ(3, af.Pumps);
}

TEST(AntiFreeze, TheLastCreatedIsCurrentAndAnyDestructionClearsIt) {
  // first lives on the heap so it can be destroyed while second still lives.
  auto first = std::make_unique<TCountingAntiFreeze>();
  TCountingAntiFreeze second;
  EXPECT_EQ(&second, CurrentAntiFreeze());
  // Destroying the older instance clears the current pointer even though second, the current one,
  // is still alive.
  first.reset();
  EXPECT_EQ(nullptr, CurrentAntiFreeze());
}

TEST(AntiFreeze, InDesignStateASecondOneIsRefused) {
  TCountingAntiFreeze running;
  TComponent designer(nullptr);
  // A designing owner puts the new instance in design state, where a second anti-freeze is
  // refused.
  designer.SetDesigning(true);
  try {
    TCountingAntiFreeze designed(&designer);
    ADD_FAILURE() << "no exception";
  } catch (const EIdMoreThanOneTIdAntiFreeze& e) {
    EXPECT_EQ("Pro Anwendung kann es nur ein TIdAntiFreeze geben.", e.Message);
  }
  // The refused construction leaves the running instance current.
  EXPECT_EQ(&running, CurrentAntiFreeze());
}

} // namespace
