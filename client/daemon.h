// kavosmsd: the receiving client without windows, for servers. The same threads, modem and
// service behaviour as the windowed client; settings from smsdatabase.mdb next to the
// program; status texts on standard output, one time-stamped line each.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "client/datamodul.h"

// Exit codes of kavosmsd.
enum DaemonExit : int {
    DaemonStopped = 0,        // ended by SIGTERM or SIGINT
    DaemonFailed = 1,         // the hand-over socket or another resource could not be had
    DaemonBadSettings = 2,    // settings file missing, unreadable or incomplete
    DaemonLoginRefused = 3,   // the service refused the login
};

// "YYYY-MM-DD HH:MM:SS text" in local time, without a line end.
std::string StatusLine(std::time_t when, const std::string& text);

// What the daemon cannot run without, named for the operator (UTF-8); empty when the row
// is complete.
std::string MissingSettings(const TSettingsRow& row);

// The whole run; returns the exit code. Blocks SIGTERM and SIGINT in the calling thread
// (call it before any other thread exists) and takes them through a signal descriptor.
int RunDaemon(const std::string& programDir);
