// Tests of the POSIX window system: other processes find and post through
// the window's socket in the user's private directory, other users are
// ignored and cannot plant a window, session-ending signals close the main
// form, the error display writes UTF-8 to standard error, timers are bounded.
#include "tests/shell/ShellFixture.h"

#include "shell/posix/SocketDirectoryPosix.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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
    // Another real user id, which the kernel stamps on the datagrams; the
    // effective id stays root's only to pass the user's private directory,
    // which the other user alone could not enter at all.
    if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0)
      return 2;
    SendWindowMessage(h, kTestMessage, 22, 0);
    return PostWindowMessage(h, kTestMessage, 21, 0) ? 0 : 3;
  });
  ASSERT_EQ(status, 0); // the datagrams went out
  RunFor(200);
  EXPECT_TRUE(Hooked.empty());
  EXPECT_TRUE(Form->Received.empty());
}

/// Runs body in a forked child while loopStep runs this process's loop,
/// until the child has ended (at most 100 steps); its exit status.
template <class Body> int InChildWhileLooping(const std::function<void()>& loopStep, Body body) {
  pid_t child = fork();
  if (child == 0)
    _exit(body());
  int status = -1;
  for (int round = 0; round < 100; ++round) {
    loopStep();
    if (waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

TEST_F(ShellTest, AnotherProcessQueriesTheFormAndOnlyItsOwnUserIsAnswered) {
  SetWindowQueryAnswer(Form->Handle(), [](uint32_t query) {
    return query == 1 ? std::string("one\0two", 7) : std::string(kMaxQueryReply, 'z');
  });
  struct TCase {
    const char* Name;
    uint32_t Query;
    bool OtherUser;
    int Want; // the child's exit status
  } cases[] = {
      {"small reply", 1, false, 0},
      {"longest reply", 2, false, 0},
      {"another user", 1, true, 5},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.OtherUser && geteuid() != 0)
      continue; // sending as another user needs root
    int status = InChildWhileLooping(
        [this] { RunFor(100); },
        [&c] {
          TWindowHandle h = FindWindowByClass("TShellTestForm");
          if (h == kNoWindow)
            return 1;
          if (c.OtherUser && (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0))
            return 2;
          std::string reply;
          if (!QueryWindow(h, c.Query, reply, c.OtherUser ? 500 : 5000))
            return 5;
          return reply == (c.Query == 1 ? std::string("one\0two", 7)
                                        : std::string(kMaxQueryReply, 'z'))
                     ? 0
                     : 6;
        });
    EXPECT_EQ(status, c.Want);
  }
  EXPECT_TRUE(Hooked.empty()) << "queries never pass the hook";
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

/// Sets or (with null) unsets an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : Name(name) {
    const char* old = std::getenv(name);
    HadOld = old != nullptr;
    if (old)
      Old = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { HadOld ? setenv(Name, Old.c_str(), 1) : unsetenv(Name); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* Name;
  std::string Old;
  bool HadOld = false;
};

constexpr uid_t kOtherUser = 65534;

/// A live datagram socket at path owned by another user: a child binds it,
/// hands the file to that user, takes that user's id and keeps the socket
/// open until the squatter is destroyed.
class TSquatter {
public:
  explicit TSquatter(const std::string& path) {
    int ready[2];
    if (pipe(Hold) != 0 || pipe(ready) != 0)
      return;
    Child = fork();
    if (Child == 0) {
      close(Hold[1]);
      close(ready[0]);
      int s = socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          chown(path.c_str(), kOtherUser, kOtherUser) != 0 || setgid(kOtherUser) != 0 ||
          setuid(kOtherUser) != 0)
        _exit(1);
      [[maybe_unused]] ssize_t w = write(ready[1], "r", 1);
      char c;
      [[maybe_unused]] ssize_t r = read(Hold[0], &c, 1); // until the parent lets go
      _exit(0);
    }
    close(Hold[0]);
    close(ready[1]);
    char c;
    Planted = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~TSquatter() {
    close(Hold[1]);
    if (Child > 0)
      waitpid(Child, nullptr, 0);
  }
  TSquatter(const TSquatter&) = delete;
  TSquatter& operator=(const TSquatter&) = delete;

  bool Planted = false;

private:
  int Hold[2] = {-1, -1};
  pid_t Child = -1;
};

bool SocketAnswersAt(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool answers = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return answers;
}

std::string MakeDirectory(const std::string& path, uid_t owner, mode_t mode) {
  mkdir(path.c_str(), 0700);
  EXPECT_EQ(chown(path.c_str(), owner, owner), 0) << path;
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
  return path;
}

// A socket of the instance's class planted by another user (in the user's own
// directory, in a directory of another user, in one that others may write,
// or in a squatted fallback directory) is not found, and where the user's
// directory is usable the real window still is found and reached.
TEST(ShellSocketDirectoryTest, SocketPlantedByAnotherUserIsNeitherFoundNorBelieved) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting a socket as another user needs root (run the suite as root)";
  char baseTemplate[] = "/tmp/kv-shell-squat-XXXXXX";
  ASSERT_NE(mkdtemp(baseTemplate), nullptr);
  const std::string base = MakeDirectory(baseTemplate, 0, 0755);
  const std::string fallback = base + "/kelvimoran-0";
  const std::string name = "/kelvimoran-shell.TSHELLTESTFORM";
  struct Case {
    const char* What;
    const char* Runtime; // XDG_RUNTIME_DIR below base; null: unset, the fallback is squatted
    uid_t Owner;         // of the squatted directory
    mode_t Mode;
    bool FormReachable; // the real window is published somewhere trusted
  };
  const Case cases[] = {
      {"own runtime directory", "own", 0, 0700, true},
      {"runtime directory of another user", "other", kOtherUser, 0700, true},
      {"runtime directory others may write", "open", 0, 0777, true},
      {"fallback created by another user", nullptr, kOtherUser, 0700, false},
      {"fallback others may write", nullptr, 0, 0777, false},
  };
  ScopedEnv tmpdir("TMPDIR", base.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove_all(fallback);
    const std::string squatted = c.Runtime ? base + "/" + c.Runtime : fallback;
    MakeDirectory(squatted, c.Owner, c.Mode);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.Runtime ? squatted.c_str() : nullptr);
    TSquatter squatter(squatted + name);
    ASSERT_TRUE(squatter.Planted);
    ASSERT_TRUE(SocketAnswersAt(squatted + name)); // live: only ownership tells it apart
    EXPECT_EQ(InChild([] { return FindWindowByClass("TShellTestForm") == kNoWindow ? 0 : 1; }), 0);

    TApplication app(nullptr);
    TRecordingForm* form = nullptr;
    app.CreateForm(form);
    app.ShowMainForm = false;
    int status = InChild([] {
      TWindowHandle h = FindWindowByClass("TShellTestForm");
      if (h == kNoWindow)
        return 1;
      return PostWindowMessage(h, kTestMessage, 31, 0) ? 0 : 2;
    });
    TTimer stopper(nullptr);
    stopper.SetInterval(200);
    stopper.SetOnTimer([&](TComponent*) { app.Terminate(); });
    app.Run();
    if (c.FormReachable) {
      EXPECT_EQ(status, 0);
      ASSERT_EQ(form->Received.size(), 1u);
      EXPECT_EQ(form->Received[0].WParam, 31u);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(form->Received.empty());
    }
  }
  std::filesystem::remove_all(base);
}

// The socket directory is the runtime directory only when it is the user's
// own with mode 0700; otherwise the fallback below TMPDIR, made private here.
TEST(ShellSocketDirectoryTest, RuntimeDirectoryUsedOnlyWhenPrivateElseFallbackCreated) {
  char baseTemplate[] = "/tmp/kv-shell-dir-XXXXXX";
  ASSERT_NE(mkdtemp(baseTemplate), nullptr);
  const std::string base = baseTemplate;
  const std::string fallback = base + "/kelvimoran-" + std::to_string(geteuid());
  ScopedEnv tmpdir("TMPDIR", base.c_str());
  struct Case {
    const char* What;
    mode_t Mode; // of the runtime directory; 0: XDG_RUNTIME_DIR unset
    bool UsesRuntime;
  } cases[] = {{"private", 0700, true},
               {"readable by others", 0755, false},
               {"writable by the group", 0770, false},
               {"unset", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove_all(fallback);
    const std::string runtime = base + "/runtime";
    mkdir(runtime.c_str(), 0700);
    ASSERT_EQ(chmod(runtime.c_str(), c.Mode ? c.Mode : 0700), 0);
    ScopedEnv env("XDG_RUNTIME_DIR", c.Mode ? runtime.c_str() : nullptr);
    TSocketDirectory directory;
    ASSERT_TRUE(OwnSocketDirectory(directory));
    EXPECT_EQ(directory.Owner, geteuid());
    EXPECT_EQ(directory.Path, c.UsesRuntime ? runtime : fallback);
    EXPECT_TRUE(IsPrivateDirectory(directory.Path, geteuid()));
  }
  // A link to a private directory is not the directory itself.
  std::filesystem::remove_all(fallback);
  const std::string target = base + "/target";
  mkdir(target.c_str(), 0700);
  ASSERT_EQ(symlink(target.c_str(), fallback.c_str()), 0);
  ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
  TSocketDirectory directory;
  EXPECT_FALSE(OwnSocketDirectory(directory));
  std::filesystem::remove_all(base);
}
