// kavo-bench: how fast kavosmsd gets messages to the service, and what it costs. It runs
// kavosmsd from a folder of its own against kavo-modemsim (answering every command after
// 30 ms) and kavo-service-stub, and prints one table. It measures; it asserts nothing.
//
//   kavo-bench --bin DIR --template FILE [--latency N] [--unannounced M] [--idle SECONDS] [--memory N]
//
// DIR holds the four programs (kavosmsd, kavo-modemsim, kavo-service-stub, kavo-settings);
// FILE is the empty settings database to start from. bench/run builds the release build and
// calls this.
//
// First a full SIM: 255 full-length messages (160 characters) wait on a simulated SIM of 255
// slots when a kavosmsd of its own starts; the time from its start until all are at the
// service, and whether the SIM is empty then.
//
// The phases, on one kavosmsd:
//   1. backlog: 25 messages wait on the SIM when kavosmsd starts; the time from its start
//      until all 25 are at the service;
//   2. latency: N messages (default 40) injected at random moments 0.5 to 3 s apart; arrival
//      at the service (the stub's time stamp) minus injection;
//   2b. unannounced: M messages (default 12) stored on the SIM without an indication (the
//      modem announces them on another port, or not at all) at random moments 2 to 8 s
//      apart; arrival at the service minus storing;
//   3. idle: CPU time (all threads) and resident memory of kavosmsd over SECONDS (default
//      120) without messages, from /proc;
//   4. memory: resident memory after 100 and after N (default 2000) forwarded messages.
// Every message has a text of its own, so that a lost or doubled one shows.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kBacklog = 25;
constexpr int kFullSim = 255;
constexpr int kAnswerDelayMs = 30;
constexpr int kOnSimAtOnce = 20;  // messages injected ahead of the service, at most

double Now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Fail(const std::string& why)
{
    throw std::runtime_error(why);
}

// A child process; killed when still running at the end.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& out, int stdoutPipe = -1)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (stdoutPipe >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdoutPipe, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            Fail("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }

    // SIGTERM; the exit status, or -1 when it did not end within the time (then killed).
    int Stop(std::chrono::seconds limit)
    {
        kill(m_pid, SIGTERM);
        return Wait(limit);
    }

    // The exit status, or -1 when it did not end within the time (then killed).
    int Wait(std::chrono::seconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until)
                return -1;
            std::this_thread::sleep_for(20ms);
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
};

std::string FirstLine(const std::string& file, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(file);
        std::string line;
        if (std::getline(in, line) && !in.eof())
            return line;
        std::this_thread::sleep_for(20ms);
    }
    Fail("no first line in " + file);
}

// The messages as the stub service reports them (one line each, with its time stamp), read
// from one end of a socket pair whose other end is the stub's standard output.
class Arrivals {
public:
    explicit Arrivals(int fd) : m_fd(fd), m_reader([this] { Read(); }) {}
    ~Arrivals()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_reader.join();
        close(m_fd);
    }
    Arrivals(const Arrivals&) = delete;
    Arrivals& operator=(const Arrivals&) = delete;

    int Port(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (!m_changed.wait_for(guard, limit, [this] { return m_port > 0; }))
            Fail("the stub service did not say its port");
        return m_port;
    }
    // When content arrived first, if it did.
    std::optional<double> At(const std::string& content)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_first.find(content);
        return it == m_first.end() ? std::nullopt : std::optional<double>(it->second);
    }
    bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return done(); });
    }
    // Under the lock of WaitFor, or alone.
    int Count() const { return m_count; }
    bool Has(const std::string& content) const { return m_first.count(content) != 0; }
    int Doubled()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_count - static_cast<int>(m_first.size());
    }
    int Refused()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_refused;
    }

private:
    void Read()
    {
        std::string pending;
        char buf[4096];
        ssize_t n;
        while ((n = read(m_fd, buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                Take(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
    // "PORT", then "SECONDS user=U mobile=M content=TEXT" per forward.
    void Take(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_port == 0) {
            m_port = std::atoi(line.c_str());
        } else if (line.find(" refused ") != std::string::npos) {
            ++m_refused;
        } else if (const size_t at = line.find(" content="); at != std::string::npos) {
            const double when = std::strtod(line.c_str(), nullptr);
            m_first.emplace(line.substr(at + 9), when);
            ++m_count;
        }
        m_changed.notify_all();
    }

    int m_fd;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_port = 0;
    int m_count = 0;
    int m_refused = 0;
    std::map<std::string, double> m_first;
    std::thread m_reader;
};

// The simulator's control socket: one command line, one answer.
class ModemControl {
public:
    explicit ModemControl(const std::string& path)
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                return;
            close(m_fd);
            if (std::chrono::steady_clock::now() > until)
                Fail("no control socket at " + path);
            std::this_thread::sleep_for(50ms);
        }
    }
    ~ModemControl() { close(m_fd); }
    ModemControl(const ModemControl&) = delete;
    ModemControl& operator=(const ModemControl&) = delete;

    // The lines of the answer before its "ok".
    std::vector<std::string> Run(const std::string& command)
    {
        const std::string line = command + "\n";
        if (send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            Fail("modem control: send failed");
        std::vector<std::string> lines;
        for (;;) {
            size_t end;
            while ((end = m_pending.find('\n')) != std::string::npos) {
                std::string answer = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                if (answer == "ok")
                    return lines;
                if (answer.rfind("error", 0) == 0)
                    Fail("modem control: " + command + ": " + answer);
                lines.push_back(answer);
            }
            char buf[4096];
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                Fail("modem control: connection lost");
            m_pending.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int m_fd = -1;
    std::string m_pending;
};

// Resident memory in KiB ("VmRSS" or "VmHWM").
long StatusKiB(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// CPU time of every thread of the process, in nanoseconds, by thread.
std::map<std::string, long long> ThreadCpu(pid_t pid)
{
    std::map<std::string, long long> cpu;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0;
        if (in >> ns)
            cpu[task.path().filename()] = ns;
    }
    return cpu;
}

double CpuSecondsBetween(const std::map<std::string, long long>& before, const std::map<std::string, long long>& after)
{
    long long ns = 0;
    for (const auto& [tid, end] : after) {
        auto start = before.find(tid);
        ns += end - (start == before.end() ? 0 : start->second);
    }
    return static_cast<double>(ns) / 1e9;
}

std::string Text(const char* phase, int number)
{
    char text[48];
    std::snprintf(text, sizeof text, "bench %s %04d", phase, number);
    return text;
}

struct Options {
    fs::path bin;
    fs::path dbTemplate;
    int latency = 40;
    int unannounced = 12;
    int idleSeconds = 120;
    int memory = 2000;
};

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--bin")
            o.bin = value;
        else if (name == "--template")
            o.dbTemplate = value;
        else if (name == "--latency")
            o.latency = std::max(1, std::atoi(value.c_str()));
        else if (name == "--unannounced")
            o.unannounced = std::max(1, std::atoi(value.c_str()));
        else if (name == "--idle")
            o.idleSeconds = std::max(1, std::atoi(value.c_str()));
        else if (name == "--memory")
            o.memory = std::max(101, std::atoi(value.c_str()));
        else
            Fail("unknown option " + name);
    }
    if ((argc - 1) % 2 != 0 || o.bin.empty() || o.dbTemplate.empty())
        Fail("usage: kavo-bench --bin DIR --template FILE [--latency N] [--unannounced M] [--idle SECONDS] [--memory N]");
    return o;
}

std::string Seconds(double s, int decimals = 2)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f s", decimals, s);
    return text;
}

std::string Mib(long kib)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(kib) / 1024.0);
    return text;
}

// A full-length text of its own: 160 GSM characters.
std::string FullText(int number)
{
    std::string text = Text("full", number) + " ";
    while (text.size() < 160)
        text += static_cast<char>('a' + text.size() % 26);
    return text;
}

// A kavosmsd of its own in dir, with settings for the modem on line and the service.
void PrepareDaemon(const Options& o, const fs::path& dir, const std::string& line, int servicePort)
{
    fs::copy_file(o.bin / "kavosmsd", dir / "kavosmsd");
    fs::copy_file(o.dbTemplate, dir / "smsdatabase.mdb");
    fs::permissions(dir / "smsdatabase.mdb", fs::perms::owner_read | fs::perms::owner_write);
    {
        Child settings({(o.bin / "kavo-settings").string(), "--db", (dir / "smsdatabase.mdb").string(), "--user",
                        "bench", "--password", "bench", "--server", "127.0.0.1", "--port", std::to_string(servicePort),
                        "--com", line, "--baud", "115200"},
                       (dir / "settings.log").string());
        if (settings.Wait(30s) != 0)
            Fail("kavo-settings failed; see " + (dir / "settings.log.err").string());
    }
}

struct FullSim {
    bool done = false;
    double seconds = 0;
    double emptySeconds = 0;  // until the SIM was empty
    int arrived = 0;
    int doubled = 0;
    size_t left = 0;
};

// kFullSim full-length messages on a SIM of as many slots when kavosmsd starts: the seconds
// from its start until every one is at the service.
FullSim DrainFullSim(const Options& o, const fs::path& dir, int servicePort, Arrivals& arrivals)
{
    fs::create_directories(dir);
    Child modem({(o.bin / "kavo-modemsim").string(), "--control", (dir / "modem.sock").string(), "--capacity",
                 std::to_string(kFullSim)},
                (dir / "modem.log").string());
    const std::string line = FirstLine((dir / "modem.log").string(), 10s);
    ModemControl control((dir / "modem.sock").string());
    for (int i = 1; i <= kFullSim; ++i)
        control.Run("sms +8613900000000 " + FullText(i));
    control.Run("delay " + std::to_string(kAnswerDelayMs));

    PrepareDaemon(o, dir, line, servicePort);

    FullSim result;
    const double started = Now();
    Child daemon({(dir / "kavosmsd").string()}, (dir / "kavosmsd.log").string());
    result.done = arrivals.WaitFor(
        [&] {
            for (int i = 1; i <= kFullSim; ++i)
                if (!arrivals.Has(FullText(i)))
                    return false;
            return true;
        },
        180s);
    for (int i = 1; i <= kFullSim; ++i) {
        if (auto at = arrivals.At(FullText(i))) {
            result.seconds = std::max(result.seconds, *at - started);
            ++result.arrived;
        }
    }
    // The messages reach the service while the SIM is still being read and emptied.
    while (Now() - started < 180 && !control.Run("list").empty())
        std::this_thread::sleep_for(100ms);
    result.emptySeconds = Now() - started;
    std::this_thread::sleep_for(2s);
    daemon.Stop(120s);
    result.doubled = arrivals.Doubled();
    result.left = control.Run("list").size();
    return result;
}

int Run(const Options& o)
{
    char pattern[] = "/tmp/kavo-bench-XXXXXX";
    if (!mkdtemp(pattern))
        Fail("mkdtemp failed");
    const fs::path dir = pattern;
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    std::printf("kavo-bench: files in %s\n", dir.c_str());

    int stubOut[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stubOut) != 0)
        Fail("socketpair failed");
    Arrivals arrivals(stubOut[0]);
    std::optional<Child> stub;
    try {
        stub.emplace(std::vector<std::string>{(o.bin / "kavo-service-stub").string(), "--user", "bench", "--password",
                                              "bench", "--timestamps"},
                     (dir / "service.log").string(), stubOut[1]);
    } catch (...) {
        close(stubOut[1]);
        throw;
    }
    close(stubOut[1]);
    const int servicePort = arrivals.Port(10s);

    Child modem({(o.bin / "kavo-modemsim").string(), "--control", (dir / "modem.sock").string(), "--capacity", "60"},
                (dir / "modem.log").string());
    const std::string line = FirstLine((dir / "modem.log").string(), 10s);
    ModemControl control((dir / "modem.sock").string());
    control.Run("delay " + std::to_string(kAnswerDelayMs));

    PrepareDaemon(o, dir, line, servicePort);

    // 0. A full SIM at start, on a modem and a kavosmsd of their own.
    std::printf("kavo-bench: 0/4 a full SIM of %d full-length messages\n", kFullSim);
    std::fflush(stdout);
    const FullSim full = DrainFullSim(o, dir / "full", servicePort, arrivals);

    int injected = 0;
    std::vector<std::string> texts;
    auto inject = [&](const std::string& text) {
        control.Run("sms +8613900000000 " + text);
        texts.push_back(text);
        ++injected;
    };

    // 1. Backlog: waiting on the SIM when kavosmsd starts.
    for (int i = 1; i <= kBacklog; ++i)
        inject(Text("backlog", i));
    const double started = Now();
    Child daemon({(dir / "kavosmsd").string()}, (dir / "kavosmsd.log").string());
    std::printf("kavo-bench: 1/4 backlog of %d\n", kBacklog);
    std::fflush(stdout);
    const bool backlogDone = arrivals.WaitFor(
        [&] {
            for (int i = 1; i <= kBacklog; ++i)
                if (!arrivals.Has(Text("backlog", i)))
                    return false;
            return true;
        },
        120s);
    double backlogSeconds = 0;
    for (int i = 1; i <= kBacklog; ++i)
        if (auto at = arrivals.At(Text("backlog", i)))
            backlogSeconds = std::max(backlogSeconds, *at - started);
    std::this_thread::sleep_for(2s);

    // 2. Latency: injected at random moments.
    std::printf("kavo-bench: 2/4 latency over %d messages\n", o.latency);
    std::fflush(stdout);
    std::mt19937 random(std::random_device {}());
    std::uniform_int_distribution<int> gapMs(500, 3000);
    std::vector<std::pair<std::string, double>> sent;
    for (int i = 1; i <= o.latency; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(random)));
        const std::string text = Text("latency", i);
        sent.emplace_back(text, Now());
        inject(text);
    }
    arrivals.WaitFor(
        [&] {
            for (const auto& [text, at] : sent)
                if (!arrivals.Has(text))
                    return false;
            return true;
        },
        30s);
    std::vector<double> latencies;
    int latencyLost = 0;
    for (const auto& [text, at] : sent) {
        if (auto arrived = arrivals.At(text))
            latencies.push_back(*arrived - at);
        else
            ++latencyLost;
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? 0
        : latencies.size() % 2 ? latencies[latencies.size() / 2]
                               : (latencies[latencies.size() / 2 - 1] + latencies[latencies.size() / 2]) / 2;
    const double longest = latencies.empty() ? 0 : latencies.back();

    // 2b. Stored without an indication: found by the idle checks.
    std::printf("kavo-bench: 2b/4 %d messages stored without an indication\n", o.unannounced);
    std::fflush(stdout);
    std::uniform_int_distribution<int> quietGapMs(2000, 8000);
    std::vector<std::pair<std::string, double>> stored;
    for (int i = 1; i <= o.unannounced; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(quietGapMs(random)));
        const std::string text = Text("unannounced", i);
        stored.emplace_back(text, Now());
        control.Run("quiet +8613900000000 " + text);
        texts.push_back(text);
        ++injected;
    }
    arrivals.WaitFor(
        [&] {
            for (const auto& [text, at] : stored)
                if (!arrivals.Has(text))
                    return false;
            return true;
        },
        180s);
    std::vector<double> quietLatencies;
    for (const auto& [text, at] : stored)
        if (auto arrived = arrivals.At(text))
            quietLatencies.push_back(*arrived - at);
    std::sort(quietLatencies.begin(), quietLatencies.end());
    const double quietMedian = quietLatencies.empty() ? 0
        : quietLatencies.size() % 2 ? quietLatencies[quietLatencies.size() / 2]
                                    : (quietLatencies[quietLatencies.size() / 2 - 1] + quietLatencies[quietLatencies.size() / 2]) / 2;
    const double quietLongest = quietLatencies.empty() ? 0 : quietLatencies.back();
    const int quietLost = static_cast<int>(stored.size() - quietLatencies.size());

    // 3. Idle.
    std::printf("kavo-bench: 3/4 idle for %d s\n", o.idleSeconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(3s);
    const auto cpuBefore = ThreadCpu(daemon.Pid());
    long idlePeak = StatusKiB(daemon.Pid(), "VmRSS");
    for (int s = 0; s < o.idleSeconds; ++s) {
        std::this_thread::sleep_for(1s);
        idlePeak = std::max(idlePeak, StatusKiB(daemon.Pid(), "VmRSS"));
    }
    const double idleCpu = CpuSecondsBetween(cpuBefore, ThreadCpu(daemon.Pid()));

    // 4. Memory as the forwarded messages add up; never more than a few waiting on the SIM.
    std::printf("kavo-bench: 4/4 memory up to %d forwarded messages\n", o.memory);
    std::fflush(stdout);
    long rssAt100 = -1;
    long rssAtEnd = -1;
    int number = 0;
    for (;;) {
        int forwarded = 0;
        const bool moving = arrivals.WaitFor(
            [&] {
                forwarded = arrivals.Count();
                return (injected < o.memory && injected - forwarded < kOnSimAtOnce) || forwarded >= o.memory;
            },
            120s);
        if (rssAt100 < 0 && forwarded >= 100)
            rssAt100 = StatusKiB(daemon.Pid(), "VmRSS");
        if (forwarded >= o.memory) {
            rssAtEnd = StatusKiB(daemon.Pid(), "VmRSS");
            break;
        }
        if (!moving) {
            std::printf("kavo-bench: the messages stopped coming (%d of %d)\n", forwarded, injected);
            break;
        }
        inject(Text("memory", ++number));
    }
    arrivals.WaitFor([&] { return arrivals.Count() >= injected; }, 60s);

    const auto stopStart = std::chrono::steady_clock::now();
    const int exitCode = daemon.Stop(120s);
    const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
    const size_t onSim = control.Run("list").size();
    int lost = 0;
    for (const std::string& text : texts)
        lost += arrivals.Has(text) ? 0 : 1;

    std::printf("\nkavosmsd against kavo-modemsim (answers after %d ms) and kavo-service-stub\n", kAnswerDelayMs);
    std::printf("%-46s %-14s %s\n", "measure", "value", "target");
    auto row = [](const std::string& what, const std::string& value, const std::string& target) {
        std::printf("%-46s %-14s %s\n", what.c_str(), value.c_str(), target.c_str());
    };
    row("latency median (" + std::to_string(latencies.size()) + " messages)", Seconds(median, 3), "<= 0.4 s");
    row("latency maximum", Seconds(longest, 3), "<= 2 s");
    row("without indication: median (" + std::to_string(quietLatencies.size()) + " messages)", Seconds(quietMedian),
        "< 8 s");
    row("without indication: maximum", Seconds(quietLongest), "<= 15 s");
    row(std::to_string(kBacklog) + " waiting at start: all at the service", backlogDone ? Seconds(backlogSeconds) : "not all",
        "<= 10 s");
    row(std::to_string(kFullSim) + " full-length on a full SIM: all at the service",
        full.done ? Seconds(full.seconds) : std::to_string(full.arrived) + " arrived", "<= 30 s");
    row("full SIM: emptied", Seconds(full.emptySeconds), "");
    row("full SIM: doubled / left on the SIM", std::to_string(full.doubled) + " / " + std::to_string(full.left), "0 / 0");
    row("CPU over " + std::to_string(o.idleSeconds) + " s idle", Seconds(idleCpu, 4),
        "<= " + Seconds(0.025 * o.idleSeconds / 120.0, 4));
    row("peak RSS over " + std::to_string(o.idleSeconds) + " s idle", Mib(idlePeak), "");
    row("RSS after 100 forwarded messages", Mib(rssAt100), "");
    row("RSS after " + std::to_string(o.memory) + " forwarded messages", Mib(rssAtEnd), "within 1 MiB of the line above");
    row("messages injected / lost / doubled", std::to_string(injected) + " / " + std::to_string(lost) + " / "
            + std::to_string(arrivals.Doubled()), "lost 0, doubled 0");
    row("left on the SIM at the end", std::to_string(onSim), "0");
    row("SIGTERM to exit (status " + std::to_string(exitCode) + ")", Seconds(stopSeconds), "");
    if (quietLost > 0)
        std::printf("(%d messages stored without an indication did not arrive within 180 s)\n", quietLost);
    if (latencyLost > 0)
        std::printf("(%d latency messages did not arrive within 30 s)\n", latencyLost);
    std::printf("files: %s\n", dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavo-bench: %s\n", e.what());
        return 1;
    }
}
