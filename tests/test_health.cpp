// The daemon's health for monitoring: the status file (its form, how it is written, the
// judgement drawn from it), and kavosmsd with kavo-status across the states an operator
// meets: the service refusing or away, the port held, the modem silent, running, messages
// waiting too long, stopped and killed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kavosmsd/status_file.h"
#include "modem/codepage.h"
#include "receiver/health.h"
#include "receiver/status_texts.h"
#include "receiver/metrics.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/process_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavo::test::Process;
using kavo::test::Row;
using kavo::test::RunTool;
using kavo::test::ToolRun;

namespace {

std::string TempDir(const char* name)
{
    std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return pattern;
}

// ---- The status file and the judgement, without a daemon ----

HealthStatus Sample()
{
    HealthStatus s;
    s.pid = 4242;
    s.instance = "modem1";
    s.dataDir = "/var/lib/kavosms/modem1";
    s.state = HealthState::PortBusy;
    s.since = 1700000000;
    s.signalQuality = 17;
    s.journalCount = 3;
    s.journalOldest = 1699999000;
    s.lastForward = 1699999500;
    s.lastError = "短信猫端口被占用！\nsecond line";
    s.statusText = "短信猫正在发送！";
    return s;
}

TEST(HealthStatusFile, RoundTripAndRefusals)
{
    const HealthStatus s = Sample();
    const std::string text = FormatStatusFile(s);
    // One value per line: a line feed inside a value is shown, never a line of its own.
    EXPECT_NE(text.find("last_error=短信猫端口被占用！\\nsecond line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("state=port-busy\n"), std::string::npos) << text;
    const auto back = ParseStatusFile(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->pid, s.pid);
    EXPECT_EQ(back->instance, s.instance);
    EXPECT_EQ(back->dataDir, s.dataDir);
    EXPECT_EQ(back->state, s.state);
    EXPECT_EQ(back->since, s.since);
    EXPECT_EQ(back->signalQuality, s.signalQuality);
    EXPECT_EQ(back->journalCount, s.journalCount);
    EXPECT_EQ(back->journalOldest, s.journalOldest);
    EXPECT_EQ(back->lastForward, s.lastForward);
    EXPECT_EQ(back->lastError, "短信猫端口被占用！\\nsecond line");
    EXPECT_EQ(back->statusText, s.statusText);

    for (HealthState state : {HealthState::LoggingIn, HealthState::Starting, HealthState::Running,
                              HealthState::PortBusy, HealthState::ModemNotAnswering, HealthState::Stopped})
        EXPECT_EQ(HealthStateFromName(HealthStateName(state)), state);

    // Not a status file: another format, no pid, an unknown state, anything else.
    for (const std::string& bad : {std::regex_replace(text, std::regex("format=1"), "format=2"),
                                   std::regex_replace(text, std::regex("pid=4242\n"), ""),
                                   std::regex_replace(text, std::regex("state=port-busy"), "state=dozing"),
                                   std::string("<html>busy</html>"), std::string()})
        EXPECT_FALSE(ParseStatusFile(bad).has_value()) << bad;
}

// The counters and the modem's identity travel in the file too; a field the modem did not
// tell leaves no line, and a file written before they existed reads as zero and unknown.
TEST(HealthStatusFile, CountersAndIdentity)
{
    HealthStatus s = Sample();
    s.port = "/dev/serial/by-id/usb-Kavo-if02-port0";
    s.started = 1699990000;
    s.lastReceived = 1699999400;
    s.received = 7;
    s.forwarded = 5;
    s.deliveryRetries = 3;
    s.skipped = {{"blocked-sender", 1}, {"empty", 2}};
    s.modemStarts = 4;
    s.modemStartFailures = 2;
    s.modemRestarts = 1;
    s.portLost = 1;
    s.modem.manufacturer = "Kavo";
    s.modem.model = "E3372";
    s.modem.imsi = "460001234567890";
    s.modem.iccid = "89860012345678901234";
    s.modem.operatorName = "CHINA MOBILE";
    const std::string text = FormatStatusFile(s);
    for (const char* line : {"received=7\n", "forwarded=5\n", "delivery_retries=3\n", "skipped.blocked-sender=1\n",
                             "skipped.empty=2\n", "modem_starts=4\n", "modem_start_failures=2\n",
                             "modem_restarts=1\n", "port_lost=1\n", "modem_model=E3372\n", "last_received=1699999400\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("modem_firmware="), std::string::npos) << text;
    EXPECT_EQ(text.find("modem_imei="), std::string::npos) << text;
    const auto back = ParseStatusFile(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->port, s.port);
    EXPECT_EQ(back->started, s.started);
    EXPECT_EQ(back->lastReceived, s.lastReceived);
    EXPECT_EQ(back->received, 7);
    EXPECT_EQ(back->forwarded, 5);
    EXPECT_EQ(back->deliveryRetries, 3);
    EXPECT_EQ(back->skipped, s.skipped);
    EXPECT_EQ(back->modemStarts, 4);
    EXPECT_EQ(back->modemStartFailures, 2);
    EXPECT_EQ(back->modemRestarts, 1);
    EXPECT_EQ(back->portLost, 1);
    EXPECT_EQ(back->modem, s.modem);

    // As written before the counters: the keys it knows, nothing else.
    const auto older = ParseStatusFile("format=1\npid=12\nstate=running\nsince=5\nsignal_quality=20\n");
    ASSERT_TRUE(older.has_value());
    EXPECT_EQ(older->received, 0);
    EXPECT_TRUE(older->skipped.empty());
    EXPECT_EQ(older->modem, ModemIdentity {});

    // The notes count.
    CHealth health;
    health.NoteReceived(100);
    health.NoteReceived(120);
    health.NoteForwarded(121);
    health.NoteForwardFailed(Utf8ToGbk("忙"));
    health.NoteSkipped("empty");
    health.NoteSkipped("empty");
    health.NoteModemStart(0);
    health.NoteModemStart(-1);
    health.NoteModemStart(3);
    health.NoteModemRestart();
    health.NotePortLost();
    health.NoteModemIdentity(s.modem);
    const HealthStatus noted = health.Snapshot();
    EXPECT_EQ(noted.received, 2);
    EXPECT_EQ(noted.lastReceived, 120);
    EXPECT_EQ(noted.forwarded, 1);
    EXPECT_EQ(noted.deliveryRetries, 1);
    EXPECT_EQ(noted.lastError, "转发失败: 忙");
    EXPECT_EQ(noted.skipped, (std::map<std::string, long> {{"empty", 2}}));
    EXPECT_EQ(noted.modemStarts, 1);
    EXPECT_EQ(noted.modemStartFailures, 2);
    EXPECT_EQ(noted.modemRestarts, 1);
    EXPECT_EQ(noted.portLost, 1);
    EXPECT_EQ(noted.modem, s.modem);
    // The first failure of a worker is the one the daemon ends on.
    health.NoteWorkerFailed("短信猫接收线程异常结束: stoi");
    health.NoteWorkerFailed("短信猫启动线程异常结束: stoi");
    EXPECT_EQ(health.WorkerFailure(), "短信猫接收线程异常结束: stoi");
}

// A worker that runs and neither moves on nor waits for work within the limit is stuck; one
// that waits for work, or has ended, is not.
TEST(HealthProgress, StuckWorkers)
{
    using namespace std::chrono;
    CHealth health;
    const auto limit = milliseconds(10000);
    EXPECT_TRUE(health.StuckWorkers(steady_clock::now() + hours(1), limit).empty());  // none runs
    health.NoteWorkerRuns(HealthWorker::Receiver, true);
    health.NoteWorkerRuns(HealthWorker::Forwarder, true);
    const auto now = steady_clock::now();
    EXPECT_TRUE(health.StuckWorkers(now + seconds(9), limit).empty());
    EXPECT_EQ(health.StuckWorkers(now + seconds(11), limit),
              (std::vector<HealthWorker> {HealthWorker::Receiver, HealthWorker::Forwarder}));
    health.NoteWaiting(HealthWorker::Forwarder, true);
    health.NoteProgress(HealthWorker::Receiver);
    EXPECT_TRUE(health.StuckWorkers(steady_clock::now() + seconds(9), limit).empty());
    EXPECT_EQ(health.StuckWorkers(steady_clock::now() + hours(1), limit), std::vector<HealthWorker> {HealthWorker::Receiver});
    health.NoteWorkerRuns(HealthWorker::Receiver, false);
    EXPECT_TRUE(health.StuckWorkers(steady_clock::now() + hours(1), limit).empty());
    EXPECT_STREQ(HealthWorkerName(HealthWorker::Receiver), "receiver");
}

// A forwarder that waits while a message waits for it (one received, or a refused one whose
// retry is due) and makes no attempt past the retry schedule is stuck, however long the
// watchdog's limit; an attempt or a wait with nothing pending clears it.
TEST(HealthProgress, ForwarderWaitingWithAMessageWaitingIsStuckPastTheRetrySchedule)
{
    using namespace std::chrono;
    CHealth health;
    const auto limit = minutes(3);
    health.NoteWorkerRuns(HealthWorker::Forwarder, true);
    health.NoteWaiting(HealthWorker::Forwarder, true);
    EXPECT_TRUE(health.StuckWorkers(steady_clock::now() + hours(1), limit).empty());  // idle, nothing waits
    health.NoteReceived(std::time(nullptr));
    const auto received = steady_clock::now();
    EXPECT_TRUE(health.StuckWorkers(received + seconds(60), limit).empty());
    EXPECT_EQ(health.StuckWorkers(received + CHealth::kPendingLimit + seconds(1), limit),
              std::vector<HealthWorker> {HealthWorker::Forwarder});
    // It woke and went on: a pass, then a wait with a refused message due for its retry.
    health.NoteWaiting(HealthWorker::Forwarder, false);
    health.NoteWaiting(HealthWorker::Forwarder, true, true);
    const auto refused = steady_clock::now();
    EXPECT_TRUE(health.StuckWorkers(refused + seconds(61), limit).empty());
    EXPECT_EQ(health.StuckWorkers(refused + CHealth::kPendingLimit + seconds(1), limit),
              std::vector<HealthWorker> {HealthWorker::Forwarder});
    health.NoteWaiting(HealthWorker::Forwarder, true);  // tried, and nothing left
    EXPECT_TRUE(health.StuckWorkers(steady_clock::now() + hours(1), limit).empty());
}

// While the service refuses deliveries, systemd's status says so beside the status line, the
// status file keeps it and kavo-status judges the daemon degraded; a delivery clears it.
TEST(HealthForwarding, RefusedDeliveriesShowUntilOneIsTaken)
{
    CHealth health;
    health.SetIdentity(getpid(), "", "/tmp");
    health.NoteStatusText(status_text::kModemOk);
    EXPECT_EQ(health.SystemdStatusChange(), std::optional<std::string>(status_text::kModemOk));
    EXPECT_EQ(health.SystemdStatusChange(), std::nullopt);  // unchanged
    health.NoteForwardFailed("HTTP 503");
    const std::string refusing = std::string(status_text::kModemOk) + "；" + kDeliveryRefusedText + "HTTP 503";
    EXPECT_EQ(health.SystemdStatusChange(), std::optional<std::string>(refusing));
    health.NoteForwardFailed("HTTP 503");
    EXPECT_EQ(health.SystemdStatusChange(), std::nullopt);

    const HealthStatus refused = health.Snapshot();
    EXPECT_GT(refused.forwardFailingSince, 0);
    const std::optional<HealthStatus> read = ParseStatusFile(FormatStatusFile(refused));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->forwardFailingSince, refused.forwardFailingSince);
    EXPECT_EQ(read->forwardFailure, "HTTP 503");
    const Judgement judged = JudgeStatus(read, true, refused.forwardFailingSince + 90, std::chrono::hours(1));
    EXPECT_EQ(judged.verdict, Verdict::Degraded);
    EXPECT_NE(judged.reason.find("the service refuses deliveries for 90 s (HTTP 503)"), std::string::npos)
        << judged.reason;

    health.NoteForwarded(std::time(nullptr));
    EXPECT_EQ(health.SystemdStatusChange(), std::optional<std::string>(status_text::kModemOk));
    const HealthStatus taken = health.Snapshot();
    EXPECT_EQ(taken.forwardFailingSince, 0);
    EXPECT_EQ(FormatStatusFile(taken).find("forward_failing_since"), std::string::npos);
    EXPECT_EQ(JudgeStatus(taken, true, std::time(nullptr), std::chrono::hours(1)).verdict, Verdict::Ok);
}

// promtool's verdict on metrics text: its exit code and what it said.
struct Promtool {
    int exit = -1;
    std::string said;
};
Promtool CheckMetrics(const std::string& text)
{
    const std::string dir = TempDir("kavo-metrics");
    std::ofstream(dir + "/metrics.prom") << text;
    const std::string command = "promtool check metrics < '" + dir + "/metrics.prom' > '" + dir + "/said' 2>&1";
    const int status = std::system(command.c_str());
    Promtool result {WIFEXITED(status) ? WEXITSTATUS(status) : -1, kavo::test::ReadFileText(dir + "/said")};
    fs::remove_all(dir);
    return result;
}

// Several daemons in one text: each family once with the samples of all, labels escaped;
// a daemon that is gone or never ran shows only as down. Prometheus's own checker (Debian's
// prometheus package: cmake/ensure-deps.sh installs it) takes it without a word.
TEST(HealthMetrics, PrometheusTextOfSeveralDaemons)
{
    ASSERT_EQ(std::system("command -v promtool >/dev/null"), 0) << "promtool is missing: cmake/ensure-deps.sh installs prometheus";
    const std::time_t now = 1700000000;
    HealthStatus running = Sample();
    running.state = HealthState::Running;
    running.port = "/dev/serial/by-id/usb-\"odd\"\\name";
    running.started = now - 3600;
    running.journalCount = 2;
    running.journalOldest = now - 90;
    running.lastReceived = now - 60;
    running.received = 12;
    running.forwarded = 9;
    running.deliveryRetries = 4;
    running.skipped = {{"blocked-sender", 1}};
    running.modemStarts = 2;
    running.modemRestarts = 1;
    running.modem.manufacturer = "Kavo";
    running.modem.model = "line\nbreak";
    running.modem.imsi = "460001234567890";
    HealthStatus busy = Sample();  // port-busy, nothing received yet, no identity
    busy.instance = "modem2";
    busy.port = "/dev/ttyUSB2";
    HealthStatus gone = busy;
    gone.instance = "modem3";

    const std::string text = FormatMetrics({{"modem1", running, true}, {"modem2", busy, true},
                                            {"modem3", gone, false}, {"modem4", std::nullopt, false}},
                                           now);
    const Promtool checked = CheckMetrics(text);
    EXPECT_EQ(checked.exit, 0) << checked.said << "\n" << text;
    EXPECT_EQ(checked.said, "") << text;

    const std::string one = "{instance=\"modem1\",modem=\"/dev/serial/by-id/usb-\\\"odd\\\"\\\\name\"";
    for (const std::string& line :
         {"kavosmsd_up" + one + "} 1\n", "kavosmsd_modem_up" + one + "} 1\n",
          "kavosmsd_state" + one + ",state=\"running\"} 1\n", "kavosmsd_state" + one + ",state=\"port-busy\"} 0\n",
          "kavosmsd_signal_quality" + one + "} 17\n", "kavosmsd_queue_messages" + one + "} 2\n",
          "kavosmsd_queue_oldest_age_seconds" + one + "} 90\n",
          "kavosmsd_last_received_timestamp_seconds" + one + "} 1699999940\n",
          "kavosmsd_start_time_seconds" + one + "} 1699996400\n",
          "kavosmsd_messages_received_total" + one + "} 12\n", "kavosmsd_messages_forwarded_total" + one + "} 9\n",
          "kavosmsd_delivery_retries_total" + one + "} 4\n", "kavosmsd_modem_restarts_total" + one + "} 1\n",
          "kavosmsd_messages_skipped_total" + one + ",cause=\"blocked-sender\"} 1\n",
          // Every cause from 0, so that the first skip is an increase.
          "kavosmsd_messages_skipped_total" + one + ",cause=\"empty\"} 0\n",
          "kavosmsd_messages_skipped_total" + one + ",cause=\"status-report\"} 0\n",
          // When the file was written, for an alert on a file no longer written.
          "\nkavosmsd_metrics_written_timestamp_seconds " + std::to_string(now) + "\n",
          "kavosmsd_modem_info" + one + ",manufacturer=\"Kavo\",model=\"line\\\\nbreak\",firmware=\"\",imei=\"\","
              "imsi=\"460001234567890\",iccid=\"\",operator=\"\"} 1\n",
          std::string("kavosmsd_up{instance=\"modem2\",modem=\"/dev/ttyUSB2\"} 1\n"),
          std::string("kavosmsd_modem_up{instance=\"modem2\",modem=\"/dev/ttyUSB2\"} 0\n"),
          std::string("kavosmsd_queue_oldest_age_seconds{instance=\"modem2\",modem=\"/dev/ttyUSB2\"} 1000\n"),
          std::string("kavosmsd_up{instance=\"modem3\",modem=\"/dev/ttyUSB2\"} 0\n"),
          std::string("kavosmsd_up{instance=\"modem4\",modem=\"\"} 0\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // Only what is known: no identity of modem2, nothing of the daemons that do not run.
    EXPECT_EQ(text.find("kavosmsd_modem_info{instance=\"modem2\""), std::string::npos) << text;
    EXPECT_EQ(text.find("kavosmsd_messages_received_total{instance=\"modem3\""), std::string::npos) << text;
    EXPECT_EQ(text.find("kavosmsd_last_received_timestamp_seconds{instance=\"modem2\""), std::string::npos) << text;
    // Each family's help and type once.
    EXPECT_EQ(text.find("# TYPE kavosmsd_up gauge"), text.rfind("# TYPE kavosmsd_up gauge"));

    // What promtool catches, so that its silence above means something.
    EXPECT_NE(CheckMetrics("# TYPE kavosmsd_received counter\nkavosmsd_received{a=\"b\"} 1\n").exit, 0);
}

// Written whole with the group's read right, over an older file, leaving nothing beside it.
TEST(HealthStatusFile, WrittenWholeForTheGroup)
{
    const std::string dir = TempDir("kavo-health");
    const std::string path = dir + "/kavosms.status";
    ASSERT_EQ(WriteStatusFile(path, "old\n"), 0);
    const std::string text = FormatStatusFile(Sample());
    ASSERT_EQ(WriteStatusFile(path, text), 0);
    EXPECT_EQ(kavo::test::ReadFileText(path), text);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // A folder that cannot take it: the error, and nothing left behind.
    EXPECT_NE(WriteStatusFile(dir + "/missing/kavosms.status", text), 0);
    fs::remove_all(dir);
}

// Whether the daemon of a status file still runs.
TEST(HealthStatusFile, DaemonAliveByPidNameAndStamp)
{
    const std::string stamp = ProcessStamp(getpid());
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9a-f-]{36}/[0-9]+"))) << stamp;
    HealthStatus s;
    s.pid = getpid();
    s.process = stamp;
    EXPECT_FALSE(DaemonAlive(s));  // running, but not a kavosmsd
    s.pid = 0;
    EXPECT_FALSE(DaemonAlive(s));
    // A pid that has ended.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    s.pid = child;
    s.process.clear();
    EXPECT_FALSE(DaemonAlive(s));
}

// The status lines of the threads and the state each stands for.
TEST(HealthStatusFile, StatesFromTheStatusLines)
{
    const struct {
        const char* text;
        std::optional<HealthState> state;
    } cases[] = {
        {"短信猫正在启动...", HealthState::Starting},
        {"短信猫已经启动！", HealthState::Starting},
        {"短信猫端口被占用！", HealthState::PortBusy},
        {"短信猫正在发送！", HealthState::PortBusy},
        {"短信猫使用正常！", HealthState::Running},
        {"短信猫使用不正常,请检查其配置以及连接是否正常！", HealthState::ModemNotAnswering},
        {"短信猫停止工作！", HealthState::Stopped},
        {"短信猫连接已断开，正在重新连接...", HealthState::PortBusy},
        {"SIM卡需要PIN码", HealthState::ModemNotAnswering},
        {"PIN码错误", HealthState::ModemNotAnswering},
        {"SIM卡已被PUK锁定", HealthState::ModemNotAnswering},
        {"短信猫接收线程创建失败！", std::nullopt},
        {"短信队列文件smsqueue.db无法使用，短信仍转发，SIM卡上的不删除", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StateOfStatusText(c.text), c.state) << c.text;

    // A line of trouble becomes the last error; a state line that is not trouble does not.
    CHealth health;
    health.NoteStatusText("短信猫使用不正常,请检查其配置以及连接是否正常！");
    EXPECT_EQ(health.Snapshot().state, HealthState::ModemNotAnswering);
    health.NoteStatusText("短信猫使用正常！");
    EXPECT_EQ(health.Snapshot().state, HealthState::Running);
    EXPECT_EQ(health.Snapshot().lastError, "短信猫使用不正常,请检查其配置以及连接是否正常！");
    health.NoteStatusText("短信猫接收线程创建失败！");
    EXPECT_EQ(health.Snapshot().state, HealthState::Running);
    EXPECT_EQ(health.Snapshot().lastError, "短信猫接收线程创建失败！");
    EXPECT_EQ(health.Snapshot().statusText, "短信猫接收线程创建失败！");
    health.NoteForwardFailed(Utf8ToGbk("服务器拒绝\r\n"));
    EXPECT_EQ(health.Snapshot().lastError, "转发失败: 服务器拒绝");
    health.NoteSignalQuality(-1);  // none seen: nothing changes
    EXPECT_EQ(health.Snapshot().signalQuality, -1);
    health.NoteSignalQuality(23);
    EXPECT_EQ(health.Snapshot().signalQuality, 23);
}

// kavo-status's exit codes as a table over the states, the daemon's life and the journal.
TEST(HealthStatusFile, Judgement)
{
    const std::time_t now = 1700000000;
    auto status = [&](HealthState state, long waiting, std::time_t oldest) {
        HealthStatus s = Sample();
        s.state = state;
        s.since = now - 30;
        s.journalCount = waiting;
        s.journalOldest = oldest;
        return std::optional<HealthStatus>(s);
    };
    const struct {
        const char* name;
        std::optional<HealthStatus> status;
        bool alive;
        Verdict verdict;
        const char* reason;
    } cases[] = {
        {"running, nothing waits", status(HealthState::Running, 0, 0), true, Verdict::Ok, "running for 30 s; 0 messages"},
        {"running, a message waits briefly", status(HealthState::Running, 1, now - 599), true, Verdict::Ok,
         "1 message waiting, the oldest for 9 min"},
        {"running, a message waits too long", status(HealthState::Running, 2, now - 601), true, Verdict::Degraded,
         "running, but 2 messages waiting, the oldest for 10 min (more than 10 min)"},
        {"logging in", status(HealthState::LoggingIn, 0, 0), true, Verdict::Degraded, "logging-in for 30 s"},
        {"starting", status(HealthState::Starting, 0, 0), true, Verdict::Degraded, "starting"},
        {"port busy", status(HealthState::PortBusy, 0, 0), true, Verdict::Degraded, "port-busy for 30 s; 0 messages waiting: 短信猫端口被占用"},
        {"modem not answering", status(HealthState::ModemNotAnswering, 0, 0), true, Verdict::Degraded, "modem-not-answering"},
        {"stopped", status(HealthState::Stopped, 0, 0), false, Verdict::Down, "stopped for 30 s: 短信猫端口被占用"},
        {"stopped, the process still ending", status(HealthState::Stopped, 0, 0), true, Verdict::Down, "stopped"},
        {"daemon gone", status(HealthState::Running, 0, 0), false, Verdict::Down, "pid 4242 is gone"},
        {"no status file", std::nullopt, false, Verdict::Down, "no status file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Judgement j = JudgeStatus(c.status, c.alive, now, std::chrono::minutes(10));
        EXPECT_EQ(j.verdict, c.verdict);
        EXPECT_NE(j.reason.find(c.reason), std::string::npos) << j.reason;
    }
    // The threshold is the caller's.
    EXPECT_EQ(JudgeStatus(status(HealthState::Running, 1, now - 5), true, now, std::chrono::seconds(2)).verdict,
              Verdict::Degraded);
}

// ---- kavosmsd and kavo-status ----

class DaemonHealth : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = TempDir("kavo-health-daemon");
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        kavo::test::KeepLoopbackOffProxy();
    }
    void TearDown() override { fs::remove_all(dir); }

    void WriteSettings(const Row& row) { kavo::test::WriteSettingsRow(dir + "/smsdatabase.mdb", row); }
    // Settings for the stub service and the simulated modem.
    void WriteSettings(const kavo::test::HttpStub& service, const ModemSim& modem)
    {
        Row row;
        row.port = std::to_string(service.port());
        row.com = modem.SlavePath();
        row.botelu = "115200";
        WriteSettings(row);
    }
    std::unique_ptr<Process> Start()
    {
        return std::make_unique<Process>(KAVO_BIN_DIR "/kavosmsd", std::vector<std::string> {"--data-dir", dir});
    }

    ToolRun Status(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args {"--data-dir", dir, "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(KAVO_BIN_DIR "/kavo-status", args);
    }

    // kavo-status once its JSON names state (the last run when it never does).
    ToolRun StatusOnceState(const std::string& state, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        ToolRun run;
        do {
            run = Status();
            if (run.out.find("\"state\":\"" + state + "\"") != std::string::npos)
                break;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return run;
    }

    static bool Has(const ToolRun& run, const std::string& text) { return run.out.find(text) != std::string::npos; }

    std::string dir;
};

// A refused login ends the daemon (exit 3); the file says stopped with the service's words.
TEST_F(DaemonHealth, RefusedLoginIsStoppedWithTheServicesWords)
{
    kavo::test::HttpStub stub;
    Row row;
    row.port = std::to_string(stub.port());
    row.pwd = "wrong";
    WriteSettings(row);
    auto daemon = Start();
    EXPECT_EQ(daemon->Wait(60s), 3);
    const ToolRun status = Status();
    EXPECT_EQ(status.exit, 2) << status.out;
    EXPECT_TRUE(Has(status, "\"state\":\"stopped\"")) << status.out;
    EXPECT_TRUE(Has(status, "登录被拒绝: " + GbkToUtf8(kavo::test::kStubLoginRefused))) << status.out;
    EXPECT_TRUE(Has(status, "\"alive\":false")) << status.out;
}

// While the service cannot be reached the daemon logs in (1); SIGTERM stops it (2), and the
// plain output's first line says so as a monitoring check expects.
TEST_F(DaemonHealth, ServiceAwayIsLoggingInUntilStopped)
{
    Row row;
    row.port = std::to_string(kavo::test::ClosedLoopbackPort());
    WriteSettings(row);
    auto daemon = Start();
    ASSERT_TRUE(daemon->WaitForError("(30秒后重试)", 30s)) << daemon->Err();
    ToolRun status = StatusOnceState("logging-in", 10s);
    EXPECT_EQ(status.exit, 1) << status.out;
    EXPECT_TRUE(Has(status, "(30秒后重试)")) << status.out;
    EXPECT_TRUE(Has(status, "\"pid\":" + std::to_string(daemon->Pid()))) << status.out;

    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(20s), 0);
    status = Status();
    EXPECT_EQ(status.exit, 2) << status.out;
    EXPECT_TRUE(Has(status, "\"state\":\"stopped\"")) << status.out;
    const ToolRun plain = RunTool(KAVO_BIN_DIR "/kavo-status", {"--data-dir", dir});
    EXPECT_EQ(plain.exit, 2);
    EXPECT_EQ(plain.out.rfind("CRITICAL: kavosmsd stopped", 0), 0u) << plain.out;
}

// The port held by another program (1), then free: running (0) with the modem's signal
// quality; killed, the file stays behind and is seen to be stale (2).
TEST_F(DaemonHealth, HeldPortThenRunningThenKilled)
{
    kavo::test::HttpStub stub;
    ModemSim sim;
    // Close-on-exec: the daemon started below must not inherit the held port.
    const int held = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    WriteSettings(stub, sim);
    auto daemon = Start();

    ToolRun status = StatusOnceState("port-busy", 40s);
    EXPECT_EQ(status.exit, 1) << status.out;
    EXPECT_TRUE(Has(status, "\"last_error\":\"短信猫端口被占用！\"")) << status.out;
    close(held);

    status = StatusOnceState("running", 90s);
    EXPECT_EQ(status.exit, 0) << status.out;
    EXPECT_TRUE(Has(status, "\"signal_quality\":20")) << status.out;
    EXPECT_TRUE(Has(status, "\"journal_count\":0")) << status.out;
    EXPECT_TRUE(Has(status, "\"verdict\":\"OK\"")) << status.out;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/kavosms.status").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The daemon is known by its pid and its stamp: another process with that number is not it.
    auto parsed = ParseStatusFile(kavo::test::ReadFileText(dir + "/kavosms.status"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(DaemonAlive(*parsed));
    parsed->process += "0";
    EXPECT_FALSE(DaemonAlive(*parsed));

    daemon->Signal(SIGKILL);
    daemon->Wait(10s);
    status = Status();
    EXPECT_EQ(status.exit, 2) << status.out;
    EXPECT_TRUE(Has(status, "\"state\":\"running\"")) << status.out;
    EXPECT_TRUE(Has(status, "is gone")) << status.out;
}

// A modem that does not answer its probe: not answering (1), with the line that says so.
TEST_F(DaemonHealth, SilentModemIsNotAnswering)
{
    kavo::test::HttpStub stub;
    ModemSim sim;
    sim.SetFault("ATE", ModemSim::FaultKind::Silent);
    WriteSettings(stub, sim);
    auto daemon = Start();
    const ToolRun status = StatusOnceState("modem-not-answering", 90s);
    EXPECT_EQ(status.exit, 1) << status.out;
    EXPECT_TRUE(Has(status, "短信猫使用不正常")) << status.out;
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(60s), 0);
}

// The service refuses every message: the daemon runs, the message waits in the journal and
// counts; that is degraded (1) from the first refusal on, and past --max-age still.
TEST_F(DaemonHealth, MessageWaitingLongerThanMaxAgeDegrades)
{
    kavo::test::HttpStub stub;
    stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("", 500));
    ModemSim sim;
    ASSERT_FALSE(sim.InjectText("+8613900001234", "等待中").empty());
    WriteSettings(stub, sim);
    auto daemon = Start();
    ToolRun status = StatusOnceState("running", 90s);
    ASSERT_TRUE(Has(status, "\"state\":\"running\"")) << status.out;
    // The start's pass took the message; the refused forward leaves it waiting.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!Has(status, "\"journal_count\":1") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        status = Status();
    }
    ASSERT_TRUE(Has(status, "\"journal_count\":1")) << status.out;
    EXPECT_EQ(status.exit, 1) << status.out;
    EXPECT_TRUE(Has(status, "the service refuses deliveries")) << status.out;
    EXPECT_TRUE(Has(status, "转发失败")) << status.out;
    EXPECT_TRUE(Has(status, "\"last_forward\":null")) << status.out;
    const std::smatch oldest = [&] {
        std::smatch m;
        std::regex_search(status.out, m, std::regex("\"journal_oldest\":([0-9]+)"));
        return m;
    }();
    ASSERT_FALSE(oldest.empty()) << status.out;
    EXPECT_LE(std::llabs(std::stoll(oldest[1]) - static_cast<long long>(std::time(nullptr))), 120);

    std::this_thread::sleep_for(2s);
    status = Status({"--max-age", "1s"});
    EXPECT_EQ(status.exit, 1) << status.out;
    EXPECT_TRUE(Has(status, "1 message waiting")) << status.out;
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(60s), 0);
}

// A scripted run: a message the service first refuses, a restart of the modem, an unplug and
// replug, messages around them. The counters say what happened, the identity is the modem's,
// and the Prometheus text of it passes promtool.
TEST_F(DaemonHealth, CountersAndIdentityAfterAScriptedRun)
{
    kavo::test::HttpStub stub;
    stub.Script("/smsrecv.do", kavo::test::StubReply::Text("", 503));
    ModemSim::Options options;
    options.link = dir + "/usb-Kavo_Modem-if00-port0";
    ModemSim sim(options);
    Row row;
    row.port = std::to_string(stub.port());
    row.com = sim.LinkPath();
    row.botelu = "115200";
    WriteSettings(row);
    ASSERT_FALSE(sim.InjectText("+8613900000001", "first, refused once").empty());
    auto daemon = Start();

    // The JSON once it holds all of texts (the last one read when it never does).
    auto statusWith = [this](const std::vector<std::string>& texts, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        ToolRun run;
        for (;;) {
            run = Status();
            bool all = true;
            for (const std::string& text : texts)
                all = all && Has(run, text);
            if (all || std::chrono::steady_clock::now() > deadline)
                return run;
            std::this_thread::sleep_for(200ms);
        }
    };
    ToolRun status = statusWith({"\"forwarded\":1,", "\"state\":\"running\""}, 90s);
    ASSERT_TRUE(Has(status, "\"forwarded\":1,")) << status.out;
    EXPECT_TRUE(Has(status, "\"received\":1,")) << status.out;
    EXPECT_TRUE(Has(status, "\"delivery_retries\":1,")) << status.out;
    EXPECT_TRUE(Has(status, "\"modem_starts\":1,")) << status.out;

    ModemSim::PowerOn how;
    how.bootTime = 300ms;
    sim.Reboot(how);
    status = statusWith({"\"modem_restarts\":1,", "\"modem_starts\":2,"}, 30s);
    ASSERT_TRUE(Has(status, "\"modem_starts\":2,")) << status.out;
    ASSERT_FALSE(sim.InjectText("+8613900000002", "after the restart").empty());
    ASSERT_TRUE(stub.WaitForRequests(4, 20s));  // the login, the refused one, two taken

    sim.Unplug();
    status = statusWith({"\"port_lost\":1,"}, 20s);
    ASSERT_TRUE(Has(status, "\"port_lost\":1,")) << status.out;
    ASSERT_FALSE(sim.InjectText("+8613900000003", "while unplugged").empty());
    std::this_thread::sleep_for(2s);
    sim.Replug();
    status = statusWith({"\"modem_starts\":3,", "\"forwarded\":3,"}, 40s);

    const std::time_t now = std::time(nullptr);
    for (const char* text : {"\"received\":3,", "\"forwarded\":3,", "\"delivery_retries\":1,", "\"skipped\":{}",
                             "\"modem_starts\":3,", "\"modem_start_failures\":0,", "\"modem_restarts\":1,",
                             "\"port_lost\":1,", "\"state\":\"running\"", "\"journal_count\":0,",
                             "\"manufacturer\":\"Kavo\"", "\"model\":\"Kavo GSM modem simulator\"",
                             "\"firmware\":\"1.0\"", "\"imei\":\"861234567890123\"", "\"imsi\":\"460001234567890\"",
                             "\"iccid\":\"89860012345678901234\"", "\"operator\":\"CHINA MOBILE\""})
        EXPECT_TRUE(Has(status, text)) << text << "\n" << status.out;
    EXPECT_TRUE(Has(status, "\"port\":\"" + sim.LinkPath() + "\"")) << status.out;
    std::smatch last;
    ASSERT_TRUE(std::regex_search(status.out, last, std::regex("\"last_received\":([0-9]+)"))) << status.out;
    EXPECT_LE(std::llabs(std::stoll(last[1]) - static_cast<long long>(now)), 60);
    EXPECT_EQ(stub.Requests().size(), 5u);  // the login, the refused one and three taken

    const ToolRun plain = RunTool(KAVO_BIN_DIR "/kavo-status", {"--data-dir", dir});
    EXPECT_TRUE(Has(plain, "messages: 3 received, 3 forwarded, 0 skipped, 1 delivery retries\n")) << plain.out;
    EXPECT_TRUE(Has(plain, "modem: Kavo Kavo GSM modem simulator, firmware 1.0; IMEI 861234567890123")) << plain.out;

    const ToolRun metrics = RunTool(KAVO_BIN_DIR "/kavo-status", {"--prometheus", "--data-dir", dir});
    EXPECT_EQ(metrics.exit, 0) << metrics.err;
    const std::string labels = "{instance=\"" + dir + "\",modem=\"" + sim.LinkPath() + "\"}";
    for (const std::string& line : {"kavosmsd_up" + labels + " 1\n", "kavosmsd_modem_up" + labels + " 1\n",
                                    "kavosmsd_messages_received_total" + labels + " 3\n",
                                    "kavosmsd_messages_forwarded_total" + labels + " 3\n",
                                    "kavosmsd_delivery_retries_total" + labels + " 1\n",
                                    "kavosmsd_modem_restarts_total" + labels + " 1\n",
                                    "kavosmsd_port_lost_total" + labels + " 1\n",
                                    "kavosmsd_signal_quality" + labels + " 20\n"})
        EXPECT_TRUE(Has(metrics, line)) << line << metrics.out;
    const Promtool checked = CheckMetrics(metrics.out);
    EXPECT_EQ(checked.exit, 0) << checked.said;
    EXPECT_EQ(checked.said, "");

    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(60s), 0);
    // Stopped: down in the metrics, the counters kept in the file.
    const ToolRun after = RunTool(KAVO_BIN_DIR "/kavo-status", {"--prometheus", "--data-dir", dir});
    EXPECT_TRUE(Has(after, "kavosmsd_up" + labels + " 0\n")) << after.out;
    EXPECT_FALSE(Has(after, "kavosmsd_messages_received_total")) << after.out;
    EXPECT_TRUE(Has(Status(), "\"received\":3,"));
}

// Nothing has ever run with this data folder; wrong use is its own code.
TEST_F(DaemonHealth, NoDaemonAndWrongUse)
{
    ToolRun status = Status();
    EXPECT_EQ(status.exit, 2) << status.out;
    EXPECT_TRUE(Has(status, "\"reason\":\"not running (no status file)\"")) << status.out;
    // A file that is not a status file is not a running daemon either.
    kavo::test::WriteSettingsRow(dir + "/smsdatabase.mdb", Row());
    fs::copy_file(dir + "/smsdatabase.mdb", dir + "/kavosms.status");
    status = Status();
    EXPECT_EQ(status.exit, 2) << status.out;
    EXPECT_TRUE(Has(status, "not a status file")) << status.out;
    for (const std::vector<std::string>& args : {std::vector<std::string> {"--max-age", "soon"},
                                                 {"--instance", "a", "--data-dir", dir}, {"--colour"},
                                                 {"modem1"}, {"--prometheus", "--json"},
                                                 {"--prometheus", "--instance", "a", "b"}, {"--prometheus", "../x"}})
        EXPECT_EQ(RunTool(KAVO_BIN_DIR "/kavo-status", args).exit, 3);
}

} // namespace
