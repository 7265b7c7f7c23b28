// Port hand-over request over a real Unix-domain socket, with the main window's handler.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/worker_thread.h"
#include "modem/serial_port.h"
#include "receiver/dealfilethread.h"
#include "receiver/global.h"
#include "receiver/handover.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Plays the UI thread: serves each request as it arrives.
class UiThread {
public:
    explicit UiThread(CHandOverListener& listener)
        : m_thread([this, &listener] {
              while (!m_stop) {
                  pollfd fd {listener.Fd(), POLLIN, 0};
                  if (poll(&fd, 1, 20) > 0)
                      listener.ServeOne();
              }
          })
    {
    }
    ~UiThread()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Call {
    uint32_t dwData;
    std::string data;
};

class HandOver : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavo-handover-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        path = HandOverSocketPath(true);
        AppState.comPort = "/dev/ttyUSB0";
        AppState.startedByHandOver.store(0);
        AppState.receiverState.store(Stopped);
        AppState.starterState.store(Stopped);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A handler that records its calls.
    CHandOverListener::Handler Recorder()
    {
        return [this](uint32_t dwData, const void* data, uint32_t cbData) {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back({dwData, std::string(static_cast<const char*>(data), cbData)});
            return kHandOverDone;
        };
    }

    HandOverOutcome Send(uint32_t dwData, const std::string& data, uint32_t* result = nullptr)
    {
        std::string error;
        return SendHandOverRequest(path, dwData, data, result, &error);
    }

    std::string dir;
    std::string path;
    std::mutex lock;
    std::vector<Call> calls;
};

TEST_F(HandOver, SocketLiesInTheRuntimeFolderForItsOwnerOnly)
{
    CHandOverListener listener(path, Recorder());
    EXPECT_EQ(path, dir + "/kavosms.sock");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HandOver, FallbackFolderIsPrivate)
{
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", dir.c_str(), 1);
    const std::string folder = dir + "/kavosms-" + std::to_string(getuid());
    EXPECT_EQ(HandOverSocketPath(false), folder + "/kavosms.sock");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(HandOverSocketPath(true), folder + "/kavosms.sock");
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder others may write is not used.
    chmod(folder.c_str(), 0777);
    EXPECT_THROW(HandOverSocketPath(true), std::runtime_error);
    unsetenv("TMPDIR");
}

// The answer comes only after the handler has returned.
TEST_F(HandOver, AnswerFollowsTheHandler)
{
    std::atomic<bool> release{false};
    std::atomic<bool> handlerDone{false};
    CHandOverListener listener(path, [&](uint32_t, const void*, uint32_t) {
        while (!release)
            std::this_thread::sleep_for(10ms);
        handlerDone = true;
        return kHandOverDone;
    });
    UiThread ui(listener);

    std::atomic<bool> answered{false};
    bool doneAtAnswer = false;
    uint32_t result = 77;
    std::thread sender([&] {
        EXPECT_EQ(Send(kHandOverRequest, "/dev/ttyUSB0", &result), HandOverOutcome::Answered);
        doneAtAnswer = handlerDone;
        answered = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(answered);
    release = true;
    sender.join();
    EXPECT_TRUE(doneAtAnswer);
    EXPECT_EQ(result, 0u);
}

// An error inside the handler reaches the serving thread; the sender still gets its 0.
TEST_F(HandOver, HandlerErrorStillAnswers)
{
    CHandOverListener listener(path, [](uint32_t, const void*, uint32_t) -> uint32_t { throw std::runtime_error("boom"); });
    uint32_t result = 1;
    std::thread sender([&] { EXPECT_EQ(Send(kHandOverRequest, "/dev/ttyUSB0", &result), HandOverOutcome::Answered); });
    pollfd fd {listener.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 10000), 1);
    EXPECT_THROW(listener.ServeOne(), std::runtime_error);
    sender.join();
    EXPECT_EQ(result, 0u);
}

// The request reaches the handler byte for byte; oversize and truncated ones do not.
TEST_F(HandOver, RequestFraming)
{
    CHandOverListener listener(path, Recorder());
    UiThread ui(listener);

    EXPECT_EQ(Send(kHandOverRequest, std::string("COM3\0", 5)), HandOverOutcome::Answered);
    EXPECT_EQ(Send(12345, ""), HandOverOutcome::Answered);
    EXPECT_EQ(Send(kHandOverRequest, std::string(kHandOverMaxData, 'x')), HandOverOutcome::Answered);
    EXPECT_EQ(Send(kHandOverRequest, std::string(kHandOverMaxData + 1, 'y')), HandOverOutcome::Refused);
    EXPECT_EQ(Send(kHandOverRequest, std::string(1 << 20, 'z')), HandOverOutcome::Refused);

    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].dwData, kHandOverRequest);
    EXPECT_EQ(calls[0].data, std::string("COM3\0", 5));
    EXPECT_EQ(calls[1].dwData, 12345u);
    EXPECT_EQ(calls[1].data, "");
    EXPECT_EQ(calls[2].data, std::string(kHandOverMaxData, 'x'));
}

// A sender that stops half way does not hold the serving thread.
TEST_F(HandOver, StalledSenderIsDropped)
{
    CHandOverListener listener(path, Recorder());
    UiThread ui(listener);
    std::thread stalled([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const unsigned char header[6] = {99, 0, 0, 0, 4, 0};
        ASSERT_EQ(write(fd, header, sizeof header), 6);
        char answer[4];
        EXPECT_EQ(read(fd, answer, sizeof answer), 0);  // closed without an answer
        close(fd);
    });
    stalled.join();
    EXPECT_EQ(Send(kHandOverRequest, "/dev/ttyUSB0"), HandOverOutcome::Answered);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(calls.size(), 1u);
}

// A sender that drips its request a byte at a time, each well within any per-read time-out,
// is dropped once the request's 2 s are up.
TEST_F(HandOver, DrippingSenderIsDroppedAfterTwoSeconds)
{
    CHandOverListener listener(path, Recorder());
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const unsigned char header[8] = {99, 0, 0, 0, 0, 16, 0, 0};  // 4096 bytes of name to come
        for (int i = 0; !stop && i < 8 + 4096; ++i) {
            const char byte = i < 8 ? static_cast<char>(header[i]) : 'x';
            if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                break;
            // Bounded, so that a serving side that never gives up still ends the test.
            for (int slice = 0; !stop && slice < 3 && i < 40; ++slice)
                std::this_thread::sleep_for(100ms);
        }
        close(fd);
    });
    pollfd fd {listener.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 10000), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener.ServeOne());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    dripper.join();
    EXPECT_GT(took, 1.5);
    EXPECT_LT(took, 3.0);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(calls.empty());
}

TEST_F(HandOver, PeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    CHandOverListener listener(path, Recorder());
    // Let the other user reach the socket, so that only the peer check stands in the way.
    chmod(dir.c_str(), 0777);
    chmod(path.c_str(), 0666);
    // Forked before the serving thread exists; the connection waits in the backlog.
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        uint32_t result = 0;
        _exit(SendHandOverRequest(path, kHandOverRequest, "/dev/ttyUSB0", &result, nullptr) == HandOverOutcome::Refused
                  ? 0 : 11);
    }
    UiThread ui(listener);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Send(kHandOverRequest, "/dev/ttyUSB0"), HandOverOutcome::Answered);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(HandOver, StaleSocketIsReplacedLiveOneIsNot)
{
    // A socket file whose owner died without removing it.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    EXPECT_EQ(Send(kHandOverRequest, "x"), HandOverOutcome::NoClient);
    {
        CHandOverListener first(path, Recorder());
        try {
            CHandOverListener second(path, Recorder());
            ADD_FAILURE() << "a live socket was taken over";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("已在运行"), std::string::npos) << e.what();
        }
        UiThread ui(first);
        EXPECT_EQ(Send(kHandOverRequest, "x"), HandOverOutcome::Answered);
    }
    EXPECT_FALSE(fs::exists(path));  // removed by its owner at the end

    // Something else at the path is never removed.
    std::ofstream(path) << "not a socket";
    EXPECT_THROW(CHandOverListener(path, Recorder()), std::runtime_error);
    EXPECT_TRUE(fs::is_regular_file(path));
}

// A client that has bound its socket but does not listen yet refuses connections like a
// dead one; it must still count as running. The lock beside the socket decides.
TEST_F(HandOver, ClientBetweenBindAndListenIsNotTakenForDead)
{
    const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const int bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    EXPECT_THROW(CHandOverListener(path, Recorder()), EClientRunning);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << "the other client's socket was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);

    // That client ends without cleaning up: its socket file is replaced.
    close(bound);
    close(lock);
    CHandOverListener listener(path, Recorder());
    UiThread ui(listener);
    EXPECT_EQ(Send(kHandOverRequest, "x"), HandOverOutcome::Answered);
}

// A simulated receiver: runs until asked to stop, then takes its time to leave.
class FakeReceiver {
public:
    FakeReceiver()
    {
        AppState.receiverState.store(Running);
        m_thread = std::thread([] {
            while (AppState.receiverState.load() != StopRequested)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(300ms);  // the final forwarding pass
            AppState.receiverState.store(Stopped);
        });
    }
    ~FakeReceiver()
    {
        StopThread(AppState.receiverState);
        m_thread.join();
    }

private:
    std::thread m_thread;
};

// The main window's handler: which requests are honoured, and the receiver is stopped before
// the answer.
TEST_F(HandOver, HandlerHonoursOnlyItsOwnPort)
{
    struct Case {
        const char* name;
        uint32_t dwData;
        std::string data;
        bool honoured;
    } cases[] = {
        {"same name", 99, "/dev/ttyUSB0", true},
        {"other letter case", 99, "/DEV/TTYusb0", true},
        {"terminating zero included", 99, std::string("/dev/ttyUSB0\0", 13), true},
        {"text ends at the first zero", 99, std::string("/dev/ttyusb0\0junk", 17), true},
        {"other port", 99, "/dev/ttyUSB1", false},
        {"longer name", 99, "/dev/ttyUSB00", false},
        {"other dwData", 98, "/dev/ttyUSB0", false},
        {"empty", 99, "", false},
    };
    CHandOverListener listener(path);  // the real handler
    UiThread ui(listener);
    // A starter counts as running, so no new one is made here.
    AppState.starterState.store(Running);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState.startedByHandOver.store(0);
        FakeReceiver receiver;
        uint32_t result = 77;
        EXPECT_EQ(Send(c.dwData, c.data, &result), HandOverOutcome::Answered);
        EXPECT_EQ(result, c.honoured ? kHandOverDone : kHandOverNotHeld);
        EXPECT_EQ(AppState.startedByHandOver.load(), c.honoured ? 1 : 0);
        EXPECT_EQ(AppState.receiverState.load(), c.honoured ? Stopped : Running);
        EXPECT_EQ(AppState.starterState.load(), Running);
    }
    AppState.starterState.store(Stopped);
}

// With no starter running, the handler starts a new one, which can then be stopped.
TEST_F(HandOver, HandlerStartsANewStarter)
{
    AppState.comPort = dir + "/no-such-port";
    AppState.baudText = "9600";
    CHandOverListener listener(path);
    UiThread ui(listener);
    EXPECT_EQ(Send(kHandOverRequest, dir + "/NO-SUCH-PORT"), HandOverOutcome::Answered);
    EXPECT_EQ(AppState.startedByHandOver.load(), 1);
    ASSERT_EQ(AppState.starterState.load(), Running);

    // Only a real thread moves the state to Stopped.
    AppState.starterState.store(StopRequested);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (AppState.starterState.load() != Stopped && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    std::this_thread::sleep_for(200ms);  // let the thread release its object
}

// A starter thread that cannot be made: the request is still answered, the state is left
// stopped and the status line says why, so the daemon's stop procedure returns; the next
// request starts a starter.
TEST_F(HandOver, StarterThatCannotBeMadeLeavesNothingToWaitFor)
{
    AppState.comPort = dir + "/no-such-port";
    AppState.baudText = "9600";
    std::mutex statusLock;
    std::vector<std::string> status;
    SetStatusSink([&](const std::string& text) {
        std::lock_guard<std::mutex> guard(statusLock);
        status.push_back(text);
    });
    CHandOverListener listener(path);
    UiThread ui(listener);

    WorkerThread::FailNextStarts(1);
    EXPECT_EQ(Send(kHandOverRequest, AppState.comPort), HandOverOutcome::Answered);
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    {
        std::lock_guard<std::mutex> guard(statusLock);
        EXPECT_EQ(status, std::vector<std::string>{"短信猫启动线程创建失败！"});
    }

    // kavosmsd's stop on SIGTERM.
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        StopThread(AppState.receiverState);
        StopThread(AppState.starterState);
        StopThread(AppState.receiverState);
        stopped = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stopped && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(stopped) << "the stop procedure waits for a starter that was never made";
    if (!stopped)
        AppState.starterState.store(Stopped);  // let it return, so that the test can end
    stop.join();

    EXPECT_EQ(Send(kHandOverRequest, AppState.comPort), HandOverOutcome::Answered);
    ASSERT_EQ(AppState.starterState.load(), Running);
    StopThread(AppState.starterState);
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    SetStatusSink(nullptr);
    std::this_thread::sleep_for(200ms);  // let the thread release its object
}

int RunTool(const std::string& args, std::string* err)
{
    const std::string errFile = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/tool.err";
    int status = std::system((KAVO_BIN_DIR "/kavo-handover " + args + " 2>" + errFile).c_str());
    std::ifstream in(errFile);
    err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A serial port to name: a pseudo-terminal whose other side stays open.
class Pty {
public:
    Pty()
    {
        char name[256] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) == 0)
            m_path = name;
    }
    ~Pty()
    {
        close(m_slave);
        close(m_master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    const std::string& Path() const { return m_path; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// Holds the port as the client's receiver does, and lets go of it when asked to stop.
class HoldingReceiver {
public:
    explicit HoldingReceiver(const std::string& port)
    {
        m_port.SetParams(port.c_str(), 115200, 0, 8, 1);
        EXPECT_EQ(m_port.Open(), 0) << port;
        AppState.receiverState.store(Running);
        m_thread = std::thread([this] {
            while (AppState.receiverState.load() != StopRequested)
                std::this_thread::sleep_for(10ms);
            m_port.Close();
            AppState.receiverState.store(Stopped);
        });
    }
    ~HoldingReceiver()
    {
        StopThread(AppState.receiverState);
        m_thread.join();
    }

private:
    CWin32Port m_port;
    std::thread m_thread;
};

TEST_F(HandOver, ToolExitCodes)
{
    Pty port;
    ASSERT_FALSE(port.Path().empty());
    std::string err;
    EXPECT_EQ(RunTool(port.Path(), &err), 1);
    EXPECT_NE(err.find("no receiving client is listening"), std::string::npos) << err;
    EXPECT_EQ(RunTool("", &err), 2);
    {
        CHandOverListener listener(path, Recorder());
        UiThread ui(listener);
        EXPECT_EQ(RunTool(port.Path(), &err), 0) << err;
        EXPECT_EQ(RunTool(std::string("'") + std::string(kHandOverMaxData + 1, 'p') + "'", &err), 1);
    }
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].dwData, kHandOverRequest);
    EXPECT_EQ(calls[0].data, port.Path());
}

// One device by any of its names: the settings may hold a by-id link while the request names
// the node it points to, or the other way round; both stop the receiver, and kavo-handover
// finds the port free. A port the client does not hold is refused, and so is a port that
// another program still holds after the answer.
TEST_F(HandOver, TheClientsDeviceByAnyNameIsLetGoAndTheToolChecksThePort)
{
    Pty modem, other;
    ASSERT_FALSE(modem.Path().empty());
    ASSERT_FALSE(other.Path().empty());
    const std::string link = dir + "/usb-Modem_0001-if00-port0";
    ASSERT_EQ(symlink(modem.Path().c_str(), link.c_str()), 0);
    CHandOverListener listener(path);  // the real handler
    UiThread ui(listener);
    AppState.starterState.store(Running);  // a starter counts as running: no new one here

    struct Case {
        const char* name;
        std::string comPort;
        std::string requested;
        int exit;
        bool letGo;
        const char* said;
    } cases[] = {
        {"the node of the link in the settings", link, modem.Path(), 0, true, ""},
        {"a link to the node in the settings", modem.Path(), link, 0, true, ""},
        {"an unrelated port", link, other.Path(), 1, false, "does not hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState.comPort = c.comPort;
        AppState.startedByHandOver.store(0);
        HoldingReceiver receiver(modem.Path());
        std::string err;
        EXPECT_EQ(RunTool(c.requested, &err), c.exit) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(AppState.receiverState.load(), c.letGo ? Stopped : Running);
        EXPECT_EQ(AppState.startedByHandOver.load(), c.letGo ? 1 : 0);
    }

    // The client lets go, but another program holds the port: not reported free.
    AppState.comPort = link;
    FakeReceiver receiver;
    CWin32Port elsewhere;
    elsewhere.SetParams(modem.Path().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(elsewhere.Open(), 0);
    std::string err;
    EXPECT_EQ(RunTool(link, &err), 1);
    EXPECT_NE(err.find("still held"), std::string::npos) << err;
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    AppState.starterState.store(Stopped);
}

} // namespace
