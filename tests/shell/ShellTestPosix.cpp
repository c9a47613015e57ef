// Tests of the POSIX window system: other processes find and post through
// the window's socket, other users are ignored, session-ending signals close
// the main form, the error display writes UTF-8 to standard error, timers
// are bounded.
#include "tests/shell/ShellFixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace {

/// Runs body in a forked child and returns its exit status.
template <class Body> int InChild(Body body) {
  pid_t child = fork();
  if (child == 0)
    _exit(body());
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ShellTest, AnotherProcessFindsTheFormAndPostsAndSendsToIt) {
  int status = InChild([] {
    TWindowHandle h = FindWindowByClass("tshelltestform");
    if (h == kNoWindow)
      return 1;
    if (FindWindowByClass("TShellTestFormMissing") != kNoWindow)
      return 2;
    if (!PostWindowMessage(h, kTestMessage, 11, -12))
      return 3;
    return SendWindowMessage(h, kTestMessage, 13, 0) == 0 ? 0 : 4;
  });
  ASSERT_EQ(status, 0);
  RunFor(200);
  ASSERT_EQ(Hooked.size(), 1u); // the sent one never passes the hook
  EXPECT_EQ(Hooked[0].Window, Form->Handle());
  EXPECT_EQ(Hooked[0].WParam, 11u);
  EXPECT_EQ(Hooked[0].LParam, -12);
  ASSERT_EQ(Form->Received.size(), 2u);
  EXPECT_EQ(Form->Received[0].WParam, 13u);
  EXPECT_EQ(Form->Received[1].WParam, 11u);
}

TEST_F(ShellTest, NoWindowIsFoundOnceItsProcessHasClosedIt) {
  delete App;
  App = nullptr;
  EXPECT_EQ(InChild([] { return FindWindowByClass("TShellTestForm") == kNoWindow ? 0 : 1; }), 0);
  App = new TApplication(nullptr);
}

TEST_F(ShellTest, MessagesFromAnotherUserAreDropped) {
  if (geteuid() != 0)
    GTEST_SKIP() << "sending as another user needs root";
  int status = InChild([] {
    TWindowHandle h = FindWindowByClass("TShellTestForm");
    if (h == kNoWindow)
      return 1;
    if (setgid(65534) != 0 || setuid(65534) != 0)
      return 2;
    SendWindowMessage(h, kTestMessage, 22, 0);
    return PostWindowMessage(h, kTestMessage, 21, 0) ? 0 : 3;
  });
  ASSERT_EQ(status, 0); // the datagrams went out
  RunFor(200);
  EXPECT_TRUE(Hooked.empty());
  EXPECT_TRUE(Form->Received.empty());
}

TEST_F(ShellTest, SessionEndingSignalsCloseTheMainForm) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Form->Received.clear();
    TTimer raiser(nullptr);
    raiser.SetInterval(30);
    raiser.SetOnTimer([&](TComponent*) {
      raiser.SetEnabled(false);
      kill(getpid(), sig);
    });
    Clock::time_point start = Clock::now();
    RunFor(5000);
    EXPECT_LT(MsSince(start), 4000) << sig;
    ASSERT_EQ(Form->Received.size(), 1u) << sig;
    EXPECT_EQ(Form->Received[0].Msg, kWmClose);
    struct sigaction now;
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "restored after the loop";
  }
}

TEST_F(ShellTest, ErrorDisplayWritesTitleAndMessageAsUtf8ToStandardError) {
  App->SetTitle("Kelvimoran");
  testing::internal::CaptureStderr();
  App->ShowException(Exception("Nicht gen"
                               "\xfc"
                               "gend Timer verf"
                               "\xfc"
                               "gbar"));
  App->ShowException(Exception("Preis 5 "
                               "\x80"
                               "!"));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Kelvimoran: Nicht gen\xc3\xbcgend Timer verf\xc3\xbcgbar.\n"
                 "Kelvimoran: Preis 5 \xe2\x82\xac!\n");
}

TEST_F(ShellTest, TimerRefusedByThePlatformRaisesTheTimerError) {
  std::vector<std::unique_ptr<TTimer>> timers;
  auto nothing = [](TComponent*) {};
  try {
    for (int i = 0; i < 20000; ++i) {
      timers.push_back(std::make_unique<TTimer>(nullptr));
      timers.back()->SetOnTimer(nothing);
    }
    FAIL() << "no timer was refused";
  } catch (const EOutOfResources& e) {
    EXPECT_EQ(e.Message, "Nicht gen"
                         "\xfc"
                         "gend Timer verf"
                         "\xfc"
                         "gbar");
  }
  EXPECT_GE(timers.size(), 1000u);
  timers.pop_back();
  timers.front()->SetEnabled(false); // a stopped timer frees its place
  TTimer extra(nullptr);
  EXPECT_NO_THROW(extra.SetOnTimer(nothing));
}

} // namespace
