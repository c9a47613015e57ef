// The companion program's commands over the shell's window lookup and
// message posting and the platform's INI writer.
#include "tools/KelvimoranCtl.h"

#include "service/InstanceProtocol.h"
#include "shell/Profile.h"
#include "shell/Window.h"

namespace {

constexpr const char* kUsage = "usage: kelvimoran-ctl popup on|off   switch the pop-up closer\n"
                               "       kelvimoran-ctl reload         re-read option.ini\n"
                               "       kelvimoran-ctl stop           end the running instance\n"
                               "       kelvimoran-ctl status         exit 0 when it runs, else 1\n";

/// Posts message to the running instance; false with a message on err.
bool PostToInstance(uint32_t message, std::ostream& err) {
  TWindowHandle instance = FindWindowByClass(kInstanceClass);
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

} // namespace

int RunKelvimoranCtl(const std::vector<std::string>& args, const std::string& directory,
                     std::ostream& out, std::ostream& err) {
  std::string command = args.empty() ? std::string() : args[0];
  if (command == "help" || command == "--help" || command == "-h") {
    out << kUsage;
    return 0;
  }
  if (command == "popup" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
    std::string file = directory + kOptionFileName;
    std::string value = args[1] == "on" ? kPopupOn : kPopupOff;
    std::string error;
    if (!SetProfileString(kOptionSection, kPopupKey, value, file, error)) {
      err << "kelvimoran-ctl: cannot write " << file << ": " << error << "\n";
      return 1;
    }
    if (!PostToInstance(kOptionChangedMessage, err)) {
      err << "kelvimoran-ctl: POPUP=" << value << " is saved in " << file
          << " and applies at the next start\n";
      return 1;
    }
    out << "kelvimoran-ctl: pop-up closer switched " << args[1] << "\n";
    return 0;
  }
  if (command == "reload" && args.size() == 1) {
    if (!PostToInstance(kOptionChangedMessage, err))
      return 1;
    out << "kelvimoran-ctl: kelvimoran re-reads " << directory << kOptionFileName << "\n";
    return 0;
  }
  if (command == "stop" && args.size() == 1) {
    if (!PostToInstance(kStopMessage, err))
      return 1;
    out << "kelvimoran-ctl: kelvimoran was asked to stop\n";
    return 0;
  }
  if (command == "status" && args.size() == 1) {
    bool running = FindWindowByClass(kInstanceClass) != kNoWindow;
    out << (running ? "kelvimoran is running\n" : "kelvimoran is not running\n");
    return running ? 0 : 1;
  }
  err << kUsage;
  return 2;
}
