// The receiver on the SMS dialects of common modules (the simulator's profiles, played
// in-process on the virtual seam): each modem starts, says which of its values it took where
// it refused ours, and every message reaches the service once, a stored status report never.
// The receiver loop runs on the test's thread in virtual time, the forwarder's passes played
// beside it as the world's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status_sink.h"
#include "modem/modem.h"
#include "modem/modem_clock.h"
#include "modem/sms_queue.h"
#include "receiver/dealtaskthread.h"
#include "receiver/forwarding.h"
#include "receiver/global.h"
#include "receiver/long_messages.h"
#include "tests/conversations/receiver_steps.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/fixtures/virtual/sim_on_line.h"
#include "tests/fixtures/virtual/virtual_line.h"

using namespace std::chrono_literals;

namespace {

using TimePoint = virtual_clock::TimePoint;

const std::string kModemOk = "短信猫使用正常！";
const std::string kModemBad = "短信猫使用不正常,请检查其配置以及连接是否正常！";
const std::string kUses = "调制解调器使用 ";

int Count(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

int CountStarting(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<int>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(text); }));
}

// The receiver and the forwarder's passes on one modem of a profile, in virtual time.
class Receiver {
public:
    explicit Receiver(const std::string& profile) : Receiver(Named(profile)) {}
    explicit Receiver(const ModemSim::Profile& profile) : line(ModemSim::Options{}, profile), sim(line.sim)
    {
        AppState.receiverState.store(Stopped);
        AppState.simTakenIn.store(0);
        AppState.comPort = "/dev/ttyVIRTUAL0";
        AppState.baudText = "115200";
        AppState.simPin.clear();
        SetStatusSink([this](const std::string& text) { status.push_back(text); });
        SetLogSink([this](const std::string& text) { log.push_back(text); });
    }
    ~Receiver()
    {
        SetStatusSink(nullptr);
        SetLogSink(nullptr);
        for (SmsRecord* rec : LongMessages().TakeAll())
            g_smsQueue.Release(rec);
        while (SmsRecord* rec = g_smsQueue.Pop())
            g_smsQueue.Release(rec);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    static ModemSim::Profile Named(const std::string& name)
    {
        ModemSim::Profile p;
        EXPECT_TRUE(ModemSim::FindProfile(name, p)) << name;
        return p;
    }

    // Runs the receiver from now until every step came in turn, then stops it (the
    // forwarder's last pass after). The step that did not come in its time, or "".
    std::string Run(const std::vector<Step>& steps)
    {
        started = Now();
        return RunSteps(line, steps, [this] { Forward(); }, 0ms, m_stepStart);
    }

    // A step that is there once span has passed since the step before.
    Step Pause(std::chrono::milliseconds span) { return PauseStep(m_stepStart, span); }

    static TimePoint Now() { return modem_clock::Now(); }
    // Messages left in any of the modem's storages.
    int Left() const
    {
        int left = 0;
        for (const char* storage : {"SM", "ME", "SR"})
            left += sim.MessageCount(storage);
        return left;
    }
    std::vector<std::string> Sorted(std::vector<std::string> texts) const
    {
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    SimOnLine line;
    ModemSim& sim;
    std::vector<std::string> status, log;
    std::vector<std::string> forwarded;  // the texts the service took, in order
    TimePoint started{};

private:
    // The forwarder's pass: records judged as it judges them, those it forwards taken by the
    // service, each released.
    void Forward()
    {
        while (SmsRecord* rec = g_smsQueue.Pop()) {
            if (JudgeRecord(*rec).forward)
                forwarded.emplace_back(rec->text, static_cast<size_t>(rec->textLength));
            g_smsQueue.Release(rec);
        }
    }
    TimePoint m_stepStart{};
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

// The simulator on the seam keeps its answer delay in virtual time (the echo at once, the
// answer after it), and what it says while no port is open on the line is lost.
TEST(SeamSimulator, DelaysInVirtualTimeNothingHeardWithoutAPort)
{
    SimOnLine line;
    line.sim.SetAnswerDelay(1500ms);
    auto heard = [] {
        std::string all;
        for (const std::string& burst : TheLine().bursts)
            all += burst;
        return all;
    };
    CManageMMS modem;
    modem.SetParams("/dev/ttyVIRTUAL0", 115200, 0, 8, 1);
    ASSERT_EQ(modem.Open(), 0);
    const TimePoint sent = modem_clock::Now();
    ASSERT_EQ(modem.Write("AT\r\n", 4), 4);
    EXPECT_FALSE(line.RunFor(1400ms, [&] { return heard().find("OK") != std::string::npos; }));
    EXPECT_EQ(heard(), "AT\r");
    ASSERT_TRUE(line.RunFor(1s, [&] { return heard().find("OK") != std::string::npos; }));
    EXPECT_EQ(modem_clock::Now() - sent, 1500ms);
    EXPECT_EQ(heard(), "AT\r\r\nOK\r\n");
    ASSERT_EQ(line.sim.Transcript().size(), 1u);
    EXPECT_EQ(line.sim.Transcript()[0].at, sent);

    modem.Close();
    TheLine().bursts.clear();
    line.sim.Announce("RING");
    line.RunFor(1s);
    ASSERT_EQ(modem.Open(), 0);
    EXPECT_FALSE(line.RunFor(5s, [&] { return !TheLine().bursts.empty(); })) << heard();
}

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

    std::chrono::steady_clock::duration startTook{};
    std::vector<int> stored;
    const std::string failed = r.Run({
        {"started", [&] { return Count(r.status, kModemOk) > 0; }, 20s, [&] { startTook = Receiver::Now() - r.started; }},
        {"the stored message forwarded", [&] { return r.forwarded.size() >= 1; }, 10s,
         [&] {
             r.sim.ClearTranscript();
             stored = r.sim.InjectText("+8613900000002", "arrived later");
         }},
        {"the new message forwarded", [&] { return r.forwarded.size() >= 2; }, 15s},
        {"the modem emptied", [&] { return r.Left() == 0; }, 10s},
        r.Pause(2s),
    });
    ASSERT_EQ(failed, "") << ::testing::PrintToString(r.status) << " left " << r.Left();
    EXPECT_LT(startTook, 15s);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(r.forwarded, (std::vector<std::string>{"stored before", "arrived later"}));
    EXPECT_EQ(Count(r.status, kModemBad), 0);
    EXPECT_EQ(Count(r.status, kModemOk), 1) << "started again";

    if (d.uses.empty()) {
        EXPECT_EQ(CountStarting(r.status, kUses), 0);
    } else {
        EXPECT_EQ(Count(r.status, kUses + d.uses), 1) << ::testing::PrintToString(r.status);
        EXPECT_EQ(Count(r.log, kUses + d.uses), 1) << ::testing::PrintToString(r.log);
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
    ModemSim::Delivery report;
    const std::string failed = r.Run({
        {"started", [&] { return Count(r.status, kModemOk) > 0; }, 20s, [&] { report = r.sim.InjectStatusReport(7); }},
        {"the report deleted", [&] { return r.sim.CountOf("AT+CMGD") >= 1; }, 10s},
        {"the modem emptied", [&] { return r.Left() == 0; }, 10s,
         [&] { EXPECT_FALSE(r.sim.InjectText("+8613900000003", "after the report").empty()); }},
        {"the message forwarded", [&] { return r.forwarded.size() >= 1; }, 15s},
        r.Pause(1s),
    });
    ASSERT_EQ(report.route, ModemSim::Delivery::Route::Stored);
    ASSERT_EQ(failed, "") << report.storage << " " << report.index << " left " << r.Left();
    EXPECT_EQ(r.forwarded, std::vector<std::string>{"after the report"});
    EXPECT_EQ(r.Left(), 0);
    EXPECT_EQ(Count(r.status, kModemBad), 0);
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
    const std::string failed = r.Run({
        {"started", [&] { return Count(r.status, kModemOk) > 0; }, 60s},
        {"all forwarded", [&] { return r.forwarded.size() >= 15; }, 60s},
        {"the modem emptied", [&] { return r.Left() == 0; }, 20s},
        r.Pause(2s),
    });
    ASSERT_EQ(failed, "") << ::testing::PrintToString(r.status) << " left " << r.Left();
    EXPECT_EQ(r.Sorted(r.forwarded), r.Sorted(texts));
    EXPECT_EQ(Count(r.status, kModemBad), 0);
    EXPECT_EQ(Count(r.status, kModemOk), 1) << "started again";
}

INSTANTIATE_TEST_SUITE_P(Captures, RealReadForm, ::testing::Values(std::string("zte"), std::string("phone")),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A modem whose answers take 1.5 s to 2.2 s, some past the first read span: it is started
// once, never taken for failing, and drains: the messages stored before the start and one
// that arrives while it is watched each reach the service once.
TEST(SlowModem, StartsOnceAndDrains)
{
    Receiver r("polite");
    std::vector<std::string> texts;
    for (int i = 1; i <= 4; ++i) {
        texts.push_back("stored " + std::to_string(i));
        ASSERT_FALSE(r.sim.InjectText("+86139000000" + std::to_string(20 + i), texts.back()).empty());
    }
    r.sim.SetAnswerDelay(1500ms, 700ms);
    const std::string failed = r.Run({
        {"started", [&] { return Count(r.status, kModemOk) > 0; }, 120s},
        {"the stored ones forwarded", [&] { return r.forwarded.size() >= 4; }, 60s,
         [&] {
             texts.push_back("arrived later");
             EXPECT_FALSE(r.sim.InjectText("+8613900000030", texts.back()).empty());
         }},
        {"the new one forwarded", [&] { return r.forwarded.size() >= 5; }, 60s},
        {"the modem emptied", [&] { return r.Left() == 0; }, 30s},
    });
    ASSERT_EQ(failed, "") << ::testing::PrintToString(r.log) << " left " << r.Left();
    EXPECT_EQ(r.Sorted(r.forwarded), r.Sorted(texts));
    EXPECT_EQ(Count(r.status, kModemBad), 0) << ::testing::PrintToString(r.log);
    EXPECT_EQ(Count(r.status, kModemOk), 1) << "started again";
    EXPECT_EQ(r.sim.CountOf("ATZ"), 0);
}
