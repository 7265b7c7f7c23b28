// How a running kavosmsd is doing, for monitoring: notes that any thread makes cheaply, a
// small status file beside the hand-over socket that a writer thread keeps current (written
// whole or not at all, readable by the daemon's group), and the judgement that kavo-status
// draws from it.
//
// Status file, one "key=value" per line (values made visible, base/visible_text.h; times in
// seconds since the epoch, 0: never):
//   format=1  pid=  process=  instance=  data_dir=  port=  started=  state=  since=
//   signal_quality=  journal_count=  journal_oldest=  last_received=  last_forward=
//   last_error=  status=
// the counters since the daemon started:
//   received=  forwarded=  delivery_retries=  skipped.<cause>= (one line per cause)
//   modem_starts=  modem_start_failures=  modem_restarts=  port_lost=
// while the service refuses deliveries (since the first refusal after the last delivery):
//   forward_failing_since=  forward_failure=  (the service's answer or the failed step)
// when the device at the port is no longer the modem of the first start (not read since):
//   modem_mismatch=  (what was seen: both IMEIs)
// and what the last start of the modem read of it, each only when the modem told it:
//   modem_manufacturer=  modem_model=  modem_firmware=  modem_imei=  modem_imsi=
//   modem_iccid=  modem_operator=
// Readers ignore keys they do not know, so keys are only ever added.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modem/sim_identity.h"

enum class HealthState {
    LoggingIn,          // checking the account with the service (tried again while it is away)
    Starting,           // waiting for the port, opening it, setting the modem up
    Running,            // the modem is up and messages are read and forwarded
    PortBusy,           // another program holds the modem's port, or it is missing
    ModemNotAnswering,  // the port is open but the modem does not answer as it should
    Stopped,            // the daemon has ended (or ends), or never got going
};

// "logging-in", "starting", "running", "port-busy", "modem-not-answering", "stopped".
const char* HealthStateName(HealthState state);
std::optional<HealthState> HealthStateFromName(std::string_view name);

struct HealthStatus {
    long pid = 0;
    std::string process;  // ProcessStamp of the daemon: its pid cannot be mistaken for a later one
    std::string instance;
    std::string dataDir;
    std::string port;           // the modem's port as set (UTF-8)
    std::time_t started = 0;    // when the daemon started
    HealthState state = HealthState::Starting;
    std::time_t since = 0;
    int signalQuality = -1;         // <rssi> of the last "+CSQ" answer (0..31, 99 unknown); -1 none
                                    // since the modem was last set up
    long journalCount = 0;          // messages taken off the SIM and not yet at the service
    std::time_t journalOldest = 0;  // when the longest waiting of them was read off the SIM
    std::time_t lastReceived = 0;   // when the last message was taken off the modem
    std::time_t lastForward = 0;
    std::string lastError;
    std::string statusText;         // the status line shown last

    // Counters since the daemon started.
    long received = 0;         // messages taken off the modem into the journal
    long forwarded = 0;        // deliveries the service took
    long deliveryRetries = 0;  // deliveries the service did not take, each tried again later
    // Records taken off the modem and not forwarded, by cause ("empty", "blocked-sender" ...).
    std::map<std::string, long> skipped;
    long modemStarts = 0;         // starts of the modem that set it up
    long modemStartFailures = 0;  // starts that failed (no answer, a refused step, the SIM)
    long modemRestarts = 0;       // the modem restarted by itself while running (power, reset)
    long portLost = 0;            // the port went away (unplugged) and was looked for again

    // Who the modem is, as its last start read it.
    ModemIdentity modem;
    // Another device took the port's name (both IMEIs); empty while it is the first one.
    std::string modemMismatch;
    // The service refuses deliveries: since when (0: it takes them), and what it said last.
    std::time_t forwardFailingSince = 0;
    std::string forwardFailure;
};

std::string FormatStatusFile(const HealthStatus& status);
// Nothing when the text is not a status file (no format, pid or state line).
std::optional<HealthStatus> ParseStatusFile(const std::string& text);

// A status file is a few hundred bytes: monitoring, often root, reads one that the daemon's
// user may replace, and must not read a bigger one for long.
inline constexpr long kMostStatusFileBytes = 64 * 1024;
// The text of the status file at path: a regular file of at most kMostStatusFileBytes,
// opened without following a link and without waiting for a writer (a FIFO). False with
// errno set (ENOENT: there is none), or with *refused naming the file and why it is not
// taken.
bool ReadStatusFile(const std::string& path, std::string& text, std::string* refused);

// The worker threads whose progress the daemon watches.
enum class HealthWorker { Starter, Receiver, Forwarder };
constexpr int kHealthWorkers = 3;
// "starter", "receiver", "forwarder".
const char* HealthWorkerName(HealthWorker worker);

struct JournalSummary {
    long count = 0;
    std::time_t oldest = 0;
};

// The daemon's process-wide health. Thread-safe; every note is a short locked update.
class CHealth {
public:
    // The daemon: its pid (and its stamp), instance name and data folder.
    void SetIdentity(long pid, const std::string& instance, const std::string& dataDir);
    // The modem's port as set (UTF-8).
    void SetPort(const std::string& port);
    void SetState(HealthState state);
    // A status line of the threads: the state it stands for, if any, and the line itself.
    void NoteStatusText(const std::string& text);
    // The <rssi> of a "+CSQ" answer; a negative value (none seen) is ignored.
    void NoteSignalQuality(int rssi);
    // A message taken off the modem into the journal.
    void NoteReceived(std::time_t when);
    void NoteForwarded(std::time_t when);
    // The result of a start of the modem (0: set up).
    void NoteModemStart(int result);
    // The modem restarted by itself while it ran.
    void NoteModemRestart();
    // The modem's port went away.
    void NotePortLost();
    // Who the modem is, as read after a start.
    void NoteModemIdentity(const ModemIdentity& identity);
    // The device at the port is not the modem of the first start (text: what was seen).
    void NoteOtherModem(const std::string& text);
    // A record that is not forwarded, and why (a short name of the cause, as the status file
    // and the metrics name it).
    void NoteSkipped(const std::string& cause);
    void NoteError(const std::string& text);
    // The service did not take a message (it is tried again later); its answer or the failed
    // step, GBK as the service client keeps it.
    void NoteForwardFailed(const std::string& gbkText);
    // Asked for the journal's numbers each time a snapshot is taken.
    void SetJournalProbe(std::function<JournalSummary()> probe);

    // Progress of the worker threads, for the watchdog: a worker runs from its first to its
    // last act (CWorkerProgress), notes progress at each turn of its loops, and says when it
    // waits for work without a bound (which is no hang). Not written to the status file.
    void NoteWorkerRuns(HealthWorker worker, bool runs);
    void NoteProgress(HealthWorker worker);
    // workPending: a message waits for the worker all the same (a refused one, tried again
    // on its schedule). A message received while the forwarder waits is work pending too.
    void NoteWaiting(HealthWorker worker, bool waiting, bool workPending = false);
    // Work pending for longer than this, without an attempt, is a hang though the worker
    // waits: the longest retry wait (60 s) and some slack.
    static constexpr std::chrono::seconds kPendingLimit {75};
    // The running workers that neither made progress within limit nor wait for work, and
    // those that wait while work has been pending for kPendingLimit.
    std::vector<HealthWorker> StuckWorkers(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit);
    // A worker thread ended on a failure (text: what the status line said); the daemon ends
    // on it. The first failure is kept.
    void NoteWorkerFailed(const std::string& text);
    std::string WorkerFailure();

    // Told each line that the notes of the forwarding make for the operator (a refused
    // delivery, a skipped message), outside the lock; nobody when unset.
    void SetEventSink(std::function<void(const std::string& text)> sink);

    // The text for systemd's STATUS=: the status line, and while the service refuses
    // deliveries, that too. Nothing when it is what the last call returned.
    std::optional<std::string> SystemdStatusChange();

    HealthStatus Snapshot();
    // Waits until a note has changed something since the change numbered seen, or timeout;
    // returns the current change number.
    uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds timeout);
    // Ends every wait at once, as a change would.
    void Wake();

private:
    void Changed();  // under m_lock
    void Tell(const std::string& text);  // not under m_lock

    struct Progress {
        bool runs = false;
        bool waiting = false;
        std::chrono::steady_clock::time_point last{};
        std::chrono::steady_clock::time_point pendingSince{};  // work pending while waiting
    };
    std::string m_systemdStatus;

    std::mutex m_lock;
    Progress m_progress[kHealthWorkers];
    std::string m_workerFailure;
    std::function<void(const std::string&)> m_events;
    std::condition_variable m_changed;
    uint64_t m_changes = 0;
    HealthStatus m_status;
    std::function<JournalSummary()> m_probe;
};

// Never destroyed: a worker may make a note while the process ends.
CHealth& Health();

// Marks a worker as running for the life of the object (its run's first to last act).
class CWorkerProgress {
public:
    explicit CWorkerProgress(HealthWorker worker) : m_worker(worker) { Health().NoteWorkerRuns(worker, true); }
    ~CWorkerProgress() { Health().NoteWorkerRuns(m_worker, false); }
    CWorkerProgress(const CWorkerProgress&) = delete;
    CWorkerProgress& operator=(const CWorkerProgress&) = delete;

private:
    HealthWorker m_worker;
};

// Lines of the daemon for the journal have syslog priorities.
enum class LinePriority { Error = 3, Warning = 4, Info = 6 };
// The priority of a status line or an event line: error when the modem is gone or unusable,
// a thread ended or the journal file cannot be used; warning for a busy port, a refused or
// retried delivery, a skipped or incomplete message; info for the rest.
LinePriority PriorityOfLine(const std::string& text);

// The causes of a record not forwarded (CHealth::NoteSkipped), each counted from 0 in the
// metrics.
inline constexpr const char* kSkipCauses[] = {"empty",    "blocked-sender", "binary-data", "compressed",
                                              "outgoing", "undecodable",    "status-report"};

// What the forwarding's notes say for the operator.
inline constexpr char kDeliveryRefusedText[] = "转发失败(稍后重试): ";
inline constexpr char kSkippedText[] = "短信未转发: ";

// The state a status line of the threads stands for, if it stands for one.
std::optional<HealthState> StateOfStatusText(const std::string& text);

// The boot and the start time of process pid ("BOOT_ID/START_TICKS"), which no later
// process with that number shares; empty when they cannot be read.
std::string ProcessStamp(long pid);

// Whether the daemon of the status file still runs: its pid is a running kavosmsd and, when
// both stamps can be read, the same process.
bool DaemonAlive(const HealthStatus& status);

// kavo-status's judgement, as a monitoring check reads it.
enum class Verdict {
    Ok = 0,        // running, and nothing has waited in the journal longer than maxAge
    Degraded = 1,  // the daemon runs but does not serve as it should
    Down = 2,      // no daemon: no status file, its daemon gone, or stopped
};

struct Judgement {
    Verdict verdict;
    std::string reason;  // one line, English
};

// status: the parsed file, nothing when there is none or it cannot be read; alive: whether
// its daemon still runs.
Judgement JudgeStatus(const std::optional<HealthStatus>& status, bool alive, std::time_t now,
                      std::chrono::seconds maxAge);
