// Tests of the application shell on the platform's window system: windows,
// the message loop and its hook, timers, closing and error handling.
#include "tests/shell/ShellFixture.h"

#include "shell/Module.h"

#include <thread>

namespace {

// The cases trace the rule in the name. A full stop is added only when the last byte sorts after
// '.'. "Fehler" ends in 'r', "Wert 7" in '7' and "Datei /" in '/', so each gains one. "Fehler!",
// "(a)" and "Datei -" end in bytes before '.', so they stay as they are. The empty text stays
// empty, and a final '.' is never doubled.
TEST(ShellText, ErrorDisplayAppendsFullStopAfterCharactersSortingAfterIt) {
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {
      {"", ""},
      {"Fehler", "Fehler."},
      {"Fehler.", "Fehler."},
      {"Fehler!", "Fehler!"}, // "!" sorts before "."
      {"Wert 7", "Wert 7."},
      {"(a)", "(a)"},
      {"Datei -", "Datei -"},
      {"Datei /", "Datei /."},
      {"verf"
       "\xfc"
       "gbar"
       "\xfc",
       "verf"
       "\xfc"
       "gbar"
       "\xfc"
       "."}, // high bytes count as large
  };
  for (const Case& c : cases)
    EXPECT_EQ(ErrorDisplayText(c.In), c.Out) << c.In;
}

// Each case gives the path, the characters that end a directory part, and the separator. The
// result runs through the last delimiter and gets the separator appended if it does not already
// end with it. So "C:kelvimoran.exe" gives "C:" plus '\\', and a path with no delimiter gives the
// separator alone. On the '/' cases a backslash is an ordinary character.
TEST(ShellText, DirectoryOfPathCutsAfterTheLastDelimiter) {
  struct Case {
    const char* Path;
    const char* Delimiters;
    char Separator;
    const char* Directory;
  } cases[] = {
      {"C:\\Programme\\Kelvimoran\\kelvimoran.exe", "\\:", '\\', "C:\\Programme\\Kelvimoran\\"},
      {"C:kelvimoran.exe", "\\:", '\\', "C:\\"},
      {"kelvimoran.exe", "\\:", '\\', "\\"},
      {"\\\\server\\share\\k.exe", "\\:", '\\', "\\\\server\\share\\"},
      {"/usr/local/bin/kelvimoran", "/", '/', "/usr/local/bin/"},
      {"/kelvimoran", "/", '/', "/"},
      {"kelvimoran", "/", '/', "/"},
      {"/opt/a\\b/k", "/", '/', "/opt/a\\b/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DirectoryOfPath(c.Path, c.Delimiters, c.Separator), c.Directory) << c.Path;
  // The base name drops the directory part and the extension, and keeps a name that has no
  // extension as it is.
  EXPECT_EQ(BaseNameOfPath("C:\\x\\kelvimoran.exe", "\\:"), "kelvimoran");
  EXPECT_EQ(BaseNameOfPath("/x/y/shell_tests", "/"), "shell_tests");
}

// The argument works like a buffer size that counts a terminator: a size of 6 yields the first 5
// characters of the full name.
TEST(ShellText, ModuleFileNameIsCutToTheBuffer) {
  std::string full = ModuleFileName(1000);
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(ModuleFileName(6), full.substr(0, 5));
  std::string dir = DirectoryOfPath(full, PathDelimiters(), PathSeparator());
  // The directory found with the platform's delimiters must be a prefix of the full module name.
  EXPECT_EQ(full.compare(0, dir.size(), dir), 0);
}

TEST_F(ShellTest, MainFormWindowIsATopLevelWindowFindableByClass) {
  // SetUp created the form through CreateForm, so it is the main form and already has a window.
  ASSERT_EQ(App->MainForm(), Form);
  ASSERT_TRUE(Form->HandleAllocated());
  EXPECT_EQ(FindWindowByClass("TShellTestForm"), Form->Handle());
  EXPECT_EQ(FindWindowByClass("tshelltestFORM"), Form->Handle()); // class names ignore case
  // A longer class name does not match the form's class by prefix.
  EXPECT_EQ(FindWindowByClass("TShellTestFormX"), kNoWindow);
  EXPECT_EQ(WindowClassName(Form->Handle()), "TShellTestForm");
  bool listed = false;
  // The callback returns true to keep enumerating, and listed stays true once the form's handle
  // has turned up.
  EnumTopLevelWindows([&](TWindowHandle h) {
    listed = listed || h == Form->Handle();
    return true;
  });
  EXPECT_TRUE(listed);
}

TEST_F(ShellTest, ChildWindowsHaveClassTitleStyleAndClientRect) {
  auto* form = new TForm(App, "TShellTreeForm");
  form->SetBorderStyle(TFormBorderStyle::bsToolWindow);
  form->SetCaption("Baum");
  // The client rect checked below starts at 0 and ends at the width 125 and height 43 given here.
  form->SetBounds(215, 132, 125, 43);
  auto* button = new TButton(form);
  button->SetParent(form);
  button->SetCaption("Button1");
  button->SetBounds(40, 24, 75, 25);
  TWindowHandle h = form->Handle();
  EXPECT_EQ(WindowTitle(h), "Baum");
  // A tool window gets no maximize box, and since nothing made the form visible its visible bit is
  // clear.
  EXPECT_EQ(WindowStyle(h) & kWsMaximizeBox, 0u);
  EXPECT_EQ(WindowStyle(h) & kWsVisible, 0u);
  TRect r = WindowClientRect(h);
  EXPECT_EQ(r.Left, 0);
  EXPECT_EQ(r.Right, 125);
  EXPECT_EQ(r.Bottom, 43);
  TWindowHandle child = FirstChildWindow(h);
  // The button is the form's only child, so it is both the first child and has no next sibling.
  ASSERT_EQ(child, button->Handle());
  EXPECT_EQ(WindowClassName(child), "TButton");
  EXPECT_EQ(WindowTitle(child), "Button1");
  EXPECT_EQ(WindowClientRect(child).Right, 75);
  EXPECT_EQ(WindowClientRect(child).Bottom, 25);
  EXPECT_NE(WindowStyle(child) & kWsChild, 0u);
  EXPECT_EQ(NextSiblingWindow(child), kNoWindow);
  EXPECT_EQ(FirstChildWindow(child), kNoWindow);
  delete form; // the button goes with it
  // After the delete the old handle names no window, so its class name reads as empty.
  EXPECT_EQ(WindowClassName(h), "");
}

TEST_F(ShellTest, PostedMessagePassesTheHookThenTheWindow) {
  ASSERT_TRUE(PostWindowMessage(Form->Handle(), kTestMessage, 5, 6));
  // Posting only queues the message. Nothing arrives until RunFor runs the loop, where the hook
  // sees it first and, because HandleInHook is false, the form's WndProc gets it next.
  RunFor(100);
  ASSERT_EQ(Hooked.size(), 1u);
  EXPECT_EQ(Hooked[0].Window, Form->Handle());
  EXPECT_EQ(Hooked[0].WParam, 5u);
  EXPECT_EQ(Hooked[0].LParam, 6);
  ASSERT_EQ(Form->Received.size(), 1u);
  EXPECT_EQ(Form->Received[0].WParam, 5u);
}

TEST_F(ShellTest, MessageHandledByTheHookIsNotDispatched) {
  // The hook sets handled, so the loop does not dispatch the message and the form records nothing.
  HandleInHook = true;
  ASSERT_TRUE(PostWindowMessage(Form->Handle(), kTestMessage, 1, 2));
  RunFor(100);
  EXPECT_EQ(Hooked.size(), 1u);
  EXPECT_TRUE(Form->Received.empty());
}

TEST_F(ShellTest, SentMessageGoesStraightToTheWindowNeverThroughTheHook) {
  // Sending calls the window procedure at once and returns its Result, the 42 that TRecordingForm
  // sets. The loop run afterwards therefore finds nothing queued.
  EXPECT_EQ(SendWindowMessage(Form->Handle(), kTestMessage, 3, 4), 42);
  RunFor(100);
  EXPECT_TRUE(Hooked.empty());
  ASSERT_EQ(Form->Received.size(), 1u);
  EXPECT_EQ(Form->Received[0].WParam, 3u);
}

TEST_F(ShellTest, PostToAnotherThreadWindowReachesTheLoop) {
  TWindowHandle h = Form->Handle();
  // The thread is joined before the loop runs, so the message waits in the form's queue until
  // RunFor picks it up.
  std::thread poster([h] { PostWindowMessage(h, kTestMessage, 9, 0); });
  poster.join();
  RunFor(100);
  ASSERT_EQ(Hooked.size(), 1u);
  EXPECT_EQ(Hooked[0].WParam, 9u);
}

TEST_F(ShellTest, CloseMessageToTheMainFormEndsTheLoop) {
  ASSERT_TRUE(PostWindowMessage(Form->Handle(), kWmClose, 0, 0));
  Clock::time_point start = Clock::now();
  RunFor(5000);
  // The 5000 ms stopper is only a bound. Ending under 4000 ms shows that closing the main form
  // terminated the loop.
  EXPECT_LT(MsSince(start), 4000);
  ASSERT_EQ(Form->Received.size(), 1u);
  EXPECT_EQ(Form->Received[0].Msg, kWmClose);
  EXPECT_TRUE(App->Terminated());
}

TEST_F(ShellTest, CloseMessageToTheApplicationWindowClosesTheMainForm) {
  // The close goes to the application's own window, and the loop still ends well before the
  // stopper.
  ASSERT_TRUE(PostWindowMessage(App->Handle(), kWmClose, 0, 0));
  Clock::time_point start = Clock::now();
  RunFor(5000);
  EXPECT_LT(MsSince(start), 4000);
}

TEST_F(ShellTest, ClosingAnotherFormHidesIt) {
  auto* other = new TForm(App, "TShellOtherForm");
  other->SetVisible(true);
  // Closing a form that is not the main form only hides it, and the application keeps running.
  other->Close();
  EXPECT_FALSE(other->Visible());
  EXPECT_FALSE(App->Terminated());
}

TEST_F(ShellTest, TimerStartsEnabledWithOneSecondAndNoEvent) {
  TTimer timer(nullptr);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000u);
  EXPECT_FALSE(timer.OnTimer());
}

TEST_F(ShellTest, TimerFiresPeriodicallyFromTheLoopAndThroughTheHook) {
  TTimer timer(nullptr);
  int fired = 0;
  int timerMessagesHooked = 0;
  App->OnMessage = [&](TMsg& msg, bool&) { timerMessagesHooked += msg.Message == kWmTimer; };
  timer.SetInterval(50);
  timer.SetOnTimer([&](TComponent* sender) {
    EXPECT_EQ(sender, &timer);
    ++fired;
  });
  // At 50 ms a 620 ms run allows about 12 fires. The bounds leave room for a slow or coarse
  // scheduler.
  RunFor(620);
  EXPECT_GE(fired, 5);
  EXPECT_LE(fired, 13);
  EXPECT_GE(timerMessagesHooked, fired); // the stopper's message passes the hook too
}

TEST_F(ShellTest, TimerRunsOnlyWithIntervalEnabledAndEvent) {
  int fired = 0;
  TTimer zero(nullptr);
  zero.SetInterval(0);
  zero.SetOnTimer([&](TComponent*) { ++fired; });
  TTimer disabled(nullptr);
  disabled.SetInterval(20);
  disabled.SetEnabled(false);
  disabled.SetOnTimer([&](TComponent*) { ++fired; });
  TTimer noEvent(nullptr);
  noEvent.SetInterval(20);
  RunFor(250);
  // Neither the zero-interval timer nor the disabled one calls its handler during the whole run.
  EXPECT_EQ(fired, 0);
}

/// Measures when a 500 ms timer first fires when poke runs after 250 ms.
int64_t FirstFireAfterPoke(TApplication* app, const std::function<void(TTimer&)>& poke) {
  // The poker disables itself on its first fire, so poke runs once at about 250 ms. The timer's
  // first fire ends the loop, near 500 ms if the countdown went on and near 750 ms if the poke
  // restarted it.
  TTimer timer(nullptr);
  TTimer poker(nullptr);
  Clock::time_point start = Clock::now();
  int64_t firstFire = -1;
  timer.SetInterval(500);
  timer.SetOnTimer([&](TComponent*) {
    if (firstFire < 0)
      firstFire = MsSince(start);
    app->Terminate();
  });
  poker.SetInterval(250);
  poker.SetOnTimer([&](TComponent*) {
    poker.SetEnabled(false);
    poke(timer);
  });
  app->Run();
  return firstFire;
}

TEST_F(ShellTest, SettingTimerPropertiesToTheirValueChangesNothing) {
  int64_t same = FirstFireAfterPoke(App, [](TTimer& t) {
    t.SetEnabled(true);
    t.SetInterval(500);
  });
  // The lower bound allows the timer to fire up to 10 ms early.
  EXPECT_GE(same, 490);
  EXPECT_LT(same, 740); // not restarted at the poke (it would fire at 750 or later)
}

TEST_F(ShellTest, ChangingTimerPropertiesRestartsWithAFullInterval) {
  int64_t toggled = FirstFireAfterPoke(App, [](TTimer& t) {
    t.SetEnabled(false);
    t.SetEnabled(true);
  });
  // 745 is the poke at 250 ms plus a full 500 ms, less 5 ms of slack.
  EXPECT_GE(toggled, 745);
  int64_t interval = FirstFireAfterPoke(App, [](TTimer& t) { t.SetInterval(501); });
  EXPECT_GE(interval, 745);
  // Setting the handler counts as a change even when it is the same handler, unlike Enabled and
  // Interval set to their current values.
  int64_t event = FirstFireAfterPoke(App, [](TTimer& t) { t.SetOnTimer(t.OnTimer()); });
  EXPECT_GE(event, 745);
}

TEST_F(ShellTest, TimerMessagesNeverPileUp) {
  TTimer timer(nullptr);
  std::vector<int64_t> fires;
  Clock::time_point start = Clock::now();
  timer.SetInterval(20);
  timer.SetOnTimer([&](TComponent*) {
    fires.push_back(MsSince(start));
    if (fires.size() == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(300)); // ten intervals missed
    if (fires.size() == 3)
      App->Terminate();
  });
  App->Run();
  // Terminate is called on the third fire, so exactly three times are recorded.
  ASSERT_EQ(fires.size(), 3u);
  // After the long handler one message comes at once, then the next one a full
  // interval later (less the platform's timer granularity of about 16 ms on
  // Windows): the missed ones were not queued, which would give a gap near 0.
  EXPECT_GE(fires[2] - fires[1], 8);
}

TEST_F(ShellTest, ErrorsOfHandlersReachTheErrorDisplayAndTheLoopGoesOn) {
  std::vector<std::string> shown;
  App->OnException = [&](TComponent* sender, const Exception& e) {
    // Errors from both the hook and the timer handler reach OnException with the application as
    // sender.
    EXPECT_EQ(sender, App);
    shown.push_back(e.Message);
  };
  TTimer failing(nullptr);
  int fired = 0;
  failing.SetInterval(30);
  failing.SetOnTimer([&](TComponent*) {
    ++fired;
    if (fired == 1)
      throw Exception("Erster");
    if (fired == 2)
      throw EAbort("still");
    if (fired == 3)
      throw 7;
    failing.SetEnabled(false);
  });
  App->OnMessage = [](TMsg& msg, bool&) {
    if (msg.Message == kTestMessage)
      throw Exception("Haken");
  };
  // The message is queued before the loop starts, so the hook throws before the 30 ms timer first
  // fires.
  PostWindowMessage(Form->Handle(), kTestMessage, 0, 0);
  RunFor(400);
  EXPECT_EQ(fired, 4);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], "Haken"); // the hook's error, from the loop itself
  EXPECT_EQ(shown[1], "Erster");
  EXPECT_EQ(shown[2], ""); // not an Exception: shown with the empty message
}

TEST_F(ShellTest, AQueryGetsTheWindowsAnswerByteForByte) {
  TWindowHandle h = FindWindowByClass("TShellTestForm");
  ASSERT_EQ(h, Form->Handle());
  std::string reply = "stale";
  EXPECT_FALSE(QueryWindow(h, 7, reply, 1000)) << "no answer set";
  // A failed query clears the reply rather than leaving the old text.
  EXPECT_EQ(reply, "");
  std::vector<uint32_t> asked;
  SetWindowQueryAnswer(Form->Handle(), [&asked](uint32_t query) {
    asked.push_back(query);
    // The length 8 is needed because the embedded NUL would otherwise end the literal after
    // "seven".
    return query == 7 ? std::string("seven\0\xff\n", 8) : std::string(kMaxQueryReply + 10, 'x');
  });
  ASSERT_TRUE(QueryWindow(h, 7, reply, 1000));
  EXPECT_EQ(reply, std::string("seven\0\xff\n", 8));
  ASSERT_TRUE(QueryWindow(h, 8, reply, 1000));
  EXPECT_EQ(reply, std::string(kMaxQueryReply, 'x')) << "cut at the bound";
  EXPECT_EQ(asked, (std::vector<uint32_t>{7, 8}));
  // Deleting the application destroys its windows, so the handle h no longer answers.
  delete App; // the window goes, and its answer with it
  App = nullptr;
  EXPECT_FALSE(QueryWindow(h, 7, reply, 1000));
  // TearDown deletes App, so a fresh application is put back.
  App = new TApplication(nullptr);
}

} // namespace
