// Linux: the system store (/usr/local/share/ca-certificates, then
// update-ca-certificates; root only), which most programs read, and the
// invoking user's NSS database ($HOME/.pki/nssdb, through certutil), which
// Chromium and other NSS programs read. Both entries are named after the
// CA's fingerprint, so uninstall removes exactly what install added.
#include "tools/CaTrust.h"

#include "tls/LocalCA.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Each CA gets its own file, named by its fingerprint tag, so uninstall removes only the file that
// install wrote for that CA.
constexpr const char* kSystemFolder = "/usr/local/share/ca-certificates";

/// Where one store's outcome goes.
struct TReport {
  std::ostream& Out;
  std::ostream& Err;
  // Set by every Did, including the "already holds" and "does not hold" outcomes, so TrustCa
  // succeeds when at least one store ends in the wanted state.
  bool Done = false;
  void Did(const std::string& what) {
    Out << "kelvimoran-ctl: " << what << "\n";
    Done = true;
  }
  void CouldNot(const std::string& what) { Err << "kelvimoran-ctl: " << what << "\n"; }
};

/// The first 16 hex digits of the certificate's SHA-256 fingerprint.
std::string Tag(const TLocalCA& ca) {
  // Hashes the certificate with SHA-256 and prints its first 8 bytes as 16 lowercase hex digits.
  // Each snprintf writes two digits and a NUL, which the next call overwrites; the last NUL at
  // hex[16] ends the string.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(ca.Certificate(), EVP_sha256(), md, &n) || n < 8)
    throw ELocalCAError("cannot take the CA's fingerprint");
  char hex[17];
  for (size_t i = 0; i < 8; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

/// The program's path: name looked up on PATH, then in the system folders
/// (sudo and su may leave those out); empty when it is not installed.
std::string FindProgram(const std::string& name) {
  // An unset PATH counts as empty, so only the appended system folders are searched. The first
  // executable match wins, so a PATH entry shadows the system folders.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::istringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder;
    candidate += '/';
    candidate += name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

struct TRunResult {
  // Stays -1 when the child was not waited for or did not exit normally. 126 means the child could
  // not set up its descriptors or switch user, and 127 means execv failed.
  int Code = -1;
  std::string Output; // standard output and error together
};

/// Runs the program with its arguments, as user when given (its groups and
/// home too), and waits for it.
TRunResult Run(const std::vector<std::string>& argv, const passwd* user) {
  TRunResult result;
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the executed program. The dup2 copies on 1 and 2 are not
  // close-on-exec, so the program's output still reaches the pipe.
  if (pipe2(out, O_CLOEXEC) != 0) {
    result.Output = std::strerror(errno);
    return result;
  }
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0)
      _exit(126);
    // Groups go first, then the gid, then the uid, because after setuid drops root the group calls
    // are no longer permitted. HOME is set so the program finds the user's files and not root's.
    if (user && (initgroups(user->pw_name, user->pw_gid) != 0 || setgid(user->pw_gid) != 0 ||
                 setuid(user->pw_uid) != 0 || setenv("HOME", user->pw_dir, 1) != 0))
      _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its write end so that read sees end of file once the child exits. A failed
  // fork leaves child at -1, and the read then ends at once.
  close(out[1]);
  char chunk[4096];
  for (;;) {
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    // Only about 64 KiB of output is kept, but the pipe is still drained to its end so that the
    // child never blocks on a full pipe.
    if (result.Output.size() < 65536)
      result.Output.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
    result.Code = WEXITSTATUS(status);
  while (!result.Output.empty() && result.Output.back() == '\n')
    result.Output.pop_back();
  return result;
}

// Gives the first line of the output, or the exit code when the program printed nothing, for
// example "exit code 127" after a failed execv.
std::string Why(const TRunResult& r) {
  if (r.Output.empty())
    return "exit code " + std::to_string(r.Code);
  return r.Output.substr(0, r.Output.find('\n'));
}

/// The file's bytes; empty when it cannot be read.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Uses lstat, so a link at the path counts as existing even when it points nowhere.
  return lstat(path.c_str(), &st) == 0;
}

void SystemStore(const TLocalCA& ca, bool install, TReport& report) {
  const std::string file = std::string(kSystemFolder) + "/kelvimoran-" + Tag(ca) + ".crt";
  const std::string lead = "the system store: ";
  if (geteuid() != 0) {
    report.CouldNot(lead + "not changed, that needs root (sudo kelvimoran-ctl ca " +
                    (install ? "install)" : "uninstall)"));
    return;
  }
  const std::string update = FindProgram("update-ca-certificates");
  const std::string pem = ca.CertificatePem();
  bool present = Exists(file);
  // A file of this name that holds other bytes is left alone in both directions. It is neither
  // overwritten nor removed.
  if (present && Contents(file) != pem) {
    report.CouldNot(lead + file + " holds another certificate; left as it is");
    return;
  }
  // A store already in the wanted state counts as done, even when update-ca-certificates is
  // missing.
  if (install ? present : !present) {
    report.Did(lead + (install ? "already holds " : "does not hold ") + file);
    return;
  }
  if (update.empty()) {
    report.CouldNot(lead + "not changed, update-ca-certificates is not installed (package "
                           "ca-certificates)");
    return;
  }
  if (install) {
    mkdir(kSystemFolder, 0755);
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse a file or follow a link that
    // appeared at the path.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool written = fd >= 0 && write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    if (fd >= 0)
      close(fd);
    if (!written) {
      report.CouldNot(lead + "cannot write " + file + ": " + std::strerror(errno));
      // The partial file is removed; otherwise a later install would find other bytes there and
      // refuse.
      unlink(file.c_str());
      return;
    }
  } else if (unlink(file.c_str()) != 0) {
    report.CouldNot(lead + "cannot remove " + file + ": " + std::strerror(errno));
    return;
  }
  TRunResult r = Run({update}, nullptr);
  if (r.Code != 0) {
    // On install, the new file is taken back so the folder does not keep a certificate the store
    // never took in. After an uninstall, the removal stands.
    if (install)
      unlink(file.c_str());
    report.CouldNot(lead + "update-ca-certificates failed: " + Why(r));
    return;
  }
  report.Did(lead + (install ? "added " : "removed ") + file + " and ran update-ca-certificates");
}

void NssDatabase(const TLocalCA& ca, bool install, TReport& report) {
  // Under sudo the invoking user's database, made and changed as that user.
  const passwd* user = nullptr;
  std::string home;
  // Applies only as root with SUDO_USER set. A SUDO_USER with uid 0 is treated as no sudo, so
  // root's own home is used.
  if (const char* sudoUser = std::getenv("SUDO_USER"); sudoUser && geteuid() == 0) {
    user = getpwnam(sudoUser);
    if (user && user->pw_uid == 0)
      user = nullptr;
    if (user)
      home = user->pw_dir;
  }
  if (!user) {
    if (const char* h = std::getenv("HOME"); h && *h)
      home = h;
    else if (const passwd* self = getpwuid(geteuid()))
      home = self->pw_dir;
  }
  const std::string db = home + "/.pki/nssdb";
  const std::string lead = "the NSS database " + db + ": ";
  const std::string nickname = "Kelvimoran local CA " + Tag(ca);
  const std::string certutil = FindProgram("certutil");
  if (home.empty()) {
    report.CouldNot("the NSS database: not changed, no home folder");
    return;
  }
  if (certutil.empty()) {
    report.CouldNot(lead + "not changed, certutil is not installed (package libnss3-tools)");
    return;
  }
  const std::string where = "sql:" + db;
  // certutil -L exits 0 only when the nickname is in the database. Without cert9.db the database
  // was never made, so the CA cannot be in it.
  bool exists = Exists(db + "/cert9.db");
  bool present = exists && Run({certutil, "-L", "-d", where, "-n", nickname}, user).Code == 0;
  if (install ? present : !present) {
    report.Did(lead + (install ? "already holds \"" : "does not hold \"") + nickname + "\"");
    return;
  }
  std::string created;
  if (install && !exists) {
    // Both programs run as the target user so that the folder and the database belong to that
    // user. Mode 0700 keeps the folder private.
    TRunResult r = Run({"/bin/mkdir", "-p", "-m", "0700", db}, user);
    if (r.Code == 0)
      r = Run({certutil, "-N", "-d", where, "--empty-password"}, user);
    if (r.Code != 0) {
      report.CouldNot(lead + "cannot create it: " + Why(r));
      return;
    }
    created = " (made it)";
  }
  TRunResult r;
  if (install) {
    char temp[] = "/tmp/kelvimoran-ca-XXXXXX";
    int fd = mkstemp(temp);
    const std::string pem = ca.CertificatePem();
    // mkstemp creates the file with mode 0600, owned by the current user. Mode 0644 lets certutil
    // read it after Run switches to the invoking user.
    bool written = fd >= 0 && fchmod(fd, 0644) == 0 &&
                   write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    if (fd >= 0)
      close(fd);
    if (written)
      r = Run({certutil, "-A", "-d", where, "-n", nickname, "-t", "C,,", "-a", "-i", temp}, user);
    else
      r.Output = std::string("cannot write a temporary file: ") + std::strerror(errno);
    if (fd >= 0)
      unlink(temp);
  } else {
    r = Run({certutil, "-D", "-d", where, "-n", nickname}, user);
  }
  if (r.Code != 0) {
    report.CouldNot(lead + (install ? "cannot add \"" : "cannot remove \"") + nickname +
                    "\": " + Why(r));
    return;
  }
  report.Did(lead + (install ? "added \"" : "removed \"") + nickname + "\"" + created);
}

} // namespace

bool TrustCa(const TLocalCA& ca, bool install, std::ostream& out, std::ostream& err) {
  TReport report{out, err};
  // Both stores are always tried, in this order. A failure in the first does not stop the second.
  SystemStore(ca, install, report);
  NssDatabase(ca, install, report);
  return report.Done;
}
