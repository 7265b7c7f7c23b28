// The AT trace: what the serial port writes down of both directions (secrets masked, every
// byte shown so that it reads back whole, the file private), the programs that open it, and
// a trace played back as the modem (tests/fixtures/trace_modem) so that a recorded run, or
// a modem's answers from a report, becomes a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modem/at_trace.h"
#include "modem/codepage.h"
#include "modem/serial_port.h"
#include "settings/datamodul.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/fixtures/trace_modem.h"
#include "tests/process_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavo::test::ParseTrace;
using kavo::test::Process;
using kavo::test::TraceEvent;
using kavo::test::TraceModem;

namespace {

std::string TempDir()
{
    char pattern[] = "/tmp/kavo-trace-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    return dir ? dir : "";
}

unsigned ModeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The bytes of one direction, in order.
std::string Joined(const std::vector<TraceEvent>& events, char direction)
{
    std::string bytes;
    for (const TraceEvent& event : events)
        if (event.direction == direction)
            bytes += event.bytes;
    return bytes;
}

// Reads from port until count bytes came (or 10 s passed).
std::string ReadBytes(CWin32Port& port, size_t count)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[512];
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        const int n = port.Read(buffer, static_cast<int>(std::min(sizeof buffer, count - got.size())));
        if (n < 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

// The command and its echo lose their secret alike, whatever the cuts of the bytes; other
// commands and answers stay as they are.
TEST(AtTrace, SecretsAreMaskedInCommandsAndEchoesAcrossEveryCut)
{
    const std::pair<std::string, std::string> cases[] = {
        {"AT+CPIN=\"7294\"\r\n", "AT+CPIN=***\r\n"},
        {"at+cpin=7294\r", "at+cpin=***\r"},
        {"AT+CPIN=\"7294\"\r\r\nOK\r\n", "AT+CPIN=***\r\r\nOK\r\n"},  // the echo with its answer
        {"AT+CPIN=\"12345678\",\"7294\"\r\n", "AT+CPIN=***\r\n"},      // PUK and new PIN
        {"AT+CPWD=\"SC\",\"7294\",\"8315\"\r\n", "AT+CPWD=***\r\n"},
        {"AT+CLCK=\"SC\",0,\"7294\"\r\n", "AT+CLCK=***\r\n"},
        {"AT^CPIN=\"7294\"\r\n", "AT^CPIN=***\r\n"},
        {"\r\n+CPIN: SIM PIN\r\n\r\nOK\r\nAT+CPIN=\"7294\"\r\nAT+CSQ\r\n",
         "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\nAT+CPIN=***\r\nAT+CSQ\r\n"},
        {"AT+CPIN?\r\n", "AT+CPIN?\r\n"},
        {"AT+CMGR=7294\r\n", "AT+CMGR=7294\r\n"},
    };
    for (const auto& [text, masked] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(MaskSecrets(text), masked);
        for (size_t cut = 1; cut < text.size(); ++cut) {
            SecretMask mask;
            std::string out;
            for (char c : text.substr(0, cut))
                mask.Put(c, out);
            for (char c : text.substr(cut))
                mask.Put(c, out);
            EXPECT_EQ(out, masked) << "cut at " << cut;
        }
    }
}

// A port that talks to a modem playing a trace writes its own: every byte of both directions
// reads back as it went (bytes put back by Unread once), the PIN masked in the command and
// its echo, one time-stamped line per chunk, a long chunk broken after its line ends, notes
// of the port opened and closed; the file is private and appended to.
TEST(AtTrace, PortWritesEveryByteOfBothDirectionsBack)
{
    const std::string dir = TempDir();
    const std::string path = dir + "/at.trace";
    const mode_t oldMask = umask(022);

    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    std::string listing;
    for (int line = 1; line <= 3; ++line)
        listing += "+CMGL: " + std::to_string(line) + ",1,,100\r\n" + std::string(200, 'A' + line) + "\r\n";
    listing += "\r\nOK\r\n";
    std::vector<TraceEvent> played = ParseTrace(
        "> AT+CPIN=***<CR><LF>\n"
        "< AT+CPIN=\"7294\"<CR><CR><LF>OK<CR><LF>\n"
        "> AT+CMGS=18<CR>\n"
        "< <CR><LF>><20>\n"
        "> 0011000B915121551532F400000004D4F29C0E<1A>\n");
    played.push_back({'<', all, std::nullopt});
    played.push_back({'>', "AT+CMGL=4\r\n", std::nullopt});
    played.push_back({'<', listing, std::nullopt});
    TraceModem modem(played);

    std::string error;
    ASSERT_TRUE(at_trace::Open(path, "test", &error)) << error;
    const std::vector<std::string> sent = {"AT+CPIN=\"7294\"\r\n", "AT+CMGS=18\r",
                                           "0011000B915121551532F400000004D4F29C0E\x1A", "AT+CMGL=4\r\n"};
    std::string heard;
    {
        CWin32Port port;
        port.SetParams(modem.SlavePath().c_str(), 115200, 0, 8, 1);
        ASSERT_EQ(port.Open(), 0);
        for (size_t i = 0; i < sent.size(); ++i) {
            port.Write(sent[i].data(), static_cast<int>(sent[i].size()));
            const std::string answer = ReadBytes(port, played[2 * i + 1].bytes.size());
            heard += answer;
            // Given back and read again: in the trace once.
            port.Unread(answer.data(), static_cast<int>(answer.size()));
            EXPECT_EQ(ReadBytes(port, answer.size()), answer);
        }
        port.Close();
    }
    at_trace::Close();
    ASSERT_TRUE(modem.WaitFinished(5s));
    EXPECT_TRUE(modem.Divergences().empty());

    const std::string text = kavo::test::ReadFileText(path);
    EXPECT_EQ(text.find("7294"), std::string::npos) << text;
    EXPECT_NE(text.find(" > AT+CPIN=***<CR><LF>\n"), std::string::npos) << text;
    EXPECT_EQ(ModeOf(path), 0600u);
    const std::vector<TraceEvent> traced = ParseTrace(text);
    std::string wrote;
    for (const std::string& command : sent)
        wrote += command;
    EXPECT_EQ(Joined(traced, '>'), MaskSecrets(wrote));
    EXPECT_EQ(Joined(traced, '<'), MaskSecrets(heard));
    EXPECT_EQ(heard, Joined(played, '<'));

    static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} [<>#] \S.*)");
    std::istringstream lines(text);
    int count = 0;
    for (std::string one; std::getline(lines, one); ++count)
        EXPECT_TRUE(std::regex_match(one, line)) << one;
    EXPECT_GE(count, 8);
    EXPECT_NE(text.find(" # trace of test started\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" # opened " + modem.SlavePath() + " at 115200 baud\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" # closed " + modem.SlavePath() + "\n"), std::string::npos) << text;
    // A line breaks after the first line end that ends 64 bytes or more of it.
    for (const TraceEvent& event : traced) {
        for (size_t end = event.bytes.find('\n'); end != std::string::npos && end + 1 < event.bytes.size();
             end = event.bytes.find('\n', end + 1)) {
            EXPECT_LT(end + 1, 64u) << text;
        }
    }

    // Opened again: appended behind what is there.
    ASSERT_TRUE(at_trace::Open(path, "second", &error)) << error;
    at_trace::Close();
    const std::string again = kavo::test::ReadFileText(path);
    EXPECT_EQ(again.substr(0, text.size()), text);
    EXPECT_NE(again.find(" # trace of second started\n", text.size()), std::string::npos);
    EXPECT_EQ(ModeOf(path), 0600u);

    EXPECT_FALSE(at_trace::Open(dir + "/missing/at.trace", "test", &error));
    EXPECT_NE(error.find(dir + "/missing/at.trace: No such file or directory"), std::string::npos) << error;
    EXPECT_FALSE(at_trace::On());
    umask(oldMask);
    fs::remove_all(dir);
}

// The trace carries texts, numbers and the IMSI: it goes into a new file, or one of ours that
// nobody else may read or write, and never through a link. What is refused stays untouched.
TEST(AtTrace, OnlyANewFileOrAPrivateOneOfOursTakesTheTrace)
{
    const std::string dir = TempDir();
    const std::string path = dir + "/at.trace";
    const std::string victim = dir + "/victim";
    auto file = [](const std::string& at, mode_t mode) {
        std::ofstream(at) << "before\n";
        chmod(at.c_str(), mode);
    };
    const struct {
        const char* name;
        std::function<void()> make;
        std::string refused;  // empty: taken
    } cases[] = {
        {"a new file", [] {}, ""},
        {"our own private file", [&] { file(path, 0600); }, ""},
        {"a link to our own private file", [&] { file(victim, 0600); symlink(victim.c_str(), path.c_str()); },
         "a symbolic link, not followed"},
        {"a link to where nothing is", [&] { symlink(victim.c_str(), path.c_str()); }, "a symbolic link, not followed"},
        {"a file that others may write", [&] { file(path, 0666); },
         "group or others may read or write it (mode 0666; chmod 600 or remove it)"},
        {"a file that the group may read", [&] { file(path, 0640); }, "group or others may read or write it (mode 0640"},
        {"another user's private file",
         [&] {
             file(path, 0600);
             EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0) << "the tests run as root";
         },
         "owned by another user (uid 65534)"},
        {"a FIFO", [&] { mkfifo(path.c_str(), 0600); }, "not a regular file"},
        {"a folder", [&] { fs::create_directory(path); }, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        fs::remove_all(victim);
        c.make();
        const bool wasThere = fs::exists(fs::symlink_status(path));
        const std::string before = fs::is_regular_file(fs::symlink_status(path)) ? kavo::test::ReadFileText(path) : "";
        std::string error;
        const bool opened = at_trace::Open(path, "test", &error);
        at_trace::Close();
        EXPECT_EQ(opened, c.refused.empty()) << error;
        EXPECT_FALSE(at_trace::On());
        if (c.refused.empty()) {
            EXPECT_EQ(ModeOf(path), 0600u);
            const std::string text = kavo::test::ReadFileText(path);
            EXPECT_EQ(text.substr(0, before.size()), before);
            EXPECT_NE(text.find(" # trace of test started\n", before.size()), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(error.rfind(path + ": " + c.refused, 0), 0u) << error;
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), wasThere);
        if (fs::is_regular_file(fs::symlink_status(path))) {
            EXPECT_EQ(kavo::test::ReadFileText(path), before);
        }
        EXPECT_FALSE(fs::exists(victim) && kavo::test::ReadFileText(victim) != "before\n");
    }
    fs::remove_all(dir);
}

// The player of a trace: answers each command with what followed it, in order; a command the
// trace does not have is a divergence, answered from further on when the trace has it there,
// else not at all.
// A note holds what others named (a port, the kernel's reason): one line whatever it holds,
// its bytes shown as the trace shows the modem's.
TEST(AtTrace, NoteIsOneShownLine)
{
    const std::string path = TempDir() + "/trace";
    std::string error;
    ASSERT_TRUE(at_trace::Open(path, "test", &error)) << error;
    at_trace::Note("opened /dev/x\x1b[2J\r\n2026-12-15T05:30:00.000 < OK\xff");
    at_trace::Close();
    const std::string text = kavo::test::ReadFileText(path);
    EXPECT_NE(text.find(" # opened /dev/x<1B>[2J<CR><LF>2026-12-15T05:30:00.000 <3C> OK<FF>\n"), std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    fs::remove_all(fs::path(path).parent_path());
}

TEST(AtTrace, PlayerAnswersInOrderAndNamesDivergences)
{
    TraceModem modem(ParseTrace("# a hand-written trace\n"
                                "2026-12-15T05:30:00.000 # opened /dev/ttyUSB2 at 115200 baud\n"
                                "2026-12-15T05:30:00.010 > AT<CR><LF>\n"
                                "2026-12-15T05:30:00.020 < <CR><LF>OK<CR><LF>\n"
                                "2026-12-15T05:30:00.030 > AT+CSQ<CR><LF>\n"
                                "2026-12-15T05:30:00.040 < <CR><LF>+CSQ: 17,99<CR><LF><CR><LF>OK<CR><LF>\n"
                                "2026-12-15T05:30:00.050 > AT+CIMI<CR><LF>\n"
                                "2026-12-15T05:30:00.060 < <CR><LF>460001234567890<CR><LF><CR><LF>OK<CR><LF>\n"));
    CWin32Port port;
    port.SetParams(modem.SlavePath().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    auto ask = [&](const std::string& command, size_t count) {
        port.Write(command.data(), static_cast<int>(command.size()));
        return ReadBytes(port, count);
    };
    EXPECT_EQ(ask("AT\r\n", 6), "\r\nOK\r\n");
    // Not in the trace here nor later: no answer within a read's 2 s.
    ask("AT+CGMI\r\n", 0);
    char none[8];
    EXPECT_EQ(port.Read(none, sizeof none), 0);
    // Skips AT+CSQ: answered from further on.
    EXPECT_EQ(ask("AT+CIMI\r", 25), "\r\n460001234567890\r\n\r\nOK\r\n");
    EXPECT_TRUE(modem.WaitFinished(1s));
    ask("AT\r\n", 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(modem.Divergences(), (std::vector<std::string>{"expected AT+CSQ, got AT+CGMI", "expected AT+CSQ, got AT+CIMI"}));
    EXPECT_EQ(modem.AfterEnd(), std::vector<std::string>{"AT"});

    for (const char* bad : {"2026-12-15 05:30:00.000 > AT<CR>", "> AT<CR", "2026-12-15T05:30:00.000 < <GG>",
                            "2026-12-15T05:30:00.000 ? AT", "AT<CR>"})
        EXPECT_THROW(ParseTrace(bad), std::invalid_argument) << bad;
}

namespace {

// kavosmsd as a process in a folder of its own, as test_daemon.cpp runs it.
class TracedDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = TempDir();
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        unsetenv("KAVO_TRACE_AT");
        kavo::test::KeepLoopbackOffProxy();
    }
    void TearDown() override
    {
        unsetenv("KAVO_TRACE_AT");
        fs::remove_all(dir);
    }

    // A copy of the program in folder (made), beside its settings for the stub and port;
    // its path.
    std::string Install(const std::string& folder, const kavo::test::HttpStub& stub, const std::string& port,
                        const std::string& pin = "")
    {
        fs::create_directories(folder);
        // A copy, not a link: the program finds its database through /proc/self/exe.
        fs::copy_file(KAVO_BIN_DIR "/kavosmsd", folder + "/kavosmsd", fs::copy_options::overwrite_existing);
        kavo::test::Row row;
        row.port = std::to_string(stub.port());
        row.com = port;
        row.botelu = "115200";
        kavo::test::WriteSettingsRow(folder + "/smsdatabase.mdb", row);
        if (!pin.empty())
            TDataModule1(folder + "/smsdatabase.mdb").SaveSimPin(pin);
        return folder + "/kavosmsd";
    }

    std::string dir;
};

struct Forward {
    std::string mobile, content;
    bool operator==(const Forward&) const = default;
};

std::vector<Forward> Forwards(const kavo::test::HttpStub& stub)
{
    std::vector<Forward> forwards;
    for (const kavo::test::StubRequest& request : stub.Requests())
        if (request.path == "/smsrecv.do")
            forwards.push_back({request.Param("mobile"), GbkToUtf8(request.Param("content"))});
    return forwards;
}

bool WaitForForwards(const kavo::test::HttpStub& stub, size_t count, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Forwards(stub).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    return Forwards(stub).size() >= count;
}

}  // namespace

// KAVO_TRACE_AT is taken by both receiving clients at their start; a trace asked for that
// cannot be written is said at once, and nothing runs (kavosms: before any window).
TEST_F(TracedDaemon, TraceIsOpenedAtTheStartOrTheStartEndsWithTwo)
{
    kavo::test::HttpStub stub;
    const std::string program = Install(dir, stub, dir + "/no-such-port");
    const std::string missing = dir + "/missing/at.trace";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool variable;
        std::string said;
    } cases[] = {
        {program, {"--trace-at", missing}, false, "kavosmsd: --trace-at: cannot open the AT trace " + missing},
        {program, {}, true, "kavosmsd: KAVO_TRACE_AT: cannot open the AT trace " + missing},
        {KAVO_BIN_DIR "/kavosms", {}, true, "kavosms: KAVO_TRACE_AT: cannot open the AT trace " + missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        if (c.variable)
            setenv("KAVO_TRACE_AT", missing.c_str(), 1);
        Process run(c.program, c.args);
        EXPECT_EQ(run.Wait(30s), 2);
        run.JoinReaders();
        unsetenv("KAVO_TRACE_AT");
        EXPECT_NE(run.Err().find(c.said + ": No such file or directory"), std::string::npos) << run.Err();
        EXPECT_EQ(stub.RequestCount(), 0u);
    }

    for (const std::string& client : {program, std::string(KAVO_BIN_DIR "/kavosms")}) {
        SCOPED_TRACE(client);
        const std::string trace = dir + "/" + fs::path(client).filename().string() + ".trace";
        setenv("KAVO_TRACE_AT", trace.c_str(), 1);
        Process run(client);
        unsetenv("KAVO_TRACE_AT");
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const std::string named = " # trace of " + fs::path(client).filename().string() + " ";
        while (kavo::test::ReadFileText(trace).find(named) == std::string::npos
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_NE(kavo::test::ReadFileText(trace).find(named), std::string::npos);
        EXPECT_EQ(ModeOf(trace), 0600u);
        run.Signal(SIGTERM);
        run.Wait(30s);
    }
}

// A trace path that is a link, or a file that others may read, ends the start with 2 and
// says why; the file behind it gets nothing.
TEST_F(TracedDaemon, ATraceFileThatIsNotPrivatelyOursEndsTheStartWithTwo)
{
    kavo::test::HttpStub stub;
    const std::string program = Install(dir, stub, dir + "/no-such-port");
    const std::string theirs = dir + "/theirs";
    std::ofstream(theirs) << "theirs\n";
    chmod(theirs.c_str(), 0666);
    const std::string link = dir + "/link.trace";
    ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {link, "a symbolic link, not followed"},
        {theirs, "group or others may read or write it (mode 0666; chmod 600 or remove it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Process run(program, {"--trace-at", c.path});
        EXPECT_EQ(run.Wait(30s), 2);
        run.JoinReaders();
        EXPECT_NE(run.Err().find("kavosmsd: --trace-at: cannot open the AT trace " + c.path + ": " + c.reason),
                  std::string::npos)
            << run.Err();
        EXPECT_EQ(kavo::test::ReadFileText(theirs), "theirs\n");
        EXPECT_EQ(stub.RequestCount(), 0u);
    }
}

// A run against the simulator with --trace-at (a SIM with a PIN, messages waiting on it and
// one that arrives later) leaves a private trace without the PIN; played back as the modem
// to another kavosmsd, it brings the same messages to another service, in the same order,
// with every command as the trace has it.
TEST_F(TracedDaemon, RecordedRunReplaysToTheSameMessages)
{
    const std::string pin = "7294";
    const std::string trace = dir + "/at.trace";
    const std::vector<Forward> expected = {
        {"13900000001", "第一条"}, {"13900000002", "second one"}, {"13900000003", "第三条 3"}, {"13900000004", "后来的"}};
    {
        kavo::test::HttpStub stub;
        ModemSim::Options options;
        options.pin = pin;
        ModemSim sim(options);
        for (size_t i = 0; i < 3; ++i)
            ASSERT_FALSE(sim.InjectText("+86" + expected[i].mobile, expected[i].content).empty());
        const std::string program = Install(dir + "/recorded", stub, sim.SlavePath(), pin);
        Process daemon(program, {"--trace-at", trace});
        ASSERT_TRUE(WaitForForwards(stub, 3, 90s)) << daemon.Out() << daemon.Err();
        // Arrives while the receiver watches the quiet line.
        std::this_thread::sleep_for(2s);
        ASSERT_FALSE(sim.InjectText("+86" + expected[3].mobile, expected[3].content).empty());
        ASSERT_TRUE(WaitForForwards(stub, 4, 60s)) << daemon.Out() << daemon.Err();
        daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.Wait(30s), 0);
        daemon.JoinReaders();
        EXPECT_EQ(Forwards(stub), expected);
    }

    const std::string text = kavo::test::ReadFileText(trace);
    EXPECT_EQ(ModeOf(trace), 0600u);
    EXPECT_EQ(text.find(pin), std::string::npos) << text;
    EXPECT_NE(text.find(" > AT+CPIN=***<CR><LF>\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" < <CR><LF>+CMTI: \"SM\","), std::string::npos) << text;
    EXPECT_NE(text.find(" # trace of kavosmsd "), std::string::npos) << text;

    kavo::test::HttpStub stub;
    TraceModem modem(TraceModem::Load(trace));
    const std::string program = Install(dir + "/replayed", stub, modem.SlavePath(), pin);
    Process daemon(program);
    EXPECT_TRUE(WaitForForwards(stub, 4, 90s)) << daemon.Out() << daemon.Err();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0);
    daemon.JoinReaders();
    EXPECT_EQ(Forwards(stub), expected);
    EXPECT_EQ(modem.Divergences(), std::vector<std::string>{}) << daemon.Out();
}

// A modem from the field that refuses a step of the start, as a hand-written trace: the
// start fails with the status line, and the log line beside it quotes the modem.
TEST_F(TracedDaemon, HandWrittenTraceOfARefusedStartStep)
{
    kavo::test::HttpStub stub;
    TraceModem modem(TraceModem::Load(KAVO_FIXTURE_DIR "/traces/start_step_refused.trace"));
    const std::string program = Install(dir, stub, modem.SlavePath());
    Process daemon(program);
    EXPECT_TRUE(daemon.WaitForOutput("短信猫命令失败: AT+CNMI=1,1,0,2,1: +CMS ERROR: 303", 60s))
        << daemon.Out() << daemon.Err();
    EXPECT_TRUE(daemon.WaitForOutput("短信猫使用不正常,请检查其配置以及连接是否正常！", 10s)) << daemon.Out();
    EXPECT_TRUE(modem.Finished());
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0);
    daemon.JoinReaders();
    EXPECT_EQ(modem.Divergences(), std::vector<std::string>{}) << daemon.Out();
}
