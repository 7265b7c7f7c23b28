// Receiver loop: keeps the modem's port open and the modem set up, watches for new-message
// indications and reads the SIM into the queue, from which the forwarder delivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/worker_thread.h"
#include "modem/line_framer.h"
#include "modem/modem.h"
#include "receiver/global.h"
#include "receiver/modem_manager.h"

// Waits up to tenths times 100 ms and ends at once on a stop request. False when the wait
// ended on a stop request.
bool WaitTenths(const CRunState& state, int tenths);

// Closes the thread's port (if it has one) and then marks the thread stopped when it goes out
// of scope, so that a waiting stop request returns however the run ends.
class CRunEnd {
public:
    CRunEnd(CManageMMS& modem, CRunState& state) : m_modem(&modem), m_state(state) {}
    explicit CRunEnd(CRunState& state) : m_modem(nullptr), m_state(state) {}
    CRunEnd(const CRunEnd&) = delete;
    CRunEnd& operator=(const CRunEnd&) = delete;
    ~CRunEnd();

private:
    CManageMMS* m_modem;
    CRunState& m_state;
};

// The thread's name as ps -L, top -H and /proc show it (at most 15 bytes).
void NameWorkerThread(const char* name);

// A worker thread ends on a failure: the status line says endedText and what failed, and the
// health notes it (the daemon then ends, so that its unit restarts it).
void ReportWorkerFailure(const char* endedText, const char* what);

// Starts a worker thread T with its run state: only the creator moves a state to Running,
// just before the thread exists. When the thread cannot be made the state goes back to
// Stopped (without a thread nobody else would move it back), the status line says
// failedText, and the result is false.
template <class T>
bool StartWorker(CRunState& state, const char* failedText)
{
    state.store(Running);
    try {
        WorkerThread::Start<T>();
    } catch (...) {
        state.store(Stopped);
        ShowStatus(failedText);
        return false;
    }
    return true;
}

class CDealTaskThread : public WorkerThread {
public:
    CDealTaskThread() = default;

protected:
    // Runs until receiverState reads StopRequested; however it ends, the port is closed
    // and receiverState set to Stopped.
    void Execute() override;

private:
    void Run(CManageMMS& modem);
    // Opens the port; when that fails, waits up to 5 s. At the first open the starter may
    // still hold the port for a moment, so then it is tried every 200 ms within those 5 s.
    bool OpenPort(CManageMMS& modem, bool firstOpen);
    // Opens the port again after it went away, trying every second; false on a stop.
    bool AwaitPort(CManageMMS& modem);
    // How a watch of the modem ended, and so what the run does next.
    enum class WatchEnd {
        TurnsOver,      // its 60 turns are over: a fresh watch
        StopRequested,  // receiverState asks the run to end
        PortGone,       // the port closed under it (unplugged, hung up): opened again
        RestartSeen,    // the modem restarted by itself: set up again at once
        ReadFailed,     // a stored-message pass was refused or cut short: started again
        NotAnswering,   // the signal check was answered without "OK": started again
    };
    // After a start: a pass for an indication that came meanwhile, then the watch.
    WatchEnd Watch(CManageMMS& modem);
    // Watches the line for indications and makes the idle checks.
    WatchEnd WatchLoop(CManageMMS& modem);
    // What the whole lines of what the watch read brought.
    struct HeardLines {
        bool newMessage = false;  // a "+CMTI:" or "+CDSI:" line
        bool boot = false;        // a boot line: the modem has restarted
        std::vector<AnnouncedPlace> places;  // where those lines say it was stored
        std::vector<std::string> pushed;  // "+CMT:"/"+CDS:" items, each with its PDU line
    };
    // Looks at the whole lines that the count bytes just read into m_buffer complete.
    HeardLines TakeLines(int count);
    // What those lines call for: a new start after a restart, a pass for an indication.
    // Nothing when the watch goes on.
    std::optional<WatchEnd> ActOn(CManageMMS& modem, HeardLines lines);
    // Messages and status reports the modem handed over directly (pushed, as the watch read
    // them, and those that came inside any answer): journalled, then acknowledged; a pass
    // follows when the modem had switched its indications off, for what it stored meanwhile.
    std::optional<WatchEnd> ActOnPushed(CManageMMS& modem, std::vector<std::string> pushed = {});
    // A pushed message whose line the watch has not read whole goes back to the port before
    // a command is written: the exchange reads it whole with the answer.
    void HandBackPush(CManageMMS& modem);
    // Waits for the rest of the answer to the identity query that the signal check left for
    // a later read, before another command goes out: a late answer must not pass for the
    // next command's (an indication can come between the query and its answer).
    void AwaitIdentityAnswer(CManageMMS& modem);
    // The idle check of the signal as a sign of life.
    std::optional<WatchEnd> SignalCheck(CManageMMS& modem);
    // The places announced read at once, then a stored-message pass, then one more for each
    // indication that came inside an answer meanwhile. Nothing when all went well.
    std::optional<WatchEnd> ReadMessages(CManageMMS& modem, const std::vector<AnnouncedPlace>& announced = {});
    // Resets and probes a modem that does not answer until it answers, the port cannot be
    // reopened or a stop is requested.
    void RecoveryLoop(CManageMMS& modem);

    char m_buffer[512] = {};
    // The lines of what the watch reads; a line that fills the whole buffer is no indication.
    LineFramer m_lines {{}, static_cast<int>(sizeof m_buffer) - 1};
    bool m_identityAsked = false;  // the identity query's final result has not been read
    bool m_modemReady = false;
    std::string m_portName;  // ModemManager is asked to keep off its USB device before each open
};
