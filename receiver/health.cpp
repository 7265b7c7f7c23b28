#include "receiver/health.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/visible_text.h"
#include "modem/codepage.h"
#include "receiver/status_texts.h"
#include "settings/safe_file.h"

namespace {

struct StateName {
    HealthState state;
    const char* name;
};
// Searched in both directions, so a name written by HealthStateName reads back as the same state.
// A state without a row here would be written as "stopped".
constexpr StateName kStateNames[] = {
    {HealthState::LoggingIn, "logging-in"},
    {HealthState::Starting, "starting"},
    {HealthState::Running, "running"},
    {HealthState::PortBusy, "port-busy"},
    {HealthState::ModemNotAnswering, "modem-not-answering"},
    {HealthState::Stopped, "stopped"},
};

// The status lines of the starter and the receiver, and what each says about the modem.
struct StatusMeaning {
    // Compared as a whole, so a line with anything appended does not match.
    const char* text;
    HealthState state;
    bool trouble;  // also the last error
    LinePriority priority;
};
constexpr StatusMeaning kStatusMeanings[] = {
    {status_text::kStarting, HealthState::Starting, false, LinePriority::Info},
    {status_text::kStarted, HealthState::Starting, false, LinePriority::Info},
    {status_text::kPortBusy, HealthState::PortBusy, true, LinePriority::Warning},
    // The port cannot be set up.
    {status_text::kRateRefused, HealthState::PortBusy, true, LinePriority::Error},
    // Lent to the program that asked for it.
    {status_text::kPortLent, HealthState::PortBusy, false, LinePriority::Info},
    {status_text::kModemOk, HealthState::Running, false, LinePriority::Info},
    {status_text::kModemBad, HealthState::ModemNotAnswering, true, LinePriority::Error},
    {status_text::kStopped, HealthState::Stopped, false, LinePriority::Info},
    // The modem is gone from the bus.
    {status_text::kPortLost, HealthState::PortBusy, true, LinePriority::Error},
    {status_text::kPinNeeded, HealthState::ModemNotAnswering, true, LinePriority::Error},
    {status_text::kPinWrong, HealthState::ModemNotAnswering, true, LinePriority::Error},
    {status_text::kPukNeeded, HealthState::ModemNotAnswering, true, LinePriority::Error},
    {status_text::kOtherModem, HealthState::ModemNotAnswering, true, LinePriority::Warning},
};

// Lines with texts of their own after a fixed beginning.
struct LineBeginning {
    const char* text;
    LinePriority priority;
};
constexpr LineBeginning kLineBeginnings[] = {
    {status_text::kReceiverEnded, LinePriority::Error},
    {status_text::kStarterEnded, LinePriority::Error},
    {status_text::kWorkerStuck, LinePriority::Error},
    {"短信猫接收线程创建失败", LinePriority::Error},
    {"短信猫启动线程创建失败", LinePriority::Error},
    {"短信转发线程创建失败", LinePriority::Error},
    {"短信队列文件smsqueue.db无法使用", LinePriority::Error},  // the journal cannot be written
    {"短信队列文件smsqueue.db已损坏", LinePriority::Warning},
    {"登录被拒绝", LinePriority::Error},
    {kDeliveryRefusedText, LinePriority::Warning},
    {kSkippedText, LinePriority::Warning},
    {"长短信未收全", LinePriority::Warning},
    {"ModemManager", LinePriority::Warning},
    {status_text::kOtherModemSeen, LinePriority::Warning},
    {status_text::kSimChanged, LinePriority::Warning},
};

// ParseStatusFile accepts exactly this number, so after a change here it refuses files written
// with the former one.
constexpr int kFormat = 1;

// Reads a whole decimal number. On failure value keeps what it held, which lets the parser leave
// defaults in place.
bool ParseLong(const std::string& text, long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an older error
    // would otherwise be taken for its own.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Anything after the digits refuses the text, as in "12x". Text without digits is refused too,
    // since end then still points at its first character.
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

// Formats the time from then to now, with 0 s if then lies in the future. 119 gives "119 s", 120
// gives "2 min", 7199 gives "119 min" and 7325 gives "2 h 2 min".
std::string Ago(std::time_t now, std::time_t then)
{
    long s = now > then ? static_cast<long>(now - then) : 0;
    char text[64];
    if (s < 120)
        std::snprintf(text, sizeof text, "%ld s", s);
    else if (s < 7200)
        std::snprintf(text, sizeof text, "%ld min", s / 60);
    else
        std::snprintf(text, sizeof text, "%ld h %ld min", s / 3600, s / 60 % 60);
    return text;
}

} // namespace

// Whole status lines are looked up before beginnings, so an exact row decides even if a beginning
// would match as well. A text found in neither table is Info.
LinePriority PriorityOfLine(const std::string& text)
{
    for (const StatusMeaning& m : kStatusMeanings)
        if (text == m.text)
            return m.priority;
    for (const LineBeginning& b : kLineBeginnings)
        if (text.starts_with(b.text))
            return b.priority;
    return LinePriority::Info;
}

const char* HealthWorkerName(HealthWorker worker)
{
    // Without a default a compiler can warn about an enumerator left out here; a value not listed
    // comes out as "forwarder".
    switch (worker) {
    case HealthWorker::Starter:
        return "starter";
    case HealthWorker::Receiver:
        return "receiver";
    case HealthWorker::Forwarder:
        break;
    }
    return "forwarder";
}

const char* HealthStateName(HealthState state)
{
    for (const StateName& s : kStateNames)
        if (s.state == state)
            return s.name;
    return "stopped";
}

// The comparison is exact, letter case included. An unknown name gives nullopt, not a fallback
// state, so the parser can refuse the file.
std::optional<HealthState> HealthStateFromName(std::string_view name)
{
    for (const StateName& s : kStateNames)
        if (name == s.name)
            return s.state;
    return std::nullopt;
}

// Nullopt means that the line says nothing about the modem's state; NoteStatusText may still keep
// such a line as the last error.
std::optional<HealthState> StateOfStatusText(const std::string& text)
{
    for (const StatusMeaning& m : kStatusMeanings)
        if (text == m.text)
            return m.state;
    return std::nullopt;
}

namespace {

// The fields of the modem's identity, by their key in the status file.
struct IdentityKey {
    const char* key;
    // A pointer to member lets the writer and the parser walk the same table, so one new row is
    // enough to have a field both written and read.
    std::string ModemIdentity::*field;
};
constexpr IdentityKey kIdentityKeys[] = {
    {"modem_manufacturer", &ModemIdentity::manufacturer}, {"modem_model", &ModemIdentity::model},
    {"modem_firmware", &ModemIdentity::firmware},         {"modem_imei", &ModemIdentity::imei},
    {"modem_imsi", &ModemIdentity::imsi},                 {"modem_iccid", &ModemIdentity::iccid},
    {"modem_operator", &ModemIdentity::operatorName},
};

// The counters, by their key.
struct CounterKey {
    const char* key;
    long HealthStatus::*field;
};
constexpr CounterKey kCounterKeys[] = {
    {"received", &HealthStatus::received},
    {"forwarded", &HealthStatus::forwarded},
    {"delivery_retries", &HealthStatus::deliveryRetries},
    {"modem_starts", &HealthStatus::modemStarts},
    {"modem_start_failures", &HealthStatus::modemStartFailures},
    {"modem_restarts", &HealthStatus::modemRestarts},
    {"port_lost", &HealthStatus::portLost},
};

// Followed by the cause to form the key. The array's size counts the terminating zero, hence the
// "sizeof - 1" in the parser: 9 - 1 = 8 characters to cut off.
constexpr char kSkippedPrefix[] = "skipped.";

} // namespace

std::string FormatStatusFile(const HealthStatus& s)
{
    std::string out;
    auto line = [&out](const std::string& key, const std::string& value) {
        out += key;
        out += '=';
        out += VisibleText(value);
        out += '\n';
    };
    auto number = [&line](const char* key, long long value) { line(key, std::to_string(value)); };
    number("format", kFormat);
    number("pid", s.pid);
    line("process", s.process);
    line("instance", s.instance);
    line("data_dir", s.dataDir);
    line("port", s.port);
    number("started", s.started);
    line("state", HealthStateName(s.state));
    number("since", s.since);
    number("signal_quality", s.signalQuality);
    number("journal_count", s.journalCount);
    number("journal_oldest", s.journalOldest);
    number("last_received", s.lastReceived);
    number("last_forward", s.lastForward);
    line("last_error", s.lastError);
    line("status", s.statusText);
    for (const CounterKey& c : kCounterKeys)
        number(c.key, s.*c.field);
    for (const auto& [cause, count] : s.skipped)
        line(kSkippedPrefix + VisibleText(cause), std::to_string(count));
    for (const IdentityKey& k : kIdentityKeys)
        if (!(s.modem.*k.field).empty())
            line(k.key, s.modem.*k.field);
    if (!s.modemMismatch.empty())
        line("modem_mismatch", s.modemMismatch);
    if (s.forwardFailingSince > 0) {
        number("forward_failing_since", s.forwardFailingSince);
        line("forward_failure", s.forwardFailure);
    }
    return out;
}

bool ReadStatusFile(const std::string& path, std::string& text, std::string* refused)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP)
            *refused = path + ": a symbolic link, not the daemon's status file";
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        const char* kind = S_ISFIFO(st.st_mode)  ? "a FIFO"
                           : S_ISCHR(st.st_mode) ? "a device"
                           : S_ISDIR(st.st_mode) ? "a folder"
                                                 : "a socket or other";
        *refused = path + ": not a regular file (" + kind + ")";
        ok = false;
    } else if (ok && st.st_size > kMostStatusFileBytes) {
        *refused = path + ": " + std::to_string(static_cast<long long>(st.st_size))
                   + " bytes, more than a status file holds (" + std::to_string(kMostStatusFileBytes) + ")";
        ok = false;
    }
    // It may grow while read: never more than the cap.
    char buffer[8192];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(kMostStatusFileBytes)) {
            *refused = path + ": grew past " + std::to_string(kMostStatusFileBytes) + " bytes while read";
            ok = false;
        }
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

std::optional<HealthStatus> ParseStatusFile(const std::string& text)
{
    HealthStatus s;
    bool format = false, pid = false, state = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(at, end - at);
        at = end + 1;
        const size_t eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = entry.substr(0, eq);
        const std::string value = entry.substr(eq + 1);
        long n = 0;
        if (key == "format")
            format = ParseLong(value, n) && n == kFormat;
        else if (key == "pid")
            pid = ParseLong(value, s.pid) && s.pid > 0;
        else if (key == "process")
            s.process = value;
        else if (key == "instance")
            s.instance = value;
        else if (key == "data_dir")
            s.dataDir = value;
        else if (key == "port")
            s.port = value;
        else if (key == "started" && ParseLong(value, n))
            s.started = n;
        else if (key == "state") {
            const auto parsed = HealthStateFromName(value);
            state = parsed.has_value();
            if (parsed)
                s.state = *parsed;
        } else if (key == "since" && ParseLong(value, n))
            s.since = n;
        else if (key == "signal_quality" && ParseLong(value, n))
            s.signalQuality = static_cast<int>(n);
        else if (key == "journal_count")
            ParseLong(value, s.journalCount);
        else if (key == "journal_oldest" && ParseLong(value, n))
            s.journalOldest = n;
        else if (key == "last_received" && ParseLong(value, n))
            s.lastReceived = n;
        else if (key == "last_forward" && ParseLong(value, n))
            s.lastForward = n;
        else if (key == "last_error")
            s.lastError = value;
        else if (key == "status")
            s.statusText = value;
        else if (key == "modem_mismatch")
            s.modemMismatch = value;
        else if (key == "forward_failing_since" && ParseLong(value, n))
            s.forwardFailingSince = n;
        else if (key == "forward_failure")
            s.forwardFailure = value;
        else if (key.starts_with(kSkippedPrefix) && key.size() > sizeof kSkippedPrefix - 1 && ParseLong(value, n))
            s.skipped[key.substr(sizeof kSkippedPrefix - 1)] = n;
        for (const CounterKey& c : kCounterKeys)
            if (key == c.key)
                ParseLong(value, s.*c.field);
        for (const IdentityKey& k : kIdentityKeys)
            if (key == k.key)
                s.modem.*k.field = value;
    }
    if (!format || !pid || !state)
        return std::nullopt;
    return s;
}

// Call with m_lock held: it guards the counter, and a waiter checks the counter under the same
// lock, so no change slips in between its check and its sleep.
void CHealth::Changed()
{
    ++m_changes;
    m_changed.notify_all();
}

void CHealth::SetIdentity(long pid, const std::string& instance, const std::string& dataDir)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_status.pid = pid;
    // Stored beside the pid so that DaemonAlive can tell this process from a later one given the
    // same number.
    m_status.process = ProcessStamp(pid);
    m_status.instance = instance;
    m_status.dataDir = dataDir;
    // One clock reading for both. It also makes since nonzero, after which SetState can ignore a
    // repeated state.
    m_status.since = m_status.started = std::time(nullptr);
    Changed();
}

void CHealth::SetPort(const std::string& port)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_status.port = port;
    Changed();
}

void CHealth::NoteReceived(std::time_t when)
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_status.received;
    m_status.lastReceived = when;
    // It wakes the forwarder; one that does not move on from here is hung.
    Progress& forwarder = m_progress[static_cast<int>(HealthWorker::Forwarder)];
    if (forwarder.waiting && forwarder.pendingSince == std::chrono::steady_clock::time_point {})
        forwarder.pendingSince = std::chrono::steady_clock::now();
    Changed();
}

void CHealth::NoteModemStart(int result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Zero is success. The conditional yields the counter itself, not a copy, so the increment
    // lands in the record.
    ++(result == 0 ? m_status.modemStarts : m_status.modemStartFailures);
    Changed();
}

void CHealth::NoteModemRestart()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_status.modemRestarts;
    Changed();
}

void CHealth::NotePortLost()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_status.portLost;
    Changed();
}

void CHealth::NoteModemIdentity(const ModemIdentity& identity)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // An unchanged identity returns before Changed, so repeated queries of the modem do not wake
    // the watcher.
    if (m_status.modem == identity)
        return;
    m_status.modem = identity;
    Changed();
}

void CHealth::NoteOtherModem(const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_status.modemMismatch = text;
    Changed();
}

void CHealth::SetState(HealthState state)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_status.state == state && m_status.since != 0)
        return;
    m_status.state = state;
    m_status.since = std::time(nullptr);
    if (state != HealthState::Running)
        m_status.signalQuality = -1;
    Changed();
}

void CHealth::NoteStatusText(const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_status.statusText = text;
    bool known = false;
    for (const StatusMeaning& m : kStatusMeanings) {
        if (text != m.text)
            continue;
        known = true;
        if (m_status.state != m.state) {
            m_status.state = m.state;
            m_status.since = std::time(nullptr);
            // The last answer says nothing of a modem that is gone or not set up.
            if (m.state != HealthState::Running)
                m_status.signalQuality = -1;
        }
        if (m.trouble)
            m_status.lastError = text;
    }
    // Any other line of the threads tells of trouble (a thread not made, the journal); the
    // values a modem took instead of ours do not.
    if (!known && !text.starts_with(status_text::kModemUses))
        m_status.lastError = text;
    Changed();
}

void CHealth::NoteSignalQuality(int rssi)
{
    // A negative reading carries no value, so the last known quality stays.
    if (rssi < 0)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_status.signalQuality == rssi)
        return;
    m_status.signalQuality = rssi;
    Changed();
}

void CHealth::NoteForwarded(std::time_t when)
{
    NoteProgress(HealthWorker::Forwarder);
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_status.forwarded;
    m_status.lastForward = when;
    m_status.forwardFailingSince = 0;
    m_status.forwardFailure.clear();
    Changed();
}

void CHealth::NoteSkipped(const std::string& cause)
{
    NoteProgress(HealthWorker::Forwarder);
    {
        // This scope ends before Tell, which needs the lock again to fetch the sink.
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_status.skipped[cause];
        Changed();
    }
    Tell(kSkippedText + cause);
}

void CHealth::NoteError(const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_status.lastError = text;
    Changed();
}

void CHealth::NoteForwardFailed(const std::string& gbkText)
{
    NoteProgress(HealthWorker::Forwarder);
    std::string text = GbkToUtf8(gbkText);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_status.deliveryRetries;
        m_status.lastError = "转发失败: " + text;
        if (m_status.forwardFailingSince == 0)
            m_status.forwardFailingSince = std::time(nullptr);
        m_status.forwardFailure = text;
        Changed();
    }
    Tell(kDeliveryRefusedText + text);
}

// The clock restarts here, so a worker started again is not measured from its previous run. Like
// the other progress notes it does not call Changed, since progress is not part of the status
// record.
void CHealth::NoteWorkerRuns(HealthWorker worker, bool runs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Progress& p = m_progress[static_cast<int>(worker)];
    p.runs = runs;
    p.waiting = false;
    p.last = std::chrono::steady_clock::now();
}

void CHealth::NoteProgress(HealthWorker worker)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_progress[static_cast<int>(worker)].last = std::chrono::steady_clock::now();
}

void CHealth::NoteWaiting(HealthWorker worker, bool waiting, bool workPending)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Progress& p = m_progress[static_cast<int>(worker)];
    p.waiting = waiting;
    p.last = std::chrono::steady_clock::now();
    p.pendingSince = waiting && workPending ? p.last : std::chrono::steady_clock::time_point {};
}

std::vector<HealthWorker> CHealth::StuckWorkers(std::chrono::steady_clock::time_point now,
                                                std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<HealthWorker> stuck;
    for (int i = 0; i < kHealthWorkers; ++i) {
        const Progress& p = m_progress[i];
        const bool pending = p.waiting && p.pendingSince != std::chrono::steady_clock::time_point {}
                             && now - p.pendingSince > kPendingLimit;
        if (p.runs && ((!p.waiting && now - p.last > limit) || pending))
            stuck.push_back(static_cast<HealthWorker>(i));
    }
    return stuck;
}

void CHealth::NoteWorkerFailed(const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The first failure is kept; later ones still wake the watcher but do not replace it.
    if (m_workerFailure.empty())
        m_workerFailure = text;
    Changed();
}

std::string CHealth::WorkerFailure()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_workerFailure;
}

// The sink runs on whichever thread reports the event. Tell works on a copy, so a call to the
// former sink may still be under way after this returns; what that sink captured must live long
// enough.
void CHealth::SetEventSink(std::function<void(const std::string& text)> sink)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_events = std::move(sink);
}

void CHealth::Tell(const std::string& text)
{
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        sink = m_events;
    }
    // Called with the lock released, so a sink may call back into this object and a slow one does
    // not block other reporting threads.
    if (sink)
        sink(text);
}

// Advances the counter without touching the record, so WaitForChange returns early. A wake that
// comes before the wait is not lost, as the counter already differs.
void CHealth::Wake()
{
    std::lock_guard<std::mutex> guard(m_lock);
    Changed();
}

void CHealth::SetJournalProbe(std::function<JournalSummary()> probe)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_probe = std::move(probe);
    Changed();
}

std::optional<std::string> CHealth::SystemdStatusChange()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::string text = m_status.statusText;
    if (m_status.forwardFailingSince != 0)
        text += (text.empty() ? "" : "；") + std::string(kDeliveryRefusedText) + m_status.forwardFailure;
    if (text == m_systemdStatus)
        return std::nullopt;
    m_systemdStatus = text;
    return text;
}

HealthStatus CHealth::Snapshot()
{
    std::function<JournalSummary()> probe;
    HealthStatus status;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        status = m_status;
        probe = m_probe;
    }
    // Outside the lock: the probe takes the queue's, which a noting thread may hold.
    if (probe) {
        // The journal figures go into the returned copy only, and are read slightly later than the
        // rest of it.
        const JournalSummary journal = probe();
        status.journalCount = journal.count;
        status.journalOldest = journal.oldest;
    }
    return status;
}

// Returns at once if the counter has already moved past seen, else at the next change or the
// timeout. Pass the returned value as the next seen: with seen 3 and the counter at 5 one return
// covers both changes. Taking the snapshot after this call means that a change in between is at
// worst reported twice, never missed.
uint64_t CHealth::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, timeout, [&] { return m_changes != seen; });
    return m_changes;
}

CHealth& Health()
{
    // Allocated and never deleted, so threads still running while the process exits can go on
    // reporting.
    static CHealth& health = *new CHealth;
    return health;
}

// Identifies a process beyond its pid by joining the boot id and the process's start time. The
// start time is counted from boot, so it could recur after a restart without the boot id. Empty if
// either file cannot be read.
std::string ProcessStamp(long pid)
{
    std::string boot, stat;
    if (!ReadWholeFile("/proc/sys/kernel/random/boot_id", boot)
        || !ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return {};
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' '))
        boot.pop_back();
    // "pid (comm) state ppid ...": the fields after the name, whose 20th is the start time.
    const size_t close = stat.rfind(')');
    // The last ')' is sought because a process name may itself contain spaces and parentheses.
    if (close == std::string::npos)
        return {};
    size_t at = close + 1;
    // Starts at the space before field 3, and each of the 19 steps moves to the next space, ending
    // at the one before field 22.
    for (int field = 3; field < 22 && at != std::string::npos; ++field)
        at = stat.find(' ', at + 1);
    if (at == std::string::npos)
        return {};
    const size_t end = stat.find(' ', at + 1);
    return boot + "/" + stat.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// Tells whether the process that wrote the status still runs, by pid, then stamp, then name.
bool DaemonAlive(const HealthStatus& status)
{
    const long pid = status.pid;
    // Zero and negative numbers must be stopped first, since kill takes them for process groups.
    // Signal 0 sends nothing and only checks; EPERM means that the process exists but belongs to
    // another user.
    if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return false;
    // A number taken over by another process after the daemon died (or after a restart of
    // the machine) is not the daemon.
    if (!status.process.empty()) {
        const std::string now = ProcessStamp(pid);
        // If the current stamp cannot be read there is nothing to compare, and the name below
        // decides.
        if (!now.empty() && now != status.process)
            return false;
    }
    std::string comm;
    // Compared as a beginning because the file's text ends in a newline. If it cannot be read, the
    // earlier checks stand.
    if (ReadWholeFile("/proc/" + std::to_string(pid) + "/comm", comm))
        return comm.rfind("kavosmsd", 0) == 0;
    return true;
}

Judgement JudgeStatus(const std::optional<HealthStatus>& status, bool alive, std::time_t now,
                      std::chrono::seconds maxAge)
{
    if (!status)
        return {Verdict::Down, "not running (no status file)"};
    const HealthStatus& s = *status;
    const std::string since = " for " + Ago(now, s.since);
    if (s.state == HealthState::Stopped)
        return {Verdict::Down, "stopped" + since + (s.lastError.empty() ? "" : ": " + s.lastError)};
    if (!alive)
        return {Verdict::Down, "not running (pid " + std::to_string(s.pid) + " is gone; the status file is stale)"};

    std::string waiting = std::to_string(s.journalCount) + (s.journalCount == 1 ? " message" : " messages")
                          + " waiting";
    const bool tooLong = s.journalCount > 0 && s.journalOldest > 0 && now - s.journalOldest > maxAge.count();
    if (s.journalCount > 0 && s.journalOldest > 0)
        waiting += ", the oldest for " + Ago(now, s.journalOldest);
    if (!s.modemMismatch.empty())
        return {Verdict::Degraded, "another device at the modem's port, not read until the daemon is restarted ("
                                       + s.modemMismatch + "); " + waiting};
    if (s.state != HealthState::Running) {
        std::string reason = std::string(HealthStateName(s.state)) + since + "; " + waiting;
        if ((s.state == HealthState::PortBusy || s.state == HealthState::ModemNotAnswering) && !s.lastError.empty())
            reason += ": " + s.lastError;
        return {Verdict::Degraded, reason};
    }
    if (s.forwardFailingSince > 0)
        return {Verdict::Degraded, "running, but the service refuses deliveries for " + Ago(now, s.forwardFailingSince)
                                       + " (" + s.forwardFailure + "); " + waiting};
    if (tooLong)
        return {Verdict::Degraded, "running, but " + waiting + " (more than " + Ago(maxAge.count(), 0) + ")"};
    return {Verdict::Ok, "running" + since + "; " + waiting};
}
