// The companion program's commands over the shell's window lookup and
// message posting, the platform's INI writer and its start at log-on. Each
// command is one row of the command table.
#include "tools/KelvimoranCtl.h"

#include "Version.h"
#include "service/InstanceProtocol.h"
#include "shell/Profile.h"
#include "shell/Window.h"
#include "tools/Autostart.h"
#include "tools/CtlBlock.h"
#include "tools/CtlHttps.h"
#include "tools/CtlStats.h"
#include "tools/HostsFile.h"
#include "tools/InstanceLookup.h"

#include <iomanip>
#include <sstream>

namespace {

/// What a command works with.
struct TContext {
  // Popup and Https build the option file's path by appending the file name directly to this
  // string, so it must already end in a separator.
  const std::string& Directory; // of the executables and option.ini, ending in a separator
  std::ostream& Out;
  std::ostream& Err;
};

/// One command: its name, the one argument it takes ("a|b" lists the
/// accepted words; empty: no argument), a line of help, its body, which
/// returns the exit code, and whether the argument may be left out.
struct TCommand {
  const char* Name;
  // An empty string means the command takes no argument; RunKelvimoranCtl tests this through its
  // first character.
  const char* Choices;
  const char* Help;
  int (*Run)(const TContext& context, const std::string& argument);
  // Only matters when Choices is non-empty: the command may then run with no argument, and Run
  // receives an empty string.
  bool Optional = false;
};

/// Posts message to the running instance; false with a message on err.
bool PostToInstance(uint32_t message, std::ostream& err) {
  // Both message parameters are posted as 0; only the message number carries meaning.
  TWindowHandle instance = FindInstance();
  if (instance == kNoWindow) {
    err << "kelvimoran-ctl: kelvimoran is not running\n";
    return false;
  }
  if (!PostWindowMessage(instance, message, 0, 0)) {
    err << "kelvimoran-ctl: the message could not be delivered to kelvimoran\n";
    return false;
  }
  return true;
}

int Popup(const TContext& c, const std::string& argument) {
  std::string file = c.Directory + kOptionFileName;
  // The argument has already passed IsChoice against "on|off", so anything other than "on" can
  // only be "off".
  std::string value = argument == "on" ? kPopupOn : kPopupOff;
  std::string error;
  if (!SetProfileString(kOptionSection, kPopupKey, value, file, error)) {
    c.Err << "kelvimoran-ctl: cannot write " << file << ": " << error << "\n";
    return 1;
  }
  // The option is written before the message is posted, so the instance re-reads a value that is
  // already on disk; if no instance answers, the value stays saved but the exit code is still 1.
  if (!PostToInstance(kOptionChangedMessage, c.Err)) {
    c.Err << "kelvimoran-ctl: POPUP=" << value << " is saved in " << file
          << " and applies at the next start\n";
    return 1;
  }
  c.Out << "kelvimoran-ctl: pop-up closer switched " << argument << "\n";
  return 0;
}

int Https(const TContext& c, const std::string& argument) {
  std::string file = c.Directory + kOptionFileName;
  // This follows the same write-then-notify order as Popup, using the HTTPS key and its two
  // values.
  std::string value = argument == "on" ? kHttpsOn : kHttpsOff;
  std::string error;
  if (!SetProfileString(kOptionSection, kHttpsKey, value, file, error)) {
    c.Err << "kelvimoran-ctl: cannot write " << file << ": " << error << "\n";
    return 1;
  }
  if (!PostToInstance(kOptionChangedMessage, c.Err)) {
    c.Err << "kelvimoran-ctl: HTTPS=" << value << " is saved in " << file
          << " and applies at the next start\n";
    return 1;
  }
  c.Out << "kelvimoran-ctl: HTTPS responder switched " << argument << "\n";
  return 0;
}

int Ca(const TContext& c, const std::string& argument) {
  // The word passed on is already one of export, install or uninstall.
  return RunCaCommand(argument, c.Out, c.Err);
}

int Reload(const TContext& c, const std::string&) {
  if (!PostToInstance(kOptionChangedMessage, c.Err))
    return 1;
  c.Out << "kelvimoran-ctl: kelvimoran re-reads " << c.Directory << "option.ini\n";
  return 0;
}

int Stop(const TContext& c, const std::string&) {
  // The close request is only posted; the command returns without waiting for the instance to end.
  if (!PostToInstance(kWmClose, c.Err))
    return 1;
  c.Out << "kelvimoran-ctl: kelvimoran was asked to stop\n";
  return 0;
}

int Status(const TContext& c, const std::string&) {
  TWindowHandle instance = FindInstance();
  bool running = instance != kNoWindow;
  c.Out << (running ? "kelvimoran is running\n" : "kelvimoran is not running\n");
  if (!running)
    return 1;
  c.Out << HttpsStatus(c.Directory);
  TStatsReport report;
  // If the statistics query fails, only the statistics lines are left out; the exit code stays 0
  // because the instance runs.
  if (QueryStats(instance, report))
    c.Out << StatsStatusLines(report);
  return 0;
}

/// The running instance's statistics, as text or (--json) as one JSON object.
int Stats(const TContext& c, const std::string& argument) {
  TWindowHandle instance = FindInstance();
  if (instance == kNoWindow) {
    c.Err << "kelvimoran-ctl: kelvimoran is not running\n";
    return 1;
  }
  TStatsReport report;
  if (!QueryStats(instance, report)) {
    c.Err << "kelvimoran-ctl: kelvimoran gave no statistics\n";
    return 1;
  }
  // The argument is either "--json" or, when it was left out, empty, which selects the text form.
  c.Out << (argument == "--json" ? StatsJson(report) : StatsText(report));
  return 0;
}

/// on: registers the kelvimoran executable beside this program; off removes
/// the registration; status exits 0 when one exists.
int Autostart(const TContext& c, const std::string& argument) {
  std::string error;
  if (argument == "on") {
    std::string command = AutostartCommand(c.Directory);
    if (!SetAutostart(command, error)) {
      c.Err << "kelvimoran-ctl: cannot register the start at log-on: " << error << "\n";
      return 1;
    }
    c.Out << "kelvimoran-ctl: kelvimoran starts at log-on: " << command << "\n";
    return 0;
  }
  if (argument == "off") {
    bool removed = false;
    if (!ClearAutostart(removed, error)) {
      c.Err << "kelvimoran-ctl: cannot remove the start at log-on: " << error << "\n";
      return 1;
    }
    c.Out << (removed ? "kelvimoran-ctl: kelvimoran no longer starts at log-on\n"
                      : "kelvimoran-ctl: kelvimoran was not started at log-on\n");
    return 0;
  }
  std::string command;
  // When ReadAutostart fails with an empty error, there is simply no registration; a non-empty
  // error is printed as well, and both cases exit 1.
  if (ReadAutostart(command, error)) {
    c.Out << "kelvimoran starts at log-on: " << command << "\n";
    return 0;
  }
  if (!error.empty())
    c.Err << "kelvimoran-ctl: " << error << "\n";
  c.Out << "kelvimoran does not start at log-on\n";
  return 1;
}

// The table order is also the order of the usage lines; "block" and "--version" are handled
// separately in RunKelvimoranCtl.
const TCommand kCommands[] = {
    {"popup", "on|off", "switch the pop-up closer", Popup},
    {"https", "on|off", "switch the HTTPS responder on 127.0.0.1:443", Https},
    {"ca", "export|install|uninstall", "print the local CA, or trust it here", Ca},
    {"reload", "", "re-read option.ini", Reload},
    {"stop", "", "end the running instance", Stop},
    {"status", "", "exit 0 when it runs, else 1", Status},
    {"stats", "--json", "what the responder answered since it started", Stats, true},
    {"autostart", "on|off|status", "start kelvimoran at log-on (Windows)", Autostart},
};

/// True when argument is one of the words of choices ("a|b|c").
bool IsChoice(std::string_view choices, std::string_view argument) {
  // For choices "on|off" and argument "off": the first bar is at 2 and "on" does not match; the
  // prefix "on|" is removed, the next find gives npos, and substr(0, npos) is "off", so it
  // matches.
  for (;;) {
    size_t bar = choices.find('|');
    // An empty argument never matches, even when choices holds an empty word such as in "a||b".
    if (!argument.empty() && choices.substr(0, bar) == argument)
      return true;
    if (bar == std::string_view::npos)
      return false;
    choices.remove_prefix(bar + 1);
  }
}

/// One line of the usage text: lead ("usage: " or blank), call, help.
void UsageLine(std::ostream& text, const char* lead, const std::string& call, const char* help) {
  // "usage: " is exactly 7 characters, so right-aligning the lead in 7 columns and padding the
  // call to 40 lines up every help text in one column.
  text << std::right << std::setw(7) << lead << std::left << std::setw(40) << call << help << "\n";
}

std::string Usage() {
  std::ostringstream text;
  const char* lead = "usage: ";
  for (const TCommand& command : kCommands) {
    std::string call = std::string("kelvimoran-ctl ") + command.Name;
    if (*command.Choices)
      call += command.Optional ? std::string(" [") + command.Choices + "]"
                               : std::string(" ") + command.Choices;
    UsageLine(text, lead, call, command.Help);
    // Only the first line carries "usage: "; every later line gets blanks of the same width.
    lead = "";
  }
  UsageLine(text, lead, "kelvimoran-ctl block SUBCOMMAND ...",
            "route ad hosts to 127.0.0.1 (see block)");
  UsageLine(text, lead, "kelvimoran-ctl --version", "print the version");
  return text.str();
}

} // namespace

int RunKelvimoranCtl(const std::vector<std::string>& args, const std::string& directory,
                     std::ostream& out, std::ostream& err) {
  // With no arguments the name is empty, matches no command, and leads to the usage text and exit
  // 2.
  std::string name = args.empty() ? std::string() : args[0];
  if (name == "help" || name == "--help" || name == "-h") {
    out << Usage();
    return 0;
  }
  // "--version" counts only when it stands alone; with more arguments it falls through to the
  // usage text.
  if (name == "--version" && args.size() == 1) {
    out << "kelvimoran-ctl " << kKelvimoranVersion << "\n";
    return 0;
  }
  if (name == "block")
    return RunBlockCommand({args.begin() + 1, args.end()}, SystemHostsPath(), out, err);
  for (const TCommand& command : kCommands) {
    if (name != command.Name)
      continue;
    // For {"stats"}: Choices is set, there is one argument and the command is Optional, so this is
    // false and exactly one element is required; {"popup"} gives true and then fails the size
    // check.
    bool takesArgument = *command.Choices != '\0' && (args.size() > 1 || !command.Optional);
    if (args.size() != (takesArgument ? 2u : 1u) ||
        (takesArgument && !IsChoice(command.Choices, args[1])))
      break;
    return command.Run(TContext{directory, out, err}, takesArgument ? args[1] : std::string());
  }
  err << Usage();
  return 2;
}
