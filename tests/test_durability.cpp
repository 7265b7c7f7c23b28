// No received message is lost when kavosmsd is killed: 50 messages arrive while the service
// refuses them, the daemon is killed (SIGKILL) at several points and started again, then the
// service accepts. Every message reaches the service; only a message whose forward was in
// flight at a kill may arrive twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/datamodul.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/process_support.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using kavo::test::JournalRows;

constexpr int kMessages = 50;
constexpr const char* kSender = "+8613912345678";

std::string MessageText(int number)
{
    char text[32];
    std::snprintf(text, sizeof text, "kavo message %02d", number);
    return text;
}

// A copy of kavosmsd with its own settings database in a folder of its own.
class Daemon {
public:
    explicit Daemon(std::string dir) : m_dir(std::move(dir)) {}
    ~Daemon()
    {
        if (m_pid > 0)
            Kill();
    }

    void Start()
    {
        ASSERT_LE(m_pid, 0) << "already running";
        const std::string program = m_dir + "/kavosmsd";
        const std::string log = m_dir + "/kavosmsd.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << "posix_spawn " << program;
        ++m_starts;
    }

    // True while the daemon has not ended on its own.
    bool Running()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == 0)
            return true;
        m_pid = -1;
        m_endStatus = status;
        return false;
    }

    // SIGKILL, or another signal that ends it on the spot (SIGABRT: systemd's watchdog).
    void Kill(int signal = SIGKILL)
    {
        ASSERT_TRUE(Running()) << "the daemon ended on its own, status " << m_endStatus << "\n" << Log();
        kill(m_pid, signal);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    // SIGTERM, as an operator stops it; true when it ended by itself within the time.
    bool Stop(std::chrono::seconds timeout)
    {
        if (!Running())
            return false;
        kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_endStatus = status;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string Log() const
    {
        std::ifstream in(m_dir + "/kavosmsd.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_endStatus = 0;
    int m_starts = 0;
};

// A killed daemon leaves the line in exclusive mode while the simulator keeps it open; a
// real device would be closed with the process. Clears it through the simulator's own
// descriptor of the slave, so that a daemon started by an ordinary user gets the line.
void ReleaseExclusiveLine(const std::string& slavePath)
{
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == slavePath) {
            const int fd = std::stoi(entry.path().filename().string());
            ioctl(fd, TIOCNXCL);
        }
    }
}

// The service's requests are the login check and the forwards; only forwards count.
std::vector<kavo::test::StubRequest> Forwarded(const kavo::test::HttpStub& stub)
{
    std::vector<kavo::test::StubRequest> out;
    for (auto& request : stub.Requests())
        if (request.path == "/smsrecv.do")
            out.push_back(std::move(request));
    return out;
}

bool WaitForForwards(const kavo::test::HttpStub& stub, Daemon& daemon, size_t n, std::chrono::seconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Forwarded(stub).size() < n) {
        if (std::chrono::steady_clock::now() > until || !daemon.Running())
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::map<std::string, int> Arrivals(const kavo::test::HttpStub& stub)
{
    std::map<std::string, int> arrivals;
    for (const auto& request : Forwarded(stub))
        ++arrivals[request.Param("content")];
    return arrivals;
}

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class DurabilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kavo-durability-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Hand-over socket and the user's key stay inside the test's folder.
        fs::create_directories(m_dir + "/run");
        fs::permissions(m_dir + "/run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);

        const std::string program = KAVO_BIN_DIR "/kavosmsd";
        ASSERT_TRUE(fs::exists(program)) << program << " has not been built";
        fs::copy_file(program, m_dir + "/kavosmsd");
        fs::copy_file(KAVO_SOURCE_DIR "/cmake/smsdatabase.template.mdb", m_dir + "/smsdatabase.mdb");
    }

    void TearDown() override
    {
        if (HasFailure() && m_daemon)
            std::printf("---- kavosmsd log ----\n%s\n", m_daemon->Log().c_str());
        m_daemon.reset();
        fs::remove_all(m_dir);
    }

    void WriteSettings(int servicePort, const std::string& line)
    {
        TDataModule1 settings(m_dir + "/smsdatabase.mdb");
        ASSERT_TRUE(settings.LoadSettings().has_value());
        settings.SaveLoginSettings("operator", "secret", "127.0.0.1", servicePort, 1);
        settings.SavePortSettings(line, "115200");
    }

    std::string m_dir;
    std::unique_ptr<Daemon> m_daemon;
};

TEST_F(DurabilityTest, KilledDaemonLosesNoMessage)
{
    unsigned seed = std::random_device{}();
    if (const char* fixed = std::getenv("KAVO_KILL_SEED"))
        seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    std::printf("kill points from seed %u (KAVO_KILL_SEED)\n", seed);
    RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 rng(seed);
    auto between = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };

    ModemSim::Options options;
    options.capacity = kMessages + 10;
    ModemSim sim(options);
    kavo::test::HttpStub stub;
    stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("", 200));  // refused
    ASSERT_NO_FATAL_FAILURE(WriteSettings(stub.port(), sim.SlavePath()));
    m_daemon = std::make_unique<Daemon>(m_dir);
    Daemon& daemon = *m_daemon;

    int injected = 0;
    auto inject = [&](int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_FALSE(sim.InjectText(kSender, MessageText(++injected)).empty()) << "SIM full";
    };
    auto restart = [&] {
        ReleaseExclusiveLine(sim.SlavePath());
        daemon.Start();
    };
    auto forwarded = [&] { return Forwarded(stub); };
    auto forwards = [&](size_t n, std::chrono::seconds timeout) { return WaitForForwards(stub, daemon, n, timeout); };

    // 1. Messages taken off the SIM while the service refuses: once a forward has been
    //    refused and the listing pass has deleted them all, only the journal has them.
    inject(17);
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(forwards(1, 120s)) << daemon.Log();
    const auto emptied = std::chrono::steady_clock::now() + 60s;
    while (sim.MessageCount() > 0 && std::chrono::steady_clock::now() < emptied)
        std::this_thread::sleep_for(20ms);
    ASSERT_NO_FATAL_FAILURE(daemon.Kill());
    EXPECT_EQ(sim.MessageCount(), 0) << "the listing pass should have deleted them";

    // 2. Killed while the listing pass deletes: the journal holds every message, part of
    //    them is still on the SIM as well and is listed again after the restart.
    //    The modem answers slowly here, so that the kill comes while deletes are still due.
    inject(17);
    const int deletes = sim.CountOf("AT+CMGD");
    const int deletedBeforeKill = between(1, 14);
    sim.SetAnswerDelay(100ms);
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(sim.WaitForCount("AT+CMGD", deletes + deletedBeforeKill, 120s)) << daemon.Log();
    ASSERT_NO_FATAL_FAILURE(daemon.Kill());
    sim.SetAnswerDelay(0ms);
    EXPECT_GT(sim.MessageCount(), 0);

    // 3. Messages arrive while the daemon runs, killed at a random moment.
    ASSERT_NO_FATAL_FAILURE(restart());
    std::this_thread::sleep_for(std::chrono::seconds(between(0, 12)));
    inject(kMessages - injected);
    std::this_thread::sleep_for(std::chrono::seconds(between(1, 20)));
    ASSERT_NO_FATAL_FAILURE(daemon.Kill());

    // 4. The service accepts now; killed while the service holds the answer to one forward.
    stub.ClearRequests();
    stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("ok"));
    const size_t inFlight = static_cast<size_t>(between(1, 8));
    for (size_t i = 1; i < inFlight; ++i)
        stub.Script("/smsrecv.do", kavo::test::StubReply::Text("ok"));
    stub.Script("/smsrecv.do", kavo::test::StubReply::Hang());
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(forwards(inFlight, 120s)) << daemon.Log();
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(daemon.Kill());
    stub.ReleaseHung();
    const std::string inFlightText = forwarded()[inFlight - 1].Param("content");

    // 5. Started once more: everything arrives.
    ASSERT_NO_FATAL_FAILURE(restart());
    std::map<std::string, int> arrivals;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    for (;;) {
        arrivals = Arrivals(stub);
        if ((arrivals.size() >= kMessages && sim.MessageCount() == 0) ||
            std::chrono::steady_clock::now() > deadline || !daemon.Running())
            break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(daemon.Stop(60s)) << "kavosmsd did not stop on SIGTERM";

    for (int number = 1; number <= kMessages; ++number) {
        const std::string text = MessageText(number);
        const int count = arrivals.count(text) ? arrivals[text] : 0;
        if (text == inFlightText)
            EXPECT_TRUE(count == 1 || count == 2) << text << " arrived " << count << " times";
        else
            EXPECT_EQ(count, 1) << text << " arrived " << count << " times";
    }
    EXPECT_EQ(arrivals.size(), static_cast<size_t>(kMessages)) << "unexpected contents arrived";
    for (const auto& request : forwarded())
        EXPECT_EQ(request.Param("mobile"), "13912345678");
    EXPECT_EQ(sim.MessageCount(), 0);
    EXPECT_EQ(JournalRows(m_dir + "/smsqueue.db"), 0);
}

// No journal can be kept (smsqueue.db cannot be made): messages still flow, each is
// forwarded once, and stays on the SIM until it has been delivered.
TEST_F(DurabilityTest, WithoutJournalMessagesStayOnTheSimUntilDelivered)
{
    fs::create_directory(m_dir + "/smsqueue.db");  // in the way of the file, even for root
    ModemSim sim;
    kavo::test::HttpStub stub;
    stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("", 200));  // refused
    ASSERT_NO_FATAL_FAILURE(WriteSettings(stub.port(), sim.SlavePath()));
    m_daemon = std::make_unique<Daemon>(m_dir);
    Daemon& daemon = *m_daemon;
    int injected = 0;
    auto inject = [&] { ASSERT_FALSE(sim.InjectText(kSender, MessageText(++injected)).empty()); };

    for (int i = 0; i < 3; ++i)
        inject();
    ASSERT_NO_FATAL_FAILURE(daemon.Start());
    // Listed, queued, refused: nothing deleted.
    ASSERT_TRUE(WaitForForwards(stub, daemon, 1, 120s)) << daemon.Log();
    EXPECT_EQ(sim.MessageCount(), 3);
    EXPECT_EQ(sim.CountOf("AT+CMGD"), 0);

    // The next listing finds them again and a new one: nothing queued twice.
    const size_t refusedBefore = Forwarded(stub).size();
    inject();
    ASSERT_TRUE(WaitForForwards(stub, daemon, refusedBefore + 1, 60s)) << daemon.Log();
    EXPECT_EQ(sim.MessageCount(), 4);

    // Accepted now: each is forwarded once at the next pass.
    stub.ClearRequests();
    stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("ok"));
    inject();
    ASSERT_TRUE(WaitForForwards(stub, daemon, 5, 60s)) << daemon.Log();
    // Delivered ones leave the SIM at the following listing; the newest stays until then
    // (it may meet one: the listing that follows its own indication's read).
    inject();
    ASSERT_TRUE(WaitForForwards(stub, daemon, 6, 60s)) << daemon.Log();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(daemon.Stop(60s));

    const auto arrivals = Arrivals(stub);
    EXPECT_EQ(arrivals.size(), 6u);
    for (int number = 1; number <= 6; ++number)
        EXPECT_EQ(arrivals.count(MessageText(number)) ? arrivals.at(MessageText(number)) : 0, 1)
            << MessageText(number);
    const auto left = sim.Messages();
    ASSERT_LE(left.size(), 1u);
    if (!left.empty()) {
        EXPECT_EQ(ModemSim::Decode(left[0].pdu).text, MessageText(6));
    }
    // Said once on standard error and once in the status line.
    EXPECT_EQ(CountOf(daemon.Log(), "smsqueue.db无法使用"), 2u) << daemon.Log();
}

// Delivered messages whose copies stay on the modem, by a stop, a kill or the watchdog's
// abort in the middle of the pass or by deletes the modem refused, are not forwarded again
// when kavosmsd is started again on the same data folder: every message reaches the service
// exactly once, and the copies are deleted after the restart.
TEST_F(DurabilityTest, DeliveredCopiesLeftOnTheModemAreNotForwardedAgain)
{
    enum class End { Stop, Kill, Abort };
    const struct {
        const char* name;
        int deletesRefusedFrom;  // the first refused delete (1 the first), 0 none
        int endAtDelete;         // ended once this many deletes were sent; 0: once all are delivered
        End end;
        const char* profile = "polite";
        int stored = 30;   // on the SIM before the start
        int arriving = 0;  // arriving while it runs, each read at once where announced
        int inPhoneMemory = 0;  // of those stored, in the modem's own memory (read first)
    } rows[] = {
        {"stopped at the third delete", 0, 3, End::Stop},
        {"killed at the third delete", 0, 3, End::Kill},
        {"deletes refused from the third on, then stopped", 3, 0, End::Stop},
        {"deletes refused from the first on, then killed", 1, 0, End::Kill},
        {"aborted at the fifth delete, as by the watchdog", 0, 5, End::Abort},
        {"killed at the thirteenth delete, ten in the modem's memory", 0, 13, End::Kill, "polite", 30, 0, 10},
        {"read where announced in \"MT\", then stopped", 0, 0, End::Stop, "sara", 0, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int total = row.stored + row.arriving;
        fs::remove(m_dir + "/smsqueue.db");
        fs::remove(m_dir + "/smsqueue.db-wal");
        fs::remove(m_dir + "/smsqueue.db-shm");
        ModemSim::Options options;
        options.capacity = total + 10;
        options.profile = row.profile;
        ModemSim sim(options);
        kavo::test::HttpStub stub;
        stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("ok"));
        ASSERT_NO_FATAL_FAILURE(WriteSettings(stub.port(), sim.SlavePath()));
        m_daemon = std::make_unique<Daemon>(m_dir);
        Daemon& daemon = *m_daemon;
        for (int i = 1; i <= row.stored; ++i) {
            if (i <= row.inPhoneMemory)
                ASSERT_TRUE(sim.PlacePdu(i, ModemSim::BuildDeliver(kSender, MessageText(i))[0], 0, "ME"));
            else
                ASSERT_FALSE(sim.InjectText(kSender, MessageText(i)).empty());
        }
        if (row.deletesRefusedFrom > 0)
            sim.SetFault("AT+CMGD", ModemSim::FaultKind::CmsError, 500, row.deletesRefusedFrom - 1);
        // Slow enough for the end to come while deletes are still due.
        sim.SetAnswerDelay(50ms);
        ASSERT_NO_FATAL_FAILURE(daemon.Start());
        if (row.arriving > 0) {
            ASSERT_TRUE(sim.WaitForCount("AT+CMGL", 2, 120s)) << daemon.Log();  // the start's pass
            std::this_thread::sleep_for(1s);
            for (int i = row.stored + 1; i <= total; ++i) {
                ASSERT_FALSE(sim.InjectText(kSender, MessageText(i)).empty());
                ASSERT_TRUE(WaitForForwards(stub, daemon, static_cast<size_t>(i), 60s)) << daemon.Log();
            }
        }
        if (row.endAtDelete > 0)
            ASSERT_TRUE(sim.WaitForCount("AT+CMGD", row.endAtDelete, 120s)) << daemon.Log();
        else
            ASSERT_TRUE(WaitForForwards(stub, daemon, static_cast<size_t>(total), 120s)) << daemon.Log();
        if (row.end == End::Stop)
            EXPECT_TRUE(daemon.Stop(60s)) << "kavosmsd did not stop on SIGTERM";
        else
            ASSERT_NO_FATAL_FAILURE(daemon.Kill(row.end == End::Abort ? SIGABRT : SIGKILL));
        const int leftBehind = sim.MessageCount("SM") + sim.MessageCount("ME");
        if (row.arriving == 0) {
            EXPECT_GT(leftBehind, 0);
        }

        sim.ClearFaults();
        sim.SetAnswerDelay(0ms);
        ReleaseExclusiveLine(sim.SlavePath());
        ASSERT_NO_FATAL_FAILURE(daemon.Start());
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while ((sim.MessageCount("SM") + sim.MessageCount("ME") > 0 || Arrivals(stub).size() < static_cast<size_t>(total))
               && daemon.Running()
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        // Whatever would go out twice goes out soon after its copy was listed.
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(daemon.Stop(60s)) << "kavosmsd did not stop on SIGTERM";

        EXPECT_EQ(sim.MessageCount("SM") + sim.MessageCount("ME"), 0) << leftBehind << " left behind";
        const std::map<std::string, int> arrivals = Arrivals(stub);
        EXPECT_EQ(arrivals.size(), static_cast<size_t>(total));
        for (int i = 1; i <= total; ++i) {
            const auto found = arrivals.find(MessageText(i));
            // A kill may come while the service holds the answer to one forward.
            const int most = row.end == End::Stop ? 1 : 2;
            const int count = found == arrivals.end() ? 0 : found->second;
            EXPECT_TRUE(count >= 1 && count <= most) << MessageText(i) << " arrived " << count << " times";
        }
        int twice = 0;
        for (const auto& [text, count] : arrivals)
            twice += count > 1;
        EXPECT_LE(twice, row.end == End::Stop ? 0 : 1);
        EXPECT_EQ(JournalRows(m_dir + "/smsqueue.db"), 0);
        if (HasFailure())
            std::printf("---- kavosmsd log ----\n%s\n", daemon.Log().c_str());
        m_daemon.reset();
        fs::remove(m_dir + "/kavosmsd.log");
    }
}

// A phase-0 modem (no acknowledgement) hands over two flash messages during the start's
// pass: our line holds the only copy. kavosmsd is killed later in that pass, while the
// service refuses: started again, both reach the service, once, with every stored message.
TEST_F(DurabilityTest, PushedDuringTheStartPassSurvivesAKill)
{
    constexpr int kStored = 12;
    ModemSim::Options options;
    options.profile = "m26";
    ModemSim sim(options);
    kavo::test::HttpStub stub;
    stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("", 200));  // refused
    ASSERT_NO_FATAL_FAILURE(WriteSettings(stub.port(), sim.SlavePath()));
    m_daemon = std::make_unique<Daemon>(m_dir);
    Daemon& daemon = *m_daemon;
    for (int i = 1; i <= kStored; ++i)
        ASSERT_FALSE(sim.InjectText(kSender, MessageText(i)).empty());
    sim.InjectTextDuring("AT+CMGD=3", kSender, "flash one", 0);
    sim.InjectTextDuring("AT+CMGD=5", kSender, "flash two", 0);
    sim.SetAnswerDelay(100ms);
    ASSERT_NO_FATAL_FAILURE(daemon.Start());
    ASSERT_TRUE(sim.WaitForCount("AT+CMGD", 10, 120s)) << daemon.Log();
    ASSERT_NO_FATAL_FAILURE(daemon.Kill());
    EXPECT_EQ(sim.MessageService(), 0);
    EXPECT_TRUE(sim.Acknowledgements().empty());

    stub.ClearRequests();
    stub.SetDefaultReply("/smsrecv.do", kavo::test::StubReply::Text("ok"));
    sim.SetAnswerDelay(0ms);
    ReleaseExclusiveLine(sim.SlavePath());
    ASSERT_NO_FATAL_FAILURE(daemon.Start());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while ((sim.MessageCount() > 0 || Arrivals(stub).size() < kStored + 2) && daemon.Running()
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(daemon.Stop(60s));

    const std::map<std::string, int> arrivals = Arrivals(stub);
    for (const std::string& text : {std::string("flash one"), std::string("flash two")})
        EXPECT_EQ(arrivals.count(text) ? arrivals.at(text) : 0, 1) << text;
    for (int i = 1; i <= kStored; ++i)
        EXPECT_EQ(arrivals.count(MessageText(i)) ? arrivals.at(MessageText(i)) : 0, 1) << MessageText(i);
    EXPECT_EQ(sim.MessageCount(), 0);
}

} // namespace
