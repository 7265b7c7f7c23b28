// The modem starter and the receiver loop end to end, with their real waits, on the modem
// simulator and the stub service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <ostream>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "modem/at_exchange.h"
#include "modem/codepage.h"
#include "modem/pdu_codec.h"
#include "modem/serial_port.h"
#include "modem/sms_queue.h"
#include "receiver/dealfilethread.h"
#include "receiver/dealtaskthread.h"
#include "receiver/forwarding.h"
#include "receiver/forwardthread.h"
#include "receiver/global.h"
#include "receiver/handover.h"
#include "receiver/health.h"
#include "service/http_request.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/receiver_test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavo::test::HttpStub;
using kavo::test::StubReply;
using kavo::test::StubRequest;

namespace {

const std::string kStarting = "短信猫正在启动...";
const std::string kPortBusy = "短信猫端口被占用！";
const std::string kPortLent = "短信猫正在发送！";
const std::string kOpened = "短信猫已经启动！";
const std::string kModemOk = "短信猫使用正常！";
const std::string kModemBad = "短信猫使用不正常,请检查其配置以及连接是否正常！";
const std::string kReceiverFailed = "短信猫接收线程创建失败！";
const std::string kPortLost = "短信猫连接已断开，正在重新连接...";
const std::string kPinNeeded = "SIM卡需要PIN码";
const std::string kPinWrong = "PIN码错误";
const std::string kPukNeeded = "SIM卡已被PUK锁定";

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Status texts as the threads hand them over, with the moment they did.
class StatusLog {
public:
    struct Item {
        Clock::time_point at;
        std::string text;
    };

    void Add(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_items.push_back({Clock::now(), text});
        m_changed.notify_all();
    }

    std::vector<Item> Items() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_items;
    }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const Item& item : Items())
            texts.push_back(item.text);
        return texts;
    }

    int Count(const std::string& text) const
    {
        int n = 0;
        for (const Item& item : Items())
            n += item.text == text;
        return n;
    }

    // When text was shown for the count-th time, or nothing if not within the time-out.
    std::optional<Clock::time_point> WaitFor(const std::string& text, int count, Clock::duration timeout) const
    {
        std::unique_lock<std::mutex> guard(m_lock);
        std::optional<Clock::time_point> at;
        m_changed.wait_for(guard, timeout, [&] {
            int seen = 0;
            for (const Item& item : m_items) {
                if (item.text == text && ++seen == count) {
                    at = item.at;
                    return true;
                }
            }
            return false;
        });
        return at;
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Item> m_items;
};

// Whether this process can open the port at once (closed again right after).
bool PortOpensNow(const std::string& path)
{
    CWin32Port port;
    port.SetParams(path.c_str(), 115200, 0, 8, 1);
    return port.Open() == 0;
}

SmsRecord* MakeRecord(const std::string& sender, const std::string& text)
{
    auto* rec = new SmsRecord;
    std::snprintf(rec->sender, sizeof rec->sender, "%s", sender.c_str());
    std::snprintf(rec->text, sizeof rec->text, "%s", text.c_str());
    rec->textLength = static_cast<int32_t>(text.size());
    return rec;
}

// Empties what waits for the service: the forwarder's long messages and the queue.
void DrainQueue()
{
    for (SmsRecord* rec : LongMessages().TakeAll())
        g_smsQueue.Release(rec);
    while (SmsRecord* rec = g_smsQueue.Pop())
        g_smsQueue.Release(rec);
}

void ExpectForward(const StubRequest& req, const std::string& mobile, const std::string& utf8Text)
{
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/smsrecv.do");
    EXPECT_EQ(req.Param("operateType"), "recv");
    EXPECT_EQ(req.Param("user"), "operator");
    EXPECT_EQ(req.Param("mobile"), mobile);
    EXPECT_EQ(req.Param("content"), Utf8ToGbk(utf8Text));
}

int IndexOf(const std::vector<std::string>& list, const std::string& text, size_t from = 0)
{
    for (size_t i = from; i < list.size(); ++i)
        if (list[i] == text)
            return static_cast<int>(i);
    return -1;
}

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(sim.SlavePath().empty());
        ASSERT_GT(stub.port(), 0);
        AppState.starterState.store(Stopped);
        AppState.receiverState.store(Stopped);
        AppState.forwarderState.store(Stopped);
        AppState.startedByHandOver.store(0);
        AppState.simTakenIn.store(0);  // each test starts the program afresh
        AppState.comPort = sim.SlavePath();
        AppState.baudText = "115200";
        AppState.serverAddress = "127.0.0.1";
        AppState.serverPort = stub.port();
        AppState.userName = "operator";
        AppState.password = "secret";
        AppState.simPin.clear();
        DrainQueue();
        SetStatusSink([this](const std::string& text) { log.Add(text); });
    }

    void TearDown() override
    {
        stub.ReleaseHung();
        StopBoth();
        SetStatusSink(nullptr);
        DrainQueue();
        CHttpRequest::ResetTimeouts();
        AppState.simPin.clear();
    }

    // Stops the receiver, then the starter, then the forwarder, as the main window does. The
    // starter may create a receiver while it is being stopped, so repeat until both rest: no
    // worker may outlive the fixtures it talks to.
    static void StopBoth()
    {
        while (AppState.starterState.load() != Stopped || AppState.receiverState.load() != Stopped) {
            StopThread(AppState.receiverState);
            StopThread(AppState.starterState);
            std::this_thread::sleep_for(10ms);
        }
        StopThread(AppState.forwarderState);
        // A worker deletes its own object right after it has marked itself stopped.
        std::this_thread::sleep_for(100ms);
    }

    // As the Start button (handOver false) or the hand-over request (true) does.
    static void StartStarter(bool handOver)
    {
        AppState.startedByHandOver.store(handOver ? 1 : 0);
        ASSERT_TRUE(StartModemStarter());
    }

    // As the starter does once the port is free, with the forwarder that the start of the
    // starter makes beside it.
    static void StartReceiver()
    {
        AppState.receiverState.store(Running);
        WorkerThread::Start<CDealTaskThread>();
        if (AppState.forwarderState.load() == Stopped) {
            ASSERT_TRUE(StartForwarder());
        }
    }

    ModemSim sim;
    HttpStub stub;
    StatusLog log;
};

// A free port: the receiver runs about 6 s after the start, the starter ends, the modem is
// set up, a message already on the SIM and two that arrive later reach the service in order,
// and a stop during the watch ends the receiver and frees the port.
TEST_F(ThreadsTest, FreePortStartsReceiverWhichForwardsMessagesUntilStopped)
{
    ASSERT_EQ(sim.InjectText("+8613912345678", "你好，世界"), std::vector<int>{1});

    const Clock::time_point start = Clock::now();
    StartStarter(false);

    ASSERT_TRUE(WaitUntil([] { return AppState.receiverState.load() == Running; }, 20s));
    const double handOver = Seconds(Clock::now() - start);
    EXPECT_GT(handOver, 5.5);
    EXPECT_LT(handOver, 10.0);
    ASSERT_TRUE(WaitUntil([] { return AppState.starterState.load() == Stopped; }, 3s));

    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 40s));
    std::vector<std::string> texts = log.Texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], kStarting);
    EXPECT_EQ(IndexOf(texts, kPortBusy), -1);
    EXPECT_LT(IndexOf(texts, kOpened), IndexOf(texts, kModemOk));

    // The SIM was read during the start and the message forwarded before the watch began.
    ASSERT_TRUE(stub.WaitForRequests(1, 10s));
    ExpectForward(stub.Requests()[0], "13912345678", "你好，世界");
    EXPECT_FALSE(sim.HasMessage(1));

    // Two messages while the receiver watches: their indications make it read the SIM. The
    // first idle read would come only after about 80 s.
    ASSERT_FALSE(sim.InjectText("+8613700000001", "first message").empty());
    ASSERT_FALSE(sim.InjectText("13700000002", "second message").empty());
    ASSERT_TRUE(stub.WaitForRequests(3, 20s));
    std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(requests.size(), 3u);
    ExpectForward(requests[1], "13700000001", "first message");
    ExpectForward(requests[2], "13700000002", "second message");
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 5s));

    const Clock::time_point stop = Clock::now();
    StopThread(AppState.receiverState);
    EXPECT_LT(Seconds(Clock::now() - stop), 6.0);
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    EXPECT_TRUE(PortOpensNow(sim.SlavePath()));
}

// A receiver thread that cannot be made: the starter says so, leaves receiverState stopped
// (a stop does not wait for it) and makes the receiver at its next try, about 10 s later.
TEST_F(ThreadsTest, ReceiverThatCannotBeMadeIsMadeAtTheNextTry)
{
    StartStarter(false);
    WorkerThread::FailNextStarts(1);
    const std::optional<Clock::time_point> failed = log.WaitFor(kReceiverFailed, 1, 20s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_EQ(AppState.starterState.load(), Running);

    ASSERT_TRUE(WaitUntil([] { return AppState.receiverState.load() == Running; }, 20s));
    const double retried = Seconds(Clock::now() - *failed);
    EXPECT_GT(retried, 9.0);
    EXPECT_LT(retried, 13.0);
    ASSERT_TRUE(WaitUntil([] { return AppState.starterState.load() == Stopped; }, 3s));
    EXPECT_TRUE(log.WaitFor(kModemOk, 1, 40s));
    EXPECT_EQ(log.Count(kReceiverFailed), 1);
}

// A rate the port does not set: the starter says so instead of a busy port, and never runs
// the modem at another rate.
TEST_F(ThreadsTest, RateThePortDoesNotSetIsSaid)
{
    AppState.baudText = "14400";
    StartStarter(false);
    ASSERT_TRUE(log.WaitFor("短信猫端口不支持所设的波特率！", 2, 20s)) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(log.Count(kPortBusy), 0);
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_TRUE(sim.Commands().empty());
}

// While another program holds the port the starter says so every 5 s, with the text that
// fits how it was started; once the port is free the receiver runs after the 5 s check.
class BusyPortTest : public ThreadsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BusyPortTest, ShowsTheHolderUntilThePortIsFree)
{
    const bool handOver = GetParam();
    const std::string& busyText = handOver ? kPortLent : kPortBusy;

    CWin32Port holder;
    holder.SetParams(sim.SlavePath().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(holder.Open(), 0);

    const Clock::time_point start = Clock::now();
    StartStarter(handOver);

    const std::optional<Clock::time_point> first = log.WaitFor(busyText, 1, 15s);
    ASSERT_TRUE(first);
    // Announced and tried after 1 s; after a hand-over, tried after the 5 s wait.
    const double firstAt = Seconds(*first - start);
    EXPECT_GT(firstAt, handOver ? 4.8 : 0.8);
    EXPECT_LT(firstAt, handOver ? 7.0 : 3.0);
    const std::optional<Clock::time_point> second = log.WaitFor(busyText, 2, 15s);
    ASSERT_TRUE(second);
    EXPECT_GT(Seconds(*second - *first), 4.8);
    EXPECT_LT(Seconds(*second - *first), 7.0);

    std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(texts.front(), handOver ? busyText : kStarting);
    EXPECT_EQ(log.Count(kStarting), handOver ? 0 : 1);
    EXPECT_EQ(IndexOf(texts, handOver ? kPortBusy : kPortLent), -1);
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_EQ(AppState.starterState.load(), Running);

    // Freed 1 s before the next try, which opens it; 5 s later the second open succeeds.
    std::this_thread::sleep_until(*second + 4s);
    holder.Close();
    ASSERT_TRUE(WaitUntil([] { return AppState.receiverState.load() == Running; }, 15s));
    const double running = Seconds(Clock::now() - *second);
    EXPECT_GT(running, 9.5);
    EXPECT_LT(running, 12.5);
    ASSERT_TRUE(WaitUntil([] { return AppState.starterState.load() == Stopped; }, 3s));
    EXPECT_TRUE(log.WaitFor(kOpened, 1, 15s));
}

INSTANTIATE_TEST_SUITE_P(StartButtonAndHandOver, BusyPortTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterHandOver" : "AfterStartButton";
                         });

// A stop while the starter waits (the 5 s between the two opens after the Start button, the
// first 5 s after a hand-over) ends it at once without a receiver and with the port free.
class StarterStopTest : public ThreadsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StarterStopTest, StopDuringWaitEndsWithoutReceiver)
{
    const bool handOver = GetParam();
    StartStarter(handOver);
    std::this_thread::sleep_for(handOver ? 2s : 3500ms);
    ASSERT_EQ(AppState.starterState.load(), Running);

    const Clock::time_point stop = Clock::now();
    StopThread(AppState.starterState);
    EXPECT_LT(Seconds(Clock::now() - stop), 1.0);
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    EXPECT_TRUE(PortOpensNow(sim.SlavePath()));
    // The starter creates the receiver before it marks itself stopped: none was created.
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_EQ(log.Count(kPortBusy) + log.Count(kPortLent) + log.Count(kOpened), 0);
    EXPECT_TRUE(sim.Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(StartButtonAndHandOver, StarterStopTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterHandOver" : "AfterStartButton";
                         });

// A baud text that is not a number ends either thread at once, port closed, state -1; the
// status line says which thread ended and why, and the health notes it for the daemon (which
// then ends, so that its unit restarts it).
class BadBaudTest : public ThreadsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BadBaudTest, EndsTheThreadStopped)
{
    const bool receiver = GetParam();
    AppState.baudText = "fast";
    CRunState& state = receiver ? AppState.receiverState : AppState.starterState;
    if (receiver)
        StartReceiver();
    else
        StartStarter(false);

    EXPECT_TRUE(WaitUntil([&] { return state.load() == Stopped; }, 3s));
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    EXPECT_TRUE(PortOpensNow(sim.SlavePath()));
    EXPECT_TRUE(sim.Commands().empty());
    EXPECT_EQ(log.Count(kOpened), 0);
    const std::string ended = std::string(receiver ? "短信猫接收线程异常结束" : "短信猫启动线程异常结束") + ": stoi";
    EXPECT_TRUE(log.WaitFor(ended, 1, 3s)) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(Health().WorkerFailure(), ended);
}

INSTANTIATE_TEST_SUITE_P(StarterAndReceiver, BadBaudTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Receiver" : "Starter";
                         });

// A message kept from before is delivered while the receiver still waits for a port held
// elsewhere; the receiver stops at once.
TEST_F(ThreadsTest, QueuedMessageIsDeliveredWhileThePortIsHeldElsewhere)
{
    CWin32Port holder;
    holder.SetParams(sim.SlavePath().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(holder.Open(), 0);
    g_smsQueue.Push(MakeRecord("8613911112222", "left from before"));

    StartReceiver();
    ASSERT_TRUE(stub.WaitForRequests(1, 5s));
    ExpectForward(stub.Requests()[0], "13911112222", "left from before");
    EXPECT_EQ(AppState.receiverState.load(), Running);
    EXPECT_TRUE(g_smsQueue.Empty());

    const Clock::time_point stop = Clock::now();
    StopThread(AppState.receiverState);
    EXPECT_LT(Seconds(Clock::now() - stop), 1.0);
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    StopThread(AppState.forwarderState);
    EXPECT_EQ(stub.RequestCount(), 1u);
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_TRUE(sim.Commands().empty());
}

// The receiver's first open, while the starter still holds the port for a moment, is tried
// again every 200 ms: it gets the port right after it is let go, not 5 s later.
TEST_F(ThreadsTest, ReceiversFirstOpenFollowsThePortClosely)
{
    CWin32Port holder;
    holder.SetParams(sim.SlavePath().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(holder.Open(), 0);
    StartReceiver();
    std::this_thread::sleep_for(1s);
    const Clock::time_point freed = Clock::now();
    holder.Close();
    const std::optional<Clock::time_point> opened = log.WaitFor(kOpened, 1, 10s);
    ASSERT_TRUE(opened);
    EXPECT_LT(Seconds(*opened - freed), 0.6);
    EXPECT_TRUE(log.WaitFor(kModemOk, 1, 10s));
}

// Without any modem (no such port): messages kept from before reach the service in their
// order while the starter keeps saying that the port cannot be had.
TEST_F(ThreadsTest, KeptMessagesAreDeliveredWithoutAModem)
{
    AppState.comPort = "/dev/kavo-no-such-modem";
    for (int i = 1; i <= 3; ++i)
        g_smsQueue.Push(MakeRecord("1390000000" + std::to_string(i), "kept " + std::to_string(i)));
    StartStarter(false);
    ASSERT_TRUE(stub.WaitForRequests(3, 10s));
    for (int i = 1; i <= 3; ++i)
        ExpectForward(stub.Requests()[static_cast<size_t>(i - 1)], "1390000000" + std::to_string(i),
                      "kept " + std::to_string(i));
    EXPECT_TRUE(log.WaitFor(kPortBusy, 1, 5s));
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
}

// A modem that keeps listed messages unread: six messages that arrive while the receiver
// watches are each forwarded once, in order, and deleted from the SIM.
TEST_F(ThreadsTest, ModemThatKeepsListedMessagesUnreadDeliversEachOnce)
{
    sim.SetListingMarksRead(false);
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));
    for (int i = 1; i <= 6; ++i)
        ASSERT_FALSE(sim.InjectText("+861390000000" + std::to_string(i), "message " + std::to_string(i)).empty());
    ASSERT_TRUE(stub.WaitForRequests(6, 60s)) << stub.RequestCount();
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));
    // Further indications and passes find nothing more.
    std::this_thread::sleep_for(5s);
    const std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(requests.size(), 6u);
    for (int i = 1; i <= 6; ++i)
        ExpectForward(requests[static_cast<size_t>(i - 1)], "1390000000" + std::to_string(i), "message " + std::to_string(i));
}

// A refused message is tried again 1 s, 2 s, 4 s later, and nothing newer overtakes it; a
// delivery starts the schedule again, and one refused just before a stop goes with the
// forwarder's last pass.
TEST_F(ThreadsTest, RefusedMessageIsRetriedOnItsScheduleAheadOfNewerOnes)
{
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));

    stub.SetDefaultReply("/smsrecv.do", StubReply::Text("busy", 503));
    ASSERT_FALSE(sim.InjectText("+8613500000001", "message A").empty());
    ASSERT_TRUE(stub.WaitForRequests(1, 10s));
    ASSERT_FALSE(sim.InjectText("+8613500000002", "message B").empty());
    ASSERT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));  // both only queued now
    ASSERT_TRUE(stub.WaitForRequests(3, 10s));
    stub.SetDefaultReply("/smsrecv.do", StubReply::Text("ok"));
    ASSERT_TRUE(stub.WaitForRequests(5, 10s));

    stub.SetDefaultReply("/smsrecv.do", StubReply::Text("busy", 503));
    ASSERT_FALSE(sim.InjectText("+8613500000003", "message C").empty());
    ASSERT_TRUE(stub.WaitForRequests(7, 10s));
    ASSERT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));
    stub.SetDefaultReply("/smsrecv.do", StubReply::Text("ok"));
    StopThread(AppState.receiverState);
    StopThread(AppState.forwarderState);
    EXPECT_EQ(AppState.forwarderState.load(), Stopped);

    const std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(requests.size(), 8u);
    for (size_t i = 0; i < 4; ++i)
        ExpectForward(requests[i], "13500000001", "message A");
    ExpectForward(requests[4], "13500000002", "message B");
    for (size_t i = 5; i < 8; ++i)
        ExpectForward(requests[i], "13500000003", "message C");
    // The waits between the tries of A, and of C after B was delivered.
    const auto gap = [&](size_t i) { return Seconds(requests[i].at - requests[i - 1].at); };
    for (const auto& [index, wait] : {std::pair<size_t, double>{1, 1}, {2, 2}, {3, 4}, {6, 1}}) {
        EXPECT_GT(gap(index), wait - 0.1) << index;
        EXPECT_LT(gap(index), wait + 0.9) << index;
    }
    EXPECT_LT(gap(4), 0.5);  // B right behind A
    EXPECT_LT(gap(7), 0.9);  // the last pass, not the next try 2 s later
    EXPECT_TRUE(g_smsQueue.Empty());
}

// A backlog on the SIM is delivered in its order, and a service that does not answer keeps
// no message on the SIM: the receiver goes on reading while the forward waits.
TEST_F(ThreadsTest, BacklogInOrderWhileTheServiceHangs)
{
    for (int i = 1; i <= 5; ++i)
        ASSERT_FALSE(sim.InjectText("+861360000000" + std::to_string(i), "backlog " + std::to_string(i)).empty());
    stub.Script("/smsrecv.do", StubReply::Hang());
    StartReceiver();
    ASSERT_TRUE(stub.WaitForRequests(1, 30s));

    // The first forward hangs; messages that arrive now are still read off the SIM. They come
    // once the first five are off it: a modem stores a new message at its lowest free index,
    // so messages that arrive while older ones are being deleted are listed out of order.
    ASSERT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));
    for (int i = 6; i <= 8; ++i)
        ASSERT_FALSE(sim.InjectText("+861360000000" + std::to_string(i), "backlog " + std::to_string(i)).empty());
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));
    EXPECT_EQ(stub.RequestCount(), 1u);

    stub.ReleaseHung();  // answered 503 at last: tried again a second later
    ASSERT_TRUE(stub.WaitForRequests(9, 10s));
    const std::vector<StubRequest> requests = stub.Requests();
    ExpectForward(requests[0], "13600000001", "backlog 1");
    for (int i = 1; i <= 8; ++i)
        ExpectForward(requests[static_cast<size_t>(i)], "1360000000" + std::to_string(i), "backlog " + std::to_string(i));
}

// A backlog on the SIM: its first message is at the service while the same pass still reads
// and deletes the others, each forwarded as soon as it is in the journal.
TEST_F(ThreadsTest, FirstOfABacklogArrivesWhileThePassGoesOn)
{
    sim.SetAnswerDelay(30ms);
    for (int i = 1; i <= 20; ++i)
        ASSERT_FALSE(sim.InjectText("+8613600000" + std::to_string(100 + i), "early " + std::to_string(i)).empty());
    StartReceiver();
    ASSERT_TRUE(stub.WaitForRequests(20, 60s));
    ASSERT_TRUE(sim.WaitForCount("AT+CMGD", 20, 10s));
    const std::vector<StubRequest> requests = stub.Requests();
    for (int i = 1; i <= 20; ++i)
        ExpectForward(requests[static_cast<size_t>(i - 1)], "13600000" + std::to_string(100 + i),
                      "early " + std::to_string(i));
    Clock::time_point lastDelete{};
    for (const ModemSim::Entry& e : sim.Transcript())
        if (e.text.rfind("AT+CMGD", 0) == 0)
            lastDelete = e.at;
    EXPECT_LT(requests[0].at, lastDelete) << "the first forward waited for the whole pass";
}

// Long messages on the modem: a three-part UCS-2 one, a two-part GSM one, and one with a
// 16-bit reference stored out of order, between other senders' messages: each reaches the
// service once and whole, the others as they are.
TEST_F(ThreadsTest, LongMessagesArriveWholeOnceEach)
{
    std::string chinese;  // 192 characters: three parts of at most 67
    for (int i = 0; i < 16; ++i)
        chinese += "这是一条很长的中文短信，";
    std::string gsm;
    for (int i = 0; i < 25; ++i)
        gsm += "part " + std::to_string(i) + " @ ";
    std::string reversed;
    for (int i = 0; i < 40; ++i)
        reversed += "stored backwards " + std::to_string(i) + "; ";

    ASSERT_EQ(sim.InjectText("+8613900000001", chinese).size(), 3u);
    ASSERT_EQ(sim.InjectText("10086", "lone before").size(), 1u);
    const std::vector<std::string> wide =
        ModemSim::BuildDeliver("+8613700000003", reversed, "", "+8613800100500", 0xBEEF, 16);
    ASSERT_GE(wide.size(), 5u);
    for (auto it = wide.rbegin(); it != wide.rend(); ++it)
        ASSERT_GT(sim.InjectPdu(*it), 0);
    ASSERT_EQ(sim.InjectText("+8613900000002", gsm).size(), 2u);
    ASSERT_EQ(sim.InjectText("10010", "lone after").size(), 1u);

    StartReceiver();
    ASSERT_TRUE(stub.WaitForRequests(5, 60s));
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));
    std::this_thread::sleep_for(1s);  // nothing more may come
    std::map<std::string, std::string> got;  // mobile -> content
    for (const StubRequest& r : stub.Requests()) {
        EXPECT_EQ(got.count(r.Param("mobile")), 0u) << r.Param("mobile") << " twice";
        got[r.Param("mobile")] = GbkToUtf8(r.Param("content"));
    }
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(got["13900000001"], chinese);
    EXPECT_EQ(got["13900000002"], gsm);
    EXPECT_EQ(got["13700000003"], reversed);
    EXPECT_EQ(got["10086"], "lone before");
    EXPECT_EQ(got["10010"], "lone after");
}

// A Chinese flash message (UCS2, class 0), an operator's class-1 message in the default
// alphabet and a status report the modem stored: the two texts reach the service once each
// as they were written, the report never does, and all three leave the SIM.
TEST_F(ThreadsTest, ClassMarkedMessagesArriveAndAStatusReportLeavesTheSim)
{
    const std::string flash = "00" "04" "0D91683119325476F8" "00" "18" "80211341520323" "08" "4F60597D4E16754C";
    const std::string sfr =
        "07913306091093F0040485810000F111604231805180A049B7F90D9A1AA5A01668F8769BD3E4B29B9E2EB359A03FC85D06A9C3ED"
        "707A0EA2CBC3EE79BB4CA7CBCBA05643617DA7C76990FD4D979741EE77DD5E0ED741ED371D442E83E0E1F9BC0CD281E677D9B84C06"
        "C1DF7539E85C9097E520FB9B2E2F83C6EF369C5E064D8D52D0BC2E07DDEF77D7DC2C7799E5A0771D040FCB41F402BB0047BFDD6550"
        "B80ECAD966";
    const std::string report = "07914306073011F006270B913426565711F7012081111345400120811174054043";
    ASSERT_TRUE(sim.PlacePdu(1, flash, 1));
    ASSERT_TRUE(sim.PlacePdu(2, report, 1));
    ASSERT_TRUE(sim.PlacePdu(3, sfr, 1));

    StartReceiver();
    ASSERT_TRUE(stub.WaitForRequests(2, 60s));
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));
    std::this_thread::sleep_for(1s);  // nothing more may come
    const std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    ExpectForward(requests[0], "13912345678", "你好世界");
    ExpectForward(requests[1], "1800",
                  "Info SFR - Confidentiel, à ne jamais transmettre -\r\nVoici votre nouveau mot de passe : sw2ced "
                  "pour gérer votre compte SFR sur www.sfr.fr ou par téléphone au 963");
    EXPECT_EQ(log.Count("短信状态报告，未转发"), 1);
}

// One sender's two long texts under the same reference (phones reuse theirs), stored as A1,
// B1, A2, B2: both reach the service whole, once each.
TEST_F(ThreadsTest, TwoLongTextsUnderOneReferenceBothArriveWhole)
{
    std::string a, b;
    for (int i = 0; i < 12; ++i) {
        a += "first text " + std::to_string(i) + ", ";
        b += "second text " + std::to_string(i) + "; ";
    }
    // Sent a minute apart.
    const std::vector<std::string> first =
        ModemSim::BuildDeliver("+8613900000001", a, "25121414253032", "+8613800100500", 7);
    const std::vector<std::string> second =
        ModemSim::BuildDeliver("+8613900000001", b, "25121414263032", "+8613800100500", 7);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    for (const std::string& pdu : {first[0], second[0], first[1], second[1]})
        ASSERT_GT(sim.InjectPdu(pdu), 0);

    StartReceiver();
    ASSERT_TRUE(stub.WaitForRequests(2, 60s));
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));
    std::this_thread::sleep_for(1s);  // nothing more may come
    std::vector<std::string> texts;
    for (const StubRequest& r : stub.Requests())
        texts.push_back(GbkToUtf8(r.Param("content")));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{a, b}));
}

// A long message's first part, journalled twenty minutes before this start, and its second
// part still on the SIM: the forwarder's passes before the modem is open hold the first part,
// and the two reach the service once, joined.
TEST_F(ThreadsTest, APartKeptOverARestartIsJoinedWithItsPartnerOnTheSim)
{
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += "overnight " + std::to_string(i) + " ";
    const std::vector<std::string> pdus = ModemSim::BuildDeliver("+8613900000001", text, "", "+8613800100500", 0x42, 8);
    ASSERT_EQ(pdus.size(), 2u);

    // The first part as the pass before the restart queued it.
    CSms codec;
    PduFields first;
    const int32_t length = codec.DecodePdu(pdus[0].c_str(), first);
    ASSERT_GT(length, 0);
    auto* kept = MakeRecord(first.number, std::string(first.text, static_cast<size_t>(length)));
    const std::time_t readAt = std::time(nullptr) - 1200;
    std::tm local{};
    localtime_r(&readAt, &local);
    std::strftime(kept->receiptTime, sizeof kept->receiptTime, "%Y%m%d%H%M%S", &local);
    std::snprintf(kept->scTime, sizeof kept->scTime, "20%.12s", first.timeStamp);
    kept->concatRef = first.concatRef;
    kept->concatRefBits = first.concatRefBits;
    kept->concatTotal = first.concatTotal;
    kept->concatSeq = first.concatSeq;
    g_smsQueue.Push(kept);
    ASSERT_GT(sim.InjectPdu(pdus[1]), 0);

    StartStarter(false);
    ASSERT_TRUE(stub.WaitForRequests(1, 30s));
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));
    std::this_thread::sleep_for(1s);  // nothing more may come
    const std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(requests.size(), 1u);
    ExpectForward(requests[0], "13900000001", text);
    EXPECT_EQ(log.Count("长短信未收全，已分条转发！"), 0);
}

// An indication that comes inside the read listing of another pass leads to a second pass
// at once: its message does not wait for the idle read of the SIM.
TEST_F(ThreadsTest, IndicationInsideAListingLeadsToASecondPass)
{
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));
    sim.ClearTranscript();
    sim.InjectTextDuring("AT+CMGL=1", "+8613700000002", "inside the listing");
    ASSERT_FALSE(sim.InjectText("+8613700000001", "announced").empty());

    ASSERT_TRUE(stub.WaitForRequests(2, 10s));
    const std::vector<StubRequest> requests = stub.Requests();
    ExpectForward(requests[0], "13700000001", "announced");
    ExpectForward(requests[1], "13700000002", "inside the listing");
    EXPECT_EQ(sim.CountOf("AT+CMGL=1"), 2);
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 5s));
}

// An indication that comes a few bytes at a time, like every answer, is acted on once its
// line is complete.
TEST_F(ThreadsTest, IndicationInPiecesIsActedOnWhenItsLineIsComplete)
{
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));
    sim.SetSplitAnswers(8, 40ms);
    ASSERT_FALSE(sim.InjectText("+8613700000003", "in pieces").empty());
    ASSERT_TRUE(stub.WaitForRequests(1, 15s));
    ExpectForward(stub.Requests()[0], "13700000003", "in pieces");
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 5s));
}

// With a forward in flight, the hand-over gets its answer as soon as the receiver has
// closed the port; Stop waits for the forward and delivers the message with the last pass.
TEST_F(ThreadsTest, HandOverAndStopWithARequestInFlight)
{
    stub.Script("/smsrecv.do", StubReply::Hang());
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));
    ASSERT_FALSE(sim.InjectText("+8613800000001", "in flight").empty());
    ASSERT_TRUE(stub.WaitForRequests(1, 10s));
    ASSERT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));

    AppState.starterState.store(Running);  // as while a starter runs: no new one is made
    const Clock::time_point asked = Clock::now();
    HandleHandOverRequest(99, AppState.comPort.data(), static_cast<uint32_t>(AppState.comPort.size()));
    EXPECT_LT(Seconds(Clock::now() - asked), 1.0);
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_TRUE(PortOpensNow(sim.SlavePath()));
    AppState.starterState.store(Stopped);

    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        StopThread(AppState.receiverState);
        StopThread(AppState.starterState);
        StopThread(AppState.forwarderState);
        stopped = true;
    });
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(stopped.load()) << "the stop did not wait for the forward in flight";
    EXPECT_EQ(stub.RequestCount(), 1u);
    stub.ReleaseHung();
    stop.join();
    const std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    ExpectForward(requests[1], "13800000001", "in flight");
    EXPECT_TRUE(g_smsQueue.Empty());
}

// A message stored without an indication is found by the storages' count after a quiet
// turn, within seconds. The signal check answered without "OK" is followed by a new start
// (its device check first), not by the identity query.
TEST_F(ThreadsTest, SignalCheckWithoutOkStartsModemAgain)
{
    StartReceiver();
    const std::optional<Clock::time_point> watching = log.WaitFor(kModemOk, 1, 30s);
    ASSERT_TRUE(watching);

    sim.ClearTranscript();
    sim.SetFault("AT+CSQ", ModemSim::FaultKind::Error, 0, 0, 1);
    const std::vector<std::string> pdus = ModemSim::BuildDeliver("+8613911110000", "no indication");
    ASSERT_EQ(pdus.size(), 1u);
    ASSERT_TRUE(sim.PlacePdu(1, pdus[0]));
    const Clock::time_point placed = Clock::now();
    ASSERT_TRUE(stub.WaitForRequests(1, 15s));
    ExpectForward(stub.Requests()[0], "13911110000", "no indication");
    EXPECT_LT(Seconds(stub.Requests()[0].at - placed), 15.0);

    ASSERT_TRUE(sim.WaitForCount("AT+CSQ", 1, 70s));
    const std::vector<ModemSim::Entry> transcript = sim.Transcript();
    const auto check = std::find_if(transcript.begin(), transcript.end(),
                                    [](const ModemSim::Entry& e) { return e.text.rfind("AT+CSQ", 0) == 0; });
    ASSERT_NE(check, transcript.end());
    const double firstCheck = Seconds(check->at - *watching);
    EXPECT_GT(firstCheck, 35.0);
    EXPECT_LT(firstCheck, 60.0);
    ASSERT_TRUE(log.WaitFor(kModemOk, 2, 30s));

    // Before it, the quiet turns asked the counts alone, and one pass took the message.
    std::vector<std::string> commands = sim.Commands();
    const auto csq = std::find(commands.begin(), commands.end(), "AT+CSQ");
    ASSERT_NE(csq, commands.end());
    for (auto c = commands.begin(); c != csq; ++c)
        EXPECT_TRUE(*c == "AT+CPMS?" || c->rfind("AT+CPMS=", 0) == 0 || c->rfind("AT+CMG", 0) == 0) << *c;
    EXPECT_GE(std::count(commands.begin(), csq, "AT+CPMS?"), 3);
    EXPECT_GE(std::count_if(commands.begin(), csq, [](const std::string& c) { return c.rfind("AT+CMGL", 0) == 0; }), 1);
    ASSERT_GE(commands.end() - csq, 5);
    EXPECT_EQ(csq[1], "ATE");
    EXPECT_EQ(csq[2], "AT+CGSN");
    EXPECT_EQ(csq[3], "AT+CPIN?");
    EXPECT_EQ(csq[4], "AT+CMGF=0");
    EXPECT_EQ(log.Count(kOpened), 1);
    EXPECT_EQ(log.Count(kModemBad), 0);
}

// The signal check leaves the identity query's answer for a later read. An indication that
// comes inside that answer, before its final result, is acted on only once the answer is
// complete: its late "OK" must not pass for the storage selection's, which would end the
// read as if the modem had restarted.
TEST_F(ThreadsTest, IndicationInsideTheIdentityAnswerIsReadWithoutARestart)
{
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));
    sim.ClearTranscript();
    sim.InjectTextDuring("AT+CIMI", "+8613911112222", "between the lines");
    sim.SetSplitAnswers(8, 60ms);

    ASSERT_TRUE(sim.WaitForCount("AT+CIMI", 1, 70s));
    ASSERT_TRUE(stub.WaitForRequests(1, 15s));
    ExpectForward(stub.Requests()[0], "13911112222", "between the lines");
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 10s));
    const std::vector<std::string> commands = sim.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "ATE"), 0) << "the modem was started again";
}

// A modem that falls silent while nothing arrives is said within 15 s: the storages' count
// after a quiet turn goes unanswered twice.
TEST_F(ThreadsTest, SilentModemIsSaidWithinSeconds)
{
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));
    sim.SetDeafUntilReset(true);
    const Clock::time_point silent = Clock::now();
    const std::optional<Clock::time_point> said = log.WaitFor(kModemBad, 1, 30s);
    ASSERT_TRUE(said);
    EXPECT_LT(Seconds(*said - silent), 15.0);
    // Then the recovery resets it, and it is started again.
    ASSERT_TRUE(sim.WaitForCount("ATZ", 1, 20s));
    EXPECT_TRUE(log.WaitFor(kModemOk, 2, 40s));
}

// A modem that falls silent while watched: the SIM read after its indication fails, the
// start finds no answer, the recovery resets it ("ATZ") and probes it, and the modem is
// started again; the message that arrived meanwhile reaches the service.
TEST_F(ThreadsTest, SilentModemIsResetAndStartedAgain)
{
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));

    sim.ClearTranscript();
    sim.SetDeafUntilReset(true);
    const std::vector<int> stored = sim.InjectText("+8613600000001", "while silent");
    ASSERT_EQ(stored.size(), 1u);

    ASSERT_TRUE(log.WaitFor(kModemBad, 1, 30s));
    ASSERT_TRUE(sim.WaitForCount("ATZ", 1, 15s));
    ASSERT_TRUE(log.WaitFor(kModemOk, 2, 40s));
    ASSERT_TRUE(stub.WaitForRequests(1, 15s));
    ExpectForward(stub.Requests()[0], "13600000001", "while silent");

    // The read of the place the indication named (on the storage the start left selected),
    // three unanswered probes, the reset, the probe that answers, then a new start.
    const std::vector<std::string> commands = sim.Commands();
    const int list = IndexOf(commands, "AT+CMGR=" + std::to_string(stored[0]));
    ASSERT_GE(list, 0);
    int probe = list;
    for (int i = 0; i < 3; ++i) {
        probe = IndexOf(commands, "ATE", probe + 1);
        ASSERT_GE(probe, 0) << "probe " << i;
    }
    const int reset = IndexOf(commands, "ATZ", probe + 1);
    ASSERT_GT(reset, probe);
    const int answered = IndexOf(commands, "ATE", reset + 1);
    ASSERT_GT(answered, reset);
    EXPECT_GT(IndexOf(commands, "AT+CMGF=0", answered + 1), answered);
    EXPECT_EQ(IndexOf(commands, "ATZ", reset + 1), -1);

    // The port stayed open through the recovery: opened once, one failure reported.
    EXPECT_EQ(log.Count(kOpened), 1);
    EXPECT_EQ(log.Count(kModemBad), 1);
}


// ---------------------------------------------------------------- modems that are not polite

// The modem restarts while watched (a power glitch): it comes back with echo on, without
// new-message indications, in PDU or in text mode, and announces itself with boot lines, or
// says nothing at all. The receiver sets it up again (indications on, PDU mode, echo off) and
// the messages after the restart reach the service within a few seconds, each once; a silent
// restart shows at the next signal check, by its echo.
struct RebootCase {
    const char* name;
    bool textMode;
    std::vector<std::string> bootLines;
    std::chrono::seconds bound;  // from the restart to the first message after it at the service
};

void PrintTo(const RebootCase& c, std::ostream* os)
{
    *os << c.name;
}

class RebootTest : public ThreadsTest, public ::testing::WithParamInterface<RebootCase> {};

TEST_P(RebootTest, MessagesAfterARestartArriveSoon)
{
    const RebootCase& c = GetParam();
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));
    ASSERT_FALSE(sim.InjectText("+8613500000001", "before the restart").empty());
    ASSERT_TRUE(stub.WaitForRequests(1, 15s));
    ASSERT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0; }, 5s));

    ModemSim::PowerOn how;
    how.textMode = c.textMode;
    how.bootLines = c.bootLines;
    how.bootTime = 300ms;
    const Clock::time_point reboot = Clock::now();
    sim.Reboot(how);
    // Arrives while the modem sends no indications: only a new start finds it.
    ASSERT_FALSE(sim.InjectText("+8613500000002", "after the restart").empty());
    ASSERT_TRUE(stub.WaitForRequests(2, c.bound + 5s));
    EXPECT_LT(Clock::now() - reboot, c.bound);

    // Set up again: the next message is announced and taken at once.
    EXPECT_EQ(sim.IndicationMode(), 1);
    EXPECT_FALSE(sim.TextMode());
    EXPECT_FALSE(sim.Echo());
    ASSERT_FALSE(sim.InjectText("+8613500000003", "announced again").empty());
    ASSERT_TRUE(stub.WaitForRequests(3, 15s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(ForwardedTexts(stub),
              (std::vector<std::string>{"before the restart", "after the restart", "announced again"}));
    EXPECT_EQ(sim.MessageCount(), 0);
    EXPECT_EQ(log.Count(kModemBad), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modems, RebootTest,
    ::testing::Values(RebootCase {"PduModeWithBootLines", false, {"RDY", "+CFUN: 1", "+CPIN: READY", "SMS DONE"}, 15s},
                      RebootCase {"TextModeWithBootLines", true, {"RDY", "+CFUN: 1", "+CPIN: READY", "SMS DONE"}, 15s},
                      RebootCase {"HuaweiBoot", false, {"^BOOT:12345678,0,0,0,72"}, 15s},
                      RebootCase {"SimcomStart", true, {"START", "+CPIN: READY", "SMS DONE", "PB DONE"}, 15s},
                      // Noticed by its echo at the first signal check, about 40 s into a watch.
                      RebootCase {"SilentPduMode", false, {}, 70s}),
    [](const ::testing::TestParamInfo<RebootCase>& info) { return std::string(info.param.name); });

// A stick that repeats its boot line while it runs ("^BOOT" as a heartbeat) keeps its
// settings: each line is checked, the modem is not set up again, and messages go on arriving.
TEST_F(ThreadsTest, RepeatedBootLineOfARunningModemIsNoRestart)
{
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));
    ASSERT_EQ(sim.CountOf("AT+CNMI="), 1);
    for (int i = 0; i < 4; ++i) {
        sim.Announce("^BOOT:12345678,0,0,0,72");
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_FALSE(sim.InjectText("+8613500000004", "between heartbeats").empty());
    ASSERT_TRUE(stub.WaitForRequests(1, 15s));
    EXPECT_EQ(ForwardedTexts(stub), (std::vector<std::string>{"between heartbeats"}));
    EXPECT_TRUE(sim.WaitForCount("AT+CNMI?", 1, 5s));
    EXPECT_EQ(sim.CountOf("AT+CNMI="), 1) << "set up again on a heartbeat";
    EXPECT_EQ(log.Count(kModemOk), 1);
}

// A USB modem that drops off the bus for 10 s and comes back on a new device behind the same
// link: the status line says so at once, the port is looked for every second, and the
// messages from before, during and after the gap each reach the service once, those of the
// gap and after it within a few seconds of the replug.
TEST_F(ThreadsTest, UnpluggedModemIsFollowedToItsNewDevice)
{
    const std::string dir = ::testing::TempDir() + "kavo-replug-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    ModemSim::Options options;
    options.link = dir + "/usb-Kavo_Modem-if00-port0";
    ModemSim usb(options);
    AppState.comPort = usb.LinkPath();
    const std::string firstDevice = usb.SlavePath();

    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 30s));
    ASSERT_FALSE(usb.InjectText("+8613400000001", "before the unplug").empty());
    ASSERT_TRUE(stub.WaitForRequests(1, 15s));
    // Taken off the SIM (without a journal, a copy left there would come again).
    ASSERT_TRUE(WaitUntil([&] { return usb.MessageCount() == 0; }, 5s));

    const Clock::time_point unplug = Clock::now();
    usb.Unplug();
    const std::optional<Clock::time_point> told = log.WaitFor(kPortLost, 1, 10s);
    ASSERT_TRUE(told);
    EXPECT_LT(*told - unplug, 2s);
    ASSERT_FALSE(usb.InjectText("+8613400000002", "while unplugged").empty());
    std::this_thread::sleep_for(10s);

    usb.Replug();
    const Clock::time_point replug = Clock::now();
    EXPECT_NE(usb.SlavePath(), firstDevice);
    ASSERT_FALSE(usb.InjectText("+8613400000003", "after the replug").empty());
    ASSERT_TRUE(stub.WaitForRequests(3, 25s));
    EXPECT_LT(Clock::now() - replug, 15s);
    ASSERT_FALSE(usb.InjectText("+8613400000004", "announced on the new device").empty());
    ASSERT_TRUE(stub.WaitForRequests(4, 15s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(ForwardedTexts(stub), (std::vector<std::string>{"before the unplug", "while unplugged", "after the replug",
                                                              "announced on the new device"}));
    EXPECT_EQ(usb.MessageCount(), 0);
    EXPECT_EQ(log.Count(kPortLost), 1);
    EXPECT_EQ(log.Count(kModemBad), 0);
    // Opened again on the new device, and set up there.
    EXPECT_EQ(log.Count(kOpened), 2);
    EXPECT_GE(log.Count(kModemOk), 2);

    StopBoth();
    std::filesystem::remove_all(dir);
}

// A SIM locked by its PIN. The start asks for the lock; with the right PIN the messages flow;
// a wrong one is sent once and never again (three would lock the SIM), not even by a new
// receiver; without a PIN, or with the SIM locked to its PUK, nothing is sent and the status
// line says what the SIM needs. A right PIN whose answer is lost is no wrong one: the messages
// flow once the modem is back.
struct PinCase {
    const char* name;
    std::string settingsPin;
    bool pukLocked;
    std::string status;   // the status line that the start leaves
    int pinsSent;         // "AT+CPIN=" commands in all
    int triesLeft;
    bool restartAtPin = false;  // the modem restarts as the PIN arrives: its answer is lost
};

void PrintTo(const PinCase& c, std::ostream* os)
{
    *os << c.name;
}

// Another program spends the SIM's three PIN tries.
void SpendPinTries(const ModemSim& sim)
{
    CWin32Port port;
    port.SetParams(sim.SlavePath().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    for (int i = 0; i < 3; ++i) {
        char answer[128];
        ShortExchange(port, "AT+CPIN=\"0000\"\r\n", 0, answer);
    }
}

class SimPinTest : public ThreadsTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(SimPinTest, StartUnlocksOnlyWithTheRightPin)
{
    const PinCase& c = GetParam();
    sim.SetSimPin("2468");
    if (c.pukLocked) {
        SpendPinTries(sim);
        ASSERT_EQ(sim.SimLockState(), "SIM PUK");
        sim.ClearTranscript();
    }
    ASSERT_TRUE(sim.PlacePdu(1, ModemSim::BuildDeliver("+8613300000001", "behind the PIN")[0]));
    AppState.simPin = c.settingsPin;
    if (c.restartAtPin) {
        ModemSim::PowerOn how;
        how.bootTime = 300ms;
        sim.RebootAt("AT+CPIN=", 1, how);
    }

    StartReceiver();
    ASSERT_TRUE(log.WaitFor(c.status, 1, 60s));
    if (c.status == kModemOk) {
        ASSERT_TRUE(stub.WaitForRequests(1, 15s));
        EXPECT_EQ(ForwardedTexts(stub), std::vector<std::string>{"behind the PIN"});
        // A message after the unlock comes as usual.
        ASSERT_FALSE(sim.InjectText("+8613300000002", "after the unlock").empty());
        ASSERT_TRUE(stub.WaitForRequests(2, 15s));
    } else {
        // Two more starts, 5 s apart; then a new receiver (Stop and Start) tries once more.
        ASSERT_TRUE(log.WaitFor(c.status, 3, 30s));
        StopThread(AppState.receiverState);
        StartReceiver();
        ASSERT_TRUE(sim.WaitForCount("AT+CPIN?", 4, 30s));
        ASSERT_TRUE(log.WaitFor(c.status, 4, 30s));
        EXPECT_EQ(stub.Requests().size(), 0u);
        EXPECT_TRUE(sim.HasMessage(1));
        EXPECT_EQ(log.Count(kModemOk), 0);
    }
    EXPECT_EQ(sim.CountOf("AT+CPIN="), c.pinsSent);
    EXPECT_EQ(sim.PinTriesLeft(), c.triesLeft);
    if (c.status != kPinWrong) {
        EXPECT_EQ(log.Count(kPinWrong), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sims, SimPinTest,
    ::testing::Values(PinCase {"RightPin", "2468", false, kModemOk, 1, 3},
                      PinCase {"WrongPin", "1357", false, kPinWrong, 1, 2},
                      PinCase {"NoPinSet", "", false, kPinNeeded, 0, 3},
                      PinCase {"PukLocked", "2468", true, kPukNeeded, 0, 0},
                      // Asked again once the modem is back: still locked by the restart, so sent again.
                      PinCase {"RightPinAnswerLostInARestart", "2468", false, kModemOk, 2, 3, true}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Where a message of a behaviour row lies: stored before the start (on the SIM or in the
// modem's own memory), or arriving while the receiver watches.
enum class Arrival { OnSim, InPhoneMemory, Later };

struct ModemBehaviour {
    std::string name;
    std::function<void(ModemSim&)> setup;
    int messages;
    Arrival arrival;
    bool fullLength;
};

void PrintTo(const ModemBehaviour& b, std::ostream* os)
{
    *os << b.name;
}

// The text of message n of a row: 70 Chinese characters for a full-length one.
std::string BehaviourText(int n, bool fullLength)
{
    std::string text = "message " + std::to_string(n);
    if (fullLength) {
        text = std::to_string(n);
        while (text.size() < 2 + 3 * 68)
            text += "长";
    }
    return text;
}

// Every AT+CMGD=n of the transcript follows an AT+CMGR=n since the last delete of n, for each
// storage in turn: nothing is deleted unread.
void ExpectEveryDeleteRead(const std::vector<std::string>& commands)
{
    std::map<std::string, bool> read;  // storage index (with the storage selected) -> read
    std::string storage = "SM";
    for (const std::string& c : commands) {
        if (c.starts_with("AT+CPMS=\"")) {
            storage = c.substr(9, 2);
        } else if (c.starts_with("AT+CMGR=")) {
            read[storage + c.substr(8)] = true;
        } else if (c.starts_with("AT+CMGD=")) {
            EXPECT_TRUE(read[storage + c.substr(8)]) << c << " in " << storage;
            read[storage + c.substr(8)] = false;
        }
    }
}

}  // namespace

class ModemBehaviourTest : public ThreadsTest, public ::testing::WithParamInterface<ModemBehaviour> {};

// Modems as they are: every message reaches the service exactly once, none is deleted
// unread, and the storages are empty afterwards.
TEST_P(ModemBehaviourTest, EveryMessageOnceNoneDeletedUnread)
{
    const ModemBehaviour& b = GetParam();
    b.setup(sim);
    auto store = [&](int n) {
        const std::vector<std::string> pdus =
            ModemSim::BuildDeliver("+8613900000000", BehaviourText(n, b.fullLength), "26121412000032");
        ASSERT_EQ(pdus.size(), 1u);
        if (b.arrival == Arrival::Later)
            ASSERT_GE(sim.InjectPdu(pdus[0]), 1);
        else
            ASSERT_TRUE(sim.PlacePdu(n, pdus[0], 0, b.arrival == Arrival::InPhoneMemory ? "ME" : "SM"));
    };
    if (b.arrival != Arrival::Later)
        for (int n = 1; n <= b.messages; ++n)
            store(n);
    StartReceiver();
    ASSERT_TRUE(log.WaitFor(kModemOk, 1, 60s));
    if (b.arrival == Arrival::Later)
        for (int n = 1; n <= b.messages; ++n) {
            store(n);
            std::this_thread::sleep_for(300ms);
        }

    ASSERT_TRUE(stub.WaitForRequests(static_cast<size_t>(b.messages), 90s)) << stub.RequestCount();
    EXPECT_TRUE(WaitUntil([&] { return sim.MessageCount() == 0 && sim.MessageCount("ME") == 0; }, 20s));
    std::this_thread::sleep_for(3s);  // nothing more comes
    std::map<std::string, int> delivered;
    for (const StubRequest& req : stub.Requests())
        ++delivered[req.Param("content")];
    ASSERT_EQ(delivered.size(), static_cast<size_t>(b.messages));
    for (int n = 1; n <= b.messages; ++n)
        EXPECT_EQ(delivered[Utf8ToGbk(BehaviourText(n, b.fullLength))], 1) << n;
    ExpectEveryDeleteRead(sim.Commands());
    EXPECT_EQ(log.Count(kModemBad), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modems, ModemBehaviourTest,
    ::testing::Values(
        ModemBehaviour{"StatusLinesEvery20msStored", [](ModemSim& s) { s.SetFlood(20ms, true); }, 6, Arrival::OnSim,
                       false},
        ModemBehaviour{"StatusLinesEvery20msArriving", [](ModemSim& s) { s.SetFlood(20ms, true); }, 6, Arrival::Later,
                       false},
        ModemBehaviour{"MessagesInPhoneMemoryBeforeStart", [](ModemSim&) {}, 5, Arrival::InPhoneMemory, false},
        ModemBehaviour{"EightyFullLengthStored", [](ModemSim& s) { s.SetListingMarksRead(true); }, 80,
                       Arrival::OnSim, true},
        ModemBehaviour{"EightyFullLengthStoredKeptUnread", [](ModemSim& s) { s.SetListingMarksRead(false); }, 80,
                       Arrival::OnSim, true}),
    [](const ::testing::TestParamInfo<ModemBehaviour>& info) { return info.param.name; });

// A chatty modem still gets its idle checks on their usual clock: a message stored without an
// indication is taken by the idle read of the SIM about 80 s into the watch, whether the
// chatter is status lines every 100 ms or lines no table knows ("+CSQ: 20,99" every 3 s).
class ChattyModemTest : public ThreadsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChattyModemTest, GetsItsIdleChecks)
{
    const bool unknownLines = GetParam();
    std::atomic<bool> quiet{false};
    std::thread chatter;
    if (unknownLines) {
        chatter = std::thread([&] {
            while (!quiet) {
                sim.Announce("+CSQ: 20,99");
                for (int i = 0; i < 30 && !quiet; ++i)
                    std::this_thread::sleep_for(100ms);
            }
        });
    } else {
        sim.SetFlood(100ms);
    }
    StartReceiver();
    const std::optional<Clock::time_point> watching = log.WaitFor(kModemOk, 1, 30s);
    ASSERT_TRUE(watching);
    sim.ClearTranscript();
    const std::vector<std::string> pdus = ModemSim::BuildDeliver("+8613911110000", "no indication");
    ASSERT_TRUE(sim.PlacePdu(1, pdus[0]));

    EXPECT_TRUE(sim.WaitForCount("AT+CSQ", 1, 70s));
    EXPECT_TRUE(stub.WaitForRequests(1, 70s));
    quiet = true;
    if (chatter.joinable())
        chatter.join();
    ASSERT_EQ(stub.Requests().size(), 1u);
    ExpectForward(stub.Requests()[0], "13911110000", "no indication");
    EXPECT_LT(Seconds(stub.Requests()[0].at - *watching), 100.0);
    if (!unknownLines) {
        EXPECT_GT(sim.FloodLinesSent(), 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Chatter, ChattyModemTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "UnknownLinesEvery3s" : "StatusLinesEvery100ms");
                         });

// The turn's schedule: a count of the storages after every quiet turn, the signal at 10, 30
// and 50, a read at 20 and 40, and the watch over after 60.
TEST(WatchSchedule, WhatEachTurnChecks)
{
    struct Row {
        int turn;
        IdleCheck check;
        bool last;
    };
    const Row rows[] = {
        {1, IdleCheck::StoredCount, false},  {9, IdleCheck::StoredCount, false},
        {10, IdleCheck::Signal, false},      {11, IdleCheck::StoredCount, false},
        {20, IdleCheck::StoredRead, false},  {30, IdleCheck::Signal, false},
        {40, IdleCheck::StoredRead, false},  {50, IdleCheck::Signal, false},
        {59, IdleCheck::StoredCount, false}, {kWatchTurns, IdleCheck::None, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.turn);
        const WatchTurn plan = WatchTurnAt(row.turn);
        EXPECT_EQ(plan.check, row.check);
        EXPECT_EQ(plan.last, row.last);
    }
    int counts = 0;
    for (int turn = 1; turn <= kWatchTurns; ++turn)
        counts += WatchTurnAt(turn).check == IdleCheck::StoredCount;
    EXPECT_EQ(counts, 54);
}

// The used counts of AT+CPMS? in the forms modems give them.
TEST(WatchSchedule, StoredCountsOfTheAnswer)
{
    struct Row {
        const char* answer;
        std::optional<std::vector<int>> used;
    };
    const Row rows[] = {
        {"\r\n+CPMS: \"SM\",3,30,\"SM\",3,30,\"SM\",3,30\r\n\r\nOK\r\n", std::vector<int> {3, 3, 3}},
        {"\r\n+CPMS: \"ME\",0,23,\"SM\",1,50,\"SM\",1,50\r\n\r\nOK\r\n", std::vector<int> {0, 1, 1}},
        {"\r\n+CPMS: 2,20,2,20,2,20\r\n\r\nOK\r\n", std::vector<int> {2, 2, 2}},  // without the names
        {"\r\n+CPMS: \"SM\",0,30\r\n\r\nOK\r\n", std::vector<int> {0}},           // the first place only
        {"AT+CPMS?\r\r\n+CPMS: \"SM\",1,30,\"SM\",1,30,\"SM\",1,30\r\n\r\nOK\r\n", std::vector<int> {1, 1, 1}},
        {"\r\nERROR\r\n", std::nullopt},
        {"\r\n+CMS ERROR: 310\r\n", std::nullopt},
        {"\r\n+CPMS: \"SM\"\r\n\r\nOK\r\n", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(StoredCountsIn(row.answer, static_cast<int>(std::strlen(row.answer))), row.used);
    }
}

// When the counts call for a listing: what the last pass left is no news; one more is, and
// so is anything stored for the relook time (it may have come during the pass).
TEST(WatchSchedule, CountsCallForAPassWhenTheyGrow)
{
    CStoredCounts counts;
    const Clock::time_point t0 = Clock::now();
    struct Step {
        std::vector<int> used;
        std::chrono::seconds at;
        bool pass;
    };
    // No pass yet (after the start's): anything stored is listed once.
    EXPECT_FALSE(counts.CallForPass({0, 0, 0}, t0));
    EXPECT_TRUE(counts.CallForPass({2, 2, 2}, t0));
    counts.AfterPass(std::vector<int> {2, 2, 2}, t0);  // two sent messages stay
    const Step steps[] = {
        {{2, 2, 2}, 4s, false},  {{3, 3, 3}, 8s, true},   // a new one
        {{2, 2, 2}, 12s, false}, {{1, 1, 1}, 16s, false},  // one deleted elsewhere: held to 1
        {{2, 2, 2}, 18s, true},                           // so this one is new
        {{1, 1, 1}, 19s, false}, {{1, 1, 1}, 20s, true},  // stored for the relook time
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(counts.CallForPass(step.used, t0 + step.at), step.pass);
    }
    // Storages not known: nothing to hold them to.
    counts.AfterPass(std::nullopt, t0);
    EXPECT_TRUE(counts.CallForPass({1}, t0 + 1s));
    EXPECT_FALSE(counts.CallForPass({0}, t0 + 1s));
}

// The device at the port against the IMEI noted at the first start.
TEST(DeviceCheck, ImeiJudged)
{
    EXPECT_EQ(JudgeDevice("", "861234567890123"), DeviceVerdict::First);
    EXPECT_EQ(JudgeDevice("", ""), DeviceVerdict::First);
    EXPECT_EQ(JudgeDevice("861234567890123", "861234567890123"), DeviceVerdict::Same);
    EXPECT_EQ(JudgeDevice("861234567890123", "869999999999999"), DeviceVerdict::Other);
    EXPECT_EQ(JudgeDevice("861234567890123", ""), DeviceVerdict::Unverified);
}
