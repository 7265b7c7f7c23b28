// The runtime folder of a running receiving client: its hand-over socket (kavosms.sock), the
// socket's lock file (kavosms.sock.lock) and, for kavosmsd, its status file (kavosms.status).
//   --instance NAME   RUNTIME_ROOT/NAME, RUNTIME_ROOT being $KAVO_RUNTIME_ROOT when it is an
//                     absolute path, else /run/kavosms (one daemon per modem under systemd);
//   --data-dir DIR    DIR itself, so that two daemons of one user with two data folders run
//                     side by side;
//   neither           the user's own: $XDG_RUNTIME_DIR, else a 0700 folder kavosms-UID in the
//                     temporary directory (kavosms and a plain kavosmsd share it, so only one
//                     of them runs).
#pragma once

#include <stdexcept>
#include <string>

inline constexpr const char* kSocketFileName = "kavosms.sock";
inline constexpr const char* kStatusFileName = "kavosms.status";

std::string RuntimeRoot();

// A runtime folder that is missing and cannot be made, or that is not this user's to use;
// what() names the folder and says what to do about it.
class RuntimeDirError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Letters, digits and "-_.:@", not beginning with a dot, at most 64 bytes: a folder name
// that systemd's instance names (%i) fit.
bool ValidInstanceName(const std::string& name);

// The user's own folder. With create, the fallback folder is made when missing; a fallback
// folder that cannot be made or is not ours alone is refused (RuntimeDirError).
std::string DefaultRuntimeDirectory(bool create);

// The folder for instance (when not empty), else dataDir (when not empty), else the user's
// own. With create the instance folder is made (0750) when missing, and a folder that cannot
// be made, that another user owns, that others may write or that we may not write is
// refused (RuntimeDirError); a bad name is refused too (std::runtime_error).
std::string RuntimeDirectory(const std::string& instance, const std::string& dataDir, bool create);

// The runtime folder of the kavosmsd that runs (or ran) with dataDir, found through the
// status files that name it: in dataDir itself, in each instance folder under the root and
// in the user's own folder. One whose daemon still runs comes first. Empty when none names it.
std::string FindRuntimeOfDataDir(const std::string& dataDir);

// Where a tool (kavo-handover, kavo-status) finds the daemon meant by --instance NAME or
// --data-dir DIR, or the user's own client when both are empty. Throws std::runtime_error
// as RuntimeDirectory does.
std::string LocateRuntimeDirectory(const std::string& instance, const std::string& dataDir);
