// Receiver loop: keeps the modem's port open and the modem set up, watches for new-message
// indications and reads the SIM into the queue, from which the forwarder delivers.
#pragma once

#include <chrono>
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

// Forgets what this process keeps across the receiver's runs (the first modem at each port and
// its SIM, a PIN the SIM refused), as a process started anew has none of it: for a test that
// plays the program's restarts in one process.
void ForgetWhatTheProcessNoted();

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

// What the IMEI a start reads says of the device at the port, against the one this process
// noted at its first start there.
enum class DeviceVerdict {
    First,       // nothing noted yet: this one is noted (when it told its IMEI)
    Same,        // the modem of the first start
    Other,       // another device: not read until the program is started again
    Unverified,  // an IMEI was noted and this answer holds none: not read this time
};
[[nodiscard]] DeviceVerdict JudgeDevice(const std::string& notedImei, const std::string& imei);

// What a turn of the watch does once its wait is over. A watch has kWatchTurns turns of
// about 4 s; after each the used counts of the storages are asked (cheap, and a sign of
// life), except every tenth turn, which checks the signal or reads the stored messages in
// turn (a safety net for what the counts cannot show). The last turn ends the watch.
enum class IdleCheck { StoredCount, Signal, StoredRead, None };
constexpr int kWatchTurns = 60;
struct WatchTurn {
    IdleCheck check = IdleCheck::StoredCount;
    bool last = false;  // the watch ends after its wait: a fresh one follows
};
// Turn 1 is the first of a watch.
[[nodiscard]] WatchTurn WatchTurnAt(int turn);

// The used counts of "+CPMS: \"SM\",3,30,\"SM\",3,30,\"SM\",3,30" (or without the names), one
// per storage the answer gives; nothing when it gives none.
[[nodiscard]] std::optional<std::vector<int>> StoredCountsIn(const char* answer, int count);

// Whether the used counts call for a listing: they grew past what the last pass left, or
// something has stayed stored for kRelook since (a message that came during a pass is
// counted in what it left, and so are those that stay: sent ones, undecodable ones).
class CStoredCounts {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRelook {20};
    [[nodiscard]] bool CallForPass(const std::vector<int>& used, Clock::time_point now);
    // After a pass: the counts then (nothing when not known), which later ones are held to.
    void AfterPass(std::optional<std::vector<int>> used, Clock::time_point now);

private:
    std::optional<std::vector<int>> m_left;
    Clock::time_point m_since {};
};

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
    std::optional<WatchEnd> ActOn(CManageMMS& modem, const HeardLines& lines);
    // Messages and status reports the modem handed over directly (pushed, as the watch read
    // them, and those that came inside any answer): journalled, then acknowledged; a pass
    // follows when the modem had switched its indications off, for what it stored meanwhile.
    std::optional<WatchEnd> ActOnPushed(CManageMMS& modem, const std::vector<std::string>& pushed = {});
    // A pushed message whose line the watch has not read whole goes back to the port before
    // a command is written: the exchange reads it whole with the answer.
    void HandBackPush(CManageMMS& modem);
    // Whatever line the watch has not read whole goes back to the port before the commands
    // of the watch's checks: its beginning may be a pushed message's, which the exchange then
    // reads whole.
    void HandBackHeld(CManageMMS& modem);
    // Waits for the rest of the answer to the identity query that the signal check left for
    // a later read, before another command goes out: a late answer must not pass for the
    // next command's (an indication can come between the query and its answer).
    void AwaitIdentityAnswer(CManageMMS& modem);
    // The idle check of the signal as a sign of life.
    std::optional<WatchEnd> SignalCheck(CManageMMS& modem);
    // The idle check of the storages' used counts: a pass when they call for one; a modem
    // silent to it twice is said at once and started again.
    std::optional<WatchEnd> CountCheck(CManageMMS& modem);
    // Asks the used counts (the answer in m_buffer, its count in *count).
    std::optional<std::vector<int>> AskCounts(CManageMMS& modem, int* count);
    // The idle check that a turn's schedule names.
    std::optional<WatchEnd> IdleChecks(CManageMMS& modem, IdleCheck check);
    // The places announced read at once, then a stored-message pass, then one more for each
    // indication that came inside an answer meanwhile. Nothing when all went well.
    std::optional<WatchEnd> ReadMessages(CManageMMS& modem, const std::vector<AnnouncedPlace>& announced = {});
    // Resets and probes a modem that does not answer until it answers, the port cannot be
    // reopened or a stop is requested.
    void RecoveryLoop(CManageMMS& modem);
    // Waits up to tenths times 100 ms as WaitTenths does, taking what the modem sends
    // meanwhile: a phase 0 modem hands messages over whether its start went well or not.
    bool WaitTaking(CManageMMS& modem, int tenths);
    // The device check of each start: the IMEI read and judged; another device is said.
    CManageMMS::DeviceAnswer CheckDevice(CManageMMS& modem, bool unlocked);
    // After a start: who the modem is, noted; a SIM swap in the same modem is said.
    void NoteIdentity(CManageMMS& modem);

    char m_buffer[512] = {};
    // The lines of what the watch reads; a line that fills the whole buffer is no indication.
    LineFramer m_lines {{}, static_cast<int>(sizeof m_buffer) - 1};
    bool m_identityAsked = false;  // the identity query's final result has not been read
    CStoredCounts m_counts;
    bool m_modemReady = false;
    DeviceVerdict m_device = DeviceVerdict::First;  // what the last start's device check said
    std::string m_portName;  // ModemManager is asked to keep off its USB device before each open
};
