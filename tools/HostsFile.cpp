// The parts of the hosts file's handling that are the same everywhere.
#include "tools/HostsFile.h"

std::string HostsBackupPath(const std::string& path) { return path + ".kelvimoran-backup"; }
