// The receiver on the SMS dialects of common modules (the simulator's profiles), end to end
// with its real waits: each modem starts, says which of its values it took where it refused
// ours, and every message reaches the service once, a stored status report never.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status_sink.h"
#include "modem/codepage.h"
#include "modem/modem.h"
#include "modem/sms_queue.h"
#include "receiver/dealtaskthread.h"
#include "receiver/forwarding.h"
#include "receiver/forwardthread.h"
#include "receiver/global.h"
#include "receiver/long_messages.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/receiver_test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavo::test::HttpStub;

namespace {

const std::string kModemOk = "短信猫使用正常！";
const std::string kModemBad = "短信猫使用不正常,请检查其配置以及连接是否正常！";
const std::string kUses = "调制解调器使用 ";

// Status lines and log lines, as the threads hand them over.
class Lines {
public:
    void Add(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_texts.push_back(text);
        m_changed.notify_all();
    }
    std::vector<std::string> Texts() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_texts;
    }
    int Count(const std::string& text) const
    {
        const std::vector<std::string> texts = Texts();
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }
    int CountStarting(const std::string& text) const
    {
        const std::vector<std::string> texts = Texts();
        return static_cast<int>(
            std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(text); }));
    }
    bool WaitFor(const std::string& text, Clock::duration timeout) const
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, timeout,
                                  [&] { return std::find(m_texts.begin(), m_texts.end(), text) != m_texts.end(); });
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_texts;
};

// Messages left in any of the modem's storages.
int Left(const ModemSim& sim)
{
    int left = 0;
    for (const char* storage : {"SM", "ME", "SR"})
        left += sim.MessageCount(storage);
    return left;
}

// The receiver and the forwarder on one simulated modem of a profile.
class Receiver {
public:
    explicit Receiver(const std::string& profile)
        : Receiver([&] {
              ModemSim::Profile p;
              EXPECT_TRUE(ModemSim::FindProfile(profile, p)) << profile;
              return p;
          }())
    {
    }
    explicit Receiver(const ModemSim::Profile& profile) : sim(ModemSim::Options{}, profile)
    {
        AppState.receiverState.store(Stopped);
        AppState.forwarderState.store(Stopped);
        AppState.simTakenIn.store(0);
        AppState.comPort = sim.SlavePath();
        AppState.baudText = "115200";
        AppState.serverAddress = "127.0.0.1";
        AppState.serverPort = stub.port();
        AppState.userName = "operator";
        AppState.password = "secret";
        AppState.simPin.clear();
        SetStatusSink([this](const std::string& text) { status.Add(text); });
        SetLogSink([this](const std::string& text) { log.Add(text); });
    }
    ~Receiver()
    {
        StopThread(AppState.receiverState);
        StopThread(AppState.forwarderState);
        std::this_thread::sleep_for(100ms);  // a worker deletes its object right after it stopped
        SetStatusSink(nullptr);
        SetLogSink(nullptr);
        for (SmsRecord* rec : LongMessages().TakeAll())
            g_smsQueue.Release(rec);
        while (SmsRecord* rec = g_smsQueue.Pop())
            g_smsQueue.Release(rec);
    }
    void Start()
    {
        AppState.receiverState.store(Running);
        WorkerThread::Start<CDealTaskThread>();
        ASSERT_TRUE(StartForwarder());
    }

    ModemSim sim;
    HttpStub stub;
    Lines status;
    Lines log;
};

struct Dialect {
    std::string profile;
    std::string uses;  // the values it took instead of ours ("" when it took ours)
};

void PrintTo(const Dialect& d, std::ostream* os)
{
    *os << d.profile;
}

// Every profile of the simulator; those that refuse one of our start values say which.
std::vector<Dialect> Dialects()
{
    const std::vector<Dialect> negotiated = {
        {"sim800", "AT+CNMI=1,1,0,0,1"},  // no stored status reports: <ds> 0
        {"m26", "AT+CSMS=0"},             // no phase 2+
        {"wavecom", "AT+CNMI=1,1,0,0,1"},
    };
    std::vector<Dialect> all;
    for (const std::string& name : ModemSim::ProfileNames()) {
        auto it = std::find_if(negotiated.begin(), negotiated.end(), [&](const Dialect& d) { return d.profile == name; });
        all.push_back(it == negotiated.end() ? Dialect {name, ""} : *it);
    }
    return all;
}

class ModemDialect : public ::testing::TestWithParam<Dialect> {};

}  // namespace

// What a refused start step becomes, from the modem's "=?" answer: the nearest values that
// keep the step's purpose, nothing where none does.
TEST(RefusedStep, NearestOfferedValues)
{
    const struct {
        const char* command;
        const char* offered;
        const char* chosen;
    } rows[] = {
        // SIMCom SIM800: no stored status reports.
        {"AT+CNMI=1,1,0,2,1\r\n", "\r\n+CNMI: (0-3),(0-3),(0,2),(0,1),(0,1)\r\n\r\nOK\r\n", "AT+CNMI=1,1,0,0,1\r\n"},
        // Only buffered indications, status reports only handed over, buffer flushed.
        {"AT+CNMI=1,1,0,2,1\r\n", "+CNMI: (0,2),(0-3),(0),(0,1),(0)\r\nOK\r\n", "AT+CNMI=2,1,0,0,0\r\n"},
        {"AT+CNMI=1,1,0,2,1\r\n", "+CNMI: (3),(1),(1),(1),(0,1)\r\nOK\r\n", "AT+CNMI=3,1,1,1,1\r\n"},
        // Cinterion: <bfr> 1 alone, <ds> 0 or 2.
        {"AT+CNMI=1,1,0,2,1\r\n", "+CNMI: (0-3),(0,1),(0,2,3),(0,2),(1)\r\nOK\r\n", "AT+CNMI=1,1,0,2,1\r\n"},
        // Fewer fields: the rest is left to the modem.
        {"AT+CNMI=1,1,0,2,1\r\n", "+CNMI: (0-2),(0-3),(0)\r\nOK\r\n", "AT+CNMI=1,1,0\r\n"},
        // Stored and announced is not offered, or no indications at all: nothing.
        {"AT+CNMI=1,1,0,2,1\r\n", "+CNMI: (0-2),(0,2,3),(0),(0,2),(0,1)\r\nOK\r\n", ""},
        {"AT+CNMI=1,1,0,2,1\r\n", "+CNMI: (0),(0-3),(0),(0,2),(0,1)\r\nOK\r\n", ""},
        {"AT+CNMI=1,1,0,2,1\r\n", "+CNMI: (0-3),(0-3),(2,3),(0,2),(0,1)\r\nOK\r\n", ""},
        {"AT+CNMI=1,1,0,2,1\r\n", "\r\nERROR\r\n", ""},
        {"AT+CNMI=1,1,0,2,1\r\n", "", ""},
        // Quectel M26: phase 0.
        {"AT+CSMS=1\r\n", "\r\n+CSMS: (0,128)\r\n\r\nOK\r\n", "AT+CSMS=0\r\n"},
        {"AT+CSMS=1\r\n", "\r\n+CSMS: (1)\r\n\r\nOK\r\n", ""},
        {"AT+CMGF=0\r\n", "\r\n+CMGF: (0,1)\r\n\r\nOK\r\n", "AT+CMGF=0\r\n"},
        {"AT+CMGF=0\r\n", "\r\n+CMGF: (1)\r\n\r\nOK\r\n", ""},
        {"AT+CLIP=1\r\n", "\r\n+CLIP: (0,1)\r\n\r\nOK\r\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.command) + row.offered);
        EXPECT_EQ(NegotiatedCommand(row.command, row.offered, static_cast<int>(std::strlen(row.offered))), row.chosen);
    }
}

// The place that an indication names, any storage; other lines name none.
TEST(Indications, PlaceNamed)
{
    const struct {
        const char* line;
        bool place;
        const char* storage;
        int index;
        bool report;
    } rows[] = {
        {"+CMTI: \"SM\",3\r\n", true, "SM", 3, false},
        {"+CMTI: \"ME\",0", true, "ME", 0, false},
        {"+CMTI: \"MT\",31", true, "MT", 31, false},
        {"+CMTI: \"sm\", 12", true, "SM", 12, false},
        {"+CDSI: \"SR\",0\r\n", true, "SR", 0, true},
        {"+CDSI: \"SM\",4", true, "SM", 4, true},
        {"+CMTI: \"SM\"", false, "", -1, false},
        {"+CMTI: 3", false, "", -1, false},
        {"+CMT: ,24", false, "", -1, false},
        {"RING", false, "", -1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const std::optional<AnnouncedPlace> place = AnnouncedIn(row.line);
        ASSERT_EQ(place.has_value(), row.place);
        if (!place)
            continue;
        EXPECT_EQ(place->storage, row.storage);
        EXPECT_EQ(place->index, row.index);
        EXPECT_EQ(place->report, row.report);
    }
}

// A message stored before the start (where the modem keeps new ones at power-on) and one that
// arrives once it is watched each reach the service once and leave the modem; the start ends
// well within the start's time and 5 s more; the values the modem took instead of ours are
// said once, on the status line and in the log. On the polite modem, an indication is read at
// the place it names, then the pass goes on as it always did.
TEST_P(ModemDialect, StartsAndDeliversEachMessageOnce)
{
    const Dialect& d = GetParam();
    Receiver r(d.profile);
    ASSERT_FALSE(r.sim.InjectText("+8613900000001", "stored before").empty());

    const Clock::time_point start = Clock::now();
    r.Start();
    ASSERT_TRUE(r.status.WaitFor(kModemOk, 20s)) << ::testing::PrintToString(r.status.Texts());
    EXPECT_LT(Clock::now() - start, 15s);
    ASSERT_TRUE(r.stub.WaitForRequests(1, 10s));

    r.sim.ClearTranscript();
    const std::vector<int> stored = r.sim.InjectText("+8613900000002", "arrived later");
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(r.stub.WaitForRequests(2, 15s));
    ASSERT_TRUE(WaitUntil([&] { return Left(r.sim) == 0; }, 10s)) << Left(r.sim);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(ForwardedTexts(r.stub), (std::vector<std::string>{"stored before", "arrived later"}));
    EXPECT_EQ(r.status.Count(kModemBad), 0);
    EXPECT_EQ(r.status.Count(kModemOk), 1) << "started again";

    if (d.uses.empty()) {
        EXPECT_EQ(r.status.CountStarting(kUses), 0);
    } else {
        EXPECT_EQ(r.status.Count(kUses + d.uses), 1) << ::testing::PrintToString(r.status.Texts());
        EXPECT_EQ(r.log.Count(kUses + d.uses), 1) << ::testing::PrintToString(r.log.Texts());
    }
    if (d.profile == "polite") {
        const std::string index = std::to_string(stored[0]);
        std::vector<std::string> commands = r.sim.Commands();
        commands.resize(std::min<size_t>(commands.size(), 6));
        // The pass before left the SIM selected, as the modem confirmed: no selection first.
        EXPECT_EQ(commands, (std::vector<std::string>{"AT+CMGR=" + index, "AT+CMGD=" + index,
                                                      "AT+CPMS=\"ME\",\"ME\",\"SM\"", "AT+CPMS=\"SM\",\"SM\",\"SM\"",
                                                      "AT+CMGL=0", "AT+CMGL=1"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ModemDialect, ::testing::ValuesIn(Dialects()),
                         [](const ::testing::TestParamInfo<Dialect>& info) { return info.param.profile; });

// A status report that the modem stores and announces ("+CDSI"), in the SIM, in a storage of
// its own, or at a place where it is not (EC25: "SM",0, whose read is a bare "OK"): it is taken
// off the modem and never reaches the service; the message after it does.
class StoredReport : public ::testing::TestWithParam<std::string> {};

TEST_P(StoredReport, LeavesTheModemAndNeverReachesTheService)
{
    Receiver r(GetParam());
    r.Start();
    ASSERT_TRUE(r.status.WaitFor(kModemOk, 20s));
    const ModemSim::Delivery report = r.sim.InjectStatusReport(7);
    ASSERT_EQ(report.route, ModemSim::Delivery::Route::Stored);
    EXPECT_TRUE(r.sim.WaitForCount("AT+CMGD", 1, 10s));
    ASSERT_TRUE(WaitUntil([&] { return Left(r.sim) == 0; }, 10s)) << report.storage << " " << report.index;

    ASSERT_FALSE(r.sim.InjectText("+8613900000003", "after the report").empty());
    ASSERT_TRUE(r.stub.WaitForRequests(1, 15s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ForwardedTexts(r.stub), std::vector<std::string>{"after the report"});
    EXPECT_EQ(Left(r.sim), 0);
    EXPECT_EQ(r.status.Count(kModemBad), 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, StoredReport,
                         ::testing::Values(std::string("polite"), std::string("a7670"), std::string("ec25"),
                                           std::string("e173"), std::string("telit")),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Reads in real modems' forms: a ZTE's without <stat> ("+CMGR: ,,27"), a phone's with a quote
// after the PDU. Fifteen messages stored before the start each reach the service once, none
// stays on the modem, and the modem is started once and never taken for failing.
class RealReadForm : public ::testing::TestWithParam<std::string> {};

TEST_P(RealReadForm, EveryStoredMessageOnceNoneLeft)
{
    ModemSim::Profile profile;
    if (GetParam() == "zte") {
        ASSERT_TRUE(ModemSim::FindProfile("mf626", profile));
    } else {
        profile.name = "phone";
        profile.readPduEnd = "\"";
    }
    Receiver r(profile);
    std::vector<std::string> texts;
    for (int i = 1; i <= 15; ++i) {
        texts.push_back("stored " + std::to_string(i));
        ASSERT_FALSE(r.sim.InjectText("+86139000000" + std::to_string(10 + i), texts.back()).empty());
    }
    r.Start();
    ASSERT_TRUE(r.status.WaitFor(kModemOk, 60s)) << ::testing::PrintToString(r.status.Texts());
    ASSERT_TRUE(r.stub.WaitForRequests(15, 60s));
    ASSERT_TRUE(WaitUntil([&] { return Left(r.sim) == 0; }, 20s)) << Left(r.sim);
    std::this_thread::sleep_for(2s);
    std::vector<std::string> forwarded = ForwardedTexts(r.stub);
    std::sort(forwarded.begin(), forwarded.end());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(forwarded, texts);
    EXPECT_EQ(r.status.Count(kModemBad), 0);
    EXPECT_EQ(r.status.Count(kModemOk), 1) << "started again";
}

INSTANTIATE_TEST_SUITE_P(Captures, RealReadForm, ::testing::Values(std::string("zte"), std::string("phone")),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A modem whose answers take 1.5 s to 2.2 s, some past the first read span: it is started
// once, never taken for failing, and drains: the messages stored before the start and one
// that arrives while it is watched each reach the service once. (About two minutes.)
TEST(SlowModem, StartsOnceAndDrains)
{
    Receiver r("polite");
    std::vector<std::string> texts;
    for (int i = 1; i <= 4; ++i) {
        texts.push_back("stored " + std::to_string(i));
        ASSERT_FALSE(r.sim.InjectText("+86139000000" + std::to_string(20 + i), texts.back()).empty());
    }
    r.sim.SetAnswerDelay(1500ms, 700ms);
    r.Start();
    ASSERT_TRUE(r.status.WaitFor(kModemOk, 120s)) << ::testing::PrintToString(r.log.Texts());
    ASSERT_TRUE(r.stub.WaitForRequests(4, 60s));
    texts.push_back("arrived later");
    ASSERT_FALSE(r.sim.InjectText("+8613900000030", texts.back()).empty());
    ASSERT_TRUE(r.stub.WaitForRequests(5, 60s));
    ASSERT_TRUE(WaitUntil([&] { return Left(r.sim) == 0; }, 30s)) << Left(r.sim);
    std::vector<std::string> forwarded = ForwardedTexts(r.stub);
    std::sort(forwarded.begin(), forwarded.end());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(forwarded, texts);
    EXPECT_EQ(r.status.Count(kModemBad), 0) << ::testing::PrintToString(r.log.Texts());
    EXPECT_EQ(r.status.Count(kModemOk), 1) << "started again";
    EXPECT_EQ(r.sim.CountOf("ATZ"), 0);
}
