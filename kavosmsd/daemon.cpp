#include "kavosmsd/daemon.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/program_options.h"
#include "base/status_sink.h"
#include "kavosmsd/status_file.h"
#include "kavosmsd/systemd_notify.h"
#include "modem/at_trace.h"
#include "modem/codepage.h"
#include "modem/serial_port.h"
#include "modem/sms_queue.h"
#include "receiver/dealfilethread.h"
#include "receiver/global.h"
#include "receiver/handover.h"
#include "receiver/health.h"
#include "receiver/runtime_dir.h"
#include "receiver/sms_journal.h"
#include "receiver/status_texts.h"
#include "service/service_texts.h"
#include "service/sms_auth.h"
#include "settings/data_dir.h"
#include "settings/safe_file.h"

namespace {

constexpr int kLoginRetryMs = 30000;
// How often the main thread looks at the workers (and feeds the watchdog): ten times within
// the watchdog's time, at most every second; every 5 s when nobody watches, so that an idle
// daemon stays asleep.
int TickMs(std::chrono::milliseconds watchdog)
{
    constexpr long long kUnwatched = 5000;
    if (watchdog.count() <= 0)
        return static_cast<int>(kUnwatched);
    return static_cast<int>(std::clamp<long long>(watchdog.count() / 10, 1000, kUnwatched));
}
// Without a watchdog, a worker without progress for this long is reported all the same.
constexpr std::chrono::milliseconds kStuckWithoutWatchdog{180000};

// A positive decimal number up to max, or -1.
long ParseNumber(const std::string& text, long max)
{
    if (text.empty() || text.size() > 9)
        return -1;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= max ? value : -1;
}

// Which of the standard streams go to the journal, where each line gets its priority as
// a "<N>" prefix that journald reads (a terminal would only show it). Set before any thread.
bool g_outToJournal = false;
bool g_errToJournal = false;

// A line of the daemon's own (when: its time, shown where no journal stamps it; ownLines:
// a message whose line feeds are ours), made visible, every line with its priority.
void PrintLine(std::FILE* stream, LinePriority priority, const std::string& text, std::time_t when = 0,
               bool ownLines = false)
{
    PrintOutput(stream, text, static_cast<int>(priority), stream == stdout ? g_outToJournal : g_errToJournal, when,
                ownLines);
}

// A text of the service client for the operator: its own step texts and the service's
// lines are all GBK. The trailing CR/LF of a line says nothing.
std::string ServiceText(const std::string& text)
{
    std::string out = GbkToUtf8(text);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    return out;
}

// Waits up to timeoutMs (-1: without limit) for fd or the signal descriptor. True when a
// signal arrived.
bool WaitFor(int signalFd, int fd, int timeoutMs, bool* fdReady = nullptr)
{
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {fd, POLLIN, 0}};
    int n;
    do
        n = poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    while (n < 0 && errno == EINTR);
    if (fdReady)
        *fdReady = fd >= 0 && (fds[1].revents & POLLIN);
    if (n > 0 && (fds[0].revents & POLLIN)) {
        signalfd_siginfo info;
        (void)!read(signalFd, &info, sizeof info);
        return true;
    }
    return false;
}

} // namespace

std::vector<CStatusRepeats::Line> CStatusRepeats::Take(std::time_t when, const std::string& text)
{
    std::vector<Line> lines;
    if (m_any && text == m_last) {
        ++m_repeats;
        m_lastSeen = when;
        // A clock set back must not hold the reprint for as long as it went back.
        if (when < m_lastPrinted)
            m_lastPrinted = when;
        if (when - m_lastPrinted >= kReprintSeconds) {
            if (auto line = Pending())
                lines.push_back(std::move(*line));
            m_lastPrinted = when;
        }
        return lines;
    }
    if (auto line = Pending())
        lines.push_back(std::move(*line));
    lines.push_back({when, text});
    m_any = true;
    m_last = text;
    m_lastPrinted = m_lastSeen = when;
    return lines;
}

std::optional<CStatusRepeats::Line> CStatusRepeats::Pending()
{
    if (m_repeats == 0)
        return std::nullopt;
    Line line {m_lastSeen, m_last + " (重复" + std::to_string(m_repeats) + "次)"};
    m_repeats = 0;
    return line;
}

std::string MissingSettings(const TSettingsRow& row)
{
    std::vector<std::string> missing;
    if (TrimText(row.userName).empty())
        missing.push_back("用户名 (username)");
    if (row.passwordUnreadable)
        missing.push_back("本用户能读取的密码 (pwd: 用 kavo-settings --password-stdin 重新设置)");
    else if (row.flg != 1 || TrimText(row.password).empty())
        missing.push_back("记住的密码 (pwd, flg=1)");
    const std::string server = TrimText(row.serverAddress);
    if (server.empty())
        missing.push_back("服务器地址 (serverip)");
    if (IsServiceUrl(server)) {
        // A URL brings its own port.
        if (!IsUsableServiceAddress(server))
            missing.push_back("有效的服务器地址 (serverip=" + GbkToUtf8(server) + ": http://… 或 https://…)");
    } else if (row.port.empty()) {
        missing.push_back("端口 (port)");
    } else if (ParseNumber(row.port, 65535) < 0) {
        missing.push_back("有效的端口 (port=" + GbkToUtf8(row.port) + ")");
    }
    if (row.signingSecretUnreadable)
        missing.push_back("本用户能读取的签名密钥 (signsecret: 用 kavo-settings --signing-secret-stdin 重新设置)");
    if (row.comPort.empty())
        missing.push_back("串口 (com)");
    if (row.baudText.empty())
        missing.push_back("波特率 (botelu)");
    else if (!BaudRateSupported(static_cast<int32_t>(ParseNumber(row.baudText, 100000000))))
        missing.push_back("端口支持的波特率 (botelu=" + GbkToUtf8(row.baudText) + "; 可用: " + SupportedBaudRatesText()
                          + ")");
    std::string text;
    for (const auto& item : missing)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

std::string ModemManagerAdvice(const std::string& port, const PortScanRoots& roots)
{
    if (!ModemManagerRuns(roots) || ModemManagerIgnores(port, roots))
        return {};
    const std::optional<ScannedUsbDevice> device = UsbDeviceOfPort(port, roots);
    if (!device)
        return {};
    return "ModemManager正在运行，可能探测或占用短信猫端口 " + port + "。让它忽略这个设备：把 "
           + ModemManagerIgnoreRule(*device)
           + " 写入 /etc/udev/rules.d/77-kavo-modem.rules，再执行 udevadm control --reload && udevadm trigger";
}

const char kDaemonUsage[] =
    "Usage: kavosmsd [--data-dir DIR] [--instance NAME] [--trace-at FILE]\n"
    "The receiving client without windows: forwards the short messages of a GSM modem to the\n"
    "SMS service, with the settings of smsdatabase.mdb (fill them with kavo-settings). Status\n"
    "lines go to standard output; SIGTERM or SIGINT end it.\n"
    "\n"
    "  --data-dir DIR   settings (smsdatabase.mdb) and message journal (smsqueue.db) in DIR;\n"
    "                   without --instance the hand-over socket and the status file too\n"
    "  --instance NAME  hand-over socket and status file in /run/kavosms/NAME\n"
    "                   (the folder $KAVO_RUNTIME_ROOT/NAME when that variable is set)\n"
    "  --trace-at FILE  append every byte to and from the modem, with its time, to FILE\n"
    "                   (a new FILE is made 0600; PIN and password masked; message texts\n"
    "                   and numbers are in it); KAVO_TRACE_AT=FILE in the environment does\n"
    "                   the same\n"
    "  -h, --help       show this help and end\n"
    "      --version    show the version and end\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGTERM or SIGINT\n"
    "  1  another kavosmsd runs (the lock beside the hand-over socket), a resource failed, or\n"
    "     a thread ended on a failure (its unit restarts it)\n"
    "  2  settings missing or incomplete, or wrong use\n"
    "  3  the service refused the login\n"
    "  4  the runtime folder is missing and cannot be made, or is not this user's alone\n";

std::optional<DaemonOptions> ParseDaemonArguments(int argc, const char* const* argv, std::string* error)
{
    DaemonOptions options;
    const std::vector<CommandOption> table = {
        {"--help", OptionValue::None, SetsFlag(options.help)},
        {"-h", OptionValue::None, SetsFlag(options.help)},
        {"--data-dir", OptionValue::NotEmpty, KeepsValue(options.dataDir)},
        {"--instance", OptionValue::NotEmpty, KeepsValue(options.instance)},
        {"--trace-at", OptionValue::NotEmpty, KeepsValue(options.traceAt)},
    };
    const int wrong = TakeOptions(argc, argv, table, [error](const std::string& arg, ArgumentTrouble trouble) {
        *error = trouble == ArgumentTrouble::NoOption ? "unknown argument: " + arg : arg + " needs a value";
        return static_cast<int>(DaemonBadSettings);  // the exit code main ends with
    });
    if (wrong != 0)
        return std::nullopt;
    if (!options.instance.empty() && !ValidInstanceName(options.instance)) {
        *error = "--instance: letters, digits and -_.:@ only, not beginning with a dot: " + options.instance;
        return std::nullopt;
    }
    return options;
}

namespace {

// Said on standard error and kept as the last error of the health. A line feed in a text of
// others (the service's answer) is shown; the messages for a box are ours, and each of their
// lines becomes one.
void Tell(const std::string& text, LinePriority priority = LinePriority::Error, bool ownLines = false)
{
    Health().NoteError(text);
    PrintLine(stderr, priority, text, 0, ownLines);
}

// SIGTERM and SIGINT as a descriptor; -1 when there is none (said). Every thread made later
// inherits the mask, so the signals reach only the descriptor.
int TakeStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0)
        PrintLine(stderr, LinePriority::Error, std::string("signalfd: ") + std::strerror(errno));
    return signalFd;
}

// Standard output may be a pipe whose reader goes away; that must not end the daemon. Nor
// must a file-size limit: a write beyond it then fails with EFBIG, which each writer takes
// as the error it is.
void SetUpOutput()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    g_outToJournal = StreamGoesToJournal(STDOUT_FILENO);
    g_errToJournal = StreamGoesToJournal(STDERR_FILENO);
}

// The data folder, canonical; nothing when it is not there (said).
std::optional<std::string> FindDataFolder(const DataDirChoice& data)
{
    if (!data.trouble.empty())
        PrintLine(stderr, LinePriority::Warning, "数据目录: " + data.trouble);
    struct stat dirStat {};
    if (stat(data.dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) {
        PrintLine(stderr, LinePriority::Error,
                  "数据目录不存在: " + data.dir + " (用 kavo-settings --data-dir " + data.dir + " 填写设置)");
        return std::nullopt;
    }
    return CanonicalPath(data.dir);
}

// Listening from the start tells a second daemon at once that this one runs. Until
// modemStarted this daemon holds no port, so a request is answered at once. Makes the runtime
// folder; the exit code when that or the socket fails (said).
std::optional<DaemonExit> ListenForHandOver(const DaemonOptions& options, const std::string& dataDir,
                                            const bool& modemStarted, std::string& runtimeDir,
                                            std::optional<CHandOverListener>& listener)
{
    try {
        runtimeDir = RuntimeDirectory(options.instance, options.dataDir.empty() ? std::string() : dataDir, true);
        listener.emplace(runtimeDir + "/" + kSocketFileName,
                         [&modemStarted](uint32_t dwData, const void* data, uint32_t cbData) {
                             return modemStarted ? HandleHandOverRequest(dwData, data, cbData)
                                                 : kHandOverNotHeld;
                         });
    } catch (const RuntimeDirError& e) {
        PrintLine(stderr, LinePriority::Error, e.what());
        return DaemonNoRuntimeDir;
    } catch (const std::exception& e) {
        PrintLine(stderr, LinePriority::Error, e.what());
        return DaemonFailed;
    }
    return std::nullopt;
}

// The AT trace, when asked for; false when asked for and not possible (said at once: never a
// run without the trace).
bool OpenTrace(const DaemonOptions& options)
{
    const char* tracedByVariable = std::getenv("KAVO_TRACE_AT");
    const std::string tracePath = !options.traceAt.empty() ? options.traceAt : tracedByVariable ? tracedByVariable : "";
    if (std::string error; !tracePath.empty() && !at_trace::Open(tracePath, "kavosmsd " KAVO_VERSION, &error)) {
        PrintLine(stderr, LinePriority::Error,
                  std::string("kavosmsd: ") + (options.traceAt.empty() ? "KAVO_TRACE_AT" : "--trace-at")
                      + ": cannot open the AT trace " + error);
        return false;
    }
    return true;
}

// The status lines, log lines and messages of the threads to the standard streams.
void RouteTexts()
{
    // Never destroyed: a worker may report while the process ends.
    static std::mutex& repeatsLock = *new std::mutex;
    static CStatusRepeats& repeats = *new CStatusRepeats;
    // Status lines of the threads and the lines of the forwarding's notes alike: a line
    // that repeats is printed once, then counted.
    static void (*const printLine)(const std::string&) = [](const std::string& text) {
        std::lock_guard<std::mutex> guard(repeatsLock);
        for (const CStatusRepeats::Line& line : repeats.Take(std::time(nullptr), text))
            PrintLine(stdout, PriorityOfLine(line.text), line.text, line.when);
    };
    SetStatusSink([](const std::string& text) {
        Health().NoteStatusText(text);
        if (const std::optional<std::string> status = Health().SystemdStatusChange())
            NotifySystemd("STATUS=" + *status);
        printLine(text);
    });
    Health().SetEventSink(printLine);
    // The log lines beside them (the command a start of the modem failed on and the modem's
    // answer): warnings, or errors by their beginning (the journal file), a repeated one
    // counted like the status lines.
    static std::mutex& logLock = *new std::mutex;
    static CStatusRepeats& logRepeats = *new CStatusRepeats;
    SetLogSink([](const std::string& text) {
        std::lock_guard<std::mutex> guard(logLock);
        for (const CStatusRepeats::Line& line : logRepeats.Take(std::time(nullptr), text))
            PrintLine(stdout, std::min(PriorityOfLine(line.text), LinePriority::Warning), line.text, line.when);
    });
    SetMessageSink([](const std::string& text) { Tell(text, LinePriority::Error, true); });
}

// The settings row of the database at settingsPath into AppState; false when it is missing,
// unreadable or incomplete (said).
bool TakeSettings(const std::string& settingsPath)
{
    // Lives until the process ends, like the windowed client's data module.
    DataModule1 = new TDataModule1(settingsPath);
    std::optional<TSettingsRow> row;
    try {
        row = DataModule1->LoadSettings();
    } catch (const std::exception& e) {
        Tell(DataModule1->DatabasePath() + ": " + e.what());
        return false;
    }
    if (AppState.databaseAvailable.load() != 1)
        return false;  // "配置信息丢失!" and the folder have been shown
    if (!row) {
        Tell(DataModule1->DatabasePath() + ": 表S_User中没有设置");
        return false;
    }
    if (std::string missing = MissingSettings(*row); !missing.empty()) {
        Tell(DataModule1->DatabasePath() + ": 设置不完整，缺少 " + missing);
        return false;
    }
    AppState.userName = TrimText(row->userName);
    AppState.password = TrimText(row->password);
    AppState.serverAddress = TrimText(row->serverAddress);
    AppState.serverPort = static_cast<int32_t>(std::max(ParseNumber(row->port, 65535), 0L));
    AppState.comPort = row->comPort;
    AppState.baudText = row->baudText;
    AppState.simPin = row->simPin;
    TakeServiceSettings(*row);
    AppState.hardwareFlowControl = row->hardwareFlowControl;
    Health().SetPort(GbkToUtf8(AppState.comPort));
    if (row->simPinUnreadable)
        PrintLine(stderr, LinePriority::Warning, DataModule1->DatabasePath()
                              + ": SIM卡PIN码无法用本用户的密钥读取 (simpin: 用 kavo-settings --pin-stdin 重新设置)");
    return true;
}

// The main thread while the daemon runs: it waits for a signal in ticks, serves hand-over
// requests, feeds systemd's watchdog and tells of workers without progress. Made once the
// daemon is ready.
class CMainLoop {
public:
    CMainLoop(int signalFd, CHandOverListener& listener)
        : m_signalFd(signalFd)
        , m_listener(listener)
        , m_watchdog(WatchdogTime())
        , m_stuckAfter(m_watchdog.count() > 0 ? m_watchdog : kStuckWithoutWatchdog)
        , m_tickMs(TickMs(m_watchdog))
    {
    }

    // Waits up to timeoutMs (-1: without limit) in ticks, serving hand-over requests; true
    // when a signal came or a worker failed (*failed then).
    bool Wait(int timeoutMs, bool* failed)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const long long left = timeoutMs < 0 ? m_tickMs
                                                 : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now()).count();
            bool ready = false;
            const bool signalled = WaitFor(m_signalFd, m_listener.Fd(),
                                           static_cast<int>(std::clamp<long long>(left, 0, m_tickMs)), &ready);
            if (ready)
                Serve();
            if (!Tick())
                *failed = true;
            if (signalled || *failed)
                return true;
            if (timeoutMs >= 0 && left <= m_tickMs)
                return false;
        }
    }

private:
    // A failure inside the handler is reported, not fatal.
    void Serve()
    {
        try {
            m_listener.ServeOne();
        } catch (const std::exception& e) {
            PrintLine(stderr, LinePriority::Warning, std::string("hand-over: ") + e.what());
        }
    }

    // False when a worker ended on a failure.
    bool Tick()
    {
        if (!Health().WorkerFailure().empty())
            return false;
        // A delivery refused or taken again changes what systemd shows beside the status line.
        if (const std::optional<std::string> status = Health().SystemdStatusChange())
            NotifySystemd("STATUS=" + *status);
        const std::vector<HealthWorker> stuck = Health().StuckWorkers(std::chrono::steady_clock::now(), m_stuckAfter);
        if (stuck.empty() && m_watchdog.count() > 0)
            NotifySystemd("WATCHDOG=1");
        if (!stuck.empty() && stuck != m_stuckBefore) {
            std::string names;
            for (HealthWorker worker : stuck)
                names += (names.empty() ? "" : ", ") + std::string(HealthWorkerName(worker));
            ShowStatus(status_text::kWorkerStuck + names);
        }
        m_stuckBefore = stuck;
        return true;
    }

    const int m_signalFd;
    CHandOverListener& m_listener;
    const std::chrono::milliseconds m_watchdog;
    const std::chrono::milliseconds m_stuckAfter;
    const int m_tickMs;
    std::vector<HealthWorker> m_stuckBefore;
};

// Logs in with the settings taken, again every 30 s while the service cannot be reached. The
// exit code when the run ends here: refused, or stopped while waiting.
std::optional<DaemonExit> LogIn(CMainLoop& loop, bool* failed)
{
    for (;;) {
        CSmsAuth auth(AppState.serverAddress, static_cast<unsigned>(AppState.serverPort), AppState.serviceSecurity);
        if (auth.CheckUser(AppState.userName, AppState.password))
            return std::nullopt;
        if (auth.IsRefusal()) {
            // The service answered in its own words: a restart cannot help.
            Tell("登录被拒绝: " + ServiceText(auth.GetResult()));
            return DaemonLoginRefused;
        }
        // Unreachable, or a broken answer (empty or blank): the service may be back later.
        const std::string why = auth.GetResult().empty() ? service_text::kEmptyAnswer : auth.GetResult();
        Tell(ServiceText(why) + " (30秒后重试)", LinePriority::Warning);
        if (loop.Wait(kLoginRetryMs, failed)) {
            NotifySystemd("STOPPING=1");
            ShowStatus(status_text::kStopped);
            return DaemonStopped;
        }
    }
}

// Stops the threads; the exit code of the run.
DaemonExit StopThreads(bool failed)
{
    NotifySystemd("STOPPING=1");
    if (failed) {
        // What failed is in the status line already; the unit restarts the daemon.
        PrintLine(stderr, LinePriority::Error, "kavosmsd: " + Health().WorkerFailure() + "; 退出 (exit 1)");
    }

    StopThread(AppState.receiverState);
    StopThread(AppState.starterState);
    // A starter that handed over to a new receiver while it was being stopped.
    StopThread(AppState.receiverState);
    // The port is closed: the forwarder finishes its request and makes one last pass.
    StopThread(AppState.forwarderState);
    ShowStatus(status_text::kStopped);
    if (failed) {
        Health().NoteError(Health().WorkerFailure());
        return DaemonFailed;
    }
    return DaemonStopped;
}

} // namespace

int RunDaemon(const DaemonOptions& options)
{
    const int signalFd = TakeStopSignals();
    if (signalFd < 0)
        return DaemonFailed;
    SetUpOutput();

    const DataDirChoice data = DataDirectory(options.dataDir);
    const std::optional<std::string> dataDir = FindDataFolder(data);
    if (!dataDir)
        return DaemonBadSettings;
    bool modemStarted = false;
    std::string runtimeDir;
    std::optional<CHandOverListener> listener;
    if (const std::optional<DaemonExit> end = ListenForHandOver(options, *dataDir, modemStarted, runtimeDir, listener))
        return *end;
    if (!OpenTrace(options))
        return DaemonBadSettings;
    RouteTexts();

    // The status file tells monitoring how the run goes, to its last state; a file that
    // cannot be written is said through the log sink, with its priority.
    Health().SetIdentity(getpid(), options.instance, *dataDir);
    CStatusFileWriter statusFile(Health(), runtimeDir + "/" + kStatusFileName);
    struct EndsStopped {
        ~EndsStopped() { Health().SetState(HealthState::Stopped); }
    } endsStopped;
    if (!TakeSettings(data.SettingsPath()))
        return DaemonBadSettings;

    // From here on the daemon runs: systemd hears so, and its watchdog is fed while the
    // threads move on. A worker that ended on a failure ends the daemon.
    NotifySystemd("READY=1");
    CMainLoop loop(signalFd, *listener);

    // Said once, at the start.
    if (const std::string advice = ModemManagerAdvice(GbkToUtf8(AppState.comPort), PortScanRoots()); !advice.empty())
        ShowStatus(advice);

    Health().SetState(HealthState::LoggingIn);
    bool failed = false;
    if (const std::optional<DaemonExit> end = LogIn(loop, &failed))
        return *end;
    AppState.loginOk.store(1);

    AttachQueueJournal(g_smsQueue, *dataDir);
    Health().SetJournalProbe([] {
        const CMyDatabase::Waiting waiting = g_smsQueue.Summary();
        return JournalSummary {waiting.count, ReceiptEpoch(waiting.oldestReceipt)};
    });

    // As the Start button does. Without a starter the daemon would serve nobody: a restart
    // (exit 1) is the way out, and no stop can wait for a thread that was never made.
    AppState.startedByHandOver.store(0);
    Health().SetState(HealthState::Starting);
    if (!StartModemStarter())
        return DaemonFailed;
    modemStarted = true;

    loop.Wait(-1, &failed);
    return StopThreads(failed);
}
