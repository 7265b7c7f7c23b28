// kavosmsd: the receiving client without windows, for servers. The same threads, modem and
// service behaviour as the windowed client; settings from smsdatabase.mdb in its data folder
// (settings/data_dir.h); status texts on standard output, one line each (time-stamped where
// no journal stamps them), and its health in a status file beside the hand-over socket
// (receiver/health.h).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "modem/port_scan.h"
#include "settings/datamodul.h"

// Exit codes of kavosmsd.
enum DaemonExit : int {
    DaemonStopped = 0,        // ended by SIGTERM or SIGINT
    DaemonFailed = 1,         // the hand-over socket or another resource could not be had, or a
                              // worker thread ended on a failure
    DaemonBadSettings = 2,    // settings file missing, unreadable or incomplete; wrong use
    DaemonLoginRefused = 3,   // the service refused the login
    DaemonNoRuntimeDir = 4,   // the runtime folder is missing and cannot be made, or is not ours to use
};

// The daemon's status lines go to a journal, where a text that comes every few seconds (the
// starter's "port busy" while the port is missing) would pile up; the window just overwrites
// its line. A text that repeats is printed once; while it keeps coming it is printed again,
// with how often it came since, at most every 10 minutes, and once more with that count
// when another text follows. Not thread-safe: the caller serialises.
class CStatusRepeats {
public:
    struct Line {
        std::time_t when;
        std::string text;
    };
    static constexpr std::time_t kReprintSeconds = 600;

    // The lines to print, in order, for text shown at when.
    std::vector<Line> Take(std::time_t when, const std::string& text);

private:
    std::optional<Line> Pending();

    std::string m_last;
    bool m_any = false;
    std::time_t m_lastPrinted = 0;
    std::time_t m_lastSeen = 0;
    int m_repeats = 0;  // times m_last came since it was last printed
};

// What the daemon cannot run without, named for the operator (UTF-8); empty when the row
// is complete.
std::string MissingSettings(const TSettingsRow& row);

// ModemManager probes new serial ports and may hold or disturb the modem: when it runs and
// udev does not mark the modem's USB device for it to ignore, the line that says so, with
// the udev rule for the device's ids (UTF-8); empty otherwise (also for a port that is not
// USB, or is missing).
std::string ModemManagerAdvice(const std::string& port, const PortScanRoots& roots);

// The command line: kavosmsd [--data-dir DIR] [--instance NAME] [--trace-at FILE]
struct DaemonOptions {
    std::string dataDir;   // empty: the data folder's usual choice
    std::string instance;  // empty: the runtime folder follows --data-dir, else the user's own
    std::string traceAt;   // the AT trace file; empty: $KAVO_TRACE_AT, else none
    bool help = false;
};
// Nothing on wrong use; *error then says what is wrong.
std::optional<DaemonOptions> ParseDaemonArguments(int argc, const char* const* argv, std::string* error);
extern const char kDaemonUsage[];

// The whole run; returns the exit code. Blocks SIGTERM and SIGINT in the calling thread
// (call it before any other thread exists) and takes them through a signal descriptor.
int RunDaemon(const DaemonOptions& options);
