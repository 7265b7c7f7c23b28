// Two modems on one machine: two kavosmsd with two data folders run at once, one found by its
// data folder, the other by its instance name (its runtime folder under KAVO_RUNTIME_ROOT).
// Each forwards its own modem's messages to its own service, each hands over its own port,
// and kavo-status tells each one's state.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "modem/codepage.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/process_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavo::test::Process;
using kavo::test::RunTool;
using kavo::test::ToolRun;

namespace {

// One modem with its service and its daemon's data folder.
struct Site {
    kavo::test::HttpStub service;
    ModemSim modem;
    std::string dataDir;
    std::vector<std::string> where;  // how the tools name its daemon
    std::unique_ptr<Process> daemon;
};

class TwoModems : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavo-instances-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root + "/run");
        setenv("KAVO_RUNTIME_ROOT", (root + "/run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/user-run").c_str(), 1);
        kavo::test::KeepLoopbackOffProxy();
    }
    void TearDown() override
    {
        unsetenv("KAVO_RUNTIME_ROOT");
        fs::remove_all(root);
    }

    // Fills the site's data folder as an operator does (kavo-settings makes the folder and
    // keeps the password under this user's key) and starts its daemon.
    void Start(Site& site, const std::string& name, bool asInstance)
    {
        site.dataDir = root + "/lib/" + name;
        const std::string input = root + "/" + name + ".password";
        std::ofstream(input) << "secret\n";
        const std::string fill = std::string(KAVO_BIN_DIR "/kavo-settings --data-dir ") + site.dataDir
                                 + " --user operator --password-stdin --server 127.0.0.1 --port "
                                 + std::to_string(site.service.port()) + " --com " + site.modem.SlavePath()
                                 + " --baud 115200 < " + input;
        ASSERT_EQ(std::system(fill.c_str()), 0);
        std::vector<std::string> args {"--data-dir", site.dataDir};
        if (asInstance) {
            args.insert(args.begin(), {"--instance", name});
            site.where = {"--instance", name};
        } else {
            site.where = {"--data-dir", site.dataDir};
        }
        site.daemon = std::make_unique<Process>(KAVO_BIN_DIR "/kavosmsd", args);
    }

    static ToolRun Status(const std::vector<std::string>& where)
    {
        std::vector<std::string> args = where;
        args.push_back("--json");
        return RunTool(KAVO_BIN_DIR "/kavo-status", args);
    }

    // The port is free for another program.
    static bool PortFree(const ModemSim& modem)
    {
        const int fd = open(modem.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }

    std::string root;
};

TEST_F(TwoModems, EachDaemonServesItsOwnModem)
{
    Site first, second;
    Start(first, "modem1", false);
    Start(second, "modem2", true);
    ASSERT_TRUE(first.modem.WaitForCount("AT+CNMI", 1, 60s)) << first.daemon->Out() << first.daemon->Err();
    ASSERT_TRUE(second.modem.WaitForCount("AT+CNMI", 1, 60s)) << second.daemon->Out() << second.daemon->Err();
    // The second runs in its instance folder, with its data elsewhere.
    EXPECT_TRUE(fs::exists(root + "/run/modem2/kavosms.sock"));
    EXPECT_TRUE(fs::exists(root + "/run/modem2/kavosms.status"));
    EXPECT_FALSE(fs::exists(second.dataDir + "/kavosms.sock"));
    EXPECT_TRUE(fs::exists(first.dataDir + "/kavosms.sock"));

    // Each modem's message reaches its own service, and only that one.
    ASSERT_FALSE(first.modem.InjectText("+8613900000001", "给第一台").empty());
    ASSERT_FALSE(second.modem.InjectText("+8613900000002", "给第二台").empty());
    for (Site* site : {&first, &second}) {
        const bool isFirst = site == &first;
        ASSERT_TRUE(site->service.WaitForRequests(2, 90s)) << site->daemon->Out();
        const auto requests = site->service.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].Param("mobile"), isFirst ? "13900000001" : "13900000002");
        EXPECT_EQ(GbkToUtf8(requests[1].Param("content")), isFirst ? "给第一台" : "给第二台");
    }

    // kavo-status finds each: by data folder, by instance, and the instance by its data folder.
    for (const auto& where : {first.where, second.where, std::vector<std::string> {"--data-dir", second.dataDir}}) {
        SCOPED_TRACE(where[1]);
        // The status file follows the forward by the writer's next turn.
        ToolRun status = Status(where);
        for (int i = 0; i < 50 && status.out.find("\"last_forward\":1") == std::string::npos; ++i) {
            std::this_thread::sleep_for(200ms);
            status = Status(where);
        }
        EXPECT_EQ(status.exit, 0) << status.out;
        EXPECT_NE(status.out.find("\"state\":\"running\""), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("\"last_forward\":1"), std::string::npos) << status.out;
    }
    EXPECT_NE(Status(second.where).out.find("\"instance\":\"modem2\""), std::string::npos);

    // The metrics of every instance under the root (the one run by data folder is not there),
    // or of the instances named; one not running is down. Prometheus's checker takes both.
    const ToolRun all = RunTool(KAVO_BIN_DIR "/kavo-status", {"--prometheus"});
    EXPECT_EQ(all.exit, 0) << all.err;
    const std::string second2 = "{instance=\"modem2\",modem=\"" + second.modem.SlavePath() + "\"}";
    EXPECT_NE(all.out.find("kavosmsd_up" + second2 + " 1\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("kavosmsd_messages_forwarded_total" + second2 + " 1\n"), std::string::npos) << all.out;
    EXPECT_EQ(all.out.find("modem1"), std::string::npos) << all.out;
    const ToolRun named = RunTool(KAVO_BIN_DIR "/kavo-status", {"--prometheus", "modem2", "modem9"});
    EXPECT_EQ(named.exit, 0) << named.err;
    EXPECT_NE(named.out.find("kavosmsd_up" + second2 + " 1\n"), std::string::npos) << named.out;
    EXPECT_NE(named.out.find("kavosmsd_up{instance=\"modem9\",modem=\"\"} 0\n"), std::string::npos) << named.out;
    for (const ToolRun* metrics : {&all, &named}) {
        std::ofstream(root + "/metrics.prom") << metrics->out;
        EXPECT_EQ(std::system(("promtool check metrics < '" + root + "/metrics.prom'").c_str()), 0) << metrics->out;
    }

    // A second daemon on a data folder in use is turned away.
    const ToolRun again = RunTool(KAVO_BIN_DIR "/kavosmsd", {"--data-dir", first.dataDir});
    EXPECT_EQ(again.exit, 1);
    EXPECT_NE(again.err.find("已在运行"), std::string::npos) << again.err;

    // Each hands over its own port: the other keeps its modem meanwhile.
    for (Site* site : {&first, &second}) {
        Site* other = site == &first ? &second : &first;
        SCOPED_TRACE(site->where[1]);
        std::vector<std::string> args = site->where;
        args.push_back(site->modem.SlavePath());
        const int cnmi = site->modem.CountOf("AT+CNMI");
        ASSERT_EQ(RunTool(KAVO_BIN_DIR "/kavo-handover", args).exit, 0);
        EXPECT_TRUE(PortFree(site->modem));
        EXPECT_FALSE(PortFree(other->modem));
        // Asking the other daemon for this port changes nothing there, and the tool says so.
        std::vector<std::string> wrong = other->where;
        wrong.push_back(site->modem.SlavePath());
        const ToolRun refused = RunTool(KAVO_BIN_DIR "/kavo-handover", wrong);
        EXPECT_EQ(refused.exit, 1);
        EXPECT_NE(refused.err.find("does not hold"), std::string::npos) << refused.err;
        EXPECT_FALSE(PortFree(other->modem));
        // It takes its port back once it is free.
        ASSERT_TRUE(site->modem.WaitForCount("AT+CNMI", cnmi + 1, 60s)) << site->daemon->Out();
    }

    for (Site* site : {&first, &second}) {
        site->daemon->Signal(SIGTERM);
        EXPECT_EQ(site->daemon->Wait(60s), 0);
        const ToolRun status = Status(site->where);
        EXPECT_EQ(status.exit, 2) << status.out;
        EXPECT_NE(status.out.find("\"state\":\"stopped\""), std::string::npos) << status.out;
    }
}

// The tools refuse instance names that are not plain folder names.
TEST_F(TwoModems, InstanceNamesAreFolderNames)
{
    // Each program's code for wrong use.
    for (const char* name : {"../etc", "a/b", ".hidden", "a b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RunTool(KAVO_BIN_DIR "/kavosmsd", {"--instance", name}).exit, 2);
        EXPECT_EQ(RunTool(KAVO_BIN_DIR "/kavo-status", {"--instance", name}).exit, 3);
        EXPECT_EQ(RunTool(KAVO_BIN_DIR "/kavo-handover", {"--instance", name, "/dev/ttyUSB0"}).exit, 2);
    }
    EXPECT_FALSE(fs::exists(root + "/etc"));
}

// Without systemd (a container, a chroot) nobody makes the runtime folder before the daemon
// starts: when it cannot be made or used, kavosmsd names the folder and the fix, and ends with
// its own code, not the one that says another daemon runs.
TEST_F(TwoModems, RuntimeFolderThatCannotBeHad)
{
    const std::string dataDir = root + "/lib/x";
    fs::create_directories(dataDir);
    const struct {
        const char* name;
        std::string runtimeRoot;
        std::string folder;  // the one the message must name
        std::string reason;  // why it cannot be had
        std::string fix;     // and what to do
    } cases[] = {
        {"root folder missing", root + "/missing/run", root + "/missing/run/x", std::strerror(ENOENT),
         "install -d -m 0750 -o "},
        {"root is a file", root + "/file", root + "/file/x", std::strerror(ENOTDIR), "install -d -m 0750 -o "},
        {"folder others may write", root + "/run", root + "/run/x", "他人不可写", "chmod 0750 " + root + "/run/x"},
    };
    std::ofstream(root + "/file") << "not a folder\n";
    fs::create_directories(root + "/run/x");
    fs::permissions(root + "/run/x", fs::perms::all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("KAVO_RUNTIME_ROOT", c.runtimeRoot.c_str(), 1);
        const ToolRun run = RunTool(KAVO_BIN_DIR "/kavosmsd", {"--instance", "x", "--data-dir", dataDir});
        EXPECT_EQ(run.exit, 4) << run.err;
        EXPECT_NE(run.err.find(c.folder), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.fix), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(root + "/missing"));
}

} // namespace
