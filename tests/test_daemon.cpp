// kavosmsd as a process: a copy of the program in a folder of its own with a settings
// database, a stub service on 127.0.0.1 and, where the threads run, the modem simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kavosmsd/daemon.h"
#include "tests/notify_socket.h"
#include "receiver/dealtaskthread.h"
#include "receiver/global.h"
#include "receiver/health.h"
#include "modem/codepage.h"
#include "settings/datamodul.h"
#include "settings/user_key.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/test_ca.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/process_support.h"
#include "tests/sysfs_fixture.h"


namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using kavo::test::JournalRows;
using kavo::test::Process;
using kavo::test::Row;
using kavo::test::WriteSettingsRow;

class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavo-daemon-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // A copy, not a link: the program finds its database through /proc/self/exe.
        fs::copy_file(KAVO_BIN_DIR "/kavosmsd", dir + "/kavosmsd");
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        // Without settings beside it the program looks in the user's data folder.
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        kavo::test::KeepLoopbackOffProxy();
    }
    void TearDown() override { fs::remove_all(dir); }

    // A settings database holding row; without one the table is empty.
    void WriteSettings(const std::optional<Row>& row) { WriteSettingsRow(dir + "/smsdatabase.mdb", row); }
    // Settings for the stub service and a modem on port.
    void WriteSettings(const kavo::test::HttpStub& stub, const std::string& port)
    {
        Row row;
        row.port = std::to_string(stub.port());
        row.com = port;
        WriteSettings(row);
    }

    std::string Program() const { return dir + "/kavosmsd"; }

    // Starts the program with standard output to the file out, which JOURNAL_STREAM names as
    // the journal does (standard error beside it); its pid, or 0.
    pid_t SpawnToJournal(const std::string& out)
    {
        std::ofstream(out).close();
        struct stat st {};
        if (stat(out.c_str(), &st) != 0)
            return 0;
        setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string program = Program();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        unsetenv("JOURNAL_STREAM");
        return pid;
    }

    std::string dir;
};

// Every line of standard output is a time-stamped status text.
void ExpectTimeStamped(const std::string& out)
{
    static const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S.*)");
    std::istringstream in(out);
    std::string text;
    int count = 0;
    while (std::getline(in, text)) {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        ++count;
    }
    EXPECT_GT(count, 0);
}

// A repeated status is printed once; its count follows when another text comes, or with a
// reprint at most every 10 minutes while it keeps coming.
TEST(DaemonStatus, RepeatedTextIsPrintedOnceThenWithItsCount)
{
    using Lines = std::vector<std::pair<std::time_t, std::string>>;
    CStatusRepeats repeats;
    auto take = [&](std::time_t when, const std::string& text) {
        Lines out;
        for (const auto& line : repeats.Take(when, text))
            out.emplace_back(line.when, line.text);
        return out;
    };
    EXPECT_EQ(take(100, "busy"), (Lines{{100, "busy"}}));
    EXPECT_EQ(take(105, "busy"), Lines{});
    EXPECT_EQ(take(110, "busy"), Lines{});
    EXPECT_EQ(take(112, "open"), (Lines{{110, "busy (重复2次)"}, {112, "open"}}));
    EXPECT_EQ(take(113, "ok"), (Lines{{113, "ok"}}));
    EXPECT_EQ(take(114, "busy"), (Lines{{114, "busy"}}));

    // Every 5 s for a long time: reprinted with its count every 10 minutes.
    Lines printed;
    for (std::time_t t = 119; t <= 114 + 1300; t += 5)
        for (const auto& line : take(t, "busy"))
            printed.push_back(line);
    EXPECT_EQ(printed, (Lines{{714, "busy (重复120次)"}, {1314, "busy (重复120次)"}}));
    EXPECT_EQ(take(1420, "stopped"), (Lines{{1414, "busy (重复20次)"}, {1420, "stopped"}}));

    // A clock set back does not hold the reprint back.
    EXPECT_EQ(take(2000, "busy"), (Lines{{2000, "busy"}}));
    EXPECT_EQ(take(1000, "busy"), Lines{});
    EXPECT_EQ(take(1600, "busy"), (Lines{{1600, "busy (重复2次)"}}));
}

TEST_F(Daemon, SettingsErrorsExitWithTwo)
{
    Row complete;
    // A password that another user's key protects.
    setenv("XDG_CONFIG_HOME", (dir + "/other-user").c_str(), 1);
    const std::string otherUsers = ProtectPassword("secret");
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    auto with = [&](auto change) {
        Row row = complete;
        change(row);
        return std::optional<Row>(row);
    };
    struct Case {
        const char* name;
        std::optional<Row> row;  // nullopt: an empty table
        bool file = true;
        std::string expected;     // on standard error
    } cases[] = {
        // Without settings beside it, it names the user's data folder where it looked.
        {"no file", std::nullopt, false, "配置信息丢失!\n数据目录: " + dir + "/data/kavo"},
        {"empty table", std::nullopt, true, "S_User"},
        {"no user name", with([](Row& r) { r.username = " "; }), true, "username"},
        {"password not remembered", with([](Row& r) { r.flg = 0; }), true, "pwd"},
        {"empty password", with([](Row& r) { r.pwd = ""; }), true, "pwd"},
        {"password of another user", with([&](Row& r) { r.pwd = otherUsers; }), true, "kavo-settings --password-stdin"},
        {"no server address", with([](Row& r) { r.serverip = ""; }), true, "serverip"},
        {"no port", with([](Row& r) { r.port = ""; }), true, "port"},
        {"port not a number", with([](Row& r) { r.port = "http"; }), true, "port=http"},
        {"no serial port", with([](Row& r) { r.com = ""; }), true, "com"},
        {"no baud", with([](Row& r) { r.botelu = ""; }), true, "botelu"},
        {"baud not a number", with([](Row& r) { r.botelu = "fast"; }), true, "botelu=fast"},
        {"a URL of another scheme", with([](Row& r) { r.serverip = "ftp://127.0.0.1"; r.port = ""; }), true,
         "serverip=ftp://127.0.0.1"},
        // Never run at another rate than the one set.
        {"baud the port does not set", with([](Row& r) { r.botelu = "14400"; }), true,
         "botelu=14400; 可用: 300, 600, 1200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir + "/smsdatabase.mdb");
        if (c.file)
            WriteSettings(c.row);
        Process daemon(Program());
        EXPECT_EQ(daemon.Wait(30s), 2);
        daemon.JoinReaders();
        EXPECT_NE(daemon.Err().find(c.expected), std::string::npos) << daemon.Err();
        EXPECT_EQ(daemon.Out(), "");
        EXPECT_FALSE(fs::exists(dir + "/smsdatabase.mdb") && !c.file);
    }

    // Two missing values are both named.
    WriteSettings(with([](Row& r) { r.serverip = ""; r.com = ""; }));
    Process daemon(Program());
    EXPECT_EQ(daemon.Wait(30s), 2);
    daemon.JoinReaders();
    EXPECT_NE(daemon.Err().find("serverip"), std::string::npos) << daemon.Err();
    EXPECT_NE(daemon.Err().find("com"), std::string::npos) << daemon.Err();

    // A signing secret that this user's key cannot open: nothing goes out unsigned instead.
    WriteSettings(complete);
    setenv("XDG_CONFIG_HOME", (dir + "/other-user").c_str(), 1);
    TDataModule1(dir + "/smsdatabase.mdb").SaveSigningSecret("other user's secret");
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    Process unsigned_(Program());
    EXPECT_EQ(unsigned_.Wait(30s), 2);
    unsigned_.JoinReaders();
    EXPECT_NE(unsigned_.Err().find("kavo-settings --signing-secret-stdin"), std::string::npos) << unsigned_.Err();
}

// Over HTTPS the login is refused with the host and the reason while the service's
// certificate cannot be verified (and tried again), and goes through, signed, with the CA
// file. A URL brings its own port.
TEST_F(Daemon, LogsInOverHttpsWithTheCaFileAndSaysWhyACertificateIsRefused)
{
    kavo::test::TestCa ca;
    const std::string caFile = dir + "/ca.pem";
    ca.WriteCert(caFile);
    kavo::test::HttpStub stub(ca.Issue({}, {"127.0.0.1"}));
    Row row;
    row.serverip = "https://127.0.0.1:" + std::to_string(stub.port());
    row.port = "";
    row.com = dir + "/no-such-port";
    WriteSettings(row);
    {
        Process daemon(Program());
        ASSERT_TRUE(daemon.WaitForError("(30秒后重试)", 30s)) << daemon.Err();
        EXPECT_NE(daemon.Err().find("HTTPS证书验证失败: 127.0.0.1: 证书不受信任 ("), std::string::npos) << daemon.Err();
        daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.Wait(30s), 0);
        daemon.JoinReaders();
    }
    EXPECT_EQ(stub.RequestCount(), 0u);

    {
        TDataModule1 store(dir + "/smsdatabase.mdb");
        store.SaveCaFile(caFile);
        store.SaveSigningSecret("daemon-signing-secret");
    }
    Process daemon(Program());
    ASSERT_TRUE(daemon.WaitForOutput("短信猫正在启动...", 60s)) << daemon.Err();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0);
    daemon.JoinReaders();
    const auto got = stub.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/user.do");
    EXPECT_EQ(got[0].Field("user"), "operator");
    EXPECT_FALSE(got[0].Header("X-Kavo-Timestamp").empty());
    EXPECT_EQ(got[0].Header("X-Kavo-Signature").size(), 7u + 64u);
}

TEST_F(Daemon, FileThatIsNotADatabaseExitsWithTwo)
{
    std::ofstream(dir + "/smsdatabase.mdb") << std::string(2048, 'x');
    Process daemon(Program());
    EXPECT_EQ(daemon.Wait(30s), 2);
    daemon.JoinReaders();
    EXPECT_NE(daemon.Err().find("file is not a database"), std::string::npos) << daemon.Err();
}

TEST_F(Daemon, RefusedLoginExitsWithThreeAndTheServicesLine)
{
    kavo::test::HttpStub stub;
    stub.SetUser("operator", "secret");
    Row row;
    row.port = std::to_string(stub.port());
    row.pwd = "wrong";
    WriteSettings(row);
    Process daemon(Program());
    EXPECT_EQ(daemon.Wait(60s), 3);
    daemon.JoinReaders();
    EXPECT_NE(daemon.Err().find(GbkToUtf8(kavo::test::kStubLoginRefused)), std::string::npos) << daemon.Err();
    ASSERT_EQ(stub.Requests().size(), 1u);
    EXPECT_EQ(stub.Requests()[0].Field("pwd"), "wrong");
    EXPECT_EQ(daemon.Out(), "");
}

// A 2xx without a body is a broken answer, not a refusal: tried again 30 s later like an
// unreachable service, and the login goes through once the body comes.
TEST_F(Daemon, EmptyLoginAnswerIsRetried)
{
    kavo::test::HttpStub stub;
    stub.Script("/user.do", kavo::test::StubReply::Text("", 200));
    Row row;
    row.port = std::to_string(stub.port());
    row.com = dir + "/no-such-port";
    WriteSettings(row);
    Process daemon(Program());
    ASSERT_TRUE(daemon.WaitForError("服务器的响应内容为空 (30秒后重试)", 30s)) << daemon.Err();
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.WaitForOutput("短信猫正在启动...", 60s)) << daemon.Err();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    EXPECT_GT(waited, 28.0);
    EXPECT_LT(waited, 40.0);
    const auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/user.do");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0);
    daemon.JoinReaders();
    EXPECT_EQ(daemon.Err().find("登录被拒绝"), std::string::npos) << daemon.Err();
}

// While the modem's port is missing the starter reports it every 5 s; the journal gets the
// line once, then its count when the daemon stops.
TEST_F(Daemon, MissingPortIsSaidOnceThenCounted)
{
    kavo::test::HttpStub stub;
    Row row;
    row.port = std::to_string(stub.port());
    row.com = dir + "/no-such-port";
    WriteSettings(row);
    Process daemon(Program());
    ASSERT_TRUE(daemon.WaitForOutput("短信猫端口被占用！", 30s)) << daemon.Err();
    std::this_thread::sleep_for(11s);  // two more tries
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0);
    daemon.JoinReaders();
    const std::string out = daemon.Out();
    ExpectTimeStamped(out);
    size_t lines = 0;
    for (size_t at = out.find("短信猫端口被占用！\n"); at != std::string::npos; at = out.find("短信猫端口被占用！\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
    const std::regex counted(R"(短信猫端口被占用！ \(重复[23]次\)\n[^\n]*短信猫停止工作！\n$)");
    EXPECT_TRUE(std::regex_search(out, counted)) << out;
}

// A service that cannot be reached is tried again; SIGTERM ends the wait at once.
TEST_F(Daemon, UnreachableServiceIsRetriedUntilSigterm)
{
    Row row;
    row.port = std::to_string(kavo::test::ClosedLoopbackPort());
    WriteSettings(row);
    Process daemon(Program());
    ASSERT_TRUE(daemon.WaitForError("30", 60s)) << daemon.Err();
    // The client's GBK step text, shown as UTF-8.
    EXPECT_NE(daemon.Err().find("Internet发送请求失败 (30秒后重试)"), std::string::npos) << daemon.Err();
    daemon.Signal(SIGTERM);
    // Well within the 30 s before the next try.
    EXPECT_EQ(daemon.Wait(20s), 0);
    daemon.JoinReaders();
    ExpectTimeStamped(daemon.Out());
    EXPECT_NE(daemon.Out().find("短信猫停止工作！"), std::string::npos);
}

// A peer that drips bytes into the hand-over socket cannot hold the daemon: SIGTERM still
// ends it within seconds.
TEST_F(Daemon, DrippingHandOverPeerDoesNotHoldSigterm)
{
    Row row;
    row.port = std::to_string(kavo::test::ClosedLoopbackPort());
    WriteSettings(row);
    Process daemon(Program());
    ASSERT_TRUE(daemon.WaitForError("(30秒后重试)", 30s)) << daemon.Err();

    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir + "/kavosms.sock").c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const unsigned char header[8] = {99, 0, 0, 0, 0, 16, 0, 0};
        // One byte every 1.5 s, for at most a minute.
        for (int i = 0; !stop && i < 40; ++i) {
            const char byte = i < 8 ? static_cast<char>(header[i]) : 'x';
            if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                break;
            for (int slice = 0; !stop && slice < 15; ++slice)
                std::this_thread::sleep_for(100ms);
        }
        close(fd);
    });
    std::this_thread::sleep_for(1s);
    daemon.Signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    const int code = daemon.Wait(20s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    stop = true;
    dripper.join();
    EXPECT_EQ(code, 0);
    EXPECT_LT(took, 5.0);
}

// Daemons started at the same moment: exactly one runs, the others are turned away.
TEST_F(Daemon, OfDaemonsStartedTogetherExactlyOneRuns)
{
    Row row;
    row.port = std::to_string(kavo::test::ClosedLoopbackPort());  // both wait in the login retry
    WriteSettings(row);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Process>> daemons;
        for (int i = 0; i < 3; ++i)
            daemons.push_back(std::make_unique<Process>(Program()));
        // The one that runs reaches its login wait; the others are turned away.
        auto said = [&](int i) {
            const std::string err = daemons[i]->Err();
            return err.find("(30秒后重试)") != std::string::npos || err.find("已在运行") != std::string::npos;
        };
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!(said(0) && said(1) && said(2)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        int running = -1;
        for (int i = 0; i < 3; ++i) {
            if (daemons[i]->Err().find("(30秒后重试)") != std::string::npos) {
                EXPECT_EQ(running, -1) << "two daemons run";
                running = i;
            }
        }
        ASSERT_NE(running, -1);
        for (int i = 0; i < 3; ++i) {
            if (i == running)
                continue;
            EXPECT_EQ(daemons[i]->Wait(20s), 1);
            daemons[i]->JoinReaders();
            EXPECT_NE(daemons[i]->Err().find("已在运行"), std::string::npos) << daemons[i]->Err();
        }
        daemons[running]->Signal(SIGTERM);
        EXPECT_EQ(daemons[running]->Wait(20s), 0);
    }
}

// With the modem simulator: the threads run, a second daemon is turned away, the port is
// handed over on request, and SIGTERM stops both threads.
TEST_F(Daemon, RunsTheModemHandsOverAndStopsOnSigterm)
{
    kavo::test::HttpStub stub;
    stub.SetUser("operator", "secret");
    ModemSim sim;
    Row row;
    row.port = std::to_string(stub.port());
    row.pwd = ProtectPassword("secret");  // under this test's key, as the login dialog keeps it
    row.com = sim.SlavePath();
    WriteSettings(row);

    Process daemon(Program());
    ASSERT_TRUE(daemon.WaitForOutput("短信猫正在启动...", 30s)) << daemon.Err();
    ASSERT_TRUE(stub.WaitForRequests(1, 1s));
    EXPECT_EQ(stub.Requests()[0].Field("pwd"), "secret");

    Process second(Program());
    EXPECT_EQ(second.Wait(60s), 1);
    second.JoinReaders();
    EXPECT_NE(second.Err().find("已在运行"), std::string::npos) << second.Err();

    // The receiver has the modem when the simulator hears its set-up.
    ASSERT_TRUE(sim.WaitForCount("AT+CNMI", 1, 40s));

    // Hand-over: once kavo-handover returns, the port is free for another program.
    const std::string handover = KAVO_BIN_DIR "/kavo-handover " + sim.SlavePath();
    ASSERT_EQ(std::system(handover.c_str()), 0);
    int port = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(port, 0);
    EXPECT_EQ(flock(port, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(daemon.WaitForOutput("短信猫正在发送！", 30s)) << daemon.Out();
    // A message that arrives while the other program has the port waits on the SIM.
    ASSERT_FALSE(sim.InjectText("+8613900001234", "借用端口时到达").empty());
    close(port);
    ASSERT_TRUE(sim.WaitForCount("AT+CNMI", 2, 40s));
    ASSERT_TRUE(stub.WaitForRequests(2, 60s)) << daemon.Out();
    const kavo::test::StubRequest forward = stub.Requests()[1];
    EXPECT_EQ(forward.path, "/smsrecv.do");
    EXPECT_EQ(forward.Param("mobile"), "13900001234");
    EXPECT_EQ(GbkToUtf8(forward.Param("content")), "借用端口时到达");

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(60s), 0);
    daemon.JoinReaders();
    const std::string out = daemon.Out();
    ExpectTimeStamped(out);
    const std::string last = "短信猫停止工作！\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
    EXPECT_FALSE(fs::exists(dir + "/kavosms.sock"));
}

// The thread of process pid named name (its comm), or 0.
pid_t ThreadNamed(pid_t pid, const std::string& name)
{
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string comm = kavo::test::ReadFileText(task.path().string() + "/comm");
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == name)
            return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return 0;
}

// Under a Type=notify unit with WatchdogSec=10: READY once it runs, STATUS with the status
// lines, WATCHDOG while the threads move on. A receiver made to hang (its thread alone
// stopped, as a debugger stops it) stops the pings, which is what has systemd restart the
// daemon; they come again once it moves on.
TEST_F(Daemon, WatchdogIsFedWhileTheReceiverMovesOn)
{
    kavo::test::HttpStub stub;
    ModemSim sim;
    WriteSettings(stub, sim.SlavePath());
    NotifySocket systemd(dir + "/notify");
    setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "10000000", 1);
    Process daemon(Program());
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(systemd.WaitFor("READY=1", 30s));
    ASSERT_TRUE(systemd.WaitFor("STATUS=短信猫使用正常！", 60s)) << daemon.Out();

    // Fed about every second while all is well.
    const auto from = NotifySocket::Clock::now();
    std::this_thread::sleep_for(5s);
    EXPECT_GE(systemd.Count("WATCHDOG=1", from, NotifySocket::Clock::now()), 3);

    const pid_t receiver = ThreadNamed(daemon.Pid(), "kavo-receiver");
    ASSERT_GT(receiver, 0);
    ASSERT_EQ(ptrace(PTRACE_SEIZE, receiver, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, receiver, nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(waitpid(receiver, &status, __WALL), receiver);
    ASSERT_TRUE(WIFSTOPPED(status));
    const auto hung = NotifySocket::Clock::now();

    // Within the watchdog time of its last progress the daemon says so and stops feeding.
    const auto told = systemd.WaitFor("STATUS=线程无响应，等待看门狗重启: receiver", 20s, hung);
    ASSERT_TRUE(told) << daemon.Out();
    EXPECT_LT(*told - hung, 12s);
    std::this_thread::sleep_for(1500ms);
    const auto quietFrom = NotifySocket::Clock::now();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(systemd.Count("WATCHDOG=1", quietFrom, NotifySocket::Clock::now()), 0);

    ASSERT_EQ(ptrace(PTRACE_DETACH, receiver, nullptr, nullptr), 0);
    EXPECT_TRUE(systemd.WaitFor("WATCHDOG=1", 10s, NotifySocket::Clock::now()));

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(60s), 0);
    EXPECT_TRUE(systemd.WaitFor("STOPPING=1", 1s));
}

// ModemManager runs and the modem's USB device is not marked for it to ignore: the daemon
// says so once, with the rule for the device's ids; not when it is marked, when ModemManager
// does not run, or for a port that is not USB.
TEST(DaemonModemManager, SaidWithTheRuleForTheDevice)
{
    kavo::test::SysfsTree tree;
    tree.File("pts/7", "");
    tree.File("pts/8", "");
    tree.UsbDevice("2-1", "19d2", "0117", "ZTE", "ZTE WCDMA Technologies MSM", "", "189:130");
    tree.UsbSerialPort("2-1", 2, "ttyUSB2", "option", tree.Root() + "/pts/7");
    tree.Link("by-id", "usb-ZTE_WCDMA_Technologies_MSM-if02-port0", "ttyUSB2");
    tree.Uart("ttyS0", 4, tree.Root() + "/pts/8");
    const std::string port = tree.ById("usb-ZTE_WCDMA_Technologies_MSM-if02-port0");
    EXPECT_EQ(ModemManagerAdvice(port, tree.Roots()), "");

    tree.File("proc/733/comm", "ModemManager");
    const std::string advice = ModemManagerAdvice(port, tree.Roots());
    EXPECT_EQ(advice, "ModemManager正在运行，可能探测或占用短信猫端口 " + port + "。让它忽略这个设备：把 "
                      "ACTION==\"add|change\", SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"19d2\", ATTRS{idProduct}==\"0117\", "
                      "ENV{ID_MM_DEVICE_IGNORE}=\"1\" 写入 /etc/udev/rules.d/77-kavo-modem.rules，再执行 udevadm control "
                      "--reload && udevadm trigger");
    // A warning in the journal.
    EXPECT_EQ(PriorityOfLine(advice), LinePriority::Warning);
    EXPECT_EQ(ModemManagerAdvice(tree.Dev("ttyS0"), tree.Roots()), "");
    EXPECT_EQ(ModemManagerAdvice(tree.Dev("ttyUSB5"), tree.Roots()), "");
    tree.File("run/udev/data/c189:130", "E:ID_MM_DEVICE_IGNORE=1");
    EXPECT_EQ(ModemManagerAdvice(port, tree.Roots()), "");
}

// A worker thread that ends on a failure ends the daemon with exit 1, so that its unit
// (Restart=on-failure) starts it afresh; its threads are stopped first and the status file
// keeps what failed. The daemon runs in this process, so that a worker's failure can be
// reported to it as the worker threads report theirs.
TEST_F(Daemon, WorkerFailureEndsTheDaemonForItsUnitToRestart)
{
    kavo::test::HttpStub stub;
    ModemSim sim;
    WriteSettings(stub, sim.SlavePath());
    DaemonOptions options;
    options.dataDir = dir;
    std::future<int> code = std::async(std::launch::async, [&options] { return RunDaemon(options); });
    ASSERT_TRUE(sim.WaitForCount("AT+CNMI", 1, 60s));
    ASSERT_EQ(code.wait_for(2s), std::future_status::timeout);

    ReportWorkerFailure("短信猫接收线程异常结束", "bad_alloc");
    ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(code.get(), DaemonFailed);
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_EQ(AppState.forwarderState.load(), Stopped);
    const auto status = ParseStatusFile(kavo::test::ReadFileText(dir + "/kavosms.status"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, HealthState::Stopped);
    EXPECT_EQ(status->lastError, "短信猫接收线程异常结束: bad_alloc");
}

// Started by hand (no NOTIFY_SOCKET): nothing to tell; under systemd with stdout in the
// journal each line carries its priority for journald, and a terminal never sees them.
TEST_F(Daemon, JournalLinesCarryTheirPriority)
{
    kavo::test::HttpStub stub;
    stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("", 500));
    ModemSim::Options options;
    options.link = dir + "/modem";
    ModemSim sim(options);
    WriteSettings(stub, sim.LinkPath());
    ASSERT_FALSE(sim.InjectText("+8613900000001", "refused").empty());

    // Standard output and error to files, which JOURNAL_STREAM names as the journal does.
    const std::string out = dir + "/journal.out";
    const pid_t pid = SpawnToJournal(out);
    ASSERT_GT(pid, 0);

    auto written = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (kavo::test::ReadFileText(out).find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        return kavo::test::ReadFileText(out).find(text) != std::string::npos;
    };
    ASSERT_TRUE(written("转发失败(稍后重试)")) << kavo::test::ReadFileText(out);
    sim.Unplug();
    ASSERT_TRUE(written("短信猫连接已断开")) << kavo::test::ReadFileText(out);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string lines = kavo::test::ReadFileText(out);
    // journald stamps each entry itself: no date or time of ours.
    for (const char* expected : {R"((^|\n)<6>短信猫正在启动\.\.\.\n)", R"(\n<6>短信猫使用正常！\n)",
                                 R"(\n<4>转发失败\(稍后重试\): \S*\n)", R"(\n<3>短信猫连接已断开，正在重新连接\.\.\.\n)",
                                 R"(\n<6>短信猫停止工作！\n$)"})
        EXPECT_TRUE(std::regex_search(lines, std::regex(expected))) << expected << "\n" << lines;
    // Every line has one.
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
        EXPECT_TRUE(std::regex_match(line, std::regex("<[346]>[^<\\d].*"))) << line;
}

// A start of the modem that fails on a step: the status line stays as it is, and a warning
// beside it names the command and quotes the modem's answer, once while it keeps failing.
TEST_F(Daemon, FailedStartStepIsLoggedWithTheModemsAnswer)
{
    kavo::test::HttpStub stub;
    ModemSim::Options options;
    options.link = dir + "/modem";
    ModemSim sim(options);
    sim.SetFault("AT+CNMI", ModemSim::FaultKind::CmsError, 303);
    WriteSettings(stub, sim.LinkPath());

    const std::string out = dir + "/journal.out";
    const pid_t pid = SpawnToJournal(out);
    ASSERT_GT(pid, 0);
    // Two starts that fail.
    EXPECT_TRUE(sim.WaitForCount("AT+CNMI", 2, 60s));
    std::this_thread::sleep_for(1s);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string lines = kavo::test::ReadFileText(out);
    const std::regex step(R"(<4>短信猫命令失败: AT\+CNMI=1,1,0,2,1: \+CMS ERROR: 303\n<3>)"
                          R"(短信猫使用不正常,请检查其配置以及连接是否正常！\n)");
    EXPECT_TRUE(std::regex_search(lines, step)) << lines;
    EXPECT_EQ(lines.find("AT+CNMI=1,1,0,2,1: +CMS ERROR: 303"), lines.rfind("AT+CNMI=1,1,0,2,1: +CMS ERROR: 303")) << lines;
}

// The texts forwarded to the service, each with how often it came.
std::map<std::string, int> ForwardedTexts(const kavo::test::HttpStub& stub)
{
    std::map<std::string, int> texts;
    for (const kavo::test::StubRequest& request : stub.Requests())
        if (request.path == "/smsrecv.do")
            ++texts[GbkToUtf8(request.Param("content"))];
    return texts;
}

int ForwardCount(const kavo::test::HttpStub& stub)
{
    int count = 0;
    for (const auto& [text, times] : ForwardedTexts(stub))
        count += times;
    return count;
}

// The modem's port goes away and its name comes back on another device. Another stick
// (another IMEI) is said loudly (status line, a warning in the journal, the status file and
// a metric) and not read: no PIN, no listing, no read, no delete. The same modem with
// another SIM is read, and the swap is said.
struct ReplugCase {
    const char* name;
    const char* imei;
    const char* imsi;
    bool read;
};

void PrintTo(const ReplugCase& c, std::ostream* os)
{
    *os << c.name;
}

class DaemonReplug : public Daemon, public ::testing::WithParamInterface<ReplugCase> {};

TEST_P(DaemonReplug, AnotherDeviceAtThePortIsNotRead)
{
    const ReplugCase& c = GetParam();
    kavo::test::HttpStub stub;
    ModemSim::Options options;
    options.link = dir + "/modem";
    auto first = std::make_unique<ModemSim>(options);
    WriteSettings(stub, first->LinkPath());
    const std::string out = dir + "/journal.out";
    const pid_t pid = SpawnToJournal(out);
    ASSERT_GT(pid, 0);
    auto written = [&](const std::string& text, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (kavo::test::ReadFileText(out).find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        return kavo::test::ReadFileText(out).find(text) != std::string::npos;
    };
    ASSERT_TRUE(written("短信猫使用正常！", 60s)) << kavo::test::ReadFileText(out);
    first->Unplug();
    ASSERT_TRUE(written("短信猫连接已断开", 20s)) << kavo::test::ReadFileText(out);
    first.reset();

    options.imei = c.imei;
    options.imsi = c.imsi;
    if (!c.read)
        options.pin = "1234";  // a PIN sent to it would cost its SIM one of its three tries
    ModemSim other(options);
    ASSERT_TRUE(other.PlacePdu(1, ModemSim::BuildDeliver("+8613900000001", "on the device found")[0], 1));
    if (c.read) {
        ASSERT_TRUE(written("SIM卡已更换: 460001234567890 → " + std::string(c.imsi), 40s))
            << kavo::test::ReadFileText(out);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (ForwardCount(stub) < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(ForwardedTexts(stub)["on the device found"], 1);
    } else {
        ASSERT_TRUE(written("端口上已是另一台短信猫", 40s)) << kavo::test::ReadFileText(out);
        std::this_thread::sleep_for(6s);  // nothing more goes to it
        for (const char* command : {"AT+CPIN=", "AT+CMGL", "AT+CMGR", "AT+CMGD", "AT+CPMS", "AT+CNMI"})
            EXPECT_EQ(other.CountOf(command), 0) << command;
        EXPECT_TRUE(other.HasMessage(1));
        EXPECT_EQ(ForwardCount(stub), 0);
        const std::string status = kavo::test::ReadFileText(dir + "/kavosms.status");
        EXPECT_NE(status.find("modem_mismatch=短信猫的IMEI与首次启动时不同: 861234567890123 → " + std::string(c.imei)),
                  std::string::npos)
            << status;
        const kavo::test::ToolRun metrics = kavo::test::RunTool(KAVO_BIN_DIR "/kavo-status", {"--prometheus", "--data-dir", dir});
        EXPECT_TRUE(std::regex_search(metrics.out, std::regex("kavosmsd_modem_mismatch\\{[^}]*\\} 1\n"))) << metrics.out;
        const kavo::test::ToolRun judged = kavo::test::RunTool(KAVO_BIN_DIR "/kavo-status", {"--data-dir", dir});
        EXPECT_EQ(judged.exit, 1) << judged.out;
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string lines = kavo::test::ReadFileText(out);
    const char* warned = c.read ? "<4>[^\\n]*SIM卡已更换: " : "<4>[^\\n]*端口上已是另一台短信猫";
    EXPECT_TRUE(std::regex_search(lines, std::regex(warned))) << lines;
    if (!c.read) {
        EXPECT_TRUE(std::regex_search(lines, std::regex("<4>[^\\n]*短信猫的IMEI与首次启动时不同"))) << lines;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, DaemonReplug,
                         testing::Values(ReplugCase {"another_stick", "869999999999999", "460001234567890", false},
                                         ReplugCase {"sim_swapped", "861234567890123", "460009999999999", true}),
                         [](const testing::TestParamInfo<ReplugCase>& i) { return std::string(i.param.name); });

// The service refuses deliveries (HTTP 503): systemd's status says so beside the modem's
// status line within seconds, and kavo-status judges the daemon degraded; once the service
// takes the message again, both go back.
TEST_F(Daemon, RefusingServiceShowsInSystemdStatusAndKavoStatus)
{
    kavo::test::HttpStub stub;
    stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("", 503));
    ModemSim sim;
    WriteSettings(stub, sim.SlavePath());
    NotifySocket systemd(dir + "/notify");
    setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
    Process daemon(Program());
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(systemd.WaitFor("STATUS=短信猫使用正常！", 60s)) << daemon.Out();
    ASSERT_FALSE(sim.InjectText("+8613900000001", "refused at first").empty());
    const auto refused = systemd.WaitFor("STATUS=短信猫使用正常！；转发失败(稍后重试): ", 30s);
    ASSERT_TRUE(refused) << daemon.Out();
    const kavo::test::ToolRun judged = kavo::test::RunTool(KAVO_BIN_DIR "/kavo-status", {"--data-dir", dir});
    EXPECT_EQ(judged.exit, 1) << judged.out;
    EXPECT_NE(judged.out.find("refuses deliveries"), std::string::npos) << judged.out;

    stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("ok"));
    // The status line alone again (a whole message, not the beginning of one).
    const auto deadline = NotifySocket::Clock::now() + 90s;
    while (systemd.Count("STATUS=短信猫使用正常！", *refused, NotifySocket::Clock::now()) == 0
           && NotifySocket::Clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_GT(systemd.Count("STATUS=短信猫使用正常！", *refused, NotifySocket::Clock::now()), 0) << daemon.Out();
    const kavo::test::ToolRun after = kavo::test::RunTool(KAVO_BIN_DIR "/kavo-status", {"--data-dir", dir});
    EXPECT_EQ(after.exit, 0) << after.out;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(60s), 0);
}

// A slow modem (1.2 s for each answer) with messages in both storages: the start and its
// pass take several times the watchdog's 8 s, and still the watchdog is fed throughout, for
// the modem answers all along. Every message reaches the service once.
TEST_F(Daemon, WatchdogIsFedThroughASlowModemsLongPass)
{
    kavo::test::HttpStub stub;
    ModemSim sim;
    std::vector<std::string> texts;
    for (int n = 1; n <= 5; ++n) {
        texts.push_back("sim " + std::to_string(n));
        ASSERT_TRUE(sim.PlacePdu(n, ModemSim::BuildDeliver("+8613900000001", texts.back())[0], 0, "SM"));
        texts.push_back("phone " + std::to_string(n));
        ASSERT_TRUE(sim.PlacePdu(n, ModemSim::BuildDeliver("+8613900000002", texts.back())[0], 0, "ME"));
    }
    sim.SetAnswerDelay(1200ms);
    WriteSettings(stub, sim.SlavePath());
    NotifySocket systemd(dir + "/notify");
    setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "8000000", 1);
    Process daemon(Program());
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    const auto ready = systemd.WaitFor("READY=1", 30s);
    ASSERT_TRUE(ready);

    const auto deadline = std::chrono::steady_clock::now() + 150s;
    while ((ForwardCount(stub) < 10 || sim.MessageCount() > 0 || sim.MessageCount("ME") > 0)
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    const auto drained = NotifySocket::Clock::now();
    EXPECT_GT(drained - *ready, 24s);  // the pass took three watchdog times at least
    EXPECT_LT(systemd.LongestGap("WATCHDOG=1", *ready), 4s);
    EXPECT_FALSE(systemd.WaitFor("STATUS=线程无响应", 0s));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(60s), 0);
    daemon.JoinReaders();
    EXPECT_EQ(daemon.Out().find("线程无响应"), std::string::npos) << daemon.Out();
    std::map<std::string, int> forwarded = ForwardedTexts(stub);
    for (const std::string& text : texts)
        EXPECT_EQ(forwarded[text], 1) << text;
    EXPECT_EQ(sim.MessageCount() + sim.MessageCount("ME"), 0);
}

// Senders of every length the address allows (up to 20 digits) reach the service whole:
// real listings (a South African network's 16 digits, others from published captures) and
// one of 20 digits, through the pass, the journal and the forward.
TEST_F(Daemon, SendersReachTheServiceWithEveryDigit)
{
    struct Listed {
        std::string pdu;
        const char* mobile;  // as the service receives it (China's country code cut)
        const char* text;
    };
    const Listed listed[] = {
        {"07917248010080F020109172480010359099990000312070101344809FCEF21D14769341E8B2BC0CA2BF41737A381F0211DFEE"
         "131DA4AECFE92079798C0ECBCF65D0B40A0D0E9141E9B1080ABBC9A073990ECABFEB7290BC3C4687E5E73219144ECBE9E97679"
         "6594168BA06199CD1E82E86FD0B0CC660F41EDB47B0E3281A6CDE97C659497CB2072981E06D1DFA0FABC0C0ABBF3F474BBEC02"
         "514D4350180E67E75DA06199CD060D01",
         "2784000153099999",
         "New and here to stay! Don't just recharge SUPACHARGE and get your recharged airtime+FREE CellC to CellC "
         "mins & SMSs+Free data to use anytime. T&C apply. Cell C"},
        {"0891683108307505F0040D91685130756815F600006260903251532304F0B4FB0C", "15035786516", "ping"},
        {"0791534850020200040C9153486507895500006090608164138004D4F29C0E", "358456709855", "Test"},
        {ModemSim::BuildDeliver("+12345678901234567890", "twenty digits")[0], "12345678901234567890",
         "twenty digits"},
    };
    kavo::test::HttpStub stub;
    ModemSim sim;
    int index = 1;
    for (const Listed& m : listed)
        ASSERT_TRUE(sim.PlacePdu(index++, m.pdu, 1));
    WriteSettings(stub, sim.SlavePath());

    Process daemon(Program());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ForwardCount(stub) < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0);
    daemon.JoinReaders();
    std::map<std::string, std::string> senders;
    for (const kavo::test::StubRequest& r : stub.Requests())
        if (r.path == "/smsrecv.do")
            senders[GbkToUtf8(r.Param("content"))] = r.Param("mobile");
    for (const Listed& m : listed)
        EXPECT_EQ(senders[m.text], m.mobile) << daemon.Out();
}

// Messages in the modem's own memory and others at the same indexes on the SIM, and the modem
// restarts while the start's pass reads the second one of its memory: it comes back on the
// SIM with echo on. Every message reaches the service exactly once, and both storages end
// empty.
TEST_F(Daemon, ModemRestartMidPassLosesAndDoublesNothing)
{
    kavo::test::HttpStub stub;
    ModemSim sim;
    std::vector<std::string> texts;
    for (int n = 1; n <= 8; ++n) {
        texts.push_back("phone " + std::to_string(n));
        ASSERT_TRUE(sim.PlacePdu(n, ModemSim::BuildDeliver("+8613900000001", texts.back())[0], 0, "ME"));
        texts.push_back("sim " + std::to_string(n));
        ASSERT_TRUE(sim.PlacePdu(n, ModemSim::BuildDeliver("+8613900000002", texts.back())[0], 0, "SM"));
    }
    ModemSim::PowerOn how;
    how.bootTime = 300ms;
    sim.RebootAt("AT+CMGR=2", 1, how);
    Row row;
    row.port = std::to_string(stub.port());
    row.com = sim.SlavePath();
    WriteSettings(row);

    Process daemon(Program());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (ForwardCount(stub) < 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    while ((sim.MessageCount() > 0 || sim.MessageCount("ME") > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(3s);  // nothing more comes
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0);
    daemon.JoinReaders();
    std::map<std::string, int> forwarded = ForwardedTexts(stub);
    for (const std::string& text : texts)
        EXPECT_EQ(forwarded[text], 1) << text << "\n" << daemon.Out();
    EXPECT_EQ(forwarded.size(), texts.size());
    EXPECT_EQ(sim.MessageCount(), 0);
    EXPECT_EQ(sim.MessageCount("ME"), 0);
}

// A modem that falls silent, or answers slowly, in the middle of the start's pass over a full
// SIM holds nobody up: the status line says that the modem is not well as soon as the pass
// meets the silence, and a stop (SIGTERM) or a hand-over takes effect within seconds. Every
// message reaches the service at most once; the others wait in the journal.
struct StopCase {
    const char* name;
    bool silent;     // else slow
    bool handOver;   // else SIGTERM
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class DaemonStop : public Daemon, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DaemonStop, StopIsNotHeldByAModemMidPass)
{
    const StopCase& c = GetParam();
    kavo::test::HttpStub stub;
    ModemSim::Options options;
    options.capacity = 255;
    ModemSim sim(options);
    constexpr int kMessages = 100;
    for (int n = 1; n <= kMessages; ++n)
        ASSERT_TRUE(sim.PlacePdu(n, ModemSim::BuildDeliver("+8613900000001", "message " + std::to_string(n))[0]));
    if (c.silent)
        sim.DeafAt("AT+CMGR", 4);
    else
        sim.SetAnswerDelay(1500ms);
    Row row;
    row.port = std::to_string(stub.port());
    row.com = sim.SlavePath();
    WriteSettings(row);

    Process daemon(Program());
    ASSERT_TRUE(sim.WaitForCount("AT+CMGD", 3, 120s)) << daemon.Out();
    if (c.silent) {
        EXPECT_TRUE(daemon.WaitForOutput("短信猫使用不正常", 15s)) << daemon.Out();
        EXPECT_EQ(daemon.Out().find("短信猫使用正常！"), std::string::npos) << daemon.Out();
    }
    const auto asked = std::chrono::steady_clock::now();
    if (c.handOver) {
        const std::string handover = KAVO_BIN_DIR "/kavo-handover " + sim.SlavePath();
        EXPECT_EQ(std::system(handover.c_str()), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
        daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.Wait(30s), 0);
    } else {
        daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.Wait(10s), 0) << "SIGTERM not taken within 10 s";
    }
    daemon.JoinReaders();
    int forwarded = 0;
    for (const auto& [text, times] : ForwardedTexts(stub)) {
        EXPECT_EQ(times, 1) << text;
        forwarded += times;
    }
    EXPECT_EQ(forwarded + JournalRows(dir + "/smsqueue.db"), kMessages);
}

INSTANTIATE_TEST_SUITE_P(Modems, DaemonStop,
                         ::testing::Values(StopCase{"SilentSigterm", true, false},
                                           StopCase{"SlowSigterm", false, false},
                                           StopCase{"SlowHandOver", false, true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// One fault at one step of a pass, met by the daemon as it ships: the modem restarts (the
// command lost with it, or after the command ran and before its answer ended, or silently
// once the answer is out), drops off the bus and comes back, or falls deaf until it is reset. A message arrives after the fault.
// Whatever the step, every message reaches the service once and none is left on the modem.
enum class SweepFault { Restart, RestartMidAnswer, SilentRestart, Unplug, Deaf, Kill, Stop };

struct SweepCase {
    const char* name;
    SweepFault fault;
    const char* prefix;  // the command the fault meets
    int occurrence;      // its occurrence, counted from the daemon's start
    bool flash = false;  // the later message is a flash one, handed over once the start is done
};

void PrintTo(const SweepCase& c, std::ostream* os)
{
    *os << c.name;
}

class DaemonFaultSweep : public Daemon, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(DaemonFaultSweep, EveryMessageOnceWhateverStepTheFaultMeets)
{
    const SweepCase& c = GetParam();
    kavo::test::HttpStub stub;
    ModemSim::Options options;
    options.link = dir + "/modem";
    // A modem that comes back with echo off and says nothing shows its restart only in what
    // its answers no longer have.
    options.echo = c.fault != SweepFault::SilentRestart;
    ModemSim::Profile pushing;
    pushing.name = "flash-pushing";
    pushing.pushedClasses = {0};
    ModemSim sim(options, pushing);
    std::vector<std::string> texts;
    for (int n = 1; n <= 4; ++n) {
        texts.push_back("sim " + std::to_string(n));
        ASSERT_TRUE(sim.PlacePdu(n, ModemSim::BuildDeliver("+8613900000002", texts.back())[0], 0, "SM"));
    }
    for (int n = 1; n <= 3; ++n) {
        texts.push_back("phone " + std::to_string(n));
        ASSERT_TRUE(sim.PlacePdu(n, ModemSim::BuildDeliver("+8613900000001", texts.back())[0], 0, "ME"));
    }
    ModemSim::PowerOn how;
    how.bootTime = 300ms;
    switch (c.fault) {
    case SweepFault::Restart:
        sim.RebootAt(c.prefix, c.occurrence, how);
        break;
    case SweepFault::RestartMidAnswer:
        sim.RebootAt(c.prefix, c.occurrence, how, 0);
        break;
    case SweepFault::SilentRestart:
        how.bootLines.clear();
        how.bootTime = 0ms;  // back at once: the next command meets the power-on storage
        sim.RebootAt(c.prefix, c.occurrence, how, 99);  // once its whole answer is out
        break;
    case SweepFault::Deaf:
        sim.DeafAt(c.prefix, c.occurrence);
        break;
    case SweepFault::Unplug:
    case SweepFault::Kill:
    case SweepFault::Stop:
        break;
    }
    WriteSettings(stub, sim.LinkPath());
    texts.emplace_back("arrived after the fault");
    std::optional<Process> daemon;
    daemon.emplace(Program());
    std::string earlierOut;
    std::atomic<bool> met{false};
    std::thread fault([&] {
        // After the start's identity queries, the watch has the line.
        if (c.flash && sim.WaitForCount("AT+CGMI", 1, 60s))
            (void)sim.InjectFlash("+8613900000003", texts.back());
        if (!sim.WaitForCount(c.prefix, c.occurrence, 60s))
            return;
        met = true;
        if (c.fault == SweepFault::Unplug) {
            sim.Unplug();
            std::this_thread::sleep_for(1s);
            if (!c.flash)
                (void)sim.InjectText("+8613900000003", texts.back());  // stored while away
            std::this_thread::sleep_for(1s);
            sim.Replug();
        } else if (c.fault == SweepFault::Kill || c.fault == SweepFault::Stop) {
            daemon->Signal(c.fault == SweepFault::Kill ? SIGKILL : SIGTERM);
            EXPECT_EQ(daemon->Wait(30s), c.fault == SweepFault::Kill ? 128 + SIGKILL : 0);
            daemon->JoinReaders();
            earlierOut = daemon->Out();
            if (!c.flash)
                (void)sim.InjectText("+8613900000003", texts.back());
            daemon.emplace(Program());
        } else if (!c.flash) {
            std::this_thread::sleep_for(1s);
            (void)sim.InjectText("+8613900000003", texts.back());
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto settled = [&] {
        return ForwardCount(stub) >= static_cast<int>(texts.size()) && sim.MessageCount() == 0
               && sim.MessageCount("ME") == 0;
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    fault.join();
    std::this_thread::sleep_for(3s);  // nothing more comes
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(30s), 0);
    daemon->JoinReaders();
    EXPECT_TRUE(met) << "the fault never met " << c.prefix;
    const std::string out = earlierOut + daemon->Out();
    std::map<std::string, std::vector<std::string>> ids;  // each text's forwards, by id
    for (const kavo::test::StubRequest& request : stub.Requests())
        if (request.path == "/smsrecv.do")
            ids[GbkToUtf8(request.Param("content"))].push_back(request.Param("id"));
    for (const std::string& text : texts) {
        const std::vector<std::string>& got = ids[text];
        if (c.fault == SweepFault::Kill && !got.empty())
            EXPECT_EQ(std::count(got.begin(), got.end(), got.front()), static_cast<long>(got.size())) << text << "\n" << out;
        else
            EXPECT_EQ(got.size(), 1u) << text << "\n" << out;
    }
    EXPECT_EQ(ids.size(), texts.size());
    EXPECT_EQ(sim.MessageCount(), 0);
    EXPECT_EQ(sim.MessageCount("ME"), 0);
}

// The start's pass reads the phone memory first (its selection, listing, selection for reads,
// reads and deletes), then the SIM: the occurrences below fall at each of those steps, and at
// the watch's checks and the acknowledgement of a message handed over.
INSTANTIATE_TEST_SUITE_P(
    Steps, DaemonFaultSweep,
    ::testing::Values(SweepCase{"restart_at_a_start_step", SweepFault::Restart, "AT+CNMI=", 1},
                      SweepCase{"restart_at_the_selection_for_reads", SweepFault::Restart, "AT+CPMS=", 2},
                      SweepCase{"restart_inside_the_read_listing", SweepFault::RestartMidAnswer, "AT+CMGL=1", 1},
                      SweepCase{"restart_at_a_read", SweepFault::Restart, "AT+CMGR=", 2},
                      SweepCase{"restart_before_a_deletes_ok", SweepFault::RestartMidAnswer, "AT+CMGD=", 2},
                      SweepCase{"restart_at_the_sims_selection", SweepFault::Restart, "AT+CPMS=", 3},
                      SweepCase{"silent_restart_after_the_listing", SweepFault::SilentRestart, "AT+CMGL=1", 1},
                      SweepCase{"silent_restart_after_the_selection_for_reads", SweepFault::SilentRestart, "AT+CPMS=", 2},
                      SweepCase{"unplug_at_a_start_step", SweepFault::Unplug, "AT+CSMS=", 1},
                      SweepCase{"unplug_at_the_listing", SweepFault::Unplug, "AT+CMGL=0", 1},
                      SweepCase{"unplug_at_a_read", SweepFault::Unplug, "AT+CMGR=", 2},
                      SweepCase{"unplug_at_a_sim_delete", SweepFault::Unplug, "AT+CMGD=", 4},
                      SweepCase{"deaf_from_a_start_step", SweepFault::Deaf, "AT+CSMS=", 1},
                      SweepCase{"deaf_from_the_sims_listing", SweepFault::Deaf, "AT+CMGL=1", 2},
                      SweepCase{"deaf_from_a_read", SweepFault::Deaf, "AT+CMGR=", 5},
                      SweepCase{"deaf_from_a_delete", SweepFault::Deaf, "AT+CMGD=", 1},
                      SweepCase{"restart_at_a_count_check", SweepFault::Restart, "AT+CPMS?", 1},
                      SweepCase{"unplug_at_a_signal_check", SweepFault::Unplug, "AT+CSQ", 2},
                      SweepCase{"restart_at_an_acknowledgement", SweepFault::Restart, "AT+CNMA", 1, true},
                      SweepCase{"restart_before_an_acknowledgements_ok", SweepFault::RestartMidAnswer, "AT+CNMA", 1,
                                true},
                      SweepCase{"unplug_at_an_acknowledgement", SweepFault::Unplug, "AT+CNMA", 1, true},
                      SweepCase{"deaf_from_an_acknowledgement", SweepFault::Deaf, "AT+CNMA", 1, true},
                      SweepCase{"killed_at_a_start_step", SweepFault::Kill, "AT+CNMI=", 1},
                      SweepCase{"killed_at_the_listing", SweepFault::Kill, "AT+CMGL=1", 1},
                      SweepCase{"killed_at_a_read", SweepFault::Kill, "AT+CMGR=", 2},
                      SweepCase{"killed_at_a_sim_delete", SweepFault::Kill, "AT+CMGD=", 5},
                      SweepCase{"killed_at_an_acknowledgement", SweepFault::Kill, "AT+CNMA", 1, true},
                      SweepCase{"stopped_at_the_sims_listing", SweepFault::Stop, "AT+CMGL=0", 2},
                      SweepCase{"stopped_at_a_read", SweepFault::Stop, "AT+CMGR=", 3},
                      SweepCase{"stopped_at_an_acknowledgement", SweepFault::Stop, "AT+CNMA", 1, true}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

// ./run --demo without a terminal: every sample reaches the stub service, then everything the
// demo started ends.
TEST_F(Daemon, DemoDeliversTheSamples)
{
    const std::string demo = dir + "/demo";
    const std::string log = dir + "/demo.log";
    const std::string cmd = "KAVO_DEMO_DIR=" + demo + " timeout -s INT 300 " KAVO_SOURCE_DIR "/tools/demo.sh " KAVO_BIN_DIR
                            " </dev/null >" + log + " 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(log);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    for (const char* line : {"[service] user=demo mobile=13800001111 content=你好！这是一条中文短信",
                             "[service] user=demo mobile=447700900123 content=Meet me @ the station at 5; tickets cost 12€ each.",
                             "[service] user=demo mobile=13900002222 content=This message is too long for one SMS, so "
                             "the phone sends it in two parts and the modem keeps each part on the SIM as a message "
                             "of its own. Kavo joins the parts again before it forwards: the service gets the whole "
                             "text as one message.\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("短信猫停止工作！"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(demo + "/run/kavosms.sock"));
}

} // namespace
