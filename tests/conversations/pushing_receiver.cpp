// The receiver loop on a modem that hands flash messages over directly ("+CMT", as most modules
// do) and waits for their acknowledgement (phase 2+), with the journal of a running client, in
// virtual time: the simulator played in-process on the virtual line, the loop on the test's
// thread, the forwarder's passes (receiver/forwarding.cpp, to the stub service over HTTP on
// 127.0.0.1) beside it every 500 ms as the world's events.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/status_sink.h"
#include "modem/codepage.h"
#include "modem/modem_clock.h"
#include "modem/sms_queue.h"
#include "receiver/dealtaskthread.h"
#include "receiver/forwarding.h"
#include "receiver/global.h"
#include "receiver/long_messages.h"
#include "receiver/sms_journal.h"
#include "receiver/status_texts.h"
#include "service/http_request.h"
#include "tests/conversations/receiver_steps.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/fixtures/virtual/sim_on_line.h"

using namespace std::chrono_literals;
using kavo::test::HttpStub;
using kavo::test::StubRequest;

namespace {

using TimePoint = virtual_clock::TimePoint;

const std::string kModemOk = "短信猫使用正常！";

ModemSim::Profile FlashPushing()
{
    ModemSim::Profile profile;
    profile.name = "flash-pushing";
    profile.pushedClasses = {0};
    return profile;
}

class PushingModemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(stub.port(), 0);
        AppState.receiverState.store(Stopped);
        AppState.simTakenIn.store(0);
        AppState.comPort = "/dev/ttyVIRTUAL0";
        AppState.baudText = "115200";
        AppState.serverAddress = "127.0.0.1";
        AppState.serverPort = stub.port();
        AppState.userName = "operator";
        AppState.password = "secret";
        AppState.simPin.clear();
        Drain();
        char pattern[] = "/tmp/kavo-pushed-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_TRUE(journal.Attach(g_smsQueue, dir));
        SetStatusSink([this](const std::string& text) { status.push_back({Now(), text}); });
        SetLogSink([this](const std::string& text) { logLines.push_back(text); });
    }

    void TearDown() override
    {
        SetStatusSink(nullptr);
        SetLogSink(nullptr);
        Drain();
        g_smsQueue.SetJournal(nullptr);
        CHttpRequest::ResetTimeouts();
        std::filesystem::remove_all(dir);
    }

    static void Drain()
    {
        for (SmsRecord* rec : LongMessages().TakeAll())
            g_smsQueue.Release(rec);
        while (SmsRecord* rec = g_smsQueue.Pop())
            g_smsQueue.Release(rec);
    }

    static TimePoint Now() { return modem_clock::Now(); }

    // Runs the receiver until every step came in turn, then stops it (the forwarder's last
    // pass after). The step that did not come in its time, or "".
    std::string Run(const std::vector<Step>& steps)
    {
        return RunSteps(line, steps, [this] { Forward(); }, 500ms, m_stepStart);
    }

    // A step that is there once span has passed since the step before.
    Step Pause(std::chrono::milliseconds span) { return PauseStep(m_stepStart, span); }

    // When text was shown for the first time, or nothing.
    std::optional<TimePoint> Shown(const std::string& text) const
    {
        for (const auto& [at, shown] : status)
            if (shown == text)
                return at;
        return std::nullopt;
    }

    bool Logged(const std::string& text) const
    {
        for (const std::string& line : logLines)
            if (line == text)
                return true;
        return false;
    }

    // Each mobile's texts as the service got them; each mobile must come once.
    std::map<std::string, std::string> Forwarded() const
    {
        std::map<std::string, std::string> got;
        for (const StubRequest& r : stub.Requests()) {
            EXPECT_EQ(got.count(r.Param("mobile")), 0u) << r.Param("mobile") << " twice";
            got[r.Param("mobile")] = GbkToUtf8(r.Param("content"));
        }
        return got;
    }

    SimOnLine line{ModemSim::Options{}, FlashPushing()};
    ModemSim& pushing = line.sim;
    HttpStub stub;
    CSmsJournal journal;
    std::string dir;
    std::vector<std::pair<TimePoint, std::string>> status;
    std::vector<std::string> logLines;
    std::vector<TimePoint> requestTimes;  // the virtual time of each request the service got

private:
    // The forwarder's pass; the requests it made are stamped with the time of the pass.
    void Forward()
    {
        ForwardQueuedMessages(g_smsQueue);
        while (requestTimes.size() < stub.RequestCount())
            requestTimes.push_back(Now());
    }
    TimePoint m_stepStart{};
};

}  // namespace

// Each flash message is journalled, forwarded once and acknowledged, so the modem holds none
// of the next ones back; a long one comes part after part and is joined; stored messages
// come as ever. Nothing is left waiting, on the modem or in the journal.
TEST_F(PushingModemTest, FlashMessagesAreAcknowledgedAndArriveOnce)
{
    using Route = ModemSim::Delivery::Route;
    std::string longText;
    for (int i = 0; i < 20; ++i)
        longText += "flash part " + std::to_string(i) + " ";
    const std::string failed = Run({
        {"started", [&] { return Shown(kModemOk).has_value(); }, 30s,
         [&] {
             ASSERT_EQ(pushing.MessageService(), 1);
             EXPECT_EQ(pushing.InjectFlash("+8613900000001", "第一条闪信")[0].route, Route::Pushed);
         }},
        {"the first forwarded", [&] { return stub.RequestCount() >= 1; }, 10s},
        {"the first acknowledged", [&] { return !pushing.AwaitingAcknowledgement(); }, 5s,
         [&] {
             EXPECT_EQ(pushing.InjectFlash("+8613900000002", "第二条闪信")[0].route, Route::Pushed);
             const std::vector<ModemSim::Delivery> parts = pushing.DeliverText("+8613900000003", longText, 0);
             ASSERT_EQ(parts.size(), 2u);
             ASSERT_FALSE(pushing.InjectText("+8613900000004", "stored as ever").empty());
         }},
        // The stored one's indication may come with an acknowledgement's answer.
        {"all four forwarded", [&] { return stub.RequestCount() >= 4; }, 30s},
        Pause(1s),  // nothing more may come
    });
    ASSERT_EQ(failed, "");
    EXPECT_EQ(stub.Requests().size(), 4u);
    const std::map<std::string, std::string> got = Forwarded();
    EXPECT_EQ(got, (std::map<std::string, std::string> {{"13900000001", "第一条闪信"},
                                                        {"13900000002", "第二条闪信"},
                                                        {"13900000003", longText},
                                                        {"13900000004", "stored as ever"}}));
    const std::vector<ModemSim::Acknowledgement> acks = pushing.Acknowledgements();
    EXPECT_EQ(acks.size(), 4u);
    for (const ModemSim::Acknowledgement& ack : acks) {
        EXPECT_FALSE(ack.pdu.empty());
        EXPECT_FALSE(ack.negative);
    }
    EXPECT_FALSE(pushing.AwaitingAcknowledgement());
    EXPECT_EQ(pushing.HeldBack(), 0);
    EXPECT_EQ(pushing.MessageCount(), 0);
    EXPECT_EQ(pushing.Indications(), (std::array<int, 5> {1, 1, 0, 2, 1}));
    EXPECT_EQ(pushing.CountOf("AT+CNMI?"), 0);  // no idle look was due
    EXPECT_EQ(g_smsQueue.Summary().count, 0);   // all released, journal too
}

// An acknowledgement that came too late (the modem gave up, stored the message and switched
// its indications off): the indications are set again at once, the stored copy is taken off
// without a second forward, and the next messages arrive promptly.
TEST_F(PushingModemTest, MissedAcknowledgementIsMendedAtOnce)
{
    TimePoint sent{};
    const std::string failed = Run({
        {"started", [&] { return Shown(kModemOk).has_value(); }, 30s,
         [&] {
             pushing.SetAckTimeout(0ms);
             EXPECT_EQ(pushing.InjectFlash("+8613900000001", "确认来晚了")[0].route,
                       ModemSim::Delivery::Route::Pushed);
         }},
        {"the first forwarded", [&] { return stub.RequestCount() >= 1; }, 10s},
        {"indications set again, the stored copy taken off",
         [&] {
             return pushing.Indications() == std::array<int, 5> {1, 1, 0, 2, 1} && pushing.MessageCount() == 0;
         },
         10s},
        {"said in the log",
         [&] { return Logged(std::string(status_text::kIndicationsSetAgain) + "AT+CNMI=1,1,0,2,1"); }, 5s,
         [&] {
             pushing.SetAckTimeout(15s);
             sent = Now();
             EXPECT_FALSE(pushing.InjectText("+8613900000002", "下一条短信").empty());
         }},
        {"the next forwarded", [&] { return stub.RequestCount() >= 2; }, 10s,
         [&] {
             EXPECT_EQ(pushing.InjectFlash("+8613900000003", "又一条闪信")[0].route,
                       ModemSim::Delivery::Route::Pushed);
         }},
        {"the third forwarded", [&] { return stub.RequestCount() >= 3; }, 10s},
        Pause(1s),  // nothing more may come
    });
    ASSERT_EQ(failed, "");
    ASSERT_GE(requestTimes.size(), 2u);
    EXPECT_LT(requestTimes[1] - sent, 5s);
    EXPECT_EQ(Forwarded(), (std::map<std::string, std::string> {{"13900000001", "确认来晚了"},
                                                                {"13900000002", "下一条短信"},
                                                                {"13900000003", "又一条闪信"}}));
    EXPECT_FALSE(pushing.AwaitingAcknowledgement());
    EXPECT_EQ(pushing.MessageCount(), 0);
}

// A flash message that comes inside the listing of a pass is not lost with the listing's
// answer: it is forwarded and acknowledged after the pass.
TEST_F(PushingModemTest, FlashMessageInsideAListingIsTaken)
{
    const std::string failed = Run({
        {"started", [&] { return Shown(kModemOk).has_value(); }, 30s,
         [&] {
             pushing.InjectTextDuring("AT+CMGL=1", "+8613900000002", "列表里的闪信", 0);
             EXPECT_FALSE(pushing.InjectText("+8613900000001", "announced").empty());
         }},
        {"both forwarded", [&] { return stub.RequestCount() >= 2; }, 15s},
        Pause(1s),  // nothing more may come
    });
    ASSERT_EQ(failed, "");
    EXPECT_EQ(Forwarded(), (std::map<std::string, std::string> {{"13900000001", "announced"},
                                                                {"13900000002", "列表里的闪信"}}));
    EXPECT_EQ(pushing.Acknowledgements().size(), 1u);
    EXPECT_FALSE(pushing.AwaitingAcknowledgement());
    EXPECT_EQ(pushing.MessageCount(), 0);
}

// Indications that a modem which hands messages over switched off unseen are found by the
// idle check that reads the SIM (about 80 s into the watch): set again, and the message
// stored meanwhile without an indication is taken by that read.
TEST_F(PushingModemTest, IdleCheckSetsIndicationsAgain)
{
    const std::string failed = Run({
        {"started", [&] { return Shown(kModemOk).has_value(); }, 30s,
         [&] { pushing.InjectFlash("+8613900000001", "先来的闪信"); }},
        {"the flash message forwarded", [&] { return stub.RequestCount() >= 1; }, 10s,
         [&] {
             pushing.SwitchIndicationsOff();
             EXPECT_FALSE(pushing.InjectText("+8613900000002", "no indication").empty());
         }},
        {"the stored one forwarded", [&] { return stub.RequestCount() >= 2; }, 100s},
    });
    ASSERT_EQ(failed, "");
    const std::optional<TimePoint> watching = Shown(kModemOk);
    ASSERT_TRUE(watching);
    ASSERT_GE(requestTimes.size(), 2u);
    EXPECT_LT(requestTimes[1] - *watching, 100s);
    EXPECT_EQ(pushing.Indications(), (std::array<int, 5> {1, 1, 0, 2, 1}));
    EXPECT_EQ(pushing.CountOf("AT+CNMI?"), 1);
    EXPECT_EQ(Forwarded().size(), 2u);
}
