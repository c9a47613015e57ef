// The companion program's commands: arguments, the option file it writes
// and the messages it posts to a running instance.
#include "tools/KelvimoranCtl.h"
#include "service/StatsProtocol.h"
#include "shell/Application.h"
#include "shell/Forms.h"
#include "shell/Profile.h"
#include "shell/Timer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Each test gets its own folder; Directory ends with the path separator, and the command's option
// file is option.ini inside it.
class KelvimoranCtlTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir =
        fs::temp_directory_path() /
        ("kv-ctl-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(Dir);
    Directory = Dir.string() + std::string(1, fs::path::preferred_separator);
    Ini = Directory + "option.ini";
    // A window of the instance's class shows a real instance on this machine; the tests that need
    // no instance, or their own, then skip.
    AnotherInstance = FindWindowByClass("TTKelvimoran20021") != kNoWindow;
  }
  void TearDown() override { fs::remove_all(Dir); }

  int Run(std::vector<std::string> args) {
    Out.str("");
    Err.str("");
    return RunKelvimoranCtl(args, Directory, Out, Err);
  }
  // Reads POPUP from the Kelvimoran section, or "none" when it is missing.
  std::string Popup() { return ReadProfileString("Kelvimoran", "POPUP", "none", Ini, 3000); }

  fs::path Dir;
  std::string Directory;
  std::string Ini;
  bool AnotherInstance = false;
  std::ostringstream Out;
  std::ostringstream Err;
};

/// An instance stand-in: an application whose main form has the instance's
/// class and records what reaches the hook.
class TInstance {
public:
  TInstance() {
    // The main form stays hidden, and OnMessage records the number of every message that reaches
    // the application.
    App.ShowMainForm = false;
    App.CreateForm(Form);
    App.OnMessage = [this](TMsg& msg, bool&) { Messages.push_back(msg.Message); };
  }
  class TForm1 : public TForm {
  public:
    // This class name is the one the fixture searches for, so this form counts as a running
    // instance.
    explicit TForm1(TComponent* owner) : TForm(owner, "TTKelvimoran20021") {}
  };
  /// Runs the loop for at most ms; false when it ended before (form closed).
  bool RunFor(uint32_t ms) {
    bool stopped = false;
    // The timer lives on the stack through App.Run. When it fires, it marks the stop as its own
    // and ends the loop; if the loop ends for another reason, such as the form closing, stopped
    // stays false.
    TTimer stopper(nullptr);
    stopper.SetInterval(ms);
    stopper.SetOnTimer([&](TComponent*) {
      stopped = true;
      App.Terminate();
    });
    App.Run();
    return stopped;
  }
  TApplication App;
  TForm1* Form = nullptr;
  std::vector<uint32_t> Messages;
};

// Every malformed call exits with 2 and prints the usage to Err, and none of them creates
// option.ini; --help exits with 0 and prints the usage to Out.
TEST_F(KelvimoranCtlTest, BadArgumentsShowTheUsage) {
  std::vector<std::vector<std::string>> cases = {
      {},        {"popup"}, {"popup", "maybe"}, {"popup", "on", "x"}, {"reload", "now"},
      {"start"}, {"ON"},    {"autostart"},      {"autostart", "yes"}, {"--version", "x"}};
  for (const auto& args : cases) {
    EXPECT_EQ(Run(args), 2);
    EXPECT_NE(Err.str().find("usage: kelvimoran-ctl"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(Ini));
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_NE(Out.str().find("popup on|off"), std::string::npos);
}

// With no instance, status prints to Out and exits with 1; popup still saves POPUP=1 but reports
// both the missing instance and the save, and it too exits with 1.
TEST_F(KelvimoranCtlTest, WithoutAnInstanceTheOptionIsSavedAndTheFailureSaid) {
  if (AnotherInstance)
    GTEST_SKIP() << "an instance runs on this machine";
  EXPECT_EQ(Run({"status"}), 1);
  EXPECT_EQ(Out.str(), "kelvimoran is not running\n");
  EXPECT_EQ(Run({"popup", "on"}), 1);
  EXPECT_NE(Err.str().find("not running"), std::string::npos);
  EXPECT_NE(Err.str().find("saved"), std::string::npos);
  EXPECT_EQ(Popup(), "1");
  EXPECT_EQ(Run({"reload"}), 1);
  EXPECT_EQ(Run({"stop"}), 1);
  EXPECT_NE(Err.str().find("not running"), std::string::npos);
}

TEST_F(KelvimoranCtlTest, PopupKeepsTheRestOfTheFile) {
  if (AnotherInstance)
    GTEST_SKIP() << "an instance runs on this machine";
  // The file's section is written "[kelvimoran]" with "popup=0", yet it is read as Kelvimoran;
  // POPUP=x in [First] must stay as it is.
  std::ofstream(Ini, std::ios::binary) << "[First]\r\nA=1\r\nPOPUP=x\r\n\r\n[kelvimoran]\r\n"
                                          "B = two\r\npopup=0\r\nC=3\r\n\r\n[Last]\r\nD=4\r\n";
  Run({"popup", "on"});
  EXPECT_EQ(Popup(), "1");
  Run({"popup", "off"});
  EXPECT_EQ(Popup(), "0");
  struct Key {
    const char* Section;
    const char* Name;
    const char* Value;
  } keys[] = {{"First", "A", "1"},
              {"First", "POPUP", "x"},
              {"Kelvimoran", "B", "two"},
              {"Kelvimoran", "C", "3"},
              {"Last", "D", "4"}};
  for (const Key& k : keys)
    EXPECT_EQ(ReadProfileString(k.Section, k.Name, "", Ini, 3000), k.Value) << k.Name;
}

TEST_F(KelvimoranCtlTest, UnwritableOptionFileIsReported) {
  // The write fails because a directory stands at the file's path, so the command exits with 1 and
  // names the path.
  fs::create_directories(Dir / "option.ini"); // a directory where the file should be
  EXPECT_EQ(Run({"popup", "on"}), 1);
  EXPECT_NE(Err.str().find("cannot write " + Ini), std::string::npos);
}

TEST_F(KelvimoranCtlTest, CommandsReachTheRunningInstance) {
  if (AnotherInstance)
    GTEST_SKIP() << "an instance runs on this machine";
  // The instance runs on this thread, so messages posted to it wait until RunFor pumps the loop.
  TInstance instance;
  EXPECT_EQ(Run({"status"}), 0);
  EXPECT_EQ(Out.str(), "kelvimoran is running\n");
  EXPECT_EQ(Run({"popup", "on"}), 0);
  EXPECT_EQ(Popup(), "1");
  EXPECT_EQ(Run({"reload"}), 0);
  EXPECT_TRUE(instance.RunFor(200));
  // The commands before this point must leave exactly two messages numbered 1775.
  EXPECT_EQ(std::count(instance.Messages.begin(), instance.Messages.end(), 1775u), 2);
  EXPECT_EQ(Run({"stop"}), 0);
  // The close message from stop ends the loop before the 3000 ms timer, so RunFor returns false.
  EXPECT_FALSE(instance.RunFor(3000)) << "the close message ends the instance's loop";
}

TEST_F(KelvimoranCtlTest, StatsPrintTheInstancesFiguresAsTextAndJson) {
  if (AnotherInstance)
    GTEST_SKIP() << "an instance runs on this machine";
  EXPECT_EQ(Run({"stats"}), 1);
  EXPECT_EQ(Err.str(), "kelvimoran-ctl: kelvimoran is not running\n");
  // An unknown format option and an extra argument both exit with 2.
  EXPECT_EQ(Run({"stats", "--yaml"}), 2);
  EXPECT_EQ(Run({"stats", "--json", "x"}), 2);

  TInstance instance;
  // Without a query answer, the instance gives no figures, and stats exits with 1.
  EXPECT_EQ(Run({"stats"}), 1) << "an instance that gives no figures";
  EXPECT_EQ(Err.str(), "kelvimoran-ctl: kelvimoran gave no statistics\n");
  TStatsReport report;
  report.Started = 1797157609; // 2026-12-13 10:26:49 UTC
  report.Uptime = 90061;       // 1 day, 1 hour, 1 minute, 1 second
  // The counts are set to 1, 2, 3 and so on, so each figure shows where it lands: HTTP banners are
  // 1, HTTPS 2 and certificate rejections 13.
  for (size_t i = 0; i < kStatCount; ++i)
    report.Counts[i] = i + 1;
  // The quote in the second name checks JSON escaping: it must come out as q\"uote.
  report.Hosts = {{"ads.example", 12}, {"q\"uote.example", 3}};
  // The answer lambda holds report by reference, so later changes to report reach later commands;
  // queries other than kStatsQuery get an empty reply.
  SetWindowQueryAnswer(instance.Form->Handle(), [&report](uint32_t query) {
    return query == kStatsQuery ? FormatStatsReply(report) : std::string();
  });

  ASSERT_EQ(Run({"stats", "--json"}), 0) << Err.str();
  EXPECT_EQ(Out.str(),
            "{\"started\":\"2026-12-13T10:26:49Z\",\"started_epoch\":1797157609,"
            "\"uptime_seconds\":90061,\"banners\":{\"http\":1,\"https\":2},"
            "\"requests\":{\"GET\":3,\"HEAD\":4,\"POST\":5,\"other\":6},"
            "\"unanswered\":{\"deadline\":7,\"evicted\":8,\"closed\":9,\"too_large\":10},"
            "\"tls\":{\"completed\":11,\"resumed\":12,\"failed\":{\"certificate_rejected\":13,"
            "\"other_alert\":14,\"not_tls\":15,\"deadline\":16,\"closed\":17,\"other_error\":18}},"
            "\"hosts\":[{\"name\":\"ads.example\",\"count\":12},"
            "{\"name\":\"q\\\"uote.example\",\"count\":3}]}\n");

  ASSERT_EQ(Run({"stats"}), 0);
  const std::string text = Out.str();
  const std::string head = "started                             2026-12-13 10:26:49 UTC\n"
                           "uptime                              1d 01:01:01\n\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\nbanners over HTTP                            1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nTLS failed: certificate rejected            13\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nmost requested hosts\n        12  ads.example\n"), std::string::npos)
      << text;

  ASSERT_EQ(Run({"status"}), 0);
  // Status sums the figures: banners 1+2=3, connections without a request 7+8+9+10=34, handshakes
  // 11+12=23, failures 13 through 18 = 93. The advice about ca install appears because rejections
  // (13) are not zero.
  EXPECT_EQ(Out.str(), "kelvimoran is running\n"
                       "since 2026-12-13 10:26:49 UTC: banners 3 (HTTP 1, HTTPS 2), connections "
                       "without a request 34, TLS handshakes 23, failed 93\n"
                       "browsers rejected the certificate 13 times (unknown CA or bad "
                       "certificate): run kelvimoran-ctl ca install to trust the local CA\n");
  // With no rejections, status must drop the advice line.
  report.Counts[static_cast<size_t>(TStat::TlsCertificateRejected)] = 0;
  ASSERT_EQ(Run({"status"}), 0);
  EXPECT_EQ(Out.str().find("ca install"), std::string::npos) << "no rejections, no advice";
}

} // namespace
