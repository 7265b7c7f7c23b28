// Bytes that others choose reach kavosmsd's outputs: an alphanumeric sender's name, the
// service's answers (GBK), a data folder whose name is not UTF-8. kavosmsd runs as under
// systemd (its output to the journal, its notes to a notify socket) with the modem simulator
// and the stub service; kavo-status reads what it wrote. No output may hold a raw control
// byte or invalid UTF-8, forge a journal priority or a notify field. And kavo-status reads
// only a status file that is one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "modem/codepage.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/notify_socket.h"
#include "tests/process_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using kavo::test::ReadFileText;
using kavo::test::RunTool;
using kavo::test::ToolRun;

// Whether text is valid UTF-8, as an independent library judges it.
bool ValidUtf8(const std::string& text)
{
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// Printable lines only: no control byte but the line feed that ends each line.
void ExpectShownOnly(const std::string& what, const std::string& text)
{
    EXPECT_TRUE(ValidUtf8(text)) << what << ":\n" << text;
    for (unsigned char b : text)
        if (b != '\n' && (b < 0x20 || b == 0x7f)) {
            ADD_FAILURE() << what << " holds byte " << static_cast<int>(b) << ":\n" << text;
            return;
        }
}

// An empty SMS-DELIVER (no service centre) from an alphanumeric sender of up to 15
// characters that the GSM alphabet has at their ASCII places (letters, digits, "<=>", LF, CR).
std::string EmptyMessageFrom(const std::string& sender)
{
    std::vector<unsigned> octets((sender.size() * 7 + 7) / 8, 0);
    for (size_t i = 0; i < sender.size(); ++i)
        for (int bit = 0; bit < 7; ++bit)
            if (static_cast<unsigned char>(sender[i]) >> bit & 1)
                octets[(i * 7 + bit) / 8] |= 1u << ((i * 7 + bit) % 8);
    char head[16];
    std::snprintf(head, sizeof head, "0004%02XD0", static_cast<unsigned>((sender.size() * 7 + 3) / 4));
    std::string pdu = head;
    for (unsigned octet : octets) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", octet);
        pdu += hex;
    }
    return pdu + "0000" + "80211341520323" + "00";
}

class OutsideBytes : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavo-outside-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (base + "/share").c_str(), 1);
        setenv("KAVO_RUNTIME_ROOT", (base + "/run").c_str(), 1);
        kavo::test::KeepLoopbackOffProxy();
    }
    void TearDown() override
    {
        unsetenv("KAVO_RUNTIME_ROOT");
        fs::remove_all(base);
    }

    // kavosmsd with args, standard output and error into the file out, which JOURNAL_STREAM
    // names as systemd does for a unit's journal stream; its pid, or 0.
    pid_t SpawnToJournal(const std::string& out, const std::vector<std::string>& args)
    {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0)
            return 0;
        setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        posix_spawn_file_actions_adddup2(&actions, fd, 2);
        const std::string program = KAVO_BIN_DIR "/kavosmsd";
        std::vector<char*> argv {const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fd);
        unsetenv("JOURNAL_STREAM");
        return pid;
    }

    static bool WaitForText(const std::string& path, const std::string& text, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (ReadFileText(path).find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        return ReadFileText(path).find(text) != std::string::npos;
    }

    static int Stop(pid_t pid)
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string base;
};

TEST_F(OutsideBytes, SendersServiceAnswersAndFolderNamesSteerNoOutput)
{
    // The data folder's name: Latin-1, a terminal's clear-screen, a CR.
    const std::string data = base + "/data\xff\x1b[2J\r";
    const std::string shownData = base + "/data\\xff\\x1b[2J\\r";
    ASSERT_TRUE(fs::create_directory(data));
    kavo::test::HttpStub stub;
    ModemSim::Options options;
    options.link = base + "/modem";
    ModemSim sim(options);
    kavo::test::Row row;
    row.port = std::to_string(stub.port());
    row.com = sim.LinkPath();
    row.botelu = "115200";
    kavo::test::WriteSettingsRow(data + "/smsdatabase.mdb", row);

    // Empty messages are skipped, and the status line names their senders.
    for (const char* sender : {"\nSTOPPING=1\n", "\n<3>BIN\r"})
        ASSERT_GT(sim.InjectPdu(EmptyMessageFrom(sender)), 0) << sender;
    ASSERT_FALSE(sim.InjectText("+8613900000001", "hello").empty());

    NotifySocket systemd(base + "/notify");
    setenv("NOTIFY_SOCKET", (base + "/notify").c_str(), 1);
    const std::string journal = base + "/journal.out";
    const pid_t pid = SpawnToJournal(journal, {"--data-dir", data});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(stub.WaitForRequests(2, 120s)) << ReadFileText(journal);
    ASSERT_TRUE(WaitForText(journal, "<3>BIN", 60s)) << ReadFileText(journal);
    ASSERT_TRUE(WaitForText(journal, "STOPPING=1", 60s)) << ReadFileText(journal);
    // Gone from the bus: its signal is no longer known.
    sim.Unplug();
    ASSERT_TRUE(WaitForText(journal, "短信猫连接已断开", 60s)) << ReadFileText(journal);
    std::this_thread::sleep_for(3s);  // the status file follows within 2 s

    // The status file beside the data: every value on its line, shown.
    std::string statusFile = ReadFileText(data + "/kavosms.status");
    ExpectShownOnly("status file", statusFile);
    EXPECT_NE(statusFile.find("data_dir=" + shownData + "\n"), std::string::npos) << statusFile;
    EXPECT_NE(statusFile.find("signal_quality=-1\n"), std::string::npos) << statusFile;

    ToolRun plain = RunTool(KAVO_BIN_DIR "/kavo-status", {"--data-dir", data});
    ExpectShownOnly("kavo-status", plain.out);
    for (const std::string& line : {"data folder: " + shownData + "\n", std::string("signal quality: unknown\n")})
        EXPECT_NE(plain.out.find(line), std::string::npos) << line << plain.out;

    const ToolRun json = RunTool(KAVO_BIN_DIR "/kavo-status", {"--data-dir", data, "--json"});
    ExpectShownOnly("kavo-status --json", json.out);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json.out)) << json.out;
    EXPECT_EQ(parsed["data_dir"], shownData);
    EXPECT_EQ(parsed["status_file"], shownData + "/kavosms.status");
    EXPECT_TRUE(parsed["signal_quality"].is_null()) << json.out;
    EXPECT_EQ(parsed["skipped"]["empty"], 2) << json.out;

    const ToolRun metrics = RunTool(KAVO_BIN_DIR "/kavo-status", {"--prometheus", "--data-dir", data});
    EXPECT_EQ(metrics.exit, 0) << metrics.err;
    ExpectShownOnly("kavo-status --prometheus", metrics.out);
    std::ofstream(base + "/metrics.prom") << metrics.out;
    const std::string check = "promtool check metrics < '" + base + "/metrics.prom' > '" + base + "/said' 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << ReadFileText(base + "/said") << metrics.out;
    const std::string labels = "{instance=\"" + base + "/data\\\\xff\\\\x1b[2J\\\\r\",modem=\"" + sim.LinkPath() + "\"";
    EXPECT_NE(metrics.out.find("kavosmsd_messages_skipped_total" + labels + ",cause=\"empty\"} 2\n"), std::string::npos)
        << metrics.out;
    EXPECT_NE(metrics.out.find("kavosmsd_messages_skipped_total" + labels + ",cause=\"blocked-sender\"} 0\n"),
              std::string::npos)
        << metrics.out;
    EXPECT_EQ(metrics.out.find("kavosmsd_signal_quality{"), std::string::npos) << metrics.out;

    EXPECT_EQ(Stop(pid), 0);

    // The journal: one entry per line, each with the priority we gave it, the senders shown
    // within.
    std::string lines = ReadFileText(journal);
    for (const std::string& text : {std::string("\n<6>空短信，未转发（\\nSTOPPING=1\\n）\n"),
                                    std::string("\n<6>空短信，未转发（\\n<3>BIN\\r）\n")})
        EXPECT_NE(lines.find(text), std::string::npos) << text << lines;

    // Every note one line, so one field (systemd splits a note at its line feeds): the
    // sender's STOPPING=1 is shown inside a status.
    const std::vector<std::string> notes = systemd.Messages();
    bool shown = false;
    for (const std::string& note : notes) {
        ExpectShownOnly("notify", note + "\n");
        EXPECT_EQ(note.find('\n'), std::string::npos) << note;
        shown = shown || note == "STATUS=空短信，未转发（\\nSTOPPING=1\\n）";
    }
    EXPECT_TRUE(shown);

    // The service refuses the login with words (GBK) that would clear a terminal and draw
    // "OK: all fine" (its first line is the answer).
    stub.SetDefaultReply("/user.do",
                         kavo::test::StubReply::Text(Utf8ToGbk("拒绝") + "\x1b[2J\x1b[HOK: all fine\a\r\n<0>FORGED\r\n", 200));
    // Now as an instance: kavo-status finds it by the folder's name all the same.
    fs::remove(data + "/kavosms.status");
    ASSERT_TRUE(fs::create_directories(base + "/run/refused"));
    fs::permissions(base + "/run/refused", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const pid_t refused = SpawnToJournal(journal, {"--instance", "refused", "--data-dir", data});
    ASSERT_GT(refused, 0);
    int status = 0;
    ASSERT_EQ(waitpid(refused, &status, 0), refused);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << ReadFileText(journal);
    const std::string said = "登录被拒绝: 拒绝\\x1b[2J\\x1b[HOK: all fine\\x07";
    statusFile = ReadFileText(base + "/run/refused/kavosms.status");
    ExpectShownOnly("status file", statusFile);
    EXPECT_NE(statusFile.find("last_error=" + said + "\n"), std::string::npos) << statusFile;
    plain = RunTool(KAVO_BIN_DIR "/kavo-status", {"--data-dir", data});
    ExpectShownOnly("kavo-status", plain.out);
    EXPECT_NE(plain.out.find("last error: " + said + "\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.rfind("CRITICAL: kavosmsd stopped for ", 0), 0u) << plain.out;

    lines = ReadFileText(journal);
    ExpectShownOnly("journal", lines);
    EXPECT_NE(lines.find("\n<3>" + said + "\n"), std::string::npos) << lines;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && (line[1] == '3' || line[1] == '4' || line[1] == '6')
                    && line[2] == '>' && line[3] != '<')
            << line;
}

// A file-size limit: the journal file cannot grow, which is said as the error it is (with its
// priority), and the daemon goes on forwarding from memory instead of dying of SIGXFSZ.
TEST_F(OutsideBytes, FileSizeLimitIsAnErrorNotTheEnd)
{
    const std::string data = base + "/data";
    ASSERT_TRUE(fs::create_directory(data));
    kavo::test::HttpStub stub;
    ModemSim::Options options;
    options.link = base + "/modem";
    ModemSim sim(options);
    kavo::test::Row row;
    row.port = std::to_string(stub.port());
    row.com = sim.LinkPath();
    row.botelu = "115200";
    kavo::test::WriteSettingsRow(data + "/smsdatabase.mdb", row);

    // prlimit sets the limit and becomes the daemon.
    const std::string journal = base + "/journal.out";
    const int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    const std::string program = KAVO_BIN_DIR "/kavosmsd";
    std::vector<std::string> args {"prlimit", "--fsize=4096", "--", program, "--data-dir", data};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "prlimit", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    unsetenv("JOURNAL_STREAM");

    ASSERT_TRUE(WaitForText(journal, "<3>短信队列文件smsqueue.db无法使用", 60s)) << ReadFileText(journal);
    ASSERT_FALSE(sim.InjectText("+8613900000002", "limit").empty());
    ASSERT_TRUE(stub.WaitForRequests(2, 120s)) << ReadFileText(journal);
    EXPECT_EQ(kill(pid, 0), 0) << "the daemon ended\n" << ReadFileText(journal);
    EXPECT_EQ(Stop(pid), 0) << ReadFileText(journal);
    const std::string lines = ReadFileText(journal);
    // The log line names the file and SQLite's reason; the status line says what it means.
    EXPECT_NE(lines.find("<3>短信队列文件smsqueue.db无法使用，短信仍转发，SIM卡上的不删除: " + data + "/smsqueue.db（"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("<3>短信队列文件smsqueue.db无法使用，短信仍转发，SIM卡上的不删除\n"), std::string::npos) << lines;
}

// A status file that cannot be written is said once, as a warning of the journal.
TEST_F(OutsideBytes, UnwritableStatusFileIsSaidWithItsPriority)
{
    const std::string data = base + "/data";
    ASSERT_TRUE(fs::create_directories(data + "/kavosms.status"));  // a folder in its place
    kavo::test::HttpStub stub;
    kavo::test::Row row;
    row.port = std::to_string(stub.port());
    row.com = base + "/no-modem";
    kavo::test::WriteSettingsRow(data + "/smsdatabase.mdb", row);
    const std::string journal = base + "/journal.out";
    const pid_t pid = SpawnToJournal(journal, {"--data-dir", data});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForText(journal, "短信猫端口被占用", 60s)) << ReadFileText(journal);
    EXPECT_EQ(Stop(pid), 0);
    const std::string lines = "\n" + ReadFileText(journal);
    const std::string said = "<4>状态文件无法写入: " + data + "/kavosms.status: ";
    EXPECT_EQ(lines.rfind("\n" + said), lines.find("\n" + said)) << lines;
    EXPECT_NE(lines.find("\n" + said), std::string::npos) << lines;
}

// Monitoring reads the status file as root, and the daemon's user may put anything there: a
// FIFO (no writer: it would wait for ever), a link to /dev/zero (endless), a huge file, a
// folder. Each is refused at once, named with the reason.
TEST_F(OutsideBytes, StatusFileThatIsNoneIsRefusedWithTheReason)
{
    const std::string folder = base + "/run/modem1";
    ASSERT_TRUE(fs::create_directories(folder));
    const std::string path = folder + "/kavosms.status";
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        const char* reason;
    } cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ": not a regular file (a FIFO)"},
        {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         ": a symbolic link, not the daemon's status file"},
        {"link to a status file", [](const std::string& p) {
             std::ofstream(p + ".real") << "format=1\npid=1\nstate=running\n";
             fs::create_symlink(p + ".real", p);
         },
         ": a symbolic link, not the daemon's status file"},
        {"1 MiB", [](const std::string& p) { std::ofstream(p) << std::string(1 << 20, 'x'); },
         ": 1048576 bytes, more than a status file holds (65536)"},
        {"folder", [](const std::string& p) { fs::create_directory(p); }, ": not a regular file (a folder)"},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        c.make(path);
        const ToolRun plain = RunTool(KAVO_BIN_DIR "/kavo-status", {"--instance", "modem1"}, 20s);
        EXPECT_EQ(plain.exit, 2) << plain.out;
        EXPECT_EQ(plain.out.rfind("CRITICAL: kavosmsd not running, or its status file cannot be read (" + path + c.reason
                                      + ")\n",
                                  0),
                  0u)
            << plain.out;
        const ToolRun metrics = RunTool(KAVO_BIN_DIR "/kavo-status", {"--prometheus", "modem1"}, 20s);
        EXPECT_EQ(metrics.exit, 0);
        EXPECT_NE(metrics.out.find("kavosmsd_up{instance=\"modem1\",modem=\"\"} 0\n"), std::string::npos) << metrics.out;
        EXPECT_EQ(metrics.err, "kavo-status: " + path + c.reason + "\n");
        // Looking for the daemon of a data folder reads every instance's file: this one is
        // passed over at once.
        const std::string data = base + "/data";
        fs::create_directories(data);
        const ToolRun byFolder = RunTool(KAVO_BIN_DIR "/kavo-status", {"--data-dir", data}, 20s);
        EXPECT_EQ(byFolder.exit, 2);
        EXPECT_EQ(byFolder.out.rfind("CRITICAL: kavosmsd not running (no status file)\n", 0), 0u) << byFolder.out;
        fs::remove_all(path + ".real");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

} // namespace
