// A modem line played from a script instead of a serial port: the modem library's
// CWin32Port, linked in place of modem/serial_port.cpp, serves the bytes that a fuzz target
// queues and records what the library writes. One thread; no time passes: a wait finds bytes
// waiting or ends at once, as if its time had run out.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct ScriptedLine {
    // Bytes on their way, one entry per burst: a read after a wait takes at most one burst (or
    // the part of one that fits), so the cuts between bursts are the cuts between reads; a
    // read without a wait (a drain of what is there) takes all bursts that fit.
    std::deque<std::string> bursts;
    // Everything written, in order, one entry per Write.
    std::vector<std::string> written;
    // Called after each Write with the bytes written; the modem's answer is queued here.
    std::function<void(const std::string&)> onWrite;
    // Calls of the port's operations, to bound a pass.
    long waits = 0;
    long reads = 0;
    bool waited = false;  // the last wait found a burst

    // Queues bytes cut into bursts of burst bytes (0: one burst).
    void Queue(const std::string& bytes, size_t burst);
    // Bytes waiting on the line (bursts and those put back), for a target that empties it.
    std::string TakeAll();
    void Reset();
};

// The one line every CWin32Port of the process talks to.
ScriptedLine& TheLine();
