// What the daemon tells systemd when it runs as a Type=notify unit (sd_notify(3)): READY=1
// once it runs, STATUS= with each status line, WATCHDOG=1 while its threads make progress,
// STOPPING=1 when it ends. A build without libsystemd, or a daemon started outside a unit
// (no NOTIFY_SOCKET), tells nothing.
#pragma once

#include <chrono>
#include <string>

// Sends one state line ("READY=1", "STATUS=..."), made visible (base/visible_text.h): it
// stays one field whatever its text holds.
void NotifySystemd(const std::string& state);

// The watchdog time the unit asks for (WatchdogSec=, through WATCHDOG_USEC); zero when there
// is none, or without libsystemd.
std::chrono::milliseconds WatchdogTime();

// Whether the stream fd goes to the journal: JOURNAL_STREAM names its device and inode.
bool StreamGoesToJournal(int fd);
