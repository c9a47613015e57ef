// Where the local certificate authority lives and how its key is kept: one
// interface, one body per platform.
#pragma once

#include <string>

/// The user's folder for the CA file, with a trailing separator; created
/// (only the user may enter it) when missing. Empty with a reason in error
/// when it cannot be had.
std::string CaDirectory(std::string& error);

/// "user@machine" of the process, for the CA's subject.
std::string CaOwnerName();

enum class TNewFileResult { Created, Exists, Failed };

/// Writes a new file that only the user can read. Never replaces an existing
/// file: another process that created it first wins (Exists).
TNewFileResult WriteNewPrivateFile(const std::string& path, const std::string& bytes,
                                   std::string& error);

/// The whole file; false with a reason in error.
bool ReadPrivateFile(const std::string& path, std::string& bytes, std::string& error);

/// The PEM label under which the protected key is stored.
const char* ProtectedKeyLabel();
/// Seals the DER private key so that only this user on this machine can open
/// it (the file's access rights on POSIX, the data-protection API on Windows).
bool ProtectKey(const std::string& der, std::string& sealed, std::string& error);
bool UnprotectKey(const std::string& sealed, std::string& der, std::string& error);

/// Adds the DER certificate to, or removes it from, the current user's
/// trusted root store; false with a reason where there is no such store.
bool InstallRootCertificate(const std::string& der, std::string& error);
bool UninstallRootCertificate(const std::string& der, std::string& error);
